/*
 * Zeroes the secret-bearing text and bytes of a parsed database in place, and scrubs part of the
 * calling thread's stack. Each scrub grows a string or vector to its capacity, wipes it with Botan
 * and empties it, keeping the allocation. wipe_database walks the inner binaries, the metadata and
 * then the group tree. In that tree each group recurses into its entries and subgroups, and each
 * entry into its history versions. Fields outside this walk, such as UUIDs and times, are left as
 * they are.
 */
#include "tessarn/kdbx/format/wipe.h"

#include <alloca.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include <botan/mem_ops.h>

namespace tessarn::kdbx::format {

namespace {

void scrub_if(std::optional<std::string>& text) noexcept {
    if (text) scrub(*text);
}

void wipe_value(Value& value) noexcept {
    scrub(value.text);
    scrub(value.bytes);
}

}  // namespace

void scrub(std::string& text) noexcept {
    // Grow to the capacity first so that the spare bytes are wiped as well, without reallocating.
    text.resize(text.capacity());
    Botan::secure_scrub_memory(text.data(), text.size());
    text.clear();
}

void scrub(std::vector<std::uint8_t>& bytes) noexcept {
    // Uses the same grow, wipe and clear steps as for strings. Growing within capacity does not
    // reallocate, and clear keeps the capacity, so the zeroed buffer stays owned by the vector.
    bytes.resize(bytes.capacity());
    Botan::secure_scrub_memory(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe_custom_data(std::vector<CustomDataItem>& items) noexcept {
    for (CustomDataItem& item : items) {
        scrub(item.key);
        if (item.value) wipe_value(*item.value);
    }
}

void wipe_entry(Entry& entry) noexcept {
    for (StringField& field : entry.strings) {
        scrub(field.key);
        wipe_value(field.value);
    }
    for (BinaryRef& binary : entry.binaries) {
        scrub(binary.key);
        if (binary.inline_data) scrub(*binary.inline_data);
    }
    scrub_if(entry.foreground_color);
    scrub_if(entry.background_color);
    scrub_if(entry.tags);
    scrub_if(entry.override_url);
    if (entry.auto_type) {
        scrub_if(entry.auto_type->default_sequence);
        for (AutoTypeAssociation& a : entry.auto_type->associations) {
            scrub_if(a.window);
            scrub_if(a.sequence);
        }
    }
    wipe_custom_data(entry.custom_data);
    // History versions are full entries and get the same treatment. The reader in xml_read.cpp
    // reads history only one level deep.
    for (Entry& version : entry.history) wipe_entry(version);
}

void wipe_group(Group& group) noexcept {
    scrub(group.name);
    scrub(group.notes);
    scrub_if(group.default_auto_type_sequence);
    scrub_if(group.tags);
    wipe_custom_data(group.custom_data);
    for (Entry& entry : group.entries) wipe_entry(entry);
    for (Group& child : group.groups) wipe_group(child);
}

void wipe_meta(Meta& meta) noexcept {
    scrub_if(meta.generator);
    scrub_if(meta.database_name);
    scrub_if(meta.database_description);
    scrub_if(meta.default_username);
    scrub_if(meta.color);
    for (CustomIcon& icon : meta.custom_icons) scrub_if(icon.name);
    for (MetaBinary& binary : meta.binaries) scrub(binary.data);
    wipe_custom_data(meta.custom_data);
}

void wipe_database(Database& db) noexcept {
    for (InnerBinary& binary : db.binaries) scrub(binary.data);
    wipe_meta(db.meta);
    wipe_group(db.root);
}

// The key deriver calls this after each derivation. It reserves a block below the current frame
// with alloca and zeroes it, clearing what deeper calls left on the stack.
void scrub_stack() noexcept {
    constexpr std::size_t kDepth = 256 * 1024;
    constexpr std::size_t kMargin = 64 * 1024;
    std::size_t depth = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (::pthread_attr_getstack(&attr, &low, &size) == 0) {
            const auto here = reinterpret_cast<std::uintptr_t>(&depth);
            const auto bottom = reinterpret_cast<std::uintptr_t>(low);
            // The block ends kMargin above the stack's low end and is at most kDepth long. With 1
            // MiB left below this frame it is 256 KiB, with 100 KiB left it is 36 KiB, and with 64
            // KiB or less nothing is scrubbed.
            if (here > bottom + kMargin) depth = std::min(kDepth, here - bottom - kMargin);
        }
        ::pthread_attr_destroy(&attr);
    }
    // depth stays 0 when the thread's stack bounds cannot be read, and then nothing is touched.
    if (depth == 0) return;
    auto* area = static_cast<char*>(alloca(depth));
    Botan::secure_scrub_memory(area, depth);
    // Keeps the area (and the scrub) from being optimised away.
    asm volatile("" : : "r"(area) : "memory");
}

}  // namespace tessarn::kdbx::format
