// The mapping between the container's records and the vault model, checked in memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "tessarn/core/entry_fields.h"
#include "tessarn/kdbx/mapping.h"

namespace tessarn::kdbx {
namespace {

using core::Time;

// Fixed "now" passed to every reader, so times missing from the container can be checked against
// one known value rather than against the clock.
const Time kNow = *Time::from_civil(2026, 3, 4, 5, 6, 7);

// Builds a noon timestamp and dereferences the optional from from_civil; callers pass only real
// calendar dates.
Time at(int year, unsigned month, unsigned day) { return *Time::from_civil(year, month, day, 12); }

// Gives the entry explicit created and modified times, so a round trip compares real values
// instead of falling back to kNow.
core::Entry make_entry(const std::string& title) {
    core::Entry e;
    e.title = title;
    e.created = at(2020, 1, 1);
    e.modified = at(2021, 2, 2);
    return e;
}

// Returns the last String with the given key. It also fails the test when a key appears more than
// once, so every lookup doubles as a check that the writer emits each String only once.
const format::StringField* find_string(const format::Entry& e, const std::string& key) {
    const format::StringField* found = nullptr;
    for (const auto& s : e.strings) {
        if (s.key == key) {
            EXPECT_EQ(found, nullptr) << "String " << key << " written twice";
            found = &s;
        }
    }
    return found;
}

// Unlike find_string, returns the first item with the key and does not check for duplicates;
// nullptr when absent.
const format::CustomDataItem* find_item(const std::vector<format::CustomDataItem>& items,
                                        const std::string& key) {
    for (const auto& i : items)
        if (i.key == key) return &i;
    return nullptr;
}

// The part of the decrypted document that the attachment scan reads: entries with their UUID and
// Binary elements.
std::string document_of(const format::Database& db) {
    // Walks the tree depth-first with an explicit stack. A group's own entries are emitted before
    // its subgroups are popped, and subgroups come out in reverse order. No Group or History
    // elements are written, so only current entries and their Binary elements reach the scan.
    std::string xml = "<KeePassFile><Root>";
    std::vector<const format::Group*> stack = {&db.root};
    while (!stack.empty()) {
        const format::Group* g = stack.back();
        stack.pop_back();
        // Pushing pointers into db is valid only while db is alive and unchanged, which holds for
        // the whole walk.
        for (const auto& child : g->groups) stack.push_back(&child);
        for (const auto& e : g->entries) {
            xml += "<Entry><UUID>";
            // Standard base64 alphabet: encodes the 16 UUID bytes the same way the container
            // writes a UUID element.
            static const char* kB64 =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string b;
            // Five groups of three bytes cover bytes 0 to 14; each group gives four characters, so
            // 20 characters before the final byte.
            for (std::size_t i = 0; i < 15; i += 3) {
                // Packs three bytes into a 24-bit value, which is then cut into four 6-bit indexes
                // from the top.
                const unsigned v = (e.uuid[i] << 16) | (e.uuid[i + 1] << 8) | e.uuid[i + 2];
                b += kB64[(v >> 18) & 63];
                b += kB64[(v >> 12) & 63];
                b += kB64[(v >> 6) & 63];
                b += kB64[v & 63];
            }
            // The sixteenth byte gives two characters, its top six bits and then its low two bits
            // shifted up, plus "==" padding, for 24 characters in all. For a last byte of 0xFF
            // this appends '/' and then 'w' (index 48).
            b += kB64[e.uuid[15] >> 2];
            b += kB64[(e.uuid[15] & 3) << 4];
            b += "==";
            xml += b + "</UUID>";
            // Each Binary is written with its key and the pool index from the writer, as a decimal
            // Ref attribute.
            for (const auto& bin : e.binaries)
                xml += "<Binary><Key>" + bin.key + "</Key><Value Ref=\"" +
                       std::to_string(*bin.ref) + "\"/></Binary>";
            xml += "</Entry>";
        }
    }
    xml += "</Root></KeePassFile>";
    return xml;
}

// Saves and opens in memory: the scan sees the Binary elements the writer produced, as it would
// in the decrypted document.
core::Vault round_trip(const core::Vault& vault, format::Database* written = nullptr) {
    // Writes the vault, optionally hands a copy of the container to the caller, then reads it back
    // with a document built from that same container, so the attachment scan sees exactly the
    // references the writer produced.
    format::Database db = database_from_vault(vault);
    if (written) *written = db;
    auto back = vault_from_database(db, document_of(db), kNow);
    // A failed read is reported with its error message.
    EXPECT_TRUE(back) << back.error().message();
    return *back;
}

// Replaces the root's entries of a fresh vault; the root group itself keeps what create gave it.
core::Vault vault_with(std::vector<core::Entry> entries) {
    core::Vault v = core::Vault::create("v");
    v.root.entries = std::move(entries);
    return v;
}

// ---- Strings ----

struct FieldRow {
    // Used as the parameterised test's name suffix, so it must be a valid identifier.
    const char* name;
    // Mutates a make_entry("t") entry to set up the case under test.
    std::function<void(core::Entry&)> setup;
    // Key of the String the row checks in the written entry.
    std::string key;
    std::optional<format::Value::Kind> kind;  // none: not written
    // Expected text of that String; ignored when kind is empty.
    std::string text;
};

// Parameterised over FieldRow, one instance per row of the table below.
class FieldKinds : public ::testing::TestWithParam<FieldRow> {};

TEST_P(FieldKinds, WrittenAndReadBack) {
    const FieldRow& row = GetParam();
    core::Entry entry = make_entry("t");
    // The row's setup runs before writing; rows that set nothing still check the defaults.
    row.setup(entry);
    AttachmentPool pool;
    const format::Entry written = entry_to_keepass(entry, pool);
    // The five standard Strings must be present even when empty: this entry has only a title, yet
    // the username, password, URL and notes are still written.
    for (const char* standard : {"Title", "UserName", "Password", "URL", "Notes"})
        EXPECT_NE(find_string(written, standard), nullptr) << standard;
    const format::StringField* field = find_string(written, row.key);
    // A row without a kind expects no String at all under its key.
    if (!row.kind) {
        EXPECT_EQ(field, nullptr);
        return;
    }
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value.kind, *row.kind);
    EXPECT_EQ(field->value.text, row.text);

