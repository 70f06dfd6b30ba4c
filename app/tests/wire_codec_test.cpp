// The UI-side codec against the core's own encoder and decoder, in one process: every record
// both ways, and every function's arguments in the core's parameter order.
#include <gtest/gtest.h>

#ifdef TESSARN_HAVE_CORE_CODEC

#include "bridge/core_lib.h"
#include "bridge/records.h"
#include "bridge/wire.h"
#include "tessarn/bridge/records.h"
#include "test_support.h"

namespace app = tessarn::app;
namespace core = tessarn::bridge;
using namespace tessarn::app::testing;

namespace {

// Copies a Qt byte array into the core's byte vector, so the buffers from the two sides can be
// compared with EXPECT_EQ.
core::Bytes toCore(const QByteArray& b) { return core::Bytes(b.begin(), b.end()); }
// The reverse copy; the explicit size keeps embedded zero bytes, where a C-string constructor
// would stop at the first one.
QByteArray fromCore(const core::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}
// Gives the UTF-8 form of a QString, which is the text the core side holds as std::string.
std::string s(const QString& q) { return q.toStdString(); }

// Same bytes from both encoders, and each decoder reads the other's bytes back to the value.
template <typename Mine, typename Core>
void checkBothWays(const Mine& mine, const Core& theirs) {
    // Encodes the UI record and collects the bytes written.
    app::WireWriter w;
    app::encode(w, mine);
    const QByteArray ours = w.take();
    const core::Bytes coreBytes = core::encode_value(theirs);
    // First check: both encoders produce byte-for-byte the same buffer for the paired values.
    EXPECT_EQ(toCore(ours), coreBytes);

    const core::Bytes oursForCore = toCore(ours);
    // The core decoder reads the UI's bytes; the remaining() check below fails if the UI wrote
    // bytes the core never reads.
    core::Reader coreReader(oursForCore);
    EXPECT_EQ(core::decode_value<Core>(coreReader), theirs);
    EXPECT_EQ(coreReader.remaining(), 0u);

    const QByteArray coreForUs = fromCore(coreBytes);
    // The UI decoder reads the core's bytes in turn; atEnd() catches a decoder that stops short of
    // the last field.
    app::WireReader reader(coreForUs);
    EXPECT_EQ(app::decode<Mine>(reader), mine);
    EXPECT_TRUE(reader.atEnd());
}

// Mixes two-, three- and four-byte UTF-8 characters. The key emoji is a surrogate pair in QString
// but four bytes in UTF-8, so a length prefix counted in UTF-16 units would not match the core's
// byte count.
const QString kUnicode = QStringLiteral("Zoë 🔑 Ñandú 中文");

TEST(WireCodec, SessionState) {
    // A set name with an ordinary count.
    checkBothWays(
        app::SessionState{.unlocked = true, .name = QStringLiteral("Work"), .entryCount = 3},
        core::SessionState{.unlocked = true, .name = "Work", .entry_count = 3});
    // An absent name, which the next case must keep apart from an empty one.
    checkBothWays(app::SessionState{.unlocked = false, .name = std::nullopt, .entryCount = 0},
                  core::SessionState{.unlocked = false, .name = {}, .entry_count = 0});
    // The name is present but empty, so it encodes as a presence flag of 1 and a zero length, not
    // the single 0 byte of the absent case. The count 4294967295 is the largest unsigned 32-bit
    // value, which checks that all four count bytes pass as unsigned.
    checkBothWays(
        app::SessionState{.unlocked = true, .name = QString(), .entryCount = 4294967295u},
        core::SessionState{.unlocked = true, .name = std::string(), .entry_count = 4294967295u});
    // The worked example of the encoding.
    app::WireWriter w;
    app::encode(
        w, app::SessionState{.unlocked = true, .name = QStringLiteral("Work"), .entryCount = 3});
    // Reads as 01 for unlocked and 01 for a present name. Then come 04000000 as its little-endian
    // length, the four bytes of the name, and 03000000 as the entry count, also a little-endian
    // 32-bit value.
    EXPECT_EQ(w.bytes().toHex(), QByteArray("010104000000576f726b03000000"));
}

TEST(WireCodec, EntrySummaryAndField) {
    // The title carries the multi-byte text, so its length prefix is checked against the core's
    // UTF-8 byte count.
    checkBothWays(app::EntrySummary{.id = "2f1d4c3a-0000-4000-8000-000000000001",
                                    .title = kUnicode,
                                    .username = "ann",
                                    .url = "https://x.example",
                                    .hasOtp = true,
                                    .hasPasskey = false},
                  core::EntrySummary{.id = "2f1d4c3a-0000-4000-8000-000000000001",
                                     .title = s(kUnicode),
                                     .username = "ann",
                                     .url = "https://x.example",
                                     .has_otp = true,
                                     .has_passkey = false});
    checkBothWays(
        app::EntryField{.key = "otp", .value = "otpauth://totp/x?secret=AB", .isProtected = true},
        core::EntryField{
            .key = "otp", .value = "otpauth://totp/x?secret=AB", .is_protected = true});
}

TEST(WireCodec, EntryDetail) {
    // Exercises an embedded newline in the password, an empty tag among the tags, and timestamps
    // with and without fractional seconds, all carried as plain text.
    const app::EntryDetail mine{.id = "id",
                                .title = "T",
                                .username = "u",
                                .password = "p\nq",
                                .url = "url",
                                .notes = kUnicode,
                                .hasOtp = true,
                                .hasPasskey = true,
                                .fields = {{.key = "KP2A_URL", .value = "a", .isProtected = false},
                                           {.key = "otp", .value = "b", .isProtected = true}},
                                .tags = {"x", kUnicode, ""},
                                .created = "2024-01-02T03:04:05+00:00",
                                .modified = "2024-01-02T03:04:05.678+00:00"};
    const core::EntryDetail theirs{
        .id = "id",
        .title = "T",
        .username = "u",
        .password = "p\nq",
        .url = "url",
        .notes = s(kUnicode),
        .has_otp = true,
        .has_passkey = true,
        .fields = {{.key = "KP2A_URL", .value = "a", .is_protected = false},
                   {.key = "otp", .value = "b", .is_protected = true}},
        .tags = {"x", s(kUnicode), ""},
        .created = "2024-01-02T03:04:05+00:00",
        .modified = "2024-01-02T03:04:05.678+00:00"};
    checkBothWays(mine, theirs);
    // Default-constructed records on both sides must also agree, so every empty string and empty
    // list encodes the same way.
    checkBothWays(app::EntryDetail{}, core::EntryDetail{});
}

TEST(WireCodec, EntryInputAndMergeSelection) {
    // An absent otp here and an empty one in the next case must stay distinct on the wire, as the
    // ArgumentOrder tests below also require.
    checkBothWays(app::EntryInput{.title = "t",
                                  .username = "u",
                                  .password = "p",
                                  .url = "l",
                                  .notes = "n",
                                  .otp = std::nullopt},
                  core::EntryInput{.title = "t",
                                   .username = "u",
                                   .password = "p",
                                   .url = "l",
                                   .notes = "n",
                                   .otp = std::nullopt});
    checkBothWays(app::EntryInput{.title = "t",
                                  .username = "u",
                                  .password = "p",
                                  .url = "l",
                                  .notes = "n",
                                  .otp = QString()},
                  core::EntryInput{.title = "t",
                                   .username = "u",
                                   .password = "p",
                                   .url = "l",
                                   .notes = "n",
                                   .otp = std::string()});
    // MergeSelection with a set otp value.
    checkBothWays(
        app::MergeSelection{.title = "a",
                            .username = "b",
                            .password = "c",
                            .url = "d",
                            .notes = "e",
                            .otp = QStringLiteral("f")},
        core::MergeSelection{
            .title = "a", .username = "b", .password = "c", .url = "d", .notes = "e", .otp = "f"});
}

TEST(WireCodec, OtpAndDuplicates) {
    // Small integer fields, checked to encode identically on both sides.
    checkBothWays(app::OtpStatus{.code = "123456", .secondsRemaining = 17, .period = 30},
                  core::OtpStatus{.code = "123456", .seconds_remaining = 17, .period = 30});
    const app::DuplicateEntry mineEntry{.id = "i",
                                        .title = "t",
                                        .username = "u",
                                        .password = "p",
                                        .url = "l",
                                        .notes = "n",
                                        .modified = 1704164645678,
                                        .hasOtp = true,
                                        .hasPasskey = false};
    const core::DuplicateEntry coreEntry{.id = "i",
                                         .title = "t",
                                         .username = "u",
                                         .password = "p",
                                         .url = "l",
                                         .notes = "n",
                                         .modified = 1704164645678,
                                         .has_otp = true,
                                         .has_passkey = false};
    checkBothWays(mineEntry, coreEntry);
    // A negative 64-bit modified value, beyond the 32-bit range, together with all-empty texts and
    // the opposite flags.
    checkBothWays(app::DuplicateEntry{.id = "i",
                                      .title = "",
                                      .username = "",
                                      .password = "",
                                      .url = "",
                                      .notes = "",
                                      .modified = -62135596800000,
                                      .hasOtp = false,
                                      .hasPasskey = true},
                  core::DuplicateEntry{.id = "i",
                                       .title = "",
                                       .username = "",
                                       .password = "",
                                       .url = "",
                                       .notes = "",
                                       .modified = -62135596800000,
                                       .has_otp = false,
                                       .has_passkey = true});
    // A group listing the same entry twice; both copies must survive in both directions.
    checkBothWays(app::DuplicateGroup{.key = "key", .entries = {mineEntry, mineEntry}},
                  core::DuplicateGroup{.key = "key", .entries = {coreEntry, coreEntry}});
}

TEST(WireCodec, Summaries) {
    // The explicit length 3 keeps the leading zero byte; without it the C-string constructor would
    // give an empty array. The bytes 0x00 and 0xff check both ends of the byte range.
    checkBothWays(app::MergeSummary{.added = 1,
                                    .updated = 2,
                                    .deleted = 3,
                                    .conflicts = 4,
                                    .bytes = QByteArray("\x00\x01\xff", 3),
                                    .remoteLacks = 5},
                  core::MergeSummary{.added = 1,
                                     .updated = 2,
                                     .deleted = 3,
                                     .conflicts = 4,
                                     .bytes = {0x00, 0x01, 0xff},
                                     .remote_lacks = 5});
    checkBothWays(app::ImportSummary{.format = "csv",
                                     .folders = 1,
                                     .entries = 2,
                                     .withPassword = 3,
                                     .withOtp = 4,
                                     .withPasskey = 5},
                  core::ImportSummary{.format = "csv",
                                      .folders = 1,
                                      .entries = 2,
                                      .with_password = 3,
                                      .with_otp = 4,
                                      .with_passkey = 5});
    checkBothWays(
        app::ImportMergeConflict{
            .title = "t", .url = "u", .username = "n", .storedTitle = "t (imported)"},
        core::ImportMergeConflict{
            .title = "t", .url = "u", .username = "n", .stored_title = "t (imported)"});
    // The conflict is built positionally in the order title, url, username, stored title, matching
    // the ImportMergeConflict case above.
    checkBothWays(app::ImportMergeSummary{.format = "KeePass XML",
                                          .added = 3,
                                          .skipped = 1,
                                          .conflicts = {{"t", "u", "n", "t (imported)"}}},
                  core::ImportMergeSummary{.format = "KeePass XML",
                                           .added = 3,
                                           .skipped = 1,
                                           .conflicts = {{"t", "u", "n", "t (imported)"}}});
}

// Both sides take their error codes from the schema: the same numbers, the same unknown ones.
TEST(WireCodec, ErrorRepliesWithEveryCode) {
    // Runs past the named codes up to 63, so numbers without a named code must also map to the
    // same value on both sides.
    for (quint32 n = 0; n < 64; ++n) {
        SCOPED_TRACE(n);
        const app::ErrorCode mine = app::errorCodeFromWire(n);
        const core::ErrorCode theirs = core::error_code_from_wire(n);
        // Compared as numbers, since the two enums are distinct types.
        EXPECT_EQ(static_cast<quint32>(mine), static_cast<quint32>(theirs));
        // Each code also travels inside an ErrorReply in both directions.
        checkBothWays(app::ErrorReply{.text = kUnicode, .code = mine},
                      core::ErrorReply{.text = s(kUnicode), .code = theirs});
    }
    // Pins one number to a named code, which the cross-checks above cannot do alone because they
    // only compare the two sides with each other.
    EXPECT_EQ(app::errorCodeFromWire(1), app::ErrorCode::IncorrectKey);
    // The name is the snake-case form of the code.
    EXPECT_STREQ(app::errorCodeName(app::ErrorCode::IncorrectKey), "incorrect_key");
}

TEST(WireCodec, ListsOfRecordsAndTexts) {
    app::WireWriter w;
    // The second element is a default EntrySummary, so the list mixes a full record with an empty
    // one.
    app::encodeList(w, QList<app::EntrySummary>{{"a", "b", "c", "d", false, true}, {}});
    core::Bytes theirs =
        core::encode_value(std::vector<core::EntrySummary>{{"a", "b", "c", "d", false, true}, {}});
    // Lists are compared one way only, against the core's encoding of a std::vector.
    EXPECT_EQ(toCore(w.bytes()), theirs);
    app::WireWriter texts;
    texts.writeStringList({"x", kUnicode});
    EXPECT_EQ(toCore(texts.bytes()),
              core::encode_value(std::vector<std::string>{"x", s(kUnicode)}));
    app::WireWriter empty;
    empty.writeStringList({});
    // An empty list is only its 32-bit count of zero, which is four zero bytes.
    EXPECT_EQ(empty.bytes(), QByteArray(4, '\0'));
}

// Each function's argument buffer, as the core reads it in its parameter order.
class ArgumentOrder : public ::testing::Test, public WithGuiApp {
protected:
    // Resets the fake core and waits for the library's init to finish. It then clears the recorded
    // calls, so each test sees only the calls it makes itself.
    void SetUp() override {
        ensureGuiApp();
        fake_core::reset();
        auto init = lib.init(fake_core::resolver());
        ASSERT_TRUE(waitFor(init));
        fake_core::state().calls.clear();
    }
    // The last call's id and a core reader over its arguments.
    core::Bytes lastArgs(int32_t expectedId) {
        // An empty call list is a failure. The function then returns an empty buffer rather than
        // calling back() on an empty container.
        EXPECT_FALSE(fake_core::state().calls.empty());
        if (fake_core::state().calls.empty()) return {};
        const auto& call = fake_core::state().calls.back();
        EXPECT_EQ(call.id, expectedId);
        return toCore(call.args);
    }
    app::CoreLib lib;
};

TEST_F(ArgumentOrder, OpenVaultSendsBytesPasswordNameKeyFile) {
    // The UI call takes the name before the password. The core, though, reads the bytes, the
    // password, the name, then the optional key file, and this test pins that reordering.
    lib.api().coreApiOpenVault(QByteArray("KDBX", 4), "Personal", "s3cret", QByteArray("K", 1));
    const core::Bytes args = lastArgs(TESSARN_BRIDGE_FN_OPEN_VAULT);
    core::Reader r(args);
    EXPECT_EQ(core::decode_value<core::Bytes>(r), (core::Bytes{'K', 'D', 'B', 'X'}));
    EXPECT_EQ(core::decode_value<std::string>(r), "s3cret");
    EXPECT_EQ(core::decode_value<std::string>(r), "Personal");
    // The key file arrives as an optional byte vector.
    EXPECT_EQ(core::decode_value<std::optional<core::Bytes>>(r), core::Bytes{'K'});
    EXPECT_EQ(r.remaining(), 0u);
}

TEST_F(ArgumentOrder, MergeWithRemoteSendsRemoteThenOptionalAncestor) {
    // Called without an ancestor, the buffer is six bytes: a 32-bit length of 1, the remote byte,
    // then a 0 flag for the absent ancestor. The remote goes first even though the UI call lists
    // the ancestor first.
    lib.api().coreApiMergeWithRemote(std::nullopt, QByteArray("R", 1));
    EXPECT_EQ(fake_core::state().calls.back().args, QByteArray("\x01\x00\x00\x00R\x00", 6));
    lib.api().coreApiMergeWithRemote(QByteArray("A", 1), QByteArray("R", 1));
    const core::Bytes args = lastArgs(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE);
    core::Reader r(args);
    EXPECT_EQ(core::decode_value<core::Bytes>(r), core::Bytes{'R'});
    EXPECT_EQ(core::decode_value<std::optional<core::Bytes>>(r), core::Bytes{'A'});
    EXPECT_EQ(r.remaining(), 0u);
}

TEST_F(ArgumentOrder, MergeImportKdbxSendsBytesPasswordKeyfileLabel) {
    // Without a key file, the core sees the bytes, the password, a single absence byte, then the
    // label, though the UI call passes the key file second.
    lib.api().coreApiMergeImportKdbx(QByteArray("B", 1), std::nullopt, "pw", "Old vault");
    {
        const core::Bytes args = lastArgs(TESSARN_BRIDGE_FN_MERGE_IMPORT_KDBX);
        core::Reader r(args);
        EXPECT_EQ(core::decode_value<core::Bytes>(r), core::Bytes{'B'});
        EXPECT_EQ(core::decode_value<std::string>(r), "pw");
        // Reads the raw flag byte to check that an absent optional is exactly one 0 byte.
        EXPECT_EQ(r.get_u8(), 0);  // keyfile absent
        EXPECT_EQ(core::decode_value<std::string>(r), "Old vault");
        EXPECT_EQ(r.remaining(), 0u);
    }
    // With a key file; the first two values are read and dropped only to reach it.
    lib.api().coreApiMergeImportKdbx(QByteArray("B", 1), QByteArray("K", 1), "pw", "L");
    const core::Bytes args = lastArgs(TESSARN_BRIDGE_FN_MERGE_IMPORT_KDBX);
    core::Reader r(args);
    core::decode_value<core::Bytes>(r);
    core::decode_value<std::string>(r);
    EXPECT_EQ(core::decode_value<std::optional<core::Bytes>>(r), core::Bytes{'K'});
    EXPECT_EQ(core::decode_value<std::string>(r), "L");
}

TEST_F(ArgumentOrder, ListEntriesQueryAbsentAndEmptyDiffer) {
    lib.api().coreApiListEntries(std::nullopt);
    // An absent query is the single byte 0.
    EXPECT_EQ(fake_core::state().calls.back().args, QByteArray(1, '\0'));
    lib.api().coreApiListEntries(QString());
    // An empty query counts as present: a flag of 1 and a 32-bit length of 0, five bytes in all.
    EXPECT_EQ(fake_core::state().calls.back().args, QByteArray("\x01\x00\x00\x00\x00", 5));
    // A non-ASCII query, which the core decodes as the same UTF-8 text.
    lib.api().coreApiListEntries(QStringLiteral("mäil"));
    const core::Bytes args = lastArgs(TESSARN_BRIDGE_FN_LIST_ENTRIES);
    core::Reader r(args);
    EXPECT_EQ(core::decode_value<std::optional<std::string>>(r),
              std::optional<std::string>("mäil"));
}

TEST_F(ArgumentOrder, EntryFunctionsAndTheOtpMarker) {
    // keep and remove differ only in otp: absent in one, empty in the other.
    const app::EntryInput keep{.title = "t",
                               .username = "u",
                               .password = "p",
                               .url = "l",
                               .notes = "n",
                               .otp = std::nullopt};
    const app::EntryInput remove{
        .title = "t", .username = "u", .password = "p", .url = "l", .notes = "n", .otp = QString()};
    lib.api().coreApiUpdateEntry("id-9", keep);
    {
        const core::Bytes args = lastArgs(TESSARN_BRIDGE_FN_UPDATE_ENTRY);
        core::Reader r(args);
        EXPECT_EQ(core::decode_value<std::string>(r), "id-9");
        EXPECT_EQ(core::decode_value<core::EntryInput>(r), (core::EntryInput{.title = "t",
                                                                             .username = "u",
                                                                             .password = "p",
                                                                             .url = "l",
                                                                             .notes = "n",
                                                                             .otp = std::nullopt}));
        EXPECT_EQ(r.remaining(), 0u);
        // otp is the last field, so with it absent the buffer ends in its 0 flag.
        EXPECT_EQ(static_cast<char>(args.back()), 0);
    }
    lib.api().coreApiAddEntry(remove);
    {
        const core::Bytes args = lastArgs(TESSARN_BRIDGE_FN_ADD_ENTRY);
        core::Reader r(args);
        EXPECT_EQ(core::decode_value<core::EntryInput>(r),
                  (core::EntryInput{.title = "t",
                                    .username = "u",
                                    .password = "p",
                                    .url = "l",
                                    .notes = "n",
                                    .otp = std::string()}));
        // Flag 1 and a zero length close the buffer.
        ASSERT_GE(args.size(), 5u);
        // The last five bytes confirm that the empty otp is sent as present.
        EXPECT_EQ(core::Bytes(args.end() - 5, args.end()), (core::Bytes{1, 0, 0, 0, 0}));
    }
    // Alternating values make a swapped field or a swapped argument show up as a mismatch.
    lib.api().coreApiMergeDuplicates(
        {"a", "b"},
        app::MergeSelection{
            .title = "a", .username = "b", .password = "a", .url = "b", .notes = "a", .otp = "b"});
    {
        const core::Bytes args = lastArgs(TESSARN_BRIDGE_FN_MERGE_DUPLICATES);
        core::Reader r(args);
        EXPECT_EQ(core::decode_value<std::vector<std::string>>(r),
                  (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(core::decode_value<core::MergeSelection>(r),
                  (core::MergeSelection{.title = "a",
                                        .username = "b",
                                        .password = "a",
                                        .url = "b",
                                        .notes = "a",
                                        .otp = "b"}));
    }
}

TEST_F(ArgumentOrder, TextAndByteArguments) {
    // One function per row, with the id it must be sent under and the values the core must read,
    // in order.
    struct Row {
        const char* name;
        std::function<void()> call;
        int32_t id;
        std::vector<std::string>
            texts;  // "#bytes" marks a byte vector of "B", "#none" an absent one
    };
    const std::vector<Row> rows = {
        {"change_master_password",
         [&] { lib.api().coreApiChangeMasterPassword("old", "new"); },
         TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD,
         {"old", "new"}},
        {"clear_passkey",
         [&] { lib.api().coreApiClearPasskey("i"); },
         TESSARN_BRIDGE_FN_CLEAR_PASSKEY,
         {"i"}},
        {"create_vault",
         [&] { lib.api().coreApiCreateVault("Name", "pw", std::nullopt); },
         TESSARN_BRIDGE_FN_CREATE_VAULT,
         {"Name", "pw", "#none"}},
        {"delete_entry",
         [&] { lib.api().coreApiDeleteEntry("i"); },
         TESSARN_BRIDGE_FN_DELETE_ENTRY,
         {"i"}},
        {"entry", [&] { lib.api().coreApiEntry("i"); }, TESSARN_BRIDGE_FN_ENTRY, {"i"}},
        {"otp_code", [&] { lib.api().coreApiOtpCode("i"); }, TESSARN_BRIDGE_FN_OTP_CODE, {"i"}},
        {"import_export",
         [&] { lib.api().coreApiImportExport("B", "N", "pw"); },
         TESSARN_BRIDGE_FN_IMPORT_EXPORT,
         {"#bytes", "N", "pw"}},
        {"merge_import",
         [&] { lib.api().coreApiMergeImport("B"); },
         TESSARN_BRIDGE_FN_MERGE_IMPORT,
         {"#bytes"}},
        {"save_vault", [&] { lib.api().coreApiSaveVault(); }, TESSARN_BRIDGE_FN_SAVE_VAULT, {}},
        {"state", [&] { lib.api().coreApiState(); }, TESSARN_BRIDGE_FN_STATE, {}},
        {"lock_vault", [&] { lib.api().coreApiLockVault(); }, TESSARN_BRIDGE_FN_LOCK_VAULT, {}},
        {"list_duplicate_groups",
         [&] { lib.api().coreApiListDuplicateGroups(); },
         TESSARN_BRIDGE_FN_LIST_DUPLICATE_GROUPS,
         {}},
    };
    // For each row the buffer must hold exactly the listed values. Rows without values check that
    // the function sends an empty buffer.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.call();
        const core::Bytes args = lastArgs(row.id);
        core::Reader r(args);
        for (const std::string& expected : row.texts) {
            if (expected == "#bytes") {
                EXPECT_EQ(core::decode_value<core::Bytes>(r), core::Bytes{'B'});
            } else if (expected == "#none") {
                EXPECT_EQ(core::decode_value<std::optional<core::Bytes>>(r), std::nullopt);
            } else {
                EXPECT_EQ(core::decode_value<std::string>(r), expected);
            }
        }
        EXPECT_EQ(r.remaining(), 0u);
    }
}

// Results encoded by the core come back as the UI-side records.
TEST_F(ArgumentOrder, ResultsEncodedByTheCoreDecodeOnThisSide) {
    // Installs a reply for every following call: the core's encoding of the payload with a 0 byte
    // in front. Each call here accepts that byte before decoding the rest as its result.
    auto answer = [](core::Bytes payload) {
        payload.insert(payload.begin(), 0);
        // The lambda ignores the call it answers and returns the same bytes every time, until the
        // next answer replaces it.
        fake_core::state().reply = [bytes = fromCore(payload)](const fake_core::Call&) {
            return std::optional(bytes);
        };
    };
    // A SessionState encoded by the core must come back from open_vault as the UI record.
    answer(
        core::encode_value(core::SessionState{.unlocked = true, .name = "Work", .entry_count = 5}));
    auto opened = lib.api().coreApiOpenVault("x", "Work", "pw", std::nullopt);
    ASSERT_TRUE(waitFor(opened));
    EXPECT_EQ(
        opened.result(),
        (app::SessionState{.unlocked = true, .name = QStringLiteral("Work"), .entryCount = 5}));

    // A list of groups whose first entry has modified set to 7.
    answer(core::encode_value(
        std::vector<core::DuplicateGroup>{{.key = "k",
                                           .entries = {{.id = "i",
                                                        .title = "t",
                                                        .username = "u",
                                                        .password = "p",
                                                        .url = "l",
                                                        .notes = "n",
                                                        .modified = 7,
                                                        .has_otp = true,
                                                        .has_passkey = true}}}}));
    auto groups = lib.api().coreApiListDuplicateGroups();
    ASSERT_TRUE(waitFor(groups));
    ASSERT_EQ(groups.result().size(), 1);
    // value(0) gives a default entry instead of reading out of range if the list came back empty,
    // so the check fails rather than crashes.
    EXPECT_EQ(groups.result()[0].entries.value(0).modified, 7);

    // A byte-vector result from save_vault.
    answer(core::encode_value(core::Bytes{9, 8, 7}));
    auto saved = lib.api().coreApiSaveVault();
    ASSERT_TRUE(waitFor(saved));
    EXPECT_EQ(saved.result(), QByteArray("\x09\x08\x07", 3));

    // A boolean result.
    answer(core::encode_value(true));
    auto cleared = lib.api().coreApiClearPasskey("i");
    ASSERT_TRUE(waitFor(cleared));
    EXPECT_TRUE(cleared.result());

    // An empty payload leaves only the 0 byte. lock_vault has no result, so the only check is that
    // waiting for it does not throw.
    answer({});
    auto locked = lib.api().coreApiLockVault();
    ASSERT_TRUE(waitFor(locked));
    EXPECT_NO_THROW(locked.waitForFinished());
}

}  // namespace

#endif  // TESSARN_HAVE_CORE_CODEC
