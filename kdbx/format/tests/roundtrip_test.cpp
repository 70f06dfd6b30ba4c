// Writing and reading back: every item of the document survives, under every setting.
#include <botan/base64.h>
#include <gtest/gtest.h>

#include "detail.h"
#include "sample_database.h"

namespace tessarn::kdbx::format::test {
namespace {

// One parameter row. `name` becomes the test-name suffix through the lambda in the instantiation,
// so each name must be unique and made only of letters, digits and underscores.
struct ConfigRow {
    const char* name;
    Cipher cipher;
    Compression compression;
    InnerStream inner;
    KdfSettings kdf;
};

// The rows between them cover each cipher, both compressions, both inner streams and each KDF
// kind. The field order of KdfSettings, as the refusal rows below confirm, is kind, iterations,
// memory in bytes, lanes and version. That is why the explicit rows try Argon2 versions 0x10 and
// 0x13, and four lanes.
const std::vector<ConfigRow> kConfigs = {
    {"aes_gzip_chacha_argon2id", Cipher::Aes256, Compression::GZip, InnerStream::ChaCha20,
     fast_argon2(KdfKind::Argon2id)},
    {"chacha_gzip_chacha_argon2d", Cipher::ChaCha20, Compression::GZip, InnerStream::ChaCha20,
     fast_argon2(KdfKind::Argon2d)},
    {"twofish_none_salsa_aeskdf", Cipher::Twofish, Compression::None, InnerStream::Salsa20,
     KdfSettings{KdfKind::AesKdf, 1000, 0, 0, 0}},
    {"aes_none_salsa_argon2d_v10", Cipher::Aes256, Compression::None, InnerStream::Salsa20,
     KdfSettings{KdfKind::Argon2d, 2, 1024 * 1024, 2, 0x10}},
    {"chacha_gzip_chacha_argon2id_4_lanes", Cipher::ChaCha20, Compression::GZip,
     InnerStream::ChaCha20, KdfSettings{KdfKind::Argon2id, 1, 2 * 1024 * 1024, 4, 0x13}},
};

// Holds no state. Every test gets its ConfigRow only through GetParam().
class RoundTrip : public ::testing::TestWithParam<ConfigRow> {};

// Only the four settings from the row override the sample database, so every other field exercises
// the same content under each configuration. The reader must open the result with the same key,
// and every part must compare equal.
TEST_P(RoundTrip, EveryItemSurvives) {
    const auto& row = GetParam();
    Database db = sample_database();
    db.config.cipher = row.cipher;
    db.config.compression = row.compression;
    db.config.inner_stream = row.inner;
    db.config.kdf = row.kdf;
    auto key = make_key("correct horse");
    auto bytes = write_database(db, key);
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto opened = read_database(*bytes, key);
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& back = opened->database;
    // Whatever the sample holds, the writer stamps version 4.0 on the output.
    EXPECT_EQ(back.config.major_version, 4);
    EXPECT_EQ(back.config.minor_version, 0);
    // The whole config is compared, so KDF parameters such as memory, lanes and version must come
    // back exactly, not just the kind.
    EXPECT_EQ(back.config, db.config);
    EXPECT_EQ(back.binaries, db.binaries);
    EXPECT_EQ(back.meta, db.meta);
    EXPECT_EQ(back.root, db.root);
    EXPECT_EQ(back.deleted_objects, db.deleted_objects);
    // Protected values are not in the document in the clear.
    auto xml = read_xml(*bytes, key);
    ASSERT_TRUE(xml) << xml.error().message;
    EXPECT_EQ(xml->find("pässwörd"), std::string::npos);
    EXPECT_NE(xml->find("Protected=\"True\""), std::string::npos);
}

// The lambda makes each test name read like
// "Configs/RoundTrip.EveryItemSurvives/aes_gzip_chacha_argon2id".
INSTANTIATE_TEST_SUITE_P(Configs, RoundTrip, ::testing::ValuesIn(kConfigs),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// Two writes of identical input with the same key must give different bytes, yet decode to equal
// databases. So whatever varies per save cannot change content.
TEST(Write, FreshSeedsEverySave) {
    Database db = sample_database();
    auto key = make_key("pw");
    auto a = write_database(db, key);
    auto b = write_database(db, key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    auto ra = read_database(*a, key);
    auto rb = read_database(*b, key);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->database, rb->database);
}

// Asking for no inner stream still writes a ChaCha20 stream, visible on read-back, and the
// protected content survives unchanged.
TEST(Write, NoneInnerStreamIsWrittenAsChaCha20) {
    Database db = sample_database();
    db.config.inner_stream = InnerStream::None;
    auto key = make_key("pw");
    auto bytes = write_database(db, key);
    ASSERT_TRUE(bytes);
    auto back = read_database(*bytes, key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->database.config.inner_stream, InnerStream::ChaCha20);
    EXPECT_EQ(back->database.root, db.root);
}

// The bytes laid out are two version bytes, a type byte, a 4-byte little-endian key length, the
// key, a 4-byte value length, the value and a terminating zero byte.
TEST(Write, PublicCustomDataIsKept) {
    Database db = sample_database();
    // VariantDictionary 1.0 with one string item "k" = "v".
    db.config.public_custom_data = {0x00, 0x01, 0x18, 1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v', 0x00};
    auto key = make_key("pw");
    auto bytes = write_database(db, key);
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto back = read_database(*bytes, key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->database.config.public_custom_data, db.config.public_custom_data);
    // A malformed dictionary is refused rather than written.
    db.config.public_custom_data = {0x00, 0x01, 0x77};
    auto bad = write_database(db, key);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, FormatError::Kind::Corrupt);
}

// The writer checks KDF settings the same way a reader would. For example, 8 KiB over 4 lanes is
// only 2 KiB per lane, and 1 << 40 bytes is 1 TiB. Each row must be refused as Corrupt with a
// message.
TEST(Write, RefusesKdfSettingsItCouldNotOpen) {
    struct Row {
        const char* name;
        KdfSettings kdf;
    };
    const std::vector<Row> rows = {
        {"zero argon2 iterations", {KdfKind::Argon2id, 0, 1 << 20, 1, 0x13}},
        {"zero lanes", {KdfKind::Argon2id, 1, 1 << 20, 0, 0x13}},
        {"memory below 8 KiB per lane", {KdfKind::Argon2d, 1, 8 * 1024, 4, 0x13}},
        {"unknown argon2 version", {KdfKind::Argon2d, 1, 1 << 20, 1, 0x12}},
        {"absurd memory", {KdfKind::Argon2id, 1, std::uint64_t{1} << 40, 1, 0x13}},
    };
    // The first failing row ends the test because of ASSERT_FALSE. SCOPED_TRACE names that row in
    // the failure output.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Database db = sample_database();
        db.config.kdf = row.kdf;
        auto bytes = write_database(db, make_key("pw"));
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().kind, FormatError::Kind::Corrupt);
        EXPECT_FALSE(bytes.error().message.empty());
    }
}

// Items are written in a form other readers accept. An item with an empty key is dropped. A
// missing value comes back as an empty plain value, keeping its time. An association with no
// window comes back with an empty window string.
TEST(Write, CustomDataItemsOtherClientsCanRead) {
    Database db = sample_database();
    // Custom-data items are key, optional value and optional last-modification time, in that
    // order, as sample_database also builds them.
    db.root.custom_data = {{"", plain("no key"), std::nullopt},
                           {"no value", std::nullopt, Timestamp{5}}};
    // auto_type is optional. This access relies on sample_entry always setting it. Associations
    // are window, then sequence.
    db.root.entries[0].auto_type->associations = {{std::nullopt, std::string("{ENTER}")}};
    auto key = make_key("pw");
    auto bytes = write_database(db, key);
    ASSERT_TRUE(bytes);
    auto back = read_database(*bytes, key);
    ASSERT_TRUE(back);
    const auto& items = back->database.root.custom_data;
    // Only the item with a non-empty key remains.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].key, "no value");
    EXPECT_EQ(items[0].value, plain(""));
    EXPECT_EQ(items[0].last_modification_time, Timestamp{5});
    const auto& association = back->database.root.entries[0].auto_type->associations.at(0);
    EXPECT_EQ(association.window, "");
    EXPECT_EQ(association.sequence, "{ENTER}");
}

// A CompositeKey with no password and no key file must not produce a file, and the error carries a
// message.
TEST(Write, EmptyKeyIsRefused) {
    auto bytes = write_database(sample_database(), CompositeKey{});
    ASSERT_FALSE(bytes);
    EXPECT_FALSE(bytes.error().message.empty());
}

TEST(Write, TextThatXmlCannotCarryIsCleaned) {
    Database db = sample_database();
    auto& strings = db.root.entries[0].strings;
    // The literal is split so that "\x01" and "b", "\x1f" and "c" stay separate characters;
    // otherwise the hex escape would swallow the following hex digit. The explicit length of 8
    // also takes the literal's terminating NUL as an eighth character, so a NUL is cleaned too.
    strings.push_back({"Controls", plain(std::string("a\x01"
                                                     "b\x1f"
                                                     "c\x7f"
                                                     "d",
                                                     8))});
    // \xc3 opens a two-byte sequence that "y" does not continue, and \xff never starts one. So the
    // UTF-8 here is invalid.
    strings.push_back({"Broken UTF-8", plain("x\xc3y\xff")});
    // The same bytes, plus a control character, stored as a protected value.
    strings.push_back({"Kept raw", secret("x\xc3y\xff\x01")});
    auto key = make_key("pw");
    auto bytes = write_database(db, key);
    ASSERT_TRUE(bytes);
    auto back = read_database(*bytes, key);
    ASSERT_TRUE(back) << back.error().message;
    const auto& e = back->database.root.entries[0];
    EXPECT_EQ(string_of(e, "Controls"),
              "abc\x7f"
              "d");
    // Each invalid byte becomes its own U+FFFD, encoded EF BF BD, while valid bytes around it
    // stay.
    EXPECT_EQ(string_of(e, "Broken UTF-8"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    // Protected values are Base64 in the document, so any bytes survive.
    EXPECT_EQ(string_of(e, "Kept raw"), "x\xc3y\xff\x01");
}

// There are three keys: a key file alone, an empty password alone, and both together. An empty
// password still counts as a key part, so each key opens only the database written with it.
TEST(Write, KeyFileOnlyAndEmptyPassword) {
    TempDir dir;
    std::vector<std::uint8_t> key_file(100, 0x5a);
    CompositeKey file_only;
    // add_key_file reports success as a boolean-testable result. The file here is 100 bytes of
    // 0x5a.
    ASSERT_TRUE(file_only.add_key_file(key_file));
    CompositeKey empty_password;
    empty_password.add_password("");
    CompositeKey both;
    both.add_password("");
    ASSERT_TRUE(both.add_key_file(key_file));
    Database db = sample_database();
    // Every written database is tried against all three keys. Any key but the writing one must
    // fail as IncorrectKey, not Corrupt.
    for (const CompositeKey* key : {&file_only, &empty_password, &both}) {
        auto bytes = write_database(db, *key);
        ASSERT_TRUE(bytes);
        for (const CompositeKey* other : {&file_only, &empty_password, &both}) {
            auto r = read_database(*bytes, *other);
            if (other == key) {
                EXPECT_TRUE(r);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, FormatError::Kind::IncorrectKey);
            }
        }
    }
}

TEST(Document, KeePass2TextTimesAndUnknownElements) {
    // A KDBX 3 style document: text times, unknown elements (one of them protected, so it takes
    // its share of the keystream), a Meta binary referenced by an entry, an inline binary.
    const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<KeePassFile>
  <Meta>
    <Generator>Other</Generator>
    <FutureThing><Deep Protected="True">AAAA</Deep></FutureThing>
    <Binaries><Binary ID="0" Compressed="False">SGVsbG8=</Binary><Binary ID="1" Compressed="True">H4sIAAAAAAAAAyvOz01VSCwpSUzOyE3NKwEAzxfc/w8AAAA=</Binary></Binaries>
  </Meta>
  <Root>
    <Group>
      <UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID>
      <Name>Root</Name>
      <Times><CreationTime>2024-01-01T00:00:00Z</CreationTime><LastModificationTime>0001-01-01T00:00:01Z</LastModificationTime><Expires>False</Expires><UsageCount>3</UsageCount></Times>
      <Unknown><Group><Name>not a group</Name></Group></Unknown>
      <Entry>
        <UUID>AQEBAQEBAQEBAQEBAQEBAQ==</UUID>
        <String><Key>Password</Key><Value Protected="True">AAAA</Value></String>
        <Binary><Key>a.txt</Key><Value Ref=" +1 "/></Binary>
        <Binary><Key>bad</Key><Value Ref="-1"/></Binary>
        <Binary><Key>inline</Key><Value>AQID</Value></Binary>
        <Strange attr="1"/>
      </Entry>
    </Group>
    <DeletedObjects><DeletedObject><UUID>AgICAgICAgICAgICAgICAg==</UUID><DeletionTime>2000-02-29T12:34:56Z</DeletionTime></DeletedObject></DeletedObjects>
  </Root>
</KeePassFile>)";
    // This is a 32-byte Salsa20 key. parse_xml takes the inner-stream kind and key directly, with
    // no outer file around the XML.
    std::vector<std::uint8_t> stream_key(32, 7);
    auto db = parse_xml(xml, InnerStream::Salsa20, stream_key);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db->meta.generator, "Other");
    ASSERT_EQ(db->meta.binaries.size(), 2u);
    // The unprotected Meta binary decodes plainly: "SGVsbG8=" is the five bytes of "Hello".
    EXPECT_EQ(db->meta.binaries[0].data, (Bytes{'H', 'e', 'l', 'l', 'o'}));
    // The Compressed attribute is kept as a flag on the binary.
    EXPECT_TRUE(db->meta.binaries[1].compressed);
    EXPECT_EQ(db->meta.binaries[1].data.size(), 15u);
    // A Timestamp counts seconds from 0001-01-01. The LastModificationTime of 0001-01-01T00:00:01Z
    // reading as 1 confirms that origin.
    EXPECT_EQ(db->root.times.creation, Timestamp{63839664000});  // 1704067200 + 62135596800
    EXPECT_EQ(db->root.times.last_modification, Timestamp{1});
    EXPECT_EQ(db->root.times.usage_count, 3u);
    // The Group inside the unknown element is skipped along with it, so no child group is created.
    EXPECT_TRUE(db->root.groups.empty());
    ASSERT_EQ(db->root.entries.size(), 1u);
    const auto& e = db->root.entries[0];
    ASSERT_EQ(e.binaries.size(), 3u);
    // The Ref attribute reads with surrounding spaces and a leading "+" as 1. "-1" is not
    // accepted, yet the binary is kept with neither a ref nor inline data. An inline value "AQID"
    // is read as the bytes 1, 2, 3.
    EXPECT_EQ(e.binaries[0].ref, 1u);
    EXPECT_EQ(e.binaries[1].ref, std::nullopt);
    EXPECT_EQ(e.binaries[1].inline_data, std::nullopt);
    EXPECT_EQ(e.binaries[2].inline_data, (Bytes{1, 2, 3}));
    // The unknown protected element consumed the first three keystream bytes: the password is
    // the second three, XORed with zero bytes.
    ASSERT_EQ(e.strings.size(), 1u);
    // The value's text holds the decrypted bytes, three of them for the four Base64 characters.
    EXPECT_EQ(e.strings[0].value.kind, Value::Kind::Protected);
    EXPECT_EQ(e.strings[0].value.text.size(), 3u);
    {
        // Independent check: decrypt both values as one six-byte run.
        const std::string six =
            R"(<KeePassFile><Root><Group><Entry><String><Key>P</Key><Value Protected="True">AAAAAAAA</Value></String></Entry></Group></Root></KeePassFile>)";
        // "AAAAAAAA" is six zero bytes, so its decrypted text is the first six keystream bytes
        // themselves. Bytes 3 to 5 must equal the password above, which shows the unknown element
        // used bytes 0 to 2.
        auto whole = parse_xml(six, InnerStream::Salsa20, stream_key);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->root.entries[0].strings[0].value.text.substr(3, 3),
                  e.strings[0].value.text);
    }
    ASSERT_EQ(db->deleted_objects.size(), 1u);
    // 2000-02-29T12:34:56Z is 951827696 seconds after 1970.
    EXPECT_EQ(db->deleted_objects[0].deletion_time, Timestamp{951827696 + 62135596800});
}