    AttachmentContext context;
    // A fresh context is enough here: these entries carry no attachments.
    const core::Entry back = entry_from_keepass(written, context, false, kNow);
    // Reads, writes and reads again, and requires the two reads to agree. The original entry is
    // not compared, because some rows, such as a custom Title field, are not stored where they
    // were set.
    const core::Entry again =
        entry_from_keepass(entry_to_keepass(back, pool), context, false, kNow);
    EXPECT_EQ(back, again);
}

// Builds an unprotected custom field value.
core::FieldValue plain(std::string s) { return core::FieldValue::plain(std::move(s)); }
// Builds a protected custom field value.
core::FieldValue secret(std::string s) { return core::FieldValue::protect(std::move(s)); }

// Rows cover an empty password that is still written protected, multi-line notes with CR, LF and
// tab kept as-is, a custom field named Title that overrides the entry's own title and brings its
// protection, a Unicode key, and byte fields: valid UTF-8 bytes become unprotected text, while
// invalid bytes produce no String.
INSTANTIATE_TEST_SUITE_P(
    Rows, FieldKinds,
    ::testing::Values(
        FieldRow{"empty_password", [](core::Entry&) {}, "Password", format::Value::Kind::Protected,
                 ""},
        FieldRow{"title_unprotected", [](core::Entry& e) { e.title = "Mail"; }, "Title",
                 format::Value::Kind::Unprotected, "Mail"},
        FieldRow{"username_unprotected", [](core::Entry& e) { e.username = "me"; }, "UserName",
                 format::Value::Kind::Unprotected, "me"},
        FieldRow{"url", [](core::Entry& e) { e.url = "https://x.test"; }, "URL",
                 format::Value::Kind::Unprotected, "https://x.test"},
        FieldRow{"notes_multiline", [](core::Entry& e) { e.notes = "a\nb\r\n\tc"; }, "Notes",
                 format::Value::Kind::Unprotected, "a\nb\r\n\tc"},
        FieldRow{"plain_custom", [](core::Entry& e) { e.fields["PIN hint"] = plain("blue"); },
                 "PIN hint", format::Value::Kind::Unprotected, "blue"},
        FieldRow{"protected_custom", [](core::Entry& e) { e.fields["PIN"] = secret("1234"); },
                 "PIN", format::Value::Kind::Protected, "1234"},
        FieldRow{"empty_custom", [](core::Entry& e) { e.fields["e"] = plain(""); }, "e",
                 format::Value::Kind::Unprotected, ""},
        FieldRow{"custom_replaces_title",
                 [](core::Entry& e) { e.fields["Title"] = secret("from field"); }, "Title",
                 format::Value::Kind::Protected, "from field"},
        FieldRow{"otp_field",
                 [](core::Entry& e) { e.fields["otp"] = secret("otpauth://totp/x?secret=AA"); },
                 "otp", format::Value::Kind::Protected, "otpauth://totp/x?secret=AA"},
        FieldRow{"unicode_key", [](core::Entry& e) { e.fields["Contraseña 🔑"] = plain("ñ"); },
                 "Contraseña 🔑", format::Value::Kind::Unprotected, "ñ"},
        FieldRow{"byte_field_utf8",
                 [](core::Entry& e) {
                     // emplace creates the entry's extras and fills one byte field with the UTF-8
                     // bytes 'h','i', expected back as the text "hi".
                     e.kdbx_extras.emplace().byte_fields["Raw"] = {'h', 'i'};
                 },
                 "Raw", format::Value::Kind::Unprotected, "hi"},
        FieldRow{"byte_field_not_utf8",
                 [](core::Entry& e) {
                     // 0xFF and 0xFE can never appear in UTF-8, so this byte field is expected to
                     // write no String.
                     e.kdbx_extras.emplace().byte_fields["Raw"] = {0xFF, 0xFE};
                 },
                 "Raw", std::nullopt, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(EntryMapping, StandardStringsLoseTheirFileProtection) {
    // An entry with only a UUID and two Strings: no title, no times, no extras.
    format::Entry in;
    in.uuid.fill(3);
    // UserName is protected in the file but is read into the plain username member.
    in.strings.push_back({"UserName", {format::Value::Kind::Protected, "me", {}}});
    in.strings.push_back({"Secret", {format::Value::Kind::Protected, "s", {}}});
    AttachmentContext context;
    const core::Entry entry = entry_from_keepass(in, context, false, kNow);
    EXPECT_EQ(entry.username, "me");
    // A custom String keeps its protection as a protected FieldValue.
    EXPECT_EQ(entry.fields.at("Secret"), secret("s"));
    EXPECT_EQ(entry.title, "");
    EXPECT_EQ(entry.created, kNow);  // missing times read as now
    EXPECT_EQ(entry.modified, kNow);
    AttachmentPool pool;
    const format::Entry out = entry_to_keepass(entry, pool);
    // On write, UserName follows the default memory protection and not the file it came from, so
    // it comes out unprotected; the custom Secret keeps its own flag.
    EXPECT_EQ(find_string(out, "UserName")->value.kind, format::Value::Kind::Unprotected);
    EXPECT_EQ(find_string(out, "Secret")->value.kind, format::Value::Kind::Protected);
}

// Every text part of the entry table reads from and writes to its own String, protected exactly
// as the vault's setting for it says.
TEST(EntryMapping, EveryTextPartHasItsStringAndItsProtection) {
    // Fills one String per text field from the shared table, each valued "v:" plus its key, so a
    // value landing in the wrong member shows up at once.
    format::Entry in;
    in.uuid.fill(4);
    for (const core::EntryTextField& field : core::kEntryTextFields)
        in.strings.push_back(
            {std::string(field.kdbx_key),
             {format::Value::Kind::Unprotected, "v:" + std::string(field.kdbx_key), {}}});
    AttachmentContext context;
    const core::Entry entry = entry_from_keepass(in, context, false, kNow);
    // None of the table's keys may fall through into custom fields.
    EXPECT_TRUE(entry.fields.empty());
    // Each table row names the Entry member it maps to, as a pointer to member.
    for (const core::EntryTextField& field : core::kEntryTextFields)
        EXPECT_EQ(entry.*field.member, "v:" + std::string(field.kdbx_key));

    // For each field that has a protection flag, switches on that flag alone and writes. The
    // password flag is cleared explicitly; the test relies on every other flag being off in a
    // default KdbxMemoryProtection.
    for (const core::EntryTextField& protect : core::kEntryTextFields) {
        // Fields without a flag are never the protected one, but the inner loop still checks that
        // they are written unprotected.
        if (protect.protect == nullptr) continue;
        core::KdbxMemoryProtection protection;
        protection.protect_password = false;
        protection.*protect.protect = true;
        AttachmentPool pool;
        const format::Entry out = entry_to_keepass(entry, pool, protection);
        for (const core::EntryTextField& field : core::kEntryTextFields) {
            const format::StringField* written = find_string(out, std::string(field.kdbx_key));
            ASSERT_NE(written, nullptr) << field.kdbx_key;
            EXPECT_EQ(written->value.text, "v:" + std::string(field.kdbx_key));
            // Row identity is compared by address, because the protected row is the one the outer
            // loop is on.
            EXPECT_EQ(written->value.kind, &field == &protect ? format::Value::Kind::Protected
                                                              : format::Value::Kind::Unprotected)
                << field.kdbx_key << " with " << protect.kdbx_key << " protected";
        }
    }
}

// The model and the container agree on what a file that says nothing means.
TEST(EntryMapping, ModelDefaultsAreTheContainersDefaults) {
    // Default-constructed container and model settings are compared flag by flag, so a change of
    // default on either side fails here.
    const format::MemoryProtection file;
    const core::KdbxMemoryProtection model;
    EXPECT_EQ(model.protect_title, file.protect_title);
    EXPECT_EQ(model.protect_username, file.protect_username);
    EXPECT_EQ(model.protect_password, file.protect_password);
    EXPECT_EQ(model.protect_url, file.protect_url);
    EXPECT_EQ(model.protect_notes, file.protect_notes);
    // The same holds for whether auto-type is enabled by default.
    EXPECT_EQ(core::KdbxAutoType{}.enabled, format::AutoType{}.enabled);
    // The named default constant must equal a default-constructed model value.
    EXPECT_EQ(kDefaultMemoryProtection, model);
}

TEST(EntryMapping, ProtectedValueThatIsNotUtf8KeepsItsBytes) {
    // 0xFF is never valid UTF-8, and 0xC3 starts a two-byte sequence that 's' cannot continue, so
    // each byte is an invalid sequence on its own.
    const std::string raw = "pa\xFF\xC3ss";
    format::Entry in;
    in.uuid.fill(4);
    in.strings.push_back({"Password", {format::Value::Kind::Protected, raw, {}}});
    in.strings.push_back({"Key", {format::Value::Kind::Protected, raw, {}}});
    AttachmentContext context;
    core::Entry entry = entry_from_keepass(in, context, false, kNow);
    // The model holds UTF-8 text.
    EXPECT_EQ(entry.password, "pa\xEF\xBF\xBD\xEF\xBF\xBDss");
    EXPECT_EQ(entry.fields.at("Key").text, entry.password);
    EXPECT_TRUE(is_valid_utf8(entry.password));

    AttachmentPool pool;
    format::Entry out = entry_to_keepass(entry, pool);
    // Written back unchanged, both the password and the custom field carry the original raw bytes,
    // not the replacement text.
    EXPECT_EQ(find_string(out, "Password")->value,
              (format::Value{format::Value::Kind::Protected, raw, {}}));
    EXPECT_EQ(find_string(out, "Key")->value,
              (format::Value{format::Value::Kind::Protected, raw, {}}));
    // A second open and save still has the same bytes.
    core::Entry again = entry_from_keepass(out, context, false, kNow);
    // A second read of the written entry must equal the first, including whatever lets the raw
    // bytes be restored.
    EXPECT_EQ(again, entry);

    // Once the user changes the value, the new text is written.
    entry.password = "new";
    out = entry_to_keepass(entry, pool);
    EXPECT_EQ(find_string(out, "Password")->value.text, "new");
    EXPECT_EQ(find_string(out, "Key")->value.text, raw);
}

TEST(EntryMapping, TimesAtTheLimitsOfTheRange) {
    // Pushes every time the entry holds to the ends of the model's range.
    core::Entry e = make_entry("limits");
    e.created = Time::min();
    e.modified = Time::max();  // nanoseconds do not survive
    e.expires = true;
    // 999 nanoseconds past the epoch; the container keeps whole seconds, so this comes back as
    // exactly zero.
    e.expiry = Time::from_unix(0, 999);
    auto& x = e.kdbx_extras.emplace();
    x.last_access = Time::max();
    x.location_changed = Time::min();
    const core::Vault back = round_trip(vault_with({e}));
    const core::Entry& got = back.root.entries.at(0);
    EXPECT_EQ(got.created, Time::min());
    // Time::max has a fractional part; only its whole seconds, max_unix_seconds, survive the round
    // trip.
    EXPECT_EQ(got.modified, Time::from_unix(Time::max_unix_seconds));
    EXPECT_TRUE(got.expires);
    EXPECT_EQ(got.expiry, Time::from_unix(0));
    EXPECT_EQ(got.kdbx_extras->last_access, Time::from_unix(Time::max_unix_seconds));
    EXPECT_EQ(got.kdbx_extras->location_changed, Time::min());
}

TEST(EntryMapping, TimesOutsideTheModelRangeAreClamped) {
    format::Entry in;
    // Five seconds is below the model's minimum and INT64_MAX is far above its maximum; both are
    // clamped to the ends of the range instead of failing.
    in.times.creation = format::Timestamp{-5};
    in.times.last_modification = format::Timestamp{INT64_MAX};
    AttachmentContext context;
    const core::Entry e = entry_from_keepass(in, context, false, kNow);
    EXPECT_EQ(e.created, Time::min());
    EXPECT_EQ(e.modified, Time::from_unix(Time::max_unix_seconds));
}

TEST(EntryMapping, HistoryKeepsItsOrderAndCarriesNoHistoryOfItsOwn) {
    // The current entry is "v3"; its three versions are "v0" to "v2", in that order.
    core::Entry e = make_entry("v3");
    for (int i = 0; i < 3; ++i) {
        core::Entry version = make_entry("v" + std::to_string(i));
        // Versions share the entry's id, as history versions of one entry do.
        version.id = e.id;
        version.modified = at(2000 + i, 1, 1);
        // Each version is given a nested version of its own, which must not survive.
        version.history.push_back(make_entry("nested"));
        e.history.push_back(version);
    }
    format::Database written;
    const core::Vault back = round_trip(vault_with({e}), &written);
    const auto& history = back.root.entries.at(0).history;
    // Order is kept and nested history is dropped, both in the model read back and in the
    // container written.
    ASSERT_EQ(history.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(history[i].title, "v" + std::to_string(i));
        EXPECT_EQ(history[i].modified, at(2000 + i, 1, 1));
        EXPECT_TRUE(history[i].history.empty());
    }
    for (const auto& version : written.root.entries.at(0).history)
        EXPECT_TRUE(version.history.empty());
}

TEST(EntryMapping, TagsSplitAndJoin) {
    // Splits on both ';' and ',', trims spaces around each tag and drops empty pieces, so "a; b
    // ,c;;" gives three tags.
    EXPECT_EQ(tags_from_keepass(std::string("a; b ,c;;")),
              (std::vector<std::string>{"a", "b", "c"}));
    // A missing tag string reads as no tags, and no tags write as a missing string rather than an
    // empty one.
    EXPECT_EQ(tags_from_keepass(std::nullopt), std::vector<std::string>{});
    // Tags are joined with ';' alone; spaces inside a tag are kept.
    EXPECT_EQ(tags_to_keepass({"x", "y z"}), "x;y z");
    EXPECT_EQ(tags_to_keepass({}), std::nullopt);
    core::Entry e = make_entry("tags");
    e.tags = {"work", "two words", "ünï"};
    EXPECT_EQ(round_trip(vault_with({e})).root.entries.at(0).tags, e.tags);
}

TEST(EntryMapping, ColoursReadLowerCaseAndInvalidTextsAreNotWritten) {
    // Hex digits are lowered on read, and an empty text reads as no colour.
    EXPECT_EQ(color_from_keepass(std::string("#FFaa01")), "#ffaa01");
    EXPECT_EQ(color_from_keepass(std::string("")), std::nullopt);
    // On write, a valid colour keeps its case.
    EXPECT_EQ(color_to_keepass(std::string("#ABCDEF")), "#ABCDEF");
    // Rejected on write: a colour name, empty text, three or seven hex digits, a non-hex digit and
    // a misplaced '#'; only '#' followed by six hex digits passes.
    for (const char* bad : {"red", "", "#fff", "#1234567", "#12345g", "123456#"})
        EXPECT_EQ(color_to_keepass(std::string(bad)), std::nullopt) << bad;

    core::Entry e = make_entry("colours");
    e.kdbx_extras.emplace().foreground_color = "#A0B1C2";
    // An invalid background colour is dropped on write, so it is missing after the read as well.
    e.kdbx_extras->background_color = "crimson";
    AttachmentPool pool;
    const format::Entry out = entry_to_keepass(e, pool);
    EXPECT_EQ(out.foreground_color, "#A0B1C2");
    EXPECT_EQ(out.background_color, std::nullopt);
    AttachmentContext context;
    const core::Entry back = entry_from_keepass(out, context, false, kNow);
    EXPECT_EQ(back.kdbx_extras->foreground_color, "#a0b1c2");
    EXPECT_EQ(back.kdbx_extras->background_color, std::nullopt);
}

TEST(EntryMapping, ExtrasAbsentWithoutKdbxOnlyData) {
    // An entry with only a UUID and a title carries nothing that needs extras.
    format::Entry in;
    in.uuid.fill(8);
    in.strings.push_back({"Title", {format::Value::Kind::Unprotected, "t", {}}});
    AttachmentContext context;
    EXPECT_FALSE(entry_from_keepass(in, context, false, kNow).kdbx_extras);
    // Even icon 0 makes extras appear: a set icon counts as present whatever its value.
    in.icon_id = 0;
    EXPECT_TRUE(entry_from_keepass(in, context, false, kNow).kdbx_extras);
}

TEST(EntryMapping, AllExtrasRoundTrip) {
    core::Entry e = make_entry("extras");
    // Sets every extras field, plus tags and expiry, and requires the whole entry to compare equal
    // after a round trip.
    auto& x = e.kdbx_extras.emplace();
    x.icon_id = 42;
    x.custom_icon_uuid = core::EntryId::new_v4();
    x.foreground_color = "#010203";
    x.background_color = "#fefdfc";
    x.override_url = "cmd://firefox {URL}";
    x.quality_check = false;
    x.autotype = core::KdbxAutoType{true,
                                    "{USERNAME}{TAB}{PASSWORD}{ENTER}",
                                    {{"Firefox*", "{PASSWORD}"}, {std::nullopt, std::nullopt}}};
    x.usage_count = 17;
    x.last_access = at(2022, 5, 5);
    x.location_changed = at(2023, 6, 6);
    x.custom_data["KPXC_x"] = {core::KdbxCustomValue{core::KdbxCustomValue::Kind::Plain, "v", {}},
                               at(2024, 1, 1)};
    e.tags = {"a"};
    e.expires = true;
    e.expiry = at(2030, 1, 1);
    const core::Vault back = round_trip(vault_with({e}));
    EXPECT_EQ(back.root.entries.at(0), e);
}

// ---- Custom data ----

TEST(CustomDataMapping, KindsTimesAndOrder) {
    // Items cover each value kind, a missing value, both present and missing times, and a
    // protected value whose bytes are not UTF-8.
    std::vector<format::CustomDataItem> items;
    items.push_back({"zeta", format::Value{format::Value::Kind::Unprotected, "z", {}},
                     format::Timestamp{63800000000}});
    items.push_back(
        {"alpha", format::Value{format::Value::Kind::Protected, "secret", {}}, std::nullopt});
    items.push_back(
        {"bytes", format::Value{format::Value::Kind::Bytes, {}, {0, 1, 0xFF}}, std::nullopt});
    items.push_back({"none", std::nullopt, format::Timestamp{1}});
    items.push_back(
        {"raw", format::Value{format::Value::Kind::Protected, "\xFF\x01", {}}, std::nullopt});
    const core::CustomData data = custom_data_from_keepass(items);
    std::vector<std::string> keys;
    for (const auto& [k, _] : data) keys.push_back(k);
    // Reading sorts by key, so the order of the file's items is not kept.
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "bytes", "none", "raw", "zeta"}));
    EXPECT_EQ(data.at("alpha").value->kind, core::KdbxCustomValue::Kind::Protected);
    EXPECT_EQ(data.at("alpha").value->text, "secret");
    EXPECT_EQ(data.at("bytes").value->bytes, (core::Bytes{0, 1, 0xFF}));
    EXPECT_FALSE(data.at("none").value);
    EXPECT_EQ(data.at("none").last_modification_time, Time::from_kdbx_seconds(1));
    EXPECT_EQ(data.at("zeta").last_modification_time, Time::from_kdbx_seconds(63800000000));

    // Each written item must equal its input exactly, including kind, time and the raw protected
    // bytes; find_item is used so the test does not depend on the output order.
    const auto out = custom_data_to_keepass(data);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(*find_item(out, "alpha"), items[1]);
    EXPECT_EQ(*find_item(out, "bytes"), items[2]);
    EXPECT_EQ(*find_item(out, "none"), items[3]);
    EXPECT_EQ(*find_item(out, "raw"), items[4]);  // exact bytes of a protected value
    EXPECT_EQ(*find_item(out, "zeta"), items[0]);
}

TEST(CustomDataMapping, LaterDuplicateWins) {
    // Two items share one key; the later one is expected to replace the earlier.
    std::vector<format::CustomDataItem> items;
    items.push_back(
        {"k", format::Value{format::Value::Kind::Unprotected, "first", {}}, std::nullopt});
    items.push_back(
        {"k", format::Value{format::Value::Kind::Unprotected, "second", {}}, std::nullopt});
    EXPECT_EQ(custom_data_from_keepass(items).at("k").value->text, "second");
}

// ---- Groups ----

TEST(GroupMapping, SubgroupsBeforeEntriesNotesAndExtras) {
    // The outer group sets only a UUID, a name and a creation time; the child sets every group
    // extra, so extras are expected on the child alone.
    format::Group in;
    in.uuid.fill(1);
    in.name = "G";
    in.times.creation = format::Timestamp{100};
    format::Entry entry;
    entry.uuid.fill(2);
    in.entries.push_back(entry);
    format::Group child;
    child.uuid.fill(3);
    child.name = "child";
    child.notes = "n";
    child.is_expanded = true;
    child.enable_auto_type = "null";
    child.enable_searching = "false";
    child.default_auto_type_sequence = "{PASSWORD}";
    child.icon_id = 49;
    child.times.expires = true;
    child.times.expiry = format::Timestamp{5000};
    child.times.usage_count = 3;
    child.last_top_visible_entry = entry.uuid;
    child.custom_data.push_back(
        {"c", format::Value{format::Value::Kind::Unprotected, "d", {}}, std::nullopt});
    in.groups.push_back(child);

    AttachmentContext context;
    // The group is read with its subgroup and entry, the subgroup read as its own group.
    const core::Group g = group_from_keepass(in, context, kNow);
    EXPECT_EQ(g.name, "G");
    // Notes missing from the file read as empty, and a missing modification time reads as kNow.
    EXPECT_EQ(g.notes, "");
    EXPECT_EQ(g.created, Time::from_kdbx_seconds(100));
    EXPECT_EQ(g.modified, kNow);
    EXPECT_FALSE(g.kdbx_extras);
    ASSERT_EQ(g.groups.size(), 1u);
    ASSERT_EQ(g.entries.size(), 1u);
    const core::KdbxGroupExtras& x = *g.groups[0].kdbx_extras;
    EXPECT_TRUE(x.is_expanded);
    // The text "null" for auto-type means inherit, stored as unset; the searching text "false" is
    // kept as given.
    EXPECT_FALSE(x.enable_autotype);  // "null": inherit, the same as unset
    EXPECT_EQ(x.enable_searching, "false");
    EXPECT_EQ(x.default_autotype_sequence, "{PASSWORD}");
    EXPECT_EQ(x.icon_id, 49u);
    EXPECT_TRUE(x.expires);
    EXPECT_EQ(x.expiry, Time::from_kdbx_seconds(5000));
    EXPECT_EQ(x.usage_count, 3u);
    // The top visible entry is kept as an id built from the entry's UUID bytes.
    EXPECT_EQ(x.last_top_visible_entry, core::EntryId::from_bytes(entry.uuid));

    AttachmentPool pool;
    const format::Group out = group_to_keepass(g, pool);
    // Empty notes stay empty on write, while the child's notes, custom data and expiry come back
    // unchanged.
    EXPECT_EQ(out.notes, "");
    EXPECT_EQ(out.groups.at(0).notes, "n");
    EXPECT_EQ(out.groups.at(0).custom_data, child.custom_data);
    EXPECT_EQ(out.groups.at(0).times.expiry, child.times.expiry);
    AttachmentContext again;
    // A second read of the written group must equal the first read.
    EXPECT_EQ(group_from_keepass(out, again, kNow), g);
}

// ---- Meta ----

TEST(MetaMapping, EverythingSurvives) {
    // Fills every Meta field, a recycle bin group with an entry, deleted objects and the KDBX
    // settings, then checks what was written and what came back.
    core::Vault v = core::Vault::create("Name");
    v.root.created = v.root.modified = at(2019, 1, 1);
    v.meta.description = "Desc";
    core::Group bin;
    bin.name = "Recycle Bin";
    bin.created = bin.modified = at(2020, 1, 1);
    bin.entries.push_back(make_entry("trashed"));
    v.root.groups.push_back(bin);
    auto& m = v.meta.kdbx_extras.emplace();
    m.generator = "KeePassXC";
    m.default_username = "me";
    m.color = "#FF0000";
    m.maintenance_history_days = 366;
    m.master_key_change_rec = 7;
    m.master_key_change_force = 30;
    // The all-ones unsigned value is written as -1 in the container's signed field, as checked
    // below.
    m.history_max_items = static_cast<std::uint64_t>(-1);
    m.history_max_size = 6 * 1024 * 1024;
    m.database_name_changed = at(2020, 1, 2);
    m.database_description_changed = at(2020, 1, 3);
    m.default_username_changed = at(2020, 1, 4);
    m.master_key_changed = at(2020, 1, 5);
    m.settings_changed = at(2020, 1, 6);
    m.recycle_bin_enabled = false;
    m.recycle_bin_uuid = bin.id;
    m.recycle_bin_changed = at(2020, 1, 7);
    m.entry_templates_group = core::EntryId::new_v4();
    m.entry_templates_group_changed = at(2020, 1, 8);
    m.last_selected_group = v.root.id;
    m.last_top_visible_group = bin.id;
    m.memory_protection = core::KdbxMemoryProtection{true, false, true, false, true};
    m.custom_icons = {{core::EntryId::new_v4(), {0x89, 'P', 'N', 'G'}, {}, {}},
                      {core::EntryId::new_v4(), {1}, {}, {}}};
    // Two Meta binaries, one flagged true with content and one without an identifier and empty;
    // neither is written, and both return as orphans.
    m.binaries = {{"0", true, {1, 2, 3}}, {std::nullopt, false, {}}};
    m.custom_data["KPXC_DECRYPTION_TIME_PREFERENCE"] = {
        core::KdbxCustomValue{core::KdbxCustomValue::Kind::Plain, "1000", {}}, at(2024, 4, 4)};
    // Two deleted objects with random ids, so their written order is decided only by sorting.
    v.deleted[core::EntryId::new_v4()] = at(2019, 9, 9);
    v.deleted[core::EntryId::new_v4()] = at(2018, 8, 8);
    v.kdbx_config = core::KdbxConfig{3, 1 << 20, 2, 0x13, core::KdfVariant::Argon2id};

    format::Database written;
    core::Vault back = round_trip(v, &written);
    // Meta binaries are never written to a KDBX 4 file; their bytes stay as orphans.
    EXPECT_TRUE(written.meta.binaries.empty());
    // The expected model is adjusted to what a read produces: no Meta binaries and two orphans,
    // each with 1 as its first member, whatever the Meta flag was.
    m.binaries.clear();
    m.orphan_attachments = {{1, {1, 2, 3}}, {1, {}}};
    EXPECT_EQ(written.meta.database_name, "Name");
    EXPECT_EQ(written.meta.database_description, "Desc");
    EXPECT_EQ(written.meta.color, "#FF0000");
    EXPECT_EQ(written.meta.history_max_items, -1);
    ASSERT_EQ(written.deleted_objects.size(), 2u);
    // Deleted objects are written in ascending UUID order.
    EXPECT_LT(written.deleted_objects[0].uuid, written.deleted_objects[1].uuid);

    EXPECT_EQ(back.meta.name, "Name");
    EXPECT_EQ(back.meta.description, "Desc");
    // Meta creation and modification times are not carried through, so both read back as kNow.
    EXPECT_EQ(back.meta.created, kNow);
    EXPECT_EQ(back.meta.modified, kNow);
    // The Meta colour is lowered on read like entry colours, so the expectation is lowered before
    // comparing.
    m.color = "#ff0000";
    EXPECT_EQ(back.meta.kdbx_extras, v.meta.kdbx_extras);
    EXPECT_EQ(back.deleted, v.deleted);
    EXPECT_EQ(back.kdbx_config, v.kdbx_config);
    EXPECT_EQ(back.root, v.root);
}

TEST(MetaMapping, EmptyNameAndDescriptionAreWrittenAndExtrasStayAbsent) {
    // A vault with an empty name still writes the name and description, as empty texts.
    core::Vault v = core::Vault::create("");
    format::Database written;
    const core::Vault back = round_trip(v, &written);
    EXPECT_EQ(written.meta.database_name, "");
    EXPECT_EQ(written.meta.database_description, "");
    EXPECT_FALSE(back.meta.kdbx_extras);
    // No attachments means no inner binaries, and nothing else creates Meta extras here.
    EXPECT_TRUE(written.binaries.empty());
}

TEST(MetaMapping, DeletedObjectsLaterRecordWins) {
    format::Database db;
    format::Uuid u{};
    u.fill(7);
    // The same UUID is deleted twice with times 10 and 20; the later record is expected to win.
    db.deleted_objects = {{u, {10}}, {u, {20}}};
    // An empty document is accepted because the container has no binaries to scan for.
    auto v = vault_from_database(db, "", kNow);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->deleted.size(), 1u);
    EXPECT_EQ(v->deleted.begin()->second, Time::from_kdbx_seconds(20));
}

