// Whole files: open_bytes/save_bytes over the real container, fixtures of other applications,
// and save_file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "tessarn/kdbx/mapping.h"
#include "tessarn/kdbx/storage.h"
#include "tessarn/testing/fixtures.h"
#include "test_vaults.h"

namespace tessarn::kdbx {
namespace {

using namespace tessarn::kdbx::testing;
namespace fs = std::filesystem;

// Passed to every open. The round trip below expects the meta created and modified times of an
// opened vault to equal this value.
const core::Time kNow = at(2026, 1, 1);
// The one key used by every save and open that does not test keys.
const UnlockKey kKey = UnlockKey::from_password("pass word");

// Saves with kKey and opens again with kNow, optionally handing back the written bytes. On either
// failure the test is marked failed and a default Vault is returned, so later comparisons fail
// rather than dereference an empty result.
core::Vault reopen(const core::Vault& v, std::vector<std::uint8_t>* bytes_out = nullptr) {
    auto bytes = save_bytes(v, kKey);
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes) return {};
    if (bytes_out) *bytes_out = *bytes;
    auto back = open_bytes(*bytes, kKey, kNow);
    EXPECT_TRUE(back) << back.error().message();
    return back ? *back : core::Vault{};
}

TEST(StorageFile, RichVaultRoundTripsExactly) {
    const core::Vault v = rich_vault();
    std::vector<std::uint8_t> bytes;
    const core::Vault back = reopen(v, &bytes);
    // Only two things may differ from the original: meta times become kNow, and meta binaries turn
    // into orphans.
    core::Vault expected = v;
    expected.meta.created = kNow;
    expected.meta.modified = kNow;
    // Meta binaries are not written to a KDBX 4 file: their bytes come back as orphans.
    expected.meta.kdbx_extras->binaries.clear();
    expected.meta.kdbx_extras->orphan_attachments.push_back({1, {'m', 'e', 't', 'a'}});
    EXPECT_EQ(back.meta, expected.meta);
    EXPECT_EQ(back.kdbx_config, expected.kdbx_config);
    EXPECT_EQ(back.deleted, expected.deleted);
    ASSERT_EQ(back.root.entries.size(), 2u);
    // The two root entries are compared one by one first, so a mismatch names the entry before the
    // whole-root comparison reports it.
    EXPECT_EQ(back.root.entries[0], expected.root.entries[0]);
    EXPECT_EQ(back.root.entries[1], expected.root.entries[1]);
    EXPECT_EQ(back.root, expected.root);
    // And once more: a second save of what was read changes nothing.
    EXPECT_EQ(reopen(back), back);
}

// Checks the header settings written for a rich vault, then decrypts at the format level to check
// the inner stream, compression and cipher as the database records them.
TEST(StorageFile, WrittenSettings) {
    auto bytes = save_bytes(rich_vault(), kKey);
    ASSERT_TRUE(bytes);
    const auto header = read_header(*bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->major, 4);
    EXPECT_EQ(header->minor, 1);  // custom-data times, group tags: data only 4.1 carries
    EXPECT_EQ(header->cipher,
              (std::vector<std::uint8_t>{0x31, 0xC1, 0xF2, 0xE6, 0xBF, 0x71, 0x43, 0x50, 0xBE, 0x58,
                                         0x05, 0x21, 0x6A, 0xFC, 0x5A, 0xFF}));
    // Header compression value 1 corresponds to the GZip setting read back below.
    EXPECT_EQ(header->compression, 1u);
    EXPECT_FALSE(header->has_public_custom_data);
    // build() turns the UnlockKey into the composite key that format::read_database needs; reading
    // at that level skips the vault mapping.
    auto key = kKey.build();
    ASSERT_TRUE(key);
    auto opened = format::read_database(*bytes, *key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->database.config.inner_stream, format::InnerStream::ChaCha20);
    EXPECT_EQ(opened->database.config.compression, format::Compression::GZip);
    EXPECT_EQ(opened->database.config.cipher, format::Cipher::Aes256);
}

// The version follows the data: 4.1 only when something needs it, as KeePassXC writes.
struct VersionRow {
    // Short case name, also used as the test suffix.
    std::string name;
    // Mutates the minimal vault before it is saved.
    std::function<void(core::Vault&)> change;
    // Minor version the header must then carry.
    int minor;
};

class WrittenVersion : public ::testing::TestWithParam<VersionRow> {};

// A minimal vault of one group holding one untitled entry, so only the row's change can require
// version 4.1.
TEST_P(WrittenVersion, FollowsTheData) {
    core::Vault v = core::Vault::create("v");
    v.kdbx_config = fast_kdf();
    core::Group g;
    g.id = core::EntryId::new_v4();
    g.name = "G";
    core::Entry e;
    e.title = "e";
    g.entries.push_back(e);
    v.root.groups.push_back(g);
    GetParam().change(v);
    auto bytes = save_bytes(v, kKey);
    ASSERT_TRUE(bytes);
    const auto header = read_header(*bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->minor, GetParam().minor);
    // Groups always carry EnableAutoType and EnableSearching, "null" when unset: readers such as
    // keepassxc refuse the empty value other writers put in their place.
    auto key = kKey.build();
    ASSERT_TRUE(key);
    auto opened = format::read_database(*bytes, *key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->database.root.groups.at(0).enable_auto_type, "null");
    // The expected EnableSearching is the group's own value when set (the SearchingOff row sets
    // "false"), otherwise "null".
    const auto& gx = v.root.groups[0].kdbx_extras;
    EXPECT_EQ(opened->database.root.groups.at(0).enable_searching,
              gx && gx->enable_searching ? *gx->enable_searching : "null");
    // Numbers KeePass always writes are written too (kdbxweb would write them empty, which
    // keepassxc refuses), and their defaults read back as unset.
    const format::Meta& meta = opened->database.meta;
    // These are the values written when the vault leaves them unset. The reopen below must hand
    // back the same unset group and meta extras, so each written default is read back as absent.
    EXPECT_EQ(opened->database.root.groups.at(0).icon_id, 48u);
    EXPECT_EQ(meta.maintenance_history_days, 365u);
    EXPECT_EQ(meta.master_key_change_rec, -1);
    EXPECT_EQ(meta.master_key_change_force, -1);
    EXPECT_EQ(meta.history_max_items, 20);
    EXPECT_EQ(meta.history_max_size, -1);
    EXPECT_EQ(meta.recycle_bin_enabled, true);
    EXPECT_EQ(meta.recycle_bin_uuid, format::Uuid{});  // pykeepass needs the element
    const core::Vault back = reopen(v);
    EXPECT_EQ(back.root.groups.at(0), v.root.groups.at(0));
    EXPECT_EQ(back.meta.kdbx_extras, v.meta.kdbx_extras);
}

// Rows that raise the minor version: group tags, an entry's previous parent group, a named custom
// icon, and a custom data item with a time. A custom icon without a name, and searching set to
// "false", stay at 4.0.
INSTANTIATE_TEST_SUITE_P(
    Rows, WrittenVersion,
    ::testing::Values(
        VersionRow{"Plain", [](core::Vault&) {}, 0},
        VersionRow{"GroupTags",
                   [](core::Vault& v) { v.root.groups[0].kdbx_extras.emplace().tags = "a;b"; }, 1},
        VersionRow{"EntryPreviousParent",
                   [](core::Vault& v) {
                       v.root.groups[0].entries[0].kdbx_extras.emplace().previous_parent_group =
                           v.root.id;
                   },
                   1},
        VersionRow{"CustomIconName",
                   [](core::Vault& v) {
                       v.meta.kdbx_extras.emplace().custom_icons = {
                           {core::EntryId::new_v4(), {1, 2}, "logo", std::nullopt}};
                   },
                   1},
        VersionRow{"CustomIconWithoutName",
                   [](core::Vault& v) {
                       v.meta.kdbx_extras.emplace().custom_icons = {
                           {core::EntryId::new_v4(), {1, 2}, std::nullopt, std::nullopt}};
                   },
                   0},
        VersionRow{"CustomDataTime",
                   [](core::Vault& v) {
                       v.meta.kdbx_extras.emplace().custom_data["k"] = {
                           core::KdbxCustomValue{core::KdbxCustomValue::Kind::Plain, "v", {}},
                           at(2024, 1, 1)};
                   },
                   1},
        VersionRow{"SearchingOff",
                   [](core::Vault& v) {
                       v.root.groups[0].kdbx_extras.emplace().enable_searching = "false";
                   },
                   0}),
    [](const auto& row) { return row.param.name; });

// Two saves of the same vault must not produce identical bytes, yet both must open to equal
// vaults.
TEST(StorageFile, TwoSavesDifferAndOpenAlike) {
    const core::Vault v = rich_vault();
    auto a = save_bytes(v, kKey);
    auto b = save_bytes(v, kKey);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(open_bytes(*a, kKey, kNow), open_bytes(*b, kKey, kNow));
}

// A stored KDF config (absent allowed), then the KDF name and parameters expected in the written
// header.
struct KdfFileRow {
    const char* name;
    std::optional<core::KdbxConfig> stored;
    const char* kdf;
    std::uint64_t iterations, memory;
    std::uint32_t parallelism, version;
};

class KdfInHeader : public ::testing::TestWithParam<KdfFileRow> {};

// Saves a vault whose only setting is the row's KDF config and reads the parameters back from the
// header alone.
TEST_P(KdfInHeader, ReadBackFromTheWrittenHeader) {
    const KdfFileRow& row = GetParam();
    core::Vault v = core::Vault::create("kdf");
    v.kdbx_config = row.stored;
    auto bytes = save_bytes(v, kKey);
    ASSERT_TRUE(bytes) << bytes.error().message();
    const auto header = read_header(*bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->kdf, row.kdf);
    EXPECT_EQ(header->iterations, row.iterations);
    // For "aes" only the iteration count is compared; memory, parallelism and version are checked
    // for the Argon2 rows only.
    if (std::string(row.kdf) != "aes") {
        EXPECT_EQ(header->memory, row.memory);
        EXPECT_EQ(header->parallelism, row.parallelism);
        EXPECT_EQ(header->version, row.version);
    }
}

// Worked rows. An absent config is written as argon2id, 10 iterations, 67108864 memory,
// parallelism 4, version 0x13. A stored Argon2d config of 50 / 1048576 / 4 / 0x13 is replaced by
// that same argon2id default, while Argon2d at 2 iterations is kept. Version 0x12 is written as
// 0x13, 0x10 is kept, and AES KDF keeps its 1000 rounds.
INSTANTIATE_TEST_SUITE_P(
    Rows, KdfInHeader,
    ::testing::Values(
        KdfFileRow{"absent_gives_default", std::nullopt, "argon2id", 10, 67108864, 4, 0x13},
        KdfFileRow{"library_default_upgraded",
                   core::KdbxConfig{50, 1048576, 4, 0x13, core::KdfVariant::Argon2d}, "argon2id",
                   10, 67108864, 4, 0x13},
        KdfFileRow{"other_argon2d_stays",
                   core::KdbxConfig{2, 1048576, 4, 0x13, core::KdfVariant::Argon2d}, "argon2d", 2,
                   1048576, 4, 0x13},
        KdfFileRow{"version_12_written_13",
                   core::KdbxConfig{1, 1048576, 1, 0x12, core::KdfVariant::Argon2id}, "argon2id", 1,
                   1048576, 1, 0x13},
        KdfFileRow{"version_10_kept",
                   core::KdbxConfig{1, 1048576, 1, 0x10, core::KdfVariant::Argon2d}, "argon2d", 1,
                   1048576, 1, 0x10},
        KdfFileRow{"aes_kdf", core::KdbxConfig{1000, 0, 0, 0, core::KdfVariant::AesKdf}, "aes",
                   1000, 0, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// Non-default Argon2d settings and AES KDF settings must both come back unchanged in kdbx_config
// after a reopen.
TEST(StorageFile, FastSettingsComeBackInTheConfig) {
    core::Vault v = core::Vault::create("cfg");
    v.kdbx_config = core::KdbxConfig{2, 2 * 1024 * 1024, 2, 0x10, core::KdfVariant::Argon2d};
    EXPECT_EQ(reopen(v).kdbx_config, v.kdbx_config);
    v.kdbx_config = core::KdbxConfig{1000, 0, 0, 0, core::KdfVariant::AesKdf};
    EXPECT_EQ(reopen(v).kdbx_config, v.kdbx_config);
}

// Saving with a default UnlockKey fails with the exact message, and opening with one fails with
// kind EmptyKey. A password differing only in the case of one letter gives the incorrect-key
// message.
TEST(StorageFile, KeyErrors) {
    core::Vault v = core::Vault::create("keys");
    v.kdbx_config = fast_kdf();
    EXPECT_EQ(save_bytes(v, UnlockKey()).error().message(),
              "empty key (need at least password or keyfile)");
    auto bytes = save_bytes(v, kKey);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(open_bytes(*bytes, UnlockKey()).error().kind(), KdbxError::Kind::EmptyKey);
    auto wrong = open_bytes(*bytes, UnlockKey::from_password("pass Word"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "incorrect password or key file");

    // Empty password, key file, and both.
    const std::vector<std::uint8_t> keyfile = {'k', 'e', 'y', '\n', 0};
    for (const UnlockKey& key : {UnlockKey::from_password(""), UnlockKey(std::nullopt, keyfile),
                                 UnlockKey(std::string(""), keyfile)}) {
        auto saved = save_bytes(v, key);
        ASSERT_TRUE(saved);
        auto opened = open_bytes(*saved, key);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->meta.name, "keys");
        EXPECT_EQ(open_bytes(*saved, UnlockKey::from_password("x")).error().kind(),
                  KdbxError::Kind::IncorrectKey);
    }
}

// Four arbitrary bytes give kind Open, and the message must start with the prefix: rfind(prefix,
// 0) returns 0 only on a leading match. A file cut to half its length must also fail to open.
TEST(StorageFile, DamagedFilesFailToOpen) {
    auto bytes = save_bytes(rich_vault(), kKey);
    ASSERT_TRUE(bytes);
    const std::vector<std::uint8_t> garbage = {1, 2, 3, 4};
    auto opened = open_bytes(garbage, kKey);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), KdbxError::Kind::Open);
    EXPECT_EQ(opened.error().message().rfind("failed to open KDBX: ", 0), 0u);
    std::vector<std::uint8_t> truncated(bytes->begin(), bytes->begin() + long(bytes->size() / 2));
    EXPECT_FALSE(open_bytes(truncated, kKey));
}

// save_bytes builds each entry's records just before they are written; a save of the session's
// records (SaveInput, built whole under its lock) must write the same document: the same records,
// the same attachment items in the same order, the same references, orphans after them.
TEST(StorageFile, RecordsBuiltWhileWritingGiveTheSameDocument) {
    core::Vault v = rich_vault();
    // One item shared by entries in two groups and a history version; an orphan.
    const core::Bytes shared(5000, 0x42);
    core::Group sub;
    sub.id = core::EntryId::new_v4();
    sub.name = "sub";
    // A copy of the first root entry with a fresh id, so the two entries do not share a UUID.
    core::Entry a = v.root.entries.at(0);
    a.id = core::EntryId::new_v4();
    a.attachments = {{"shared", shared}, {"own", {7}}};
    a.history.at(0).attachments.push_back({"shared again", shared});
    sub.entries.push_back(a);
    core::Group inner;
    inner.id = core::EntryId::new_v4();
    inner.name = "inner";
    core::Entry b;
    b.title = "inner login";
    b.password = "p";
    b.created = at(2023, 1, 1);
    b.modified = at(2023, 1, 2);
    b.attachments = {{"shared", shared}};
    inner.entries.push_back(b);
    sub.groups.push_back(inner);
    // Inserted in front of rich_vault's groups, so the new tree is written before them.
    v.root.groups.insert(v.root.groups.begin(), sub);
    if (!v.meta.kdbx_extras) v.meta.kdbx_extras.emplace();
    v.meta.kdbx_extras->orphan_attachments.push_back({0, {1, 2, 3}});

    auto key = kKey.build();
    ASSERT_TRUE(key);
    auto streamed = save_bytes(v, kKey);
    // Both outputs are decrypted at the format level and must give equal databases. Their binary
    // lists are also compared explicitly.
    auto whole = SaveInput(v).encode(kKey);
    ASSERT_TRUE(streamed && whole);
    auto from_streamed = format::read_database(*streamed, *key);
    auto from_whole = format::read_database(*whole, *key);
    ASSERT_TRUE(from_streamed && from_whole);
    EXPECT_TRUE(from_streamed->database == from_whole->database);
    EXPECT_EQ(from_streamed->database.binaries, from_whole->database.binaries);
    // At least the shared bytes, the one-byte "own" item, the new orphan and rich_vault's items.
    EXPECT_GE(from_streamed->database.binaries.size(), 4u);
}

// Without attachments, neither binary items nor the attachment custom-data item are written.
TEST(StorageFile, VaultWithoutAttachmentsHasNoBinaries) {
    core::Vault v = core::Vault::create("plain");
    v.kdbx_config = fast_kdf();
    core::Entry e;
    e.title = "x";
    v.root.entries.push_back(e);
    auto bytes = save_bytes(v, kKey);
    ASSERT_TRUE(bytes);
    auto key = kKey.build();
    auto opened = format::read_database(*bytes, *key);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->database.binaries.empty());
    // read_xml gives the decrypted inner XML text, so the checks search it for element names.
    auto xml = format::read_xml(*bytes, *kKey.build());
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->find("Tessarn_Attachments"), std::string::npos);
    EXPECT_EQ(xml->find("<Binary"), std::string::npos);
    // The root group's notes are empty: no Notes element at all.
    EXPECT_EQ(xml->find("<Notes"), std::string::npos);
    // The standard Strings are there, also when empty, and only the password is protected.
    for (const char* name : {"Title", "UserName", "Password", "URL", "Notes"})
        EXPECT_NE(xml->find(std::string("<Key>") + name + "</Key>"), std::string::npos) << name;
    // Of the standard fields, Password alone is written Protected.
    for (const format::StringField& field : opened->database.root.entries.at(0).strings) {
        EXPECT_EQ(field.value.kind, field.key == "Password" ? format::Value::Kind::Protected
                                                            : format::Value::Kind::Unprotected)
            << field.key;
    }
}

