/*
 * Overwrites every decrypted text and byte buffer that a parsed database holds, before that memory
 * is released. wipe_database starts from the two binary pools and the Meta custom data, then walks
 * the group tree. wipe_group recurses into child groups and their entries, and wipe_entry recurses
 * into each history version. Every leaf buffer goes through scrub, which overwrites the buffer's
 * full capacity and then empties it.
 */
#include "wipe.h"

#include <botan/mem_ops.h>

namespace tessarn::kdbx {

namespace {

void wipe_value(format::Value& value) noexcept {
    scrub(value.text);
    scrub(value.bytes);
}

void wipe_custom_data(std::vector<format::CustomDataItem>& items) noexcept {
    for (format::CustomDataItem& item : items) {
        scrub(item.key);
        // Custom data items without a value have only their key to wipe.
        if (item.value) wipe_value(*item.value);
    }
}

void wipe_entry(format::Entry& entry) noexcept {
    for (format::StringField& field : entry.strings) {
        scrub(field.key);
        wipe_value(field.value);
    }
    for (format::BinaryRef& binary : entry.binaries) {
        scrub(binary.key);
        // Only inline attachment bytes live in the entry; pooled attachments are wiped with the
        // database's pools.
        if (binary.inline_data) scrub(*binary.inline_data);
    }
    if (entry.tags) scrub(*entry.tags);
    if (entry.override_url) scrub(*entry.override_url);
    if (entry.auto_type) {
        if (entry.auto_type->default_sequence) scrub(*entry.auto_type->default_sequence);
        for (format::AutoTypeAssociation& a : entry.auto_type->associations) {
            if (a.window) scrub(*a.window);
            if (a.sequence) scrub(*a.sequence);
        }
    }
    wipe_custom_data(entry.custom_data);
    // History versions are full entries with their own strings and attachments, so they take the
    // same walk.
    for (format::Entry& version : entry.history) wipe_entry(version);
}

void wipe_group(format::Group& group) noexcept {
    scrub(group.name);
    scrub(group.notes);
    wipe_custom_data(group.custom_data);
    for (format::Entry& entry : group.entries) wipe_entry(entry);
    for (format::Group& child : group.groups) wipe_group(child);
}

}  // namespace

void scrub(std::string& text) noexcept {
    // Grow to the capacity first so that the spare bytes are wiped as well, without reallocating.
    text.resize(text.capacity());
    Botan::secure_scrub_memory(text.data(), text.size());
    text.clear();
}

void scrub(std::vector<std::uint8_t>& bytes) noexcept {
    // The bytes between size and capacity can still hold earlier contents, so they are brought
    // into range and overwritten too.
    bytes.resize(bytes.capacity());
    Botan::secure_scrub_memory(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe_database(format::Database& db) noexcept {
    for (format::InnerBinary& binary : db.binaries) scrub(binary.data);
    for (format::MetaBinary& binary : db.meta.binaries) scrub(binary.data);
    wipe_custom_data(db.meta.custom_data);
    wipe_group(db.root);
}

}  // namespace tessarn::kdbx
