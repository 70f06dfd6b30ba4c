/*
 * Builds one fixed Database that fills nearly every field: meta, two inner binaries, custom icons,
 * a root group with a nested sub-group and recycle bin, entries with history, and deleted objects.
 * The small builders uuid_of, plain, secret, sample_times and sample_entry compose the result, and
 * sample_database calls them in turn. Round-trip tests compare read-back data against a fresh
 * call, so every value here must survive writing. Other tests index into the result, for instance
 * entries[0], strings[2] being Password, and auto_type being present, so the order of the lists
 * matters.
 */
#pragma once
// A database that uses every item of the document, for round trips.
#include "test_support.h"

namespace tessarn::kdbx::format::test {

// Byte i is n*17 + i, modulo 256. For example, n = 2 gives 34, 35, …, 49. Because 17 is odd,
// different n always give different first bytes, so the UUIDs never collide.
inline Uuid uuid_of(std::uint8_t n) {
    Uuid u{};
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(n * 17 + i);
    return u;
}

inline Value plain(std::string text) {
    return Value{Value::Kind::Unprotected, std::move(text), {}};
}
inline Value secret(std::string text) { return Value{Value::Kind::Protected, std::move(text), {}}; }

// The offsets 10, 20, 30 and 40 keep each time distinct, so a reader that swapped two time fields
// would fail the comparison.
inline Times sample_times(std::int64_t base) {
    Times t;
    t.creation = Timestamp{base};
    t.last_modification = Timestamp{base + 10};
    t.last_access = Timestamp{base + 20};
    t.expiry = Timestamp{base + 30};
    t.expires = true;
    t.usage_count = 7;
    t.location_changed = Timestamp{base + 40};
    return t;
}

// The strings test escaping of XML characters, non-ASCII text, an emoji, trailing and lone
// whitespace, an empty protected value, and protected raw bytes. The explicit length keeps the
// leading NUL that a C-string constructor would stop at. Password must stay third.
inline Entry sample_entry(std::uint8_t n, std::int64_t base) {
    Entry e;
    e.uuid = uuid_of(n);
    e.icon_id = 12;
    e.custom_icon_uuid = uuid_of(200);
    e.foreground_color = "#FF0000";
    e.background_color = "#00ff00";
    e.override_url = "cmd://firefox %1";
    e.quality_check = false;
    e.tags = "work;mail";
    e.previous_parent_group = uuid_of(2);
    e.times = sample_times(base);
    e.strings = {
        {"Title", plain("Entry " + std::to_string(n) + " — ünïcødé")},
        {"UserName", plain("user<" + std::to_string(n) + ">&\"'")},
        {"Password", secret("pässwörd🔑" + std::to_string(n))},
        {"URL", plain("https://example.com/?a=1&b=2")},
        {"Notes", plain("line one\nline two\r\nthird\twith tab  ")},
        {"Whitespace only", plain("   ")},
        {"Empty protected", secret("")},
        {"Binary secret", secret(std::string("\0\x01\xff\xfe raw", 9))},
    };
    // The refs 0 and 1 index the two inner binaries set in sample_database.
    e.binaries = {{"hello.txt", 0, std::nullopt}, {"blob.bin", 1, std::nullopt}};
    AutoType at;
    at.enabled = true;
    at.obfuscation = 1;
    at.default_sequence = "{USERNAME}{TAB}{PASSWORD}{ENTER}";
    // The second association has an empty sequence, which must come back empty rather than
    // missing.
    at.associations = {{std::string("Login - Firefox"), std::string("{PASSWORD}{ENTER}")},
                       {std::string("Other*"), std::string()}};
    e.auto_type = at;
    // This "no value" item has an empty value, which a write keeps.
    e.custom_data = {{"plugin.key", plain("value"), Timestamp{base + 50}},
                     {"no value", plain(""), std::nullopt}};
    return e;
}

inline Database sample_database() {
    Database db;
    db.config.kdf = fast_argon2();
    // Inner binaries are flags, then data. Entries refer to them by position.
    db.binaries = {{1, {'H', 'e', 'l', 'l', 'o'}}, {0, {0, 1, 2, 3, 0xff}}};
    auto& m = db.meta;
    m.generator = "Tessarn";
    m.settings_changed = Timestamp{63800000000};
    m.database_name = "Vault — ünïcødé";
    m.database_name_changed = Timestamp{63800000001};
    m.database_description = "desc";
    m.database_description_changed = Timestamp{63800000002};
    m.default_username = "me";
    m.default_username_changed = Timestamp{63800000003};
    m.maintenance_history_days = 365;
    m.color = "#336699";
    m.master_key_changed = Timestamp{63800000004};
    m.master_key_change_rec = -1;
    m.master_key_change_force = -1;
    m.memory_protection = MemoryProtection{false, true, true, false, true};
    m.custom_icons = {
        {uuid_of(200), {0x89, 'P', 'N', 'G'}, std::string("icon"), Timestamp{63800000005}},
        {uuid_of(201), {1, 2, 3}, std::nullopt, std::nullopt}};
    m.recycle_bin_enabled = true;
    m.recycle_bin_uuid = uuid_of(3);
    m.recycle_bin_changed = Timestamp{63800000006};
    m.entry_templates_group = uuid_of(2);
    m.entry_templates_group_changed = Timestamp{63800000007};
    m.history_max_items = 10;
    m.history_max_size = 6291456;
    m.last_selected_group = uuid_of(2);
    m.last_top_visible_group = uuid_of(1);
    m.custom_data = {{"KPXC_DECRYPTION_TIME_PREFERENCE", plain("1000"), Timestamp{63800000008}}};

    Group& root = db.root;
    root.uuid = uuid_of(1);
    root.name = "Root";
    root.notes = "root notes";
    root.icon_id = 48;
    root.times = sample_times(63700000000);
    root.is_expanded = true;
    root.default_auto_type_sequence = "{PASSWORD}";
    // These are strings, not booleans, so "null" and "true" must round-trip as text.
    root.enable_auto_type = "null";
    root.enable_searching = "true";
    root.last_top_visible_entry = uuid_of(10);
    root.tags = "a,b";
    root.custom_data = {{"group.item", plain("x"), std::nullopt}};
    // An entry and its history share uuid_of(10). They differ in times and in the password at
    // strings[2], and "old" keeps only one binary.
    Entry first = sample_entry(10, 63750000000);
    Entry old = sample_entry(10, 63740000000);
    old.strings[2].value = secret("old password");
    old.binaries = {{"hello.txt", 0, std::nullopt}};
    first.history = {old, old};
    first.history[1].strings[2].value = secret("older password");
    root.entries.push_back(first);
    Group sub;
    sub.uuid = uuid_of(2);
    sub.name = "Sub & <group>";
    sub.times = sample_times(63710000000);
    sub.previous_parent_group = uuid_of(1);
    Entry second = sample_entry(11, 63760000000);
    // This entry uses inline binary data instead of a ref.
    second.binaries = {{"inline", std::nullopt, Bytes{9, 8, 7}}};
    sub.entries.push_back(second);
    Group recycle;
    recycle.uuid = uuid_of(3);
    recycle.name = "Recycle Bin";
    recycle.times = sample_times(63720000000);
    // The recycle group's uuid_of(3) matches m.recycle_bin_uuid, and the sub-group's uuid_of(2)
    // matches the templates and last-selected settings.
    sub.groups.push_back(recycle);
    root.groups.push_back(sub);
    // Timestamp{1} is one second after 0001-01-01, the smallest non-zero time, written and read
    // back as is.
    db.deleted_objects = {{uuid_of(50), Timestamp{63790000000}}, {uuid_of(51), Timestamp{1}}};
    return db;
}

}  // namespace tessarn::kdbx::format::test