// ---- Attachments ----

TEST(AttachmentMapping, NoAttachmentsWriteNoItemAndNoBinary) {
    // Without attachments the writer adds no attachment item and no Binary element, so an entry
    // from this system looks like any other.
    core::Entry e = make_entry("plain");
    format::Database written;
    round_trip(vault_with({e}), &written);
    EXPECT_TRUE(written.binaries.empty());
    EXPECT_TRUE(written.root.entries.at(0).custom_data.empty());
    EXPECT_TRUE(written.root.entries.at(0).binaries.empty());
}

TEST(AttachmentMapping, IdenticalContentSharesOneBinary) {
    core::Entry a = make_entry("a");
    // The content {1,2,3} appears in two entries under different names and is stored once: pool
    // index 0 for it, index 1 for {9}.
    a.attachments = {{"one.txt", {1, 2, 3}}, {"two.bin", {9}}};
    core::Entry b = make_entry("b");
    b.attachments = {{"other name.txt", {1, 2, 3}}};
    format::Database written;
    const core::Vault back = round_trip(vault_with({a, b}), &written);
    ASSERT_EQ(written.binaries.size(), 2u);
    // Pool entries start with the first member 1, the same value the orphans read back above
    // carried.
    EXPECT_EQ(written.binaries[0], (format::InnerBinary{1, {1, 2, 3}}));
    const auto* item_a = find_item(written.root.entries[0].custom_data, "Tessarn_Attachments");
    const auto* item_b = find_item(written.root.entries[1].custom_data, "Tessarn_Attachments");
    ASSERT_TRUE(item_a && item_b);
    EXPECT_EQ(item_a->value->kind, format::Value::Kind::Unprotected);
    // The item is a JSON array of the attachments' names and pool refs, in attachment order.
    EXPECT_EQ(item_a->value->text, R"([{"name":"one.txt","ref":0},{"name":"two.bin","ref":1}])");
    EXPECT_EQ(item_b->value->text, R"([{"name":"other name.txt","ref":0}])");
    // The item is written without a modification time.
    EXPECT_FALSE(item_a->last_modification_time);
    // The standard Binary elements say the same.
    EXPECT_EQ(written.root.entries[0].binaries,
              (std::vector<format::BinaryRef>{{"one.txt", 0, std::nullopt},
                                              {"two.bin", 1, std::nullopt}}));
    EXPECT_EQ(back.root.entries[0].attachments, a.attachments);
    EXPECT_EQ(back.root.entries[1].attachments, b.attachments);
    // The item is consumed by the attachment mapping, so it does not appear as custom data in
    // extras, and an entry without other extras has none.
    EXPECT_FALSE(back.root.entries[0].kdbx_extras);  // the item never reaches the extras
    EXPECT_FALSE(back.meta.kdbx_extras);             // and no orphans
}