// rich_vault's attachments as format binaries, with their indices and references.
TEST(StorageFile, AttachmentsAreStandardBinariesToo) {
    auto bytes = save_bytes(rich_vault(), kKey);
    ASSERT_TRUE(bytes);
    auto key = kKey.build();
    auto opened = format::read_database(*bytes, *key);
    ASSERT_TRUE(opened);
    const format::Database& db = opened->database;
    // key.pem (shared with the subgroup's entry), empty.txt, three history files, the orphan,
    // then the bytes of the Meta binary, which is not written as one.
    ASSERT_EQ(db.binaries.size(), 7u);
    EXPECT_EQ(db.binaries[0].data, (format::Bytes{'-', '-', '-', 0, 0xFF}));
    EXPECT_EQ(db.binaries[5], (format::InnerBinary{0, {'o', 'r', 'p', 'h', 'a', 'n'}}));
    EXPECT_EQ(db.binaries[6], (format::InnerBinary{1, {'m', 'e', 't', 'a'}}));
    EXPECT_TRUE(db.meta.binaries.empty());
    const format::Entry& login = db.root.entries.at(0);
    // The login refers to items 0 and 1 by name. Its third history version refers to item 4.
    EXPECT_EQ(login.binaries, (std::vector<format::BinaryRef>{{"key.pem", 0, std::nullopt},
                                                              {"empty.txt", 1, std::nullopt}}));
    EXPECT_EQ(login.history.at(2).binaries,
              (std::vector<format::BinaryRef>{{"old2.txt", 4, std::nullopt}}));
    // The subgroup entry's "same content.pem" refers to item 0: the same bytes as key.pem share
    // one item.
    EXPECT_EQ(db.root.groups.at(0).entries.at(0).binaries,
              (std::vector<format::BinaryRef>{{"same content.pem", 0, std::nullopt}}));
}