// Each inner-header field is an id byte, a 4-byte little-endian length and the data. Here id 1
// carries the stream kind that write_xml used, id 2 the stream key, and id 3 a binary whose first
// byte holds flags. Id 0 ends the header, and the XML follows.
TEST(Payload, InnerHeaderBinariesAndFlags) {
    std::vector<std::uint8_t> key(64, 3);
    auto xml = write_xml(sample_database(), InnerStream::ChaCha20, key);
    ASSERT_TRUE(xml);
    // Length bytes go lowest first. For example, a 64-byte key is written as 0x40, 0, 0, 0.
    auto field = [](std::vector<std::uint8_t>& out, std::uint8_t id,
                    std::vector<std::uint8_t> data) {
        out.push_back(id);
        auto n = static_cast<std::uint32_t>(data.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        out.insert(out.end(), data.begin(), data.end());
    };
    std::vector<std::uint8_t> payload;
    field(payload, 1, {3, 0, 0, 0});
    field(payload, 2, key);
    field(payload, 3, {1, 'a', 'b'});
    field(payload, 9, {7, 7});  // unknown: skipped
    field(payload, 3, {0});     // an empty binary, not protected
    field(payload, 0, {});
    payload.insert(payload.end(), xml->begin(), xml->end());
    auto db = parse_payload(payload);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_EQ(db->binaries.size(), 2u);
    // InnerBinary is flags, then data. Flag byte 1 comes back with "ab", and the one-byte field
    // gives flags 0 with empty data.
    EXPECT_EQ(db->binaries[0], (InnerBinary{1, {'a', 'b'}}));
    EXPECT_EQ(db->binaries[1], (InnerBinary{0, {}}));
    EXPECT_EQ(db->root, sample_database().root);

    // The cuts fall at an empty payload (0), inside the first length (3), just after field 1,
    // which is 1 + 4 + 4 = 9 bytes, with no end marker, and inside the 64-byte key (20). Each must
    // be reported as Corrupt.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{9}, std::size_t{20}}) {
        SCOPED_TRACE(cut);
        auto r = parse_payload(std::span(payload).first(cut));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FormatError::Kind::Corrupt);
    }
    // A binary field of zero length lacks even its flags byte. It is refused with a message that
    // names flags.
    std::vector<std::uint8_t> no_flags;
    field(no_flags, 1, {3, 0, 0, 0});
    field(no_flags, 2, key);
    field(no_flags, 3, {});
    field(no_flags, 0, {});
    auto r = parse_payload(no_flags);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("flags"), std::string::npos);
}