TEST(AttachmentMapping, PoolFollowsTreeOrderAndHistoryKeepsAttachments) {
    core::Vault v = vault_with({});
    core::Entry root_entry = make_entry("root");
    // The content {3} is used by the current entry and again by its history version under the name
    // "same".
    root_entry.attachments = {{"r", {3}}};
    core::Entry version = make_entry("old");
    version.id = root_entry.id;
    version.attachments = {{"h", {4}}, {"same", {3}}};
    root_entry.history.push_back(version);
    v.root.entries.push_back(root_entry);
    core::Group sub;
    sub.name = "sub";
    core::Entry sub_entry = make_entry("sub");
    sub_entry.attachments = {{"s", {5}}};
    sub.entries.push_back(sub_entry);
    v.root.groups.push_back(sub);

    format::Database written;
    const core::Vault back = round_trip(v, &written);
    ASSERT_EQ(written.binaries.size(), 3u);
    // Subgroups are pooled before their parent's entries, so {5} from the subgroup takes index 0;
    // then the root entry's {3} takes 1, then its history version's {4} takes 2.
    EXPECT_EQ(written.binaries[0].data, format::Bytes{5});  // subgroups first
    EXPECT_EQ(written.binaries[1].data, format::Bytes{3});
    EXPECT_EQ(written.binaries[2].data, format::Bytes{4});
    const format::Entry& hist = written.root.entries.at(0).history.at(0);
    // The history version's "same" reuses index 1 rather than adding a fourth binary.
    EXPECT_EQ(hist.binaries,
              (std::vector<format::BinaryRef>{{"h", 2, std::nullopt}, {"same", 1, std::nullopt}}));
    // History versions carry their own attachment item.
    EXPECT_NE(find_item(hist.custom_data, "Tessarn_Attachments"), nullptr);
    EXPECT_EQ(back.root.entries.at(0).history.at(0).attachments, version.attachments);
    EXPECT_EQ(back.root.groups.at(0).entries.at(0).attachments, sub_entry.attachments);
}