// Builds a format database from a vault and puts bytes that are not valid UTF-8 into a protected
// field, then writes it directly.
TEST(StorageFile, InvalidUtf8ProtectedValueSurvivesASave) {
    // A file written elsewhere whose protected password is not UTF-8.
    core::Vault v = core::Vault::create("raw");
    v.kdbx_config = fast_kdf();
    core::Entry e;
    e.title = "raw";
    v.root.entries.push_back(e);
    format::Database db = database_from_vault(v);
    const std::string raw = "\xFF\xFEpw\xC0";
    // strings[2] is used as the Password field; the check at the end reads Password back as raw.
    db.root.entries[0].strings[2].value.text = raw;
    db.root.entries[0].strings.push_back({"Extra", {format::Value::Kind::Protected, raw, {}}});
    auto key = kKey.build();
    auto file = format::write_database(db, *key);
    ASSERT_TRUE(file);

    auto opened = open_bytes(*file, kKey);
    ASSERT_TRUE(opened);
    // The opened vault exposes a valid UTF-8 password, yet the next save writes the raw bytes
    // back. The original bytes are therefore kept alongside the password string.
    EXPECT_TRUE(is_valid_utf8(opened->root.entries[0].password));
    auto again = save_bytes(*opened, kKey);
    ASSERT_TRUE(again);
    auto reread = format::read_database(*again, *key);
    ASSERT_TRUE(reread);
    // Both the password and the extra protected string must come back Protected and byte-for-byte
    // equal to raw.
    for (const auto& s : reread->database.root.entries[0].strings) {
        if (s.key == "Password" || s.key == "Extra") {
            EXPECT_EQ(s.value.kind, format::Value::Kind::Protected) << s.key;
            EXPECT_EQ(s.value.text, raw) << s.key;
        }
    }
}

