/*
 * Test helpers for the storage tests. They build time values and a fast key-derivation setting,
 * read files and fixture paths, and assemble one vault that fills nearly every field of the model
 * and its KDBX extras. They also parse just enough of a KDBX 4 outer header to report its version,
 * cipher, compression and key-derivation parameters. Tests typically build the rich vault, save
 * it, and check the written bytes with read_bytes and read_header.
 */
#pragma once
// Shared helpers of the storage tests: fast keys, sample vaults, fixture files, header reading.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tessarn/core/model.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::kdbx::testing {

// Dereferences the optional returned by from_civil without checking it, so callers must pass a
// real calendar date. The hour defaults to noon, so a bare at(2020, 1, 1) is 2020-01-01 12:00.
inline core::Time at(int year, unsigned month, unsigned day, unsigned hour = 12) {
    return *core::Time::from_civil(year, month, day, hour);
}

// Argon2id with 1 pass and 1 MiB: keeps tests fast.
inline core::KdbxConfig fast_kdf() {
    return core::KdbxConfig{1, 1024 * 1024, 1, 0x13, core::KdfVariant::Argon2id};
}

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty vector, because
// the stream iterator starts at end-of-stream.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Joins `relative` onto the fixture directory. An absolute `relative` would replace that base
// under std::filesystem's operator/, so pass a relative path.
inline std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(TESSARN_FIXTURES_DIR) / relative;
}