// An open fills the attachments once the whole tree is read, the last user of an item taking its
// bytes: every user of an item shared across groups, entries and history versions gets them all.
TEST(AttachmentMapping, AnItemUsedInManyPlacesFillsEveryAttachment) {
    // 70000 bytes of one content, shared by five attachments across two groups, a history version
    // and different names.
    const core::Bytes shared(70000, 0x5a), other{1, 2};
    core::Vault v = vault_with({});
    core::Entry first = make_entry("first");
    first.attachments = {{"a", shared}, {"b", other}};
    core::Entry version = make_entry("old");
    version.id = first.id;
    version.attachments = {{"a", shared}};
    first.history.push_back(version);
    v.root.entries.push_back(first);
    core::Group sub;
    sub.name = "sub";
    for (int i = 0; i < 3; ++i) {
        core::Entry e = make_entry("sub " + std::to_string(i));
        e.attachments = {{"copy", shared}, {"b", other}};
        sub.entries.push_back(e);
    }
    v.root.groups.push_back(sub);

    format::Database written;
    const core::Vault back = round_trip(v, &written);
    // Only two pool binaries for all those attachments, and every entry must get full copies back.
    ASSERT_EQ(written.binaries.size(), 2u);
    EXPECT_EQ(back.root.entries.at(0).attachments, first.attachments);
    EXPECT_EQ(back.root.entries.at(0).history.at(0).attachments, version.attachments);
    ASSERT_EQ(back.root.groups.at(0).entries.size(), 3u);
    for (const core::Entry& e : back.root.groups.at(0).entries)
        EXPECT_EQ(e.attachments, sub.entries.at(0).attachments) << e.title;
    // Shared content leaves nothing behind: no orphans, and so no Meta extras.
    EXPECT_FALSE(back.meta.kdbx_extras);  // no orphans
}