// ---- Files of other applications ----

struct FixtureRow {
    // Test suffix.
    const char* name;
    // Fixture path.
    const char* file;
    // std::nullopt means no password, which differs from an empty password.
    std::optional<std::string> password;
    const char* keyfile;  // empty: none
};

class Fixtures : public ::testing::TestWithParam<FixtureRow> {};

TEST_P(Fixtures, OpenAndSurviveASave) {
    TESSARN_REQUIRE_FIXTURES();
    const FixtureRow& row = GetParam();
    std::optional<std::vector<std::uint8_t>> keyfile;
    // *row.keyfile is non-zero only for a non-empty path, so "" means no key file.
    if (*row.keyfile) keyfile = read_bytes(fixture(row.keyfile));
    const UnlockKey key(row.password, keyfile);
    auto opened = open_bytes(read_bytes(fixture(row.file)), key, kNow);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_FALSE(opened->all_entries().empty());
    // Saving turns the file into this system's KDBX 4 file with the same content.
    core::Vault fast = *opened;
    // Argon2 settings are replaced by fast_kdf before saving, while AES KDF settings are kept.
    // This assumes every opened file has a kdbx_config.
    if (fast.kdbx_config->kdf != core::KdfVariant::AesKdf) fast.kdbx_config = fast_kdf();
    auto saved = save_bytes(fast, key);
    ASSERT_TRUE(saved) << saved.error().message();
    auto back = open_bytes(*saved, key, kNow);
    ASSERT_TRUE(back) << back.error().message();
    // After the save and reopen, root, meta and deleted objects must equal the opened file's.
    EXPECT_EQ(back->root, fast.root);
    EXPECT_EQ(back->meta, fast.meta);
    EXPECT_EQ(back->deleted, fast.deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Fixtures,
    ::testing::Values(
        FixtureRow{"kdbxweb_demo_kdbx3", "kdbxweb/demo.kdbx", "demo", "kdbxweb/demo.key"},
        FixtureRow{"kdbxweb_argon2", "kdbxweb/Argon2.kdbx", "demo", "kdbxweb/demo.key"},
        FixtureRow{"kdbxweb_argon2id", "kdbxweb/Argon2id.kdbx", "demo", "kdbxweb/demo.key"},
        FixtureRow{"kdbxweb_chacha", "kdbxweb/AesChaCha.kdbx", "demo", "kdbxweb/demo.key"},
        FixtureRow{"kdbxweb_aeskdf", "kdbxweb/AesKdfKdbx4.kdbx", "demo", ""},
        FixtureRow{"kdbxweb_kdbx41", "kdbxweb/KDBX4.1.kdbx", "test", ""},
        FixtureRow{"kdbxweb_cyrillic", "kdbxweb/cyrillic.kdbx", "пароль", ""},
        FixtureRow{"kdbxweb_empty_password", "kdbxweb/EmptyPass.kdbx", "", ""},
        FixtureRow{"kdbxweb_keyfile_only", "kdbxweb/NoPassWithKeyFile.kdbx", std::nullopt,
                   "kdbxweb/NoPassWithKeyFile.key"},
        FixtureRow{"pykeepass_kdbx3", "pykeepass/test3.kdbx", "password", "pykeepass/test3.key"},
        FixtureRow{"pykeepass_kdbx4", "pykeepass/test4.kdbx", "password", "pykeepass/test4.key"},
        FixtureRow{"pykeepass_twofish", "pykeepass/test4_twofish.kdbx", "password",
                   "pykeepass/test4.key"},
        FixtureRow{"pykeepass_uncompressed", "pykeepass/test4_chacha20_uncompressed.kdbx",
                   "password", ""},
        FixtureRow{"keepass_kdbx2", "keepassxc/Format200.kdbx", "a", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// The same demo content opened from two of the fixture files.
TEST(StorageFixtures, KdbxwebDemoAttachmentsAndHistory) {
    TESSARN_REQUIRE_FIXTURES();
    const UnlockKey key(std::string("demo"), read_bytes(fixture("kdbxweb/demo.key")));
    const std::vector<std::uint8_t> attachment = {'s', 'o', 'm', 'e', ' ', 'a', 't', 't',
                                                  'a', 'c', 'h', 'm', 'e', 'n', 't'};
    // In each file exactly one entry has attachments: one named "attachment" holding those 15
    // bytes, also present on its first history version. Meta name, description, default username
    // and one deleted object must match as well.
    for (const char* file : {"kdbxweb/demo.kdbx", "kdbxweb/Argon2.kdbx"}) {
        SCOPED_TRACE(file);
        auto v = open_bytes(read_bytes(fixture(file)), key, kNow);
        ASSERT_TRUE(v) << v.error().message();
        std::vector<const core::Entry*> with;
        for (const core::Entry* e : v->all_entries())
            if (!e->attachments.empty()) with.push_back(e);
        ASSERT_EQ(with.size(), 1u);
        EXPECT_EQ(with[0]->attachments,
                  (std::vector<core::Attachment>{{"attachment", attachment}}));
        ASSERT_FALSE(with[0]->history.empty());
        EXPECT_EQ(with[0]->history[0].attachments,
                  (std::vector<core::Attachment>{{"attachment", attachment}}));
        EXPECT_EQ(v->meta.name, "demo");
        EXPECT_EQ(v->meta.description, "demo db");
        EXPECT_EQ(v->meta.kdbx_extras->default_username, "me");
        EXPECT_EQ(v->deleted.size(), 1u);
    }
}

// A KDBX 3 file using AES KDF is saved as major version 4 with kdf "aes" and its own iteration
// count. The reopened root equals the first open.
TEST(StorageFixtures, Kdbx3BecomesKdbx4AndKeepsAesKdfRounds) {
    TESSARN_REQUIRE_FIXTURES();
    const UnlockKey key(std::string("password"), read_bytes(fixture("pykeepass/test3.key")));
    auto v = open_bytes(read_bytes(fixture("pykeepass/test3.kdbx")), key, kNow);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->kdbx_config->kdf, core::KdfVariant::AesKdf);
    auto saved = save_bytes(*v, key);
    ASSERT_TRUE(saved);
    const auto header = read_header(*saved);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->major, 4);
    EXPECT_EQ(header->kdf, "aes");
    EXPECT_EQ(header->iterations, v->kdbx_config->iterations);
    auto back = open_bytes(*saved, key, kNow);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root, v->root);
}

// Counts the current attachments across all entries; exactly one is expected. Every attachment,
// current or in history, must be named foo.txt.
TEST(StorageFixtures, Pykeepass4AttachmentInHistory) {
    TESSARN_REQUIRE_FIXTURES();
    const UnlockKey key(std::string("password"), read_bytes(fixture("pykeepass/test4.key")));
    auto v = open_bytes(read_bytes(fixture("pykeepass/test4.kdbx")), key, kNow);
    ASSERT_TRUE(v) << v.error().message();
    std::size_t attached = 0;
    for (const core::Entry* e : v->all_entries()) {
        for (const auto& a : e->attachments) {
            EXPECT_EQ(a.name, "foo.txt");
            ++attached;
        }
        for (const auto& h : e->history)
            for (const auto& a : h.attachments) EXPECT_EQ(a.name, "foo.txt");
    }
    EXPECT_EQ(attached, 1u);
}

// KeePass 2.0 kept attachments inside the entries; they become ordinary attachments.
TEST(StorageFixtures, Kdbx2OpensWithItsAttachments) {
    // Password-only key for the fixture.
    const UnlockKey key = UnlockKey::from_password("a");
    auto v = open_bytes(read_bytes(fixture("keepassxc/Format200.kdbx")), key, kNow);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->root.name, "Format200");
    const auto entries = v->all_entries();
    ASSERT_EQ(entries.size(), 1u);
    const core::Entry& e = *entries[0];
    EXPECT_EQ(e.title, "Sample Entry");
    EXPECT_EQ(e.username, "User Name");
    EXPECT_EQ(e.password, "Password");
    EXPECT_EQ(e.url, "http://www.somesite.com/");
    // Turns a string's characters into bytes for the expected attachment contents.
    const auto bytes = [](std::string_view s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    const std::vector<core::Attachment> attachments = {{"myattach.txt", bytes("abcdefghijk")},
                                                       {"test.txt", bytes("this is a test")}};
    EXPECT_EQ(e.attachments, attachments);
    // Saved, it is an ordinary KDBX 4 file of this system.
    auto saved = save_bytes(*v, key);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(read_header(*saved)->major, 4);
    auto back = open_bytes(*saved, key, kNow);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->all_entries().at(0)->attachments, attachments);
}