// Three hundred nested groups exceed the parser's depth limit. This is refused as Corrupt with a
// message about nesting, not parsed recursively without bound.
TEST(Document, DeepNestingIsRefused) {
    std::string xml = "<KeePassFile><Root>";
    for (int i = 0; i < 300; ++i) xml += "<Group><Name>g</Name>";
    for (int i = 0; i < 300; ++i) xml += "</Group>";
    xml += "</Root></KeePassFile>";
    // There are no protected values, so no stream and an empty key are passed.
    auto db = parse_xml(xml, InnerStream::None, {});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, FormatError::Kind::Corrupt);
    EXPECT_NE(db.error().message.find("nested"), std::string::npos);
}

// Base64 values in every form readers accept (plain, padded, unpadded, with white space) read
// the same bytes; a stray "=" or a character outside the alphabet is refused.
TEST(Document, Base64ValuesInEveryAcceptedFormReadTheSameBytes) {
    struct Row {
        const char* name;
        const char* uuid;
        const char* time;
        const char* binary;
        std::vector<std::uint8_t> binary_bytes;
    };
    const std::vector<Row> rows = {
        {"plain", "AAECAwQFBgcICQoLDA0ODw==", "AL7G2g4AAAA=", "YWJj", {'a', 'b', 'c'}},
        {"two padding characters", "AAECAwQFBgcICQoLDA0ODw==", "AL7G2g4AAAA=", "YQ==", {'a'}},
        {"one padding character", "AAECAwQFBgcICQoLDA0ODw==", "AL7G2g4AAAA=", "YWI=", {'a', 'b'}},
        {"no padding", "AAECAwQFBgcICQoLDA0ODw", "AL7G2g4AAAA", "YWI", {'a', 'b'}},
        {"white space around and inside",
         "\n AAECAwQF\nBgcICQoLDA0ODw== ",
         " AL7G 2g4AAAA= ",
         "YW\nJj",
         {'a', 'b', 'c'}},
        {"empty binary", "AAECAwQFBgcICQoLDA0ODw==", "AL7G2g4AAAA=", "", {}},
    };
    // The expected UUID has bytes 0 to 15, in order.
    std::array<std::uint8_t, 16> uuid{};
    for (std::uint8_t i = 0; i < 16; ++i) uuid[i] = i;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string xml = std::string("<KeePassFile><Meta><Binaries><Binary ID=\"0\">") +
                                row.binary + "</Binary></Binaries></Meta><Root><Group><UUID>" +
                                row.uuid + "</UUID><Times><CreationTime>" + row.time +
                                "</CreationTime></Times></Group></Root></KeePassFile>";
        auto db = parse_xml(xml, InnerStream::ChaCha20, std::vector<std::uint8_t>(64, 1));
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(db->root.uuid, uuid);
        ASSERT_TRUE(db->root.times.creation);
        EXPECT_EQ(db->root.times.creation->seconds, 63'800'000'000);
        ASSERT_EQ(db->meta.binaries.size(), 1u);
        EXPECT_EQ(db->meta.binaries[0].data, row.binary_bytes);
    }
    // These are a character after padding, a character outside the alphabet inside a group, and
    // "*" in the middle of the text.
    for (const char* bad : {"YQ=!", "Y!==", "YWJj*A=="}) {
        SCOPED_TRACE(bad);
        const std::string xml = std::string("<KeePassFile><Meta><Binaries><Binary ID=\"0\">") +
                                bad +
                                "</Binary></Binaries></Meta><Root><Group/></Root></KeePassFile>";
        // Only refusal is checked here, not the error kind.
        EXPECT_FALSE(parse_xml(xml, InnerStream::ChaCha20, std::vector<std::uint8_t>(64, 1)));
    }
}