TEST(AttachmentMapping, ItemReplacesAnExtrasItemOfTheSameName) {
    core::Entry e = make_entry("e");
    // A stale custom data item under the attachment key sits in the extras beside an unrelated
    // item.
    e.kdbx_extras.emplace().custom_data["Tessarn_Attachments"] = {
        core::KdbxCustomValue{core::KdbxCustomValue::Kind::Plain, "stale", {}}, std::nullopt};
    e.kdbx_extras->custom_data["other"] = {};
    e.attachments = {{"a", {1}}};
    AttachmentPool pool;
    const format::Entry out = entry_to_keepass(e, pool);
    // The stale item is dropped in favour of the freshly built one, which is written after the
    // other custom data.
    ASSERT_EQ(out.custom_data.size(), 2u);
    EXPECT_EQ(out.custom_data[0].key, "other");
    EXPECT_EQ(out.custom_data[1].key, "Tessarn_Attachments");
    EXPECT_EQ(out.custom_data[1].value->text, R"([{"name":"a","ref":0}])");
}

// A database as another application writes it: Binary references only, some from history.
format::Database foreign_database() {
    // Four pool binaries: indexes 2 and 0 are used by the current entry, 1 by its history version,
    // and 3 by nobody.
    format::Database db;
    db.binaries = {{1, {'a'}}, {0, {'b'}}, {1, {'c'}}, {0, {'u'}}};
    format::Entry e;
    e.uuid.fill(0x11);
    e.binaries = {{"first.txt", 2, std::nullopt}, {"second.txt", 0, std::nullopt}};
    format::Entry old = e;
    old.binaries = {{"old.txt", 1, std::nullopt}};
    e.history.push_back(old);
    db.root.uuid.fill(0x01);
    db.root.entries.push_back(e);
    return db;
}

std::string foreign_xml() {
    // The document matches foreign_database: the same entry, its two Binary elements and one
    // history version, with no attachment item anywhere.
    return "<KeePassFile><Root><Group><Entry><UUID>EREREREREREREREREREREQ==</UUID>"
           "<Binary><Key>first.txt</Key><Value Ref=\"2\"/></Binary>"
           "<Binary><Key>second.txt</Key><Value Ref=\"0\"/></Binary>"
           "<History><Entry><UUID>EREREREREREREREREREREQ==</UUID>"
           "<Binary><Key>old.txt</Key><Value Ref=\"1\"/></Binary></Entry></History>"
           "</Entry></Group></Root></KeePassFile>";
}

TEST(AttachmentMapping, ForeignFileAttachmentsAndOrphans) {
    const format::Database db = foreign_database();
    auto v = vault_from_database(db, foreign_xml(), kNow);
    ASSERT_TRUE(v) << v.error().message();
    const core::Entry& e = v->root.entries.at(0);
    // Refs resolve by pool index: 2 gives 'c' and 0 gives 'a'.
    EXPECT_EQ(e.attachments,
              (std::vector<core::Attachment>{{"first.txt", {'c'}}, {"second.txt", {'a'}}}));
    // History versions take their own Binary references.
    EXPECT_EQ(e.history.at(0).attachments, (std::vector<core::Attachment>{{"old.txt", {'b'}}}));
    // The binary nobody references stays as an orphan with its flags.
    ASSERT_TRUE(v->meta.kdbx_extras);
    // Index 3 becomes the only orphan, and its first member 0 from the pool is kept.
    EXPECT_EQ(v->meta.kdbx_extras->orphan_attachments,
              (std::vector<core::KdbxOrphanAttachment>{{0, {'u'}}}));

    // Saved again: the pool holds the attachments, then the orphan; the item lists them.
    format::Database written;
    const core::Vault back = round_trip(*v, &written);
    // Three used contents are pooled first and the orphan goes last, at index 3, with its original
    // first member.
    ASSERT_EQ(written.binaries.size(), 4u);
    EXPECT_EQ(written.binaries[3], (format::InnerBinary{0, {'u'}}));
    // The entry gains an attachment item it did not have in the foreign file.
    EXPECT_NE(find_item(written.root.entries[0].custom_data, "Tessarn_Attachments"), nullptr);
    EXPECT_EQ(back.root.entries.at(0).attachments, e.attachments);
    EXPECT_EQ(back.root.entries.at(0).history.at(0).attachments, e.history.at(0).attachments);
    // The orphan list survives another save and open unchanged.
    EXPECT_EQ(back.meta.kdbx_extras, v->meta.kdbx_extras);
}