// A file keeps the cipher it was written with (Twofish and ChaCha20 included) through a save.
TEST(StorageFixtures, CipherIsKeptThroughASave) {
    TESSARN_REQUIRE_FIXTURES();
    // Expected cipher identifiers as read from the header of each saved file.
    const std::vector<std::uint8_t> chacha20 = {0xD6, 0x03, 0x8A, 0x2B, 0x8B, 0x6F, 0x4C, 0xB5,
                                                0xA5, 0x24, 0x33, 0x9A, 0x31, 0xDB, 0xB5, 0x9A};
    const std::vector<std::uint8_t> twofish = {0xAD, 0x68, 0xF2, 0x9F, 0x57, 0x6F, 0x4B, 0xB9,
                                               0xA3, 0x6A, 0xD4, 0x7A, 0xF9, 0x65, 0x34, 0x6C};
    const struct {
        const char* file;
        UnlockKey key;
        std::vector<std::uint8_t> cipher;
    } rows[] = {
        {"kdbxweb/AesChaCha.kdbx",
         UnlockKey(std::string("demo"), read_bytes(fixture("kdbxweb/demo.key"))), chacha20},
        {"pykeepass/test4_twofish_uncompressed.kdbx", UnlockKey::from_password("password"),
         twofish},
    };
    // Each file is opened with its own key, saved, and the written header cipher must equal that
    // row's identifier.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        auto v = open_bytes(read_bytes(fixture(row.file)), row.key, kNow);
        ASSERT_TRUE(v) << v.error().message();
        auto saved = save_bytes(*v, row.key);
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(read_header(*saved)->cipher, row.cipher);
    }
}