// A vault exercising every part of the model, with whole-second times (KDBX 4 keeps seconds).
inline core::Vault rich_vault() {
    // Assigning to v afterwards keeps the id and name from create, but swaps in the cheap KDF so
    // saving and loading this vault stay quick.
    core::Vault v = core::Vault::create("Rich vault");
    v.kdbx_config = fast_kdf();
    v.meta.description = "all the things";
    v.root.created = at(2020, 1, 1);
    v.root.modified = at(2020, 1, 2);

    core::Entry login;
    login.title = "Mail";
    login.username = "alice@example.com";
    login.password = "correct horse ✓";
    login.url = "https://mail.example.com";
    login.notes = "line one\nline two\r\n\ttabbed <xml> & \"quotes\"";
    // The created time and the expiry sit at the two ends of the Time range, to test boundary
    // values when writing and reading back.
    login.created = core::Time::min();
    login.modified = at(2024, 5, 1);
    login.expires = true;
    login.expiry = core::Time::from_unix(core::Time::max_unix_seconds);
    login.fields["otp"] = core::FieldValue::protect("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");
    // A plain custom field with an empty value, next to protected ones, to check that empty values
    // and protection flags both round-trip.
    login.fields["Recovery"] = core::FieldValue::plain("");
    login.fields["PIN"] = core::FieldValue::protect("0042");
    login.fields["KP2A_URL_1"] = core::FieldValue::plain("https://alt.example.com");
    login.tags = {"work", "mail"};
    // One attachment holds a NUL and a 0xFF byte and another holds no bytes, so binary and empty
    // payloads are both covered.
    login.attachments = {{"key.pem", {'-', '-', '-', 0, 0xFF}}, {"empty.txt", {}}};
    // Builds three history versions. Each copies login and then clears history, so no version
    // nests earlier ones. For i = 1 the version is titled "Mail v1", modified 2022-01-01 noon,
    // with one attachment "old1.txt" holding the byte '1'.
    for (int i = 0; i < 3; ++i) {
        core::Entry version = login;
        version.history.clear();
        version.title = "Mail v" + std::to_string(i);
        version.modified = at(2021 + i, 1, 1);
        version.attachments = {{"old" + std::to_string(i) + ".txt", {std::uint8_t('0' + i)}}};
        login.history.push_back(version);
    }
    // Takes a reference into login's extras, so it must be filled before login is copied into root
    // at the push below.
    auto& x = login.kdbx_extras.emplace();
    x.icon_id = 1;
    x.custom_icon_uuid = core::EntryId::new_v4();
    x.previous_parent_group = core::EntryId::new_v4();
    x.foreground_color = "#112233";
    x.background_color = "#aabbcc";
    x.override_url = "cmd://xdg-open {URL}";
    x.quality_check = false;
    x.autotype = core::KdbxAutoType{
        true, "{USERNAME}{TAB}{PASSWORD}{ENTER}", {{"*Firefox*", "{PASSWORD}{ENTER}"}}};
    x.custom_data["KPXC_plain"] = {
        core::KdbxCustomValue{core::KdbxCustomValue::Kind::Plain, "v", {}}, at(2024, 1, 1)};
    x.custom_data["secret item"] = {
        core::KdbxCustomValue{core::KdbxCustomValue::Kind::Protected, "hidden", {}},
        at(2024, 1, 2)};
    x.usage_count = 7;
    x.last_access = at(2024, 6, 1);
    x.location_changed = at(2023, 3, 3);
    v.root.entries.push_back(login);

    core::Entry bare;
    bare.title = "Bare";
    bare.created = at(2022, 2, 2);
    bare.modified = at(2022, 2, 3);
    v.root.entries.push_back(bare);

    core::Group sub;
    sub.name = "Sub";
    sub.notes = "group notes";
    sub.created = at(2019, 1, 1);
    sub.modified = at(2019, 1, 2);
    auto& gx = sub.kdbx_extras.emplace();
    gx.icon_id = 49;
    gx.is_expanded = true;
    gx.default_autotype_sequence = "{PASSWORD}";
    gx.enable_autotype = "false";
    gx.tags = "team;shared";
    gx.previous_parent_group = core::EntryId::new_v4();
    gx.expires = true;
    gx.expiry = at(2030, 1, 1);
    gx.usage_count = 2;
    gx.last_access = at(2024, 2, 2);
    gx.location_changed = at(2024, 2, 3);
    gx.custom_data["g"] = {core::KdbxCustomValue{core::KdbxCustomValue::Kind::Plain, "1", {}},
                           std::nullopt};
    // Starts from a copy of bare and then gives it a fresh id. Without that, two entries would
    // share one id.
    core::Entry shared = bare;
    shared.id = core::EntryId::new_v4();
    shared.title = "Shares bytes";
    // Same bytes as key.pem under another name, so two entries carry identical attachment content.
    shared.attachments = {{"same content.pem", {'-', '-', '-', 0, 0xFF}}};
    sub.entries.push_back(shared);
    core::Group recycle;
    recycle.name = "Recycle Bin";
    recycle.created = recycle.modified = at(2019, 5, 5);
    core::Entry trashed = bare;
    trashed.id = core::EntryId::new_v4();
    trashed.title = "Trashed";
    recycle.entries.push_back(trashed);
    // Pushed into sub before sub goes into root, so recycle.id is still the id of the stored copy
    // when it is read for recycle_bin_uuid.
    sub.groups.push_back(recycle);
    // gx is still a reference into sub's extras. This assignment must come before sub is copied
    // into root, or the copy would lack it.
    gx.last_top_visible_entry = shared.id;
    v.root.groups.push_back(sub);

    auto& m = v.meta.kdbx_extras.emplace();
    m.generator = "Tessarn";
    m.default_username = "alice";
    m.color = "#00ff00";
    m.maintenance_history_days = 366;
    m.master_key_change_rec = 7;
    m.master_key_change_force = 30;
    m.history_max_items = 10;
    m.history_max_size = 6 * 1024 * 1024;
    m.database_name_changed = at(2020, 3, 1);
    m.database_description_changed = at(2020, 3, 2);
    m.default_username_changed = at(2020, 3, 3);
    m.master_key_changed = at(2020, 3, 4);
    m.settings_changed = at(2020, 3, 5);
    m.recycle_bin_enabled = false;
    m.recycle_bin_uuid = recycle.id;
    m.recycle_bin_changed = at(2020, 3, 6);
    m.entry_templates_group = core::EntryId::nil();
    m.entry_templates_group_changed = at(2020, 3, 7);
    m.last_selected_group = sub.id;
    m.last_top_visible_group = v.root.id;
    m.memory_protection = core::KdbxMemoryProtection{false, false, true, false, false};
    m.custom_icons = {{*x.custom_icon_uuid,
                       {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                       "logo",
                       at(2024, 5, 5)}};
    m.binaries = {{"0", true, {'m', 'e', 't', 'a'}}};
    m.orphan_attachments = {{0, {'o', 'r', 'p', 'h', 'a', 'n'}}};
    m.custom_data["KPXC_DECRYPTION_TIME_PREFERENCE"] = {
        core::KdbxCustomValue{core::KdbxCustomValue::Kind::Plain, "100", {}}, at(2024, 7, 7)};

    // Two deletion records with fresh ids that match no entry or group in this vault.
    v.deleted[core::EntryId::new_v4()] = at(2018, 1, 1);
    v.deleted[core::EntryId::new_v4()] = at(2018, 1, 2);
    return v;
}

// The key derivation named in a KDBX 4 file's outer header (read without deriving anything).
struct HeaderKdf {
    // Fields the header lacks keep these defaults. compression stays 99 when no compression field
    // is found.
    std::uint16_t major = 0, minor = 0;
    std::vector<std::uint8_t> cipher;
    std::uint32_t compression = 99;
    std::string kdf;  // "argon2d", "argon2id", "aes"
    std::uint64_t iterations = 0, memory = 0;
    std::uint32_t parallelism = 0, version = 0;
    bool has_public_custom_data = false;
};

// Returns nullopt only when the file is shorter than 12 bytes or the two leading magic words
// differ. Offsets past the end make .at() throw std::out_of_range instead.
inline std::optional<HeaderKdf> read_header(const std::vector<std::uint8_t>& f) {
    // Little-endian reads. For example, bytes 0x04 0x00 0x00 0x00 at `at` give u32 == 4.
    auto u16 = [&](std::size_t at) { return std::uint16_t(f.at(at) | f.at(at + 1) << 8); };
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(f.at(at)) | std::uint32_t(f.at(at + 1)) << 8 |
               std::uint32_t(f.at(at + 2)) << 16 | std::uint32_t(f.at(at + 3)) << 24;
    };
    auto u64 = [&](std::size_t at) {
        return std::uint64_t(u32(at)) | std::uint64_t(u32(at + 4)) << 32;
    };
    if (f.size() < 12 || u32(0) != 0x9AA2D903 || u32(4) != 0xB54BFB67) return std::nullopt;
    HeaderKdf h;
    // The minor version is stored before the major, each as a 16-bit word.
    h.minor = u16(8);
    h.major = u16(10);
    std::size_t pos = 12;
    // Each header field is an id byte, a 32-bit size, then `size` bytes of data. Id 0 ends the
    // header, and `pos` moves past it before that check.
    while (true) {
        const std::uint8_t id = f.at(pos);
        const std::uint32_t size = u32(pos + 1);
        const std::size_t data = pos + 5;
        pos = data + size;
        if (id == 0) break;
        if (id == 2) h.cipher.assign(f.begin() + long(data), f.begin() + long(data + size));
        if (id == 3) h.compression = u32(data);
        if (id == 12) h.has_public_custom_data = true;
        // Only field 11, the KDF parameters, is parsed further; every other field is skipped by
        // its size.
        if (id != 11) continue;
        // Skips the 2-byte dictionary version. Each item is a type byte, a key length and key,
        // then a value length and value. A type byte of 0 ends the dictionary.
        std::size_t p = data + 2;  // dictionary version
        while (f.at(p) != 0) {
            const std::uint8_t type = f.at(p);
            const std::uint32_t klen = u32(p + 1);
            const std::string key(f.begin() + long(p + 5), f.begin() + long(p + 5 + klen));
            const std::size_t vlen_at = p + 5 + klen;
            const std::uint32_t vlen = u32(vlen_at);
            const std::size_t v = vlen_at + 4;
            // Only the first byte of the KDF's UUID value is examined to choose the name, and
            // unknown values give "?".
            if (key == "$UUID") {
                const std::uint8_t first = f.at(v);
                h.kdf = first == 0xEF   ? "argon2d"
                        : first == 0x9E ? "argon2id"
                        : first == 0xC9 ? "aes"
                                        : "?";
            } else if (key == "I" || key == "R") {
                // Both "I" and "R" fill iterations, so the AES and Argon2 round counts land in one
                // field.
                h.iterations = u64(v);
            } else if (key == "M") {
                h.memory = u64(v);
            } else if (key == "P") {
                h.parallelism = u32(v);
            } else if (key == "V") {
                h.version = u32(v);
            }
            (void)type;
            p = v + vlen;
        }
    }
    return h;
}

}  // namespace tessarn::kdbx::testing