TEST(AttachmentMapping, ScanResultsWinOverTheItemForCurrentEntries) {
    format::Database db = foreign_database();
    // A stale item pointing at pool index 3 is added to an entry that also has Binary elements in
    // the document.
    db.root.entries[0].custom_data.push_back(
        {"Tessarn_Attachments",
         format::Value{format::Value::Kind::Unprotected, R"([{"name":"stale","ref":3}])", {}},
         std::nullopt});
    auto v = vault_from_database(db, foreign_xml(), kNow);
    ASSERT_TRUE(v);
    // The two scanned Binary elements win, so the stale name and ref are ignored.
    EXPECT_EQ(v->root.entries[0].attachments.size(), 2u);
    EXPECT_EQ(v->root.entries[0].attachments[0].name, "first.txt");
    // Without scan results (no document), the item is used when no entry of the file has
    // Binary elements next to an item (a file from a writer that kept attachments in items only).
    db.root.entries[0].binaries.clear();
    db.root.entries[0].history.clear();
    auto without = vault_from_database(db, "", kNow);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->root.entries[0].attachments,
              (std::vector<core::Attachment>{{"stale", {'u'}}}));
}

TEST(AttachmentMapping, ItemOfAnEntryWhoseBinariesWereRemovedElsewhereIsIgnored) {
    // Written here (elements and items agree), then another application removed the second
    // entry's attachment: its Binary elements are gone, its item is not.
    format::Database db;
    // Pool index 0 holds 'a' and index 1 holds 'b'.
    db.binaries = {{1, {'a'}}, {1, {'b'}}};
    format::Entry kept;
    kept.uuid.fill(0x61);
    kept.binaries = {{"a.txt", 0, std::nullopt}};
    kept.custom_data.push_back(
        {"Tessarn_Attachments",
         format::Value{format::Value::Kind::Unprotected, R"([{"name":"a.txt","ref":0}])", {}},
         std::nullopt});
    // A copy whose item now names b.txt, while its own Binary references are cleared.
    format::Entry removed = kept;
    removed.uuid.fill(0x62);
    removed.binaries.clear();
    removed.custom_data[0].value->text = R"([{"name":"b.txt","ref":1}])";
    format::Entry old_version = removed;
    // The history version still references b.txt through its own Binary reference.
    old_version.binaries = {{"b.txt", 1, std::nullopt}};
    removed.history.push_back(old_version);
    db.root.entries = {kept, removed};
    // The document lists the kept entry's Binary element and the removed entry with none, and
    // includes no history.
    const std::string xml =
        "<KeePassFile><Root><Group><Entry><UUID>YWFhYWFhYWFhYWFhYWFhYQ==</UUID>"
        "<Binary><Key>a.txt</Key><Value Ref=\"0\"/></Binary></Entry>"
        "<Entry><UUID>YmJiYmJiYmJiYmJiYmJiYg==</UUID></Entry></Group></Root></KeePassFile>";
    // The kept entry has Binary references next to an item, which is what marks the file as one
    // that writes both.
    EXPECT_TRUE(writes_binary_elements(db.root));
    auto v = vault_from_database(db, xml, kNow);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->root.entries[0].attachments, (std::vector<core::Attachment>{{"a.txt", {'a'}}}));
    // Because the file writes Binary elements, the removed entry's item is ignored instead of
    // bringing its attachment back.
    EXPECT_TRUE(v->root.entries[1].attachments.empty());
    EXPECT_EQ(v->root.entries[1].history.at(0).attachments,
              (std::vector<core::Attachment>{{"b.txt", {'b'}}}));
}

TEST(AttachmentMapping, BrokenItemCostsOnlyTheAttachments) {
    format::Database db;
    // One pool binary at index 0; any ref of 1 or more points past it.
    db.binaries = {{1, {1}}};
    format::Entry e;
    e.uuid.fill(0x22);
    e.strings.push_back({"Title", {format::Value::Kind::Unprotected, "kept", {}}});
    // Text that is not JSON in the attachment item.
    e.custom_data.push_back({"Tessarn_Attachments",
                             format::Value{format::Value::Kind::Unprotected, "{not json", {}},
                             std::nullopt});
    format::Entry dangling = e;
    dangling.uuid.fill(0x33);
    // One ref points past the pool and one is valid: only the valid one is kept.
    dangling.custom_data[0].value->text = R"([{"name":"gone","ref":1},{"name":"ok","ref":0}])";
    format::Entry no_value = e;
    no_value.uuid.fill(0x44);
    // The item is present but has no value.
    no_value.custom_data[0].value.reset();
    db.root.entries = {e, dangling, no_value};
    // A well-formed document without entries, so the scan finds no Binary elements and the items
    // decide.
    auto v = vault_from_database(db, "<KeePassFile/>", kNow);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->root.entries[0].title, "kept");
    EXPECT_TRUE(v->root.entries[0].attachments.empty());
    // Even a broken item is not kept as custom data in extras.
    EXPECT_FALSE(v->root.entries[0].kdbx_extras);
    EXPECT_EQ(v->root.entries[1].attachments, (std::vector<core::Attachment>{{"ok", {1}}}));
    EXPECT_TRUE(v->root.entries[2].attachments.empty());
}

TEST(AttachmentMapping, Kdbx3MetaBinariesResolveByIdentifier) {
    format::Database db;
    // Meta binaries are listed in the opposite order of their identifiers, so resolving by
    // position would swap the contents.
    db.meta.binaries = {{"1", false, {'y'}}, {"0", true, {'x'}}};
    format::Entry e;
    e.uuid.fill(0x55);
    db.root.entries.push_back(e);
    const std::string xml =
        "<KeePassFile><Root><Group><Entry><UUID>VVVVVVVVVVVVVVVVVVVVVQ==</UUID>"
        "<Binary><Key>zero</Key><Value Ref=\"0\"/></Binary>"
        "<Binary><Key>one</Key><Value Ref=\"1\"/></Binary>"
        "</Entry></Group></Root></KeePassFile>";
    auto v = vault_from_database(db, xml, kNow);
    ASSERT_TRUE(v);
    // Ref 0 finds the binary with identifier "0" and ref 1 finds "1", whatever their position in
    // the list.
    EXPECT_EQ(v->root.entries[0].attachments,
              (std::vector<core::Attachment>{{"zero", {'x'}}, {"one", {'y'}}}));
    // Used Meta binaries live on as the entries' attachments only.
    ASSERT_TRUE(v->meta.kdbx_extras);  // the history limits a document without them has
    // Both Meta binaries are used, so none is kept as a Meta binary or as an orphan.
    EXPECT_TRUE(v->meta.kdbx_extras->binaries.empty());
    EXPECT_TRUE(v->meta.kdbx_extras->orphan_attachments.empty());
    format::Database written;
    const core::Vault back = round_trip(*v, &written);
    // On write they move into the inner pool; the Meta list stays empty.
    EXPECT_TRUE(written.meta.binaries.empty());
    EXPECT_EQ(written.binaries.size(), 2u);
    EXPECT_EQ(back.root.entries[0].attachments, v->root.entries[0].attachments);
}