// KeePass 2.0 wrote no history limits (its readers take 10 versions and 6 MiB) and protected the
// standard fields as its memory-protection settings said; a save keeps both meanings.
TEST(StorageFixtures, Kdbx2KeepsItsHistoryLimitsAndFieldProtection) {
    TESSARN_REQUIRE_FIXTURES();
    const UnlockKey key = UnlockKey::from_password("a");
    auto v = open_bytes(read_bytes(fixture("keepassxc/Format200.kdbx")), key, kNow);
    ASSERT_TRUE(v) << v.error().message();
    auto saved = save_bytes(*v, key);
    ASSERT_TRUE(saved) << saved.error().message();
    // The saved file is read at the format level to see the history limits and protection flags as
    // written.
    auto composite = key.build();
    ASSERT_TRUE(composite);
    auto opened = format::read_database(*saved, *composite);
    ASSERT_TRUE(opened);
    const format::Database& db = opened->database;
    EXPECT_EQ(db.meta.history_max_items, 10);
    // 6 * 1024 * 1024 = 6291456 bytes, written explicitly now that the source file wrote no limit.
    EXPECT_EQ(db.meta.history_max_size, 6 * 1024 * 1024);
    ASSERT_EQ(db.root.entries.size(), 1u);
    // Maps each string key to its protection kind.
    std::map<std::string, format::Value::Kind> kinds;
    for (const format::StringField& f : db.root.entries[0].strings) kinds[f.key] = f.value.kind;
    // Password unprotected; UserName and URL protected; Title unprotected. Saving must keep this
    // mix rather than apply default protection.
    EXPECT_EQ(kinds["Password"], format::Value::Kind::Unprotected);
    EXPECT_EQ(kinds["UserName"], format::Value::Kind::Protected);
    EXPECT_EQ(kinds["URL"], format::Value::Kind::Protected);
    EXPECT_EQ(kinds["Title"], format::Value::Kind::Unprotected);
}

// ---- Entries mapped while the document is read ----

// The records of the whole tree first, then the mapping: what an open gave before it mapped the
// entries as the reader handed them over.
core::Vault open_through_records(const std::vector<std::uint8_t>& file, const UnlockKey& key) {
    // Builds the composite key and reads the whole record tree before mapping it to a vault with
    // the reader's binary references and kNow. On any failure it records the failure and returns
    // an empty Vault.
    auto composite = key.build();
    EXPECT_TRUE(composite);
    if (!composite) return {};
    auto opened = format::read_database(file, *composite);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return {};
    auto vault = vault_from_database(std::move(opened->database), opened->binary_refs, kNow);
    EXPECT_TRUE(vault) << vault.error().message();
    return vault ? std::move(*vault) : core::Vault{};
}

// open_bytes maps entries while reading, whereas open_through_records maps the finished tree. Both
// must give equal root, meta, deleted objects and KDF config.
void expect_same_open(const std::vector<std::uint8_t>& file, const UnlockKey& key) {
    auto opened = open_bytes(file, key, kNow);
    ASSERT_TRUE(opened) << opened.error().message();
    const core::Vault whole = open_through_records(file, key);
    EXPECT_EQ(opened->root, whole.root);
    EXPECT_EQ(opened->meta, whole.meta);
    EXPECT_EQ(opened->deleted, whole.deleted);
    EXPECT_EQ(opened->kdbx_config, whole.kdbx_config);
}