// The writer's Base64 is the standard alphabet with padding, for every length of the last group,
// appended after what the document already holds.
TEST(Document, WrittenBase64IsStandardForEveryTailLength) {
    // Each pass encodes the current bytes and then adds one, so lengths 0 to 70 cover every
    // remainder mod 3. The added byte is n*37 + 255*(n%2), truncated; for example, n = 1 gives
    // 292, which becomes 36.
    std::vector<std::uint8_t> bytes;
    for (std::size_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        std::string out = "<x>";
        // append_base64 must keep "<x>" and add the standard encoding after it, matching Botan's
        // output exactly.
        detail::append_base64(out, bytes);
        EXPECT_EQ(out, "<x>" + Botan::base64_encode(bytes.data(), bytes.size()));
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 255 * (n % 2)));
    }
}

// Each malformed document must give Corrupt with a message. "bad compressed binary" is valid
// Base64 whose bytes are not gzip data, so it fails only at decompression.
TEST(Document, MalformedDocumentsGiveCleanErrors) {
    struct Row {
        const char* name;
        const char* xml;
    };
    const std::vector<Row> rows = {
        {"not xml", "hello"},
        {"unclosed", "<KeePassFile><Root><Group>"},
        {"wrong root", "<Other/>"},
        {"no root group", "<KeePassFile><Root/></KeePassFile>"},
        {"bad protected base64",
         "<KeePassFile><Root><Group><Entry><String><Key>P</Key><Value Protected=\"True\">!!</Value>"
         "</String></Entry></Group></Root></KeePassFile>"},
        {"bad compressed binary",
         "<KeePassFile><Meta><Binaries><Binary ID=\"0\" Compressed=\"True\">AAAA</Binary>"
         "</Binaries></Meta><Root><Group/></Root></KeePassFile>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto db = parse_xml(row.xml, InnerStream::ChaCha20, std::vector<std::uint8_t>(64, 1));
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind, FormatError::Kind::Corrupt);
        EXPECT_FALSE(db.error().message.empty());
    }
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