// The Meta binaries of an older file are numbered by their writer, the inner header by the pool:
// written side by side, KDBX 4 readers would take the Meta binary of the same number.
TEST(AttachmentMapping, MetaBinariesBecomeAttachmentsAndOrphansAndAreNeverWritten) {
    format::Database db;
    // Five Meta binaries: 0 to 2 are referenced, while 3 and 4 are unused and share one content.
    db.meta.binaries = {{"0", false, {'r'}},
                        {"1", false, {'z'}},
                        {"2", false, {'g'}},
                        {"3", false, {'u'}},
                        {"4", false, {'u'}}};
    format::Entry r;
    r.uuid.fill(0x11);
    r.binaries = {{"r.txt", 0, std::nullopt}, {"z.txt", 1, std::nullopt}};
    format::Entry g1;
    g1.uuid.fill(0x22);
    g1.binaries = {{"g.txt", 2, std::nullopt}};
    format::Group g;
    g.uuid.fill(0x33);
    g.entries.push_back(g1);
    db.root.entries.push_back(r);
    db.root.groups.push_back(g);
    // The document is built from the container itself, so the scan sees exactly its references.
    auto v = vault_from_database(db, document_of(db), kNow);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->root.entries.at(0).attachments,
              (std::vector<core::Attachment>{{"r.txt", {'r'}}, {"z.txt", {'z'}}}));
    EXPECT_EQ(v->root.groups.at(0).entries.at(0).attachments,
              (std::vector<core::Attachment>{{"g.txt", {'g'}}}));
    // Unused Meta binaries are kept as orphans, once per content.
    ASSERT_TRUE(v->meta.kdbx_extras);
    EXPECT_TRUE(v->meta.kdbx_extras->binaries.empty());
    // The two unused copies of 'u' collapse into one orphan.
    EXPECT_EQ(v->meta.kdbx_extras->orphan_attachments,
              (std::vector<core::KdbxOrphanAttachment>{{1, {'u'}}}));

    format::Database written;
    const core::Vault back = round_trip(*v, &written);
    EXPECT_TRUE(written.meta.binaries.empty());
    // Subgroups first: g, then r and z, then the orphan.
    ASSERT_EQ(written.binaries.size(), 4u);
    // The pool starts with the subgroup's 'g' at index 0; r and z take 1 and 2 and the orphan
    // takes 3.
    EXPECT_EQ(written.binaries[0].data, format::Bytes{'g'});
    EXPECT_EQ(written.binaries[3].data, format::Bytes{'u'});
    EXPECT_EQ(
        written.root.entries.at(0).binaries,
        (std::vector<format::BinaryRef>{{"r.txt", 1, std::nullopt}, {"z.txt", 2, std::nullopt}}));
    EXPECT_EQ(back.root, v->root);
    EXPECT_EQ(back.meta.kdbx_extras, v->meta.kdbx_extras);

    // A KDBX 4 file written with the old Meta binaries beside its inner header (as this system
    // once did): the entries take the inner binaries, and the Meta copies add nothing.
    format::Database both = written;
    // Puts the old Meta binaries beside the inner pool again; their numbers now clash with pool
    // indexes, for example Meta "0" holds 'r' while pool 0 holds 'g'.
    both.meta.binaries = db.meta.binaries;
    auto repaired = vault_from_database(both, document_of(both), kNow);
    ASSERT_TRUE(repaired) << repaired.error().message();
    // The inner pool is expected to win, so reading again gives the same tree and orphans.
    EXPECT_EQ(repaired->root, v->root);
    EXPECT_EQ(repaired->meta.kdbx_extras, v->meta.kdbx_extras);
}

TEST(AttachmentMapping, MalformedDocumentFailsWhenTheFileHasBinaries) {
    format::Database db;
    // With one binary in the pool, the truncated document below must be scanned and fail.
    db.binaries = {{1, {1}}};
    auto v = vault_from_database(db, "<KeePassFile><Root>", kNow);
    ASSERT_FALSE(v);
    // rfind with position 0 checks that the message starts with the scan error prefix.
    EXPECT_EQ(v.error().message().rfind("failed to open KDBX: attachment scan: ", 0), 0u);
    // Without binaries the document is not scanned at all.
    EXPECT_TRUE(vault_from_database(format::Database{}, "<KeePassFile><Root>", kNow));
}

TEST(AttachmentMapping, OrphansAreNotDuplicatedOnSave) {
    core::Vault v = vault_with({});
    core::Entry e = make_entry("e");
    e.attachments = {{"a", {1}}};
    v.root.entries.push_back(e);
    // Four orphans: {1,{1}} repeats the attachment's content, {0,{1}} appears twice, and {1,{2}}
    // is new.
    v.meta.kdbx_extras.emplace().orphan_attachments = {{1, {1}}, {0, {1}}, {0, {1}}, {1, {2}}};
    format::Database written;
    round_trip(v, &written);
    // Pool entries are unique by first member and content together: the attachment fills {1,{1}},
    // the orphan {1,{1}} adds nothing, {0,{1}} is added once, then {1,{2}}.
    EXPECT_EQ(written.binaries, (std::vector<format::InnerBinary>{{1, {1}}, {0, {1}}, {1, {2}}}));
}

}  // namespace
}  // namespace tessarn::kdbx

namespace tessarn::kdbx {
namespace {

TEST(AttachmentNames, BinaryKeysAreUniquePerEntry) {
    // Every given name is reserved before duplicates are renamed. Trace: the first "a" is kept;
    // the second finds "a (2)" taken by a later name and becomes "a (3)"; "a (2)" and "b" are
    // kept; the last "a" skips (2) and (3) and becomes "a (4)".
    EXPECT_EQ(unique_binary_keys({"a", "a", "a (2)", "b", "a"}),
              (std::vector<std::string>{"a", "a (3)", "a (2)", "b", "a (4)"}));
    EXPECT_EQ(unique_binary_keys({"x", "y"}), (std::vector<std::string>{"x", "y"}));
    // An empty name still gets the numbered suffix, so the second becomes " (2)".
    EXPECT_EQ(unique_binary_keys({"", ""}), (std::vector<std::string>{"", " (2)"}));
}

TEST(AttachmentNames, RepeatedAndPaddedNamesComeBackExactly) {
    core::Entry e = make_entry("names");
    // A padded name, two "dup" with different content, and a real "dup (2)" that forces the second
    // "dup" to skip to (3).
    e.attachments = {{" padded ", {1}}, {"dup", {2}}, {"dup", {3}}, {"dup (2)", {4}}};
    format::Database written;
    const core::Vault back = round_trip(vault_with({e}), &written);
    // The Binary keys are made unique, while padding is kept as written.
    EXPECT_EQ(written.root.entries.at(0).binaries,
              (std::vector<format::BinaryRef>{{" padded ", 0, std::nullopt},
                                              {"dup", 1, std::nullopt},
                                              {"dup (3)", 2, std::nullopt},
                                              {"dup (2)", 3, std::nullopt}}));
    // The item keeps the original names, so even the duplicate names come back unchanged.
    EXPECT_EQ(back.root.entries.at(0).attachments, e.attachments);
}

TEST(AttachmentNames, ElementsChangedElsewhereWin) {
    // Written here, then renamed by another application: the Binary element says "renamed".
    format::Database db;
    // One pool binary; the Binary element and the item disagree only on its name.
    db.binaries = {{1, {'a'}}};
    format::Entry entry;
    entry.uuid.fill(0x61);
    entry.binaries = {{"renamed", 0, std::nullopt}};
    entry.custom_data.push_back(
        {"Tessarn_Attachments",
         format::Value{format::Value::Kind::Unprotected, R"([{"name":"original","ref":0}])", {}},
         std::nullopt});
    db.root.entries = {entry};
    const std::string xml =
        "<KeePassFile><Root><Group><Entry><UUID>YWFhYWFhYWFhYWFhYWFhYQ==</UUID>"
        "<Binary><Key>renamed</Key><Value Ref=\"0\"/></Binary></Entry></Group></Root>"
        "</KeePassFile>";
    auto v = vault_from_database(db, xml, kNow);
    ASSERT_TRUE(v);
    // The name from the Binary element wins over the one recorded in the item.
    EXPECT_EQ(v->root.entries[0].attachments, (std::vector<core::Attachment>{{"renamed", {'a'}}}));
}

}  // namespace
}  // namespace tessarn::kdbx