TEST(EntriesMappedWhileRead, OtherApplicationsFilesOpenAsThroughTheWholeRecords) {
    TESSARN_REQUIRE_FIXTURES();
    const struct {
        const char* file;
        std::optional<std::string> password;
        const char* keyfile;
    } rows[] = {
        {"kdbxweb/demo.kdbx", "demo", "kdbxweb/demo.key"},
        {"kdbxweb/Argon2.kdbx", "demo", "kdbxweb/demo.key"},
        {"kdbxweb/AesKdfKdbx4.kdbx", "demo", ""},
        {"kdbxweb/KDBX4.1.kdbx", "test", ""},
        {"kdbxweb/cyrillic.kdbx", "пароль", ""},
        {"kdbxweb/EmptyPass.kdbx", "", ""},
        {"pykeepass/test3.kdbx", "password", "pykeepass/test3.key"},
        {"pykeepass/test4.kdbx", "password", "pykeepass/test4.key"},
        {"pykeepass/test4_twofish_uncompressed.kdbx", "password", ""},
        {"pykeepass/extra_content.kdbx", "password", ""},
        {"keepassxc/Format200.kdbx", "a", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        std::optional<std::vector<std::uint8_t>> keyfile;
        // Same key-file rule as the fixture rows: an empty path means none.
        if (*row.keyfile) keyfile = read_bytes(fixture(row.keyfile));
        expect_same_open(read_bytes(fixture(row.file)), UnlockKey(row.password, keyfile));
    }
}

// A minimal entry whose UUID is the byte id repeated, with a Title and a protected Password of "pw
// " plus the title. The modification time is 100 after the creation time.
format::Entry record(std::uint8_t id, const std::string& title) {
    format::Entry e;
    e.uuid.fill(id);
    e.strings.push_back({"Title", {format::Value::Kind::Unprotected, title, {}}});
    e.strings.push_back({"Password", {format::Value::Kind::Protected, "pw " + title, {}}});
    e.times.creation = format::Timestamp{63'800'000'000};
    e.times.last_modification = format::Timestamp{63'800'000'100};
    return e;
}

// A custom data item named Tessarn_Attachments carrying JSON text, with no time.
format::CustomDataItem attachments_item(const std::string& json) {
    return {"Tessarn_Attachments", format::Value{format::Value::Kind::Unprotected, json, {}},
            std::nullopt};
}

// Writes the database with AES KDF at 1000 rounds and kKey. Returns empty bytes, and records a
// failure, if writing fails.
std::vector<std::uint8_t> written(format::Database db) {
    db.config.kdf = {format::KdfKind::AesKdf, 1000, 0, 0, 0};
    auto key = kKey.build();
    auto file = format::write_database(db, *key);
    EXPECT_TRUE(file) << file.error().message;
    return file ? *file : std::vector<std::uint8_t>{};
}

// Where an entry's attachments depend on the rest of the document, and groups numbered in the
// order the reader meets them, entries between subgroups and empty groups among them.
TEST(EntriesMappedWhileRead, AttachmentsThatDependOnTheWholeDocument) {
    // Base document: three binary items; under root, an empty group 0x70 and outer 0x72; under
    // outer, empty, inner 0x71 and another empty group given 0x73; one entry in outer and two at
    // root. Paths used below: root.groups[1] is outer, and root.groups[1].groups[1] is inner.
    format::Database base;
    base.binaries = {{1, {'a'}}, {1, {'b'}}, {0, {'u'}}};
    base.root.name = "root";
    format::Group empty;
    empty.uuid.fill(0x70);
    format::Group inner;
    inner.uuid.fill(0x71);
    inner.entries = {record(0x01, "inner one"), record(0x02, "inner two")};
    format::Group outer;
    outer.uuid.fill(0x72);
    outer.groups = {empty, inner, empty};
    outer.groups[2].uuid.fill(0x73);
    outer.entries = {record(0x03, "outer")};
    base.root.groups = {empty, outer};
    base.root.entries = {record(0x04, "root one"), record(0x05, "root two")};

    struct Case {
        const char* name;
        std::function<void(format::Database&)> change;
    };
    const Case cases[] = {
        {"no attachments", [](format::Database&) {}},
        {"elements on an entry",
         [](format::Database& db) {
             // Root entry "root one" refers to item 0.
             db.root.entries[0].binaries = {{"a.txt", 0, std::nullopt}};
         }},
        {"elements on a history version only",
         [](format::Database& db) {
             // Only a history copy of "root two" carries a reference, to item 1; the current entry
             // has none.
             format::Entry old = db.root.entries[1];
             old.binaries = {{"b.txt", 1, std::nullopt}};
             db.root.entries[1].history.push_back(old);
         }},
        {"an item only (a writer that keeps attachments in items)",
         [](format::Database& db) {
             // Entry "inner two" carries only the JSON item, naming ref 1.
             db.root.groups[1].groups[1].entries[1].custom_data.push_back(
                 attachments_item(R"([{"name":"x","ref":1}])"));
         }},
        {"an item on an entry without elements, elements elsewhere",
         [](format::Database& db) {
             // Entry "inner one" has a JSON item but no elements, while "root two" has an element
             // reference.
             db.root.groups[1].groups[1].entries[0].custom_data.push_back(
                 attachments_item(R"([{"name":"stale","ref":1}])"));
             db.root.entries[1].binaries = {{"a.txt", 0, std::nullopt}};
         }},
        {"an item on a history version",
         [](format::Database& db) {
             // A history copy of outer's entry carries a JSON item naming ref 0.
             format::Entry old = db.root.groups[1].entries[0];
             old.custom_data.push_back(attachments_item(R"([{"name":"h","ref":0}])"));
             db.root.groups[1].entries[0].history.push_back(old);
         }},
        {"a UUID twice, elements on the later entry",
         [](format::Database& db) {
             // Outer's entry is given the UUID of "root two"; "root two" refers to items 1 and 0.
             db.root.groups[1].entries[0].uuid.fill(0x05);
             db.root.entries[1].binaries = {{"b.txt", 1, std::nullopt}, {"a.txt", 0, std::nullopt}};
         }},
        {"a UUID twice, elements on the earlier entry",
         [](format::Database& db) {
             // Outer's entry refers to item 1, and "root one" is given outer's UUID 0x03.
             db.root.groups[1].entries[0].binaries = {{"b.txt", 1, std::nullopt}};
             db.root.entries[0].uuid.fill(0x03);
         }},
    };
    // Each case changes a fresh copy of the base, writes it, and compares the two open paths.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        format::Database db = base;
        c.change(db);
        expect_same_open(written(db), kKey);
    }
}

// ---- Paths ----

class SaveFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A per-test folder under the system temp directory, named from the process id and test
        // name. Anything left there from before is removed first.
        m_dir = fs::temp_directory_path() /
                ("tessarn-save-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_vault = core::Vault::create("file");
        m_vault.kdbx_config = fast_kdf();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Sorted file names in a folder, used to prove that a save leaves no temporary file behind.
    std::vector<std::string> names(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(dir)) out.push_back(item.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path m_dir;
    core::Vault m_vault;
};

// save_file creates the missing parent folders. A new file gets mode 0600, and the folder then
// holds only that file.
TEST_F(SaveFile, WritesANewFileReadableByItsOwnerOnly) {
    const fs::path target = m_dir / "new" / "deeper" / "vault.kdbx";
    ASSERT_TRUE(save_file(m_vault, target, kKey));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto back = open_file(target, kKey);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->meta.name, "file");
    EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"vault.kdbx"});
}

// The file is set to 0640 between saves; the replacement keeps 0640, holds the new name, and
// leaves no other file.
TEST_F(SaveFile, ReplacementKeepsTheOldPermissions) {
    const fs::path target = m_dir / "vault.kdbx";
    ASSERT_TRUE(save_file(m_vault, target, kKey));
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    m_vault.meta.name = "second";
    ASSERT_TRUE(save_file(m_vault, target, kKey));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(open_file(target, kKey)->meta.name, "second");
    EXPECT_EQ(names(m_dir), std::vector<std::string>{"vault.kdbx"});
}

struct LinkRow {
    // Test suffix.
    const char* name;
    // From links/, "../real/vault.kdbx" resolves to real/vault.kdbx.
    const char* link_text;  // what the link holds, relative to the test folder when not absolute
    // When false, the link dangles until the save creates the target.
    bool target_exists;
    // When true, the link holds m_dir joined with link_text.
    bool absolute;
};

// Lets gtest print a row by its name.
void PrintTo(const LinkRow& row, std::ostream* out) { *out << row.name; }

class SaveThroughLink : public SaveFile, public ::testing::WithParamInterface<LinkRow> {};

// A vault reached through a symbolic link (a synced folder, a dotfiles repository) is written
// where the link points; the link stays a link.
TEST_P(SaveThroughLink, WritesTheTargetAndKeepsTheLink) {
    // Builds outer.kdbx → links/vault.kdbx → real/vault.kdbx, with the target set to 0640 when it
    // exists beforehand, and saves through the outermost link.
    const LinkRow& row = GetParam();
    fs::create_directories(m_dir / "real");
    fs::create_directories(m_dir / "links");
    const fs::path target = m_dir / "real" / "vault.kdbx";
    if (row.target_exists) {
        ASSERT_TRUE(save_file(m_vault, target, kKey));
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }
    const fs::path link = m_dir / "links" / "vault.kdbx";
    fs::create_symlink(row.absolute ? fs::path(m_dir / row.link_text) : fs::path(row.link_text),
                       link);
    // A chain: a second link naming the first.
    const fs::path outer = m_dir / "outer.kdbx";
    fs::create_symlink(link, outer);

    m_vault.meta.name = "through the link";
    const auto saved = save_file(m_vault, outer, kKey);
    ASSERT_TRUE(saved) << saved.error().message();

    // Both links must still be links after the save, and the target a regular file with the new
    // content.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(outer)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(open_file(target, kKey)->meta.name, "through the link");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // An existing target keeps its 0640; a target created through a dangling link gets 0600.
    EXPECT_EQ(st.st_mode & 07777, row.target_exists ? 0640u : 0600u);
    // The temporary file was made beside the target and renamed over it.
    EXPECT_EQ(names(m_dir / "real"), std::vector<std::string>{"vault.kdbx"});
    EXPECT_EQ(names(m_dir / "links"), std::vector<std::string>{"vault.kdbx"});
}

INSTANTIATE_TEST_SUITE_P(Links, SaveThroughLink,
                         ::testing::Values(LinkRow{"relative_link", "../real/vault.kdbx", true,
                                                   false},
                                           LinkRow{"absolute_link", "real/vault.kdbx", true, true},
                                           LinkRow{"dangling_link_creates_the_target",
                                                   "../real/vault.kdbx", false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// a.kdbx and b.kdbx name each other, so resolving the path never ends. The save must fail with
// kind Io and create nothing.
TEST_F(SaveFile, LinkLoopFails) {
    fs::create_symlink(m_dir / "b.kdbx", m_dir / "a.kdbx");
    fs::create_symlink(m_dir / "a.kdbx", m_dir / "b.kdbx");
    auto saved = save_file(m_vault, m_dir / "a.kdbx", kKey);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), KdbxError::Kind::Io);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m_dir / "a.kdbx")));
    EXPECT_EQ(names(m_dir), (std::vector<std::string>{"a.kdbx", "b.kdbx"}));
}

TEST_F(SaveFile, RelativePathUsesTheWorkingDirectory) {
    const fs::path old = fs::current_path();
    // The old working directory is restored before the assertion, so a failed save does not leave
    // later tests in m_dir.
    fs::current_path(m_dir);
    const auto saved = save_file(m_vault, "relative.kdbx", kKey);
    fs::current_path(old);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(open_file(m_dir / "relative.kdbx", kKey));
}

TEST_F(SaveFile, PathWithoutParent) {
    // "/" has no parent folder, so save_file reports invalid_argument with that message.
    auto saved = save_file(m_vault, "/", kKey);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "io error: path has no parent");
    EXPECT_EQ(saved.error().io_code(), std::make_error_code(std::errc::invalid_argument));
}

// A save with an empty key fails as EmptyKey before touching the disk: the file bytes and folder
// listing stay the same.
TEST_F(SaveFile, KeyFailureTouchesNothing) {
    const fs::path target = m_dir / "vault.kdbx";
    ASSERT_TRUE(save_file(m_vault, target, kKey));
    const auto before = read_bytes(target);
    auto saved = save_file(m_vault, target, UnlockKey());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), KdbxError::Kind::EmptyKey);
    EXPECT_EQ(read_bytes(target), before);
    EXPECT_EQ(names(m_dir), std::vector<std::string>{"vault.kdbx"});
}

TEST_F(SaveFile, FailedReplacementLeavesTheOldFileAndNoTemporary) {
    // The target is a directory holding a file: the rename cannot replace it.
    const fs::path target = m_dir / "vault.kdbx";
    fs::create_directories(target);
    std::ofstream(target / "inside") << "old";
    auto saved = save_file(m_vault, target, kKey);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), KdbxError::Kind::Io);
    // Afterwards only the directory remains in m_dir, and its contents are untouched.
    EXPECT_EQ(names(m_dir), std::vector<std::string>{"vault.kdbx"});
    EXPECT_EQ(names(target), std::vector<std::string>{"inside"});
}

TEST_F(SaveFile, ParentThatIsAFileFails) {
    std::ofstream(m_dir / "plain") << "x";
    // A parent path that is a regular file gives an Io error, and nothing is created beside it.
    auto saved = save_file(m_vault, m_dir / "plain" / "vault.kdbx", kKey);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), KdbxError::Kind::Io);
    EXPECT_EQ(names(m_dir), std::vector<std::string>{"plain"});
}

TEST_F(SaveFile, OpenFileErrors) {
    // A missing file gives "io error: " followed by the system's message. Opening a folder gives
    // kind Io.
    auto missing = open_file(m_dir / "missing.kdbx", kKey);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
    auto directory = open_file(m_dir, kKey);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), KdbxError::Kind::Io);
}

}  // namespace
}  // namespace tessarn::kdbx
