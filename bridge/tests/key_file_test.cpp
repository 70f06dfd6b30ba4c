// The session's master key with a key file: open, create, save, re-key and synchronised copies
// under a password and/or a key file, through bridge_dispatch.
#include <gtest/gtest.h>

#include "bridge_test_util.h"
#include "tessarn/bridge/api.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {
namespace {

using testing::args;
using testing::BridgeTest;
using testing::call;
using testing::decode_payload;
using testing::make_entry;
using testing::make_vault;
using testing::Reply;

using OptB = std::optional<Bytes>;
using OptS = std::optional<std::string>;
using S = std::string;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The key file forms KeePass clients write: XML 1.0 (Base64 key), XML 2.0 (hex with its hash),
// 32 raw bytes, 64 hex digits, and any other file (hashed).
const Bytes kXml1 = text_bytes(
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile><Meta><Version>1.00</Version></Meta>"
    "<Key><Data>ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=</Data></Key></KeyFile>\n");
// The Hash attribute is checked against the hex key data. That is why changing one digit further
// down makes the file invalid rather than merely a wrong key.
const Bytes kXml2 = text_bytes(
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n\t<Meta>\n\t\t<Version>2.0</Version>\n"
    "\t</Meta>\n\t<Key>\n\t\t<Data Hash=\"630DCD29\">\n"
    "\t\t\t00010203 04050607 08090A0B 0C0D0E0F\n\t\t\t10111213 14151617 18191A1B 1C1D1E1F\n"
    "\t\t</Data>\n\t</Key>\n</KeyFile>\n");
// Bytes 200, 201, … 231: exactly 32 of them, so the file is taken as a raw key.
const Bytes kBinary32 = [] {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(200 + i);
    return b;
}();
// Exactly 64 hex digits, the hex form of a key.
const Bytes kHex64 = text_bytes("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
const Bytes kOther = text_bytes("any file at all, such as a photo, works as a key file\n");

// Writes v under the given password, key file or both. A failed save records a test failure and
// returns empty bytes, which then fail to open.
Bytes file_with(const core::Vault& v, const OptS& password, const OptB& keyfile) {
    auto bytes = kdbx::save_bytes(v, kdbx::UnlockKey(password, keyfile));
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message());
    return bytes ? *bytes : Bytes{};
}

// True only if the file decrypts under exactly this combination of password and key file. It is
// used to show which key a save was written with.
bool opens_with(const Bytes& file, const OptS& password, const OptB& keyfile) {
    return kdbx::open_bytes(file, kdbx::UnlockKey(password, keyfile)).has_value();
}

core::Vault two_entries() {
    core::Vault v = make_vault("Keyed");
    v.root.entries.push_back(make_entry("first"));
    v.root.entries.push_back(make_entry("second"));
    return v;
}

// The name "Keyed" becomes the session's name, which the SessionState checks expect.
Reply open_call(const Bytes& file, const S& password, const OptB& keyfile) {
    return call(TESSARN_BRIDGE_FN_OPEN_VAULT, args(file, password, S("Keyed"), keyfile));
}

// Saves the open session and returns the file bytes.
Bytes save() { return decode_payload<Bytes>(call(TESSARN_BRIDGE_FN_SAVE_VAULT)); }

using KeyFiles = BridgeTest;

TEST_F(KeyFiles, EveryKindOpensWithAndWithoutPasswordAndTheSaveKeepsTheKey) {
    const core::Vault v = two_entries();
    struct Kind {
        const char* name;
        const Bytes& key;
    };
    const Kind kinds[] = {{"xml 1.0", kXml1},
                          {"xml 2.0", kXml2},
                          {"32 bytes", kBinary32},
                          {"64 hex", kHex64},
                          {"other file", kOther}};
    // Ten cases: five key file forms, each with and without a password.
    for (const Kind& kind : kinds) {
        for (const bool with_password : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (with_password ? " with password" : " alone"));
            const OptS password = with_password ? OptS("pw") : std::nullopt;
            const Bytes file = file_with(v, password, kind.key);
            // Without a password the empty string is sent, because this argument is a string
            // rather than optional. The file itself was written with no password at all.
            const Reply r = open_call(file, password.value_or(""), kind.key);
            ASSERT_EQ(r.status, 0) << r.text();
            EXPECT_EQ(decode_payload<SessionState>(r),
                      (SessionState{.unlocked = true, .name = "Keyed", .entry_count = 2}));
            // The next save is under the same master key, not the password alone.
            const Bytes saved = save();
            EXPECT_TRUE(opens_with(saved, password, kind.key));
            // With a password, the password alone must not open the save, which shows the key file
            // went into it.
            if (with_password) {
                EXPECT_FALSE(opens_with(saved, password, std::nullopt));
            }
        }
    }
}

TEST_F(KeyFiles, WrongMissingAndDamagedKeyFilesFailAndLeaveTheOpenVault) {
    const core::Vault v = two_entries();
    const Bytes file = file_with(v, OptS("pw"), kXml2);
    // Another vault is opened first, under "other" with no key file, so each failed open below can
    // be seen to leave it in place.
    ASSERT_EQ(open_call(file_with(v, OptS("other"), std::nullopt), "other", std::nullopt).status,
              0);
    struct Row {
        const char* name;
        S password;
        OptB keyfile;
        ErrorCode code;
    };
    Bytes damaged = kXml2;
    // One hex digit of the key changed: its hash no longer matches.
    const std::string_view as_text(reinterpret_cast<const char*>(damaged.data()), damaged.size());
    // The first digit of "00010203" becomes '1', giving "10010203". The view reads the same
    // buffer, so the index it finds is the byte to change.
    damaged[as_text.find("00010203")] = '1';
    // A missing key file, a different key file and a missing password are all IncorrectKey. Only
    // the damaged file is reported as InvalidKeyFile.
    const Row rows[] = {
        {"password without its key file", "pw", std::nullopt, ErrorCode::IncorrectKey},
        {"another key file", "pw", kXml1, ErrorCode::IncorrectKey},
        {"key file without the password", "", kXml2, ErrorCode::IncorrectKey},
        {"damaged XML key file", "pw", damaged, ErrorCode::InvalidKeyFile},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Reply r = open_call(file, row.password, row.keyfile);
        // Status 1 marks a failed call, and code() gives its error.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.code(), row.code) << r.text();
    }
    // The vault opened before stays open.
    EXPECT_TRUE(opens_with(save(), OptS("other"), std::nullopt));
}

TEST_F(KeyFiles, AnEmptyPasswordWrittenAsAPasswordStillOpens) {
    // KeePassXC can write "" as a password beside a key file; the empty field means both.
    const Bytes file = file_with(two_entries(), OptS(""), kBinary32);
    const Reply r = open_call(file, "", kBinary32);
    ASSERT_EQ(r.status, 0) << r.text();
    // The save keeps the empty password beside the key file.
    EXPECT_TRUE(opens_with(save(), OptS(""), kBinary32));
}

TEST_F(KeyFiles, CreateWithAKeyFile) {
    // CREATE_VAULT takes a name, a password and an optional key file, and returns the new file.
    // The created vault also stays open, as the later save under the same key shows.
    const Reply r = call(TESSARN_BRIDGE_FN_CREATE_VAULT, args(S("New"), S("pw"), OptB(kXml2)));
    ASSERT_EQ(r.status, 0) << r.text();
    const Bytes created = decode_payload<Bytes>(r);
    EXPECT_TRUE(opens_with(created, OptS("pw"), kXml2));
    EXPECT_FALSE(opens_with(created, OptS("pw"), std::nullopt));
    EXPECT_TRUE(opens_with(save(), OptS("pw"), kXml2));
}

TEST_F(KeyFiles, ChangeMasterKeyAddsSwapsAndRemovesTheKeyFile) {
    const core::Vault v = two_entries();
    const Bytes original = file_with(v, OptS("pw"), std::nullopt);
    ASSERT_EQ(open_call(original, "pw", std::nullopt).status, 0);
    // The arguments are the current password, the new password or none, and the new key file or
    // none.
    const auto change = [](const S& current, const OptS& next, const OptB& keyfile) {
        return call(TESSARN_BRIDGE_FN_CHANGE_MASTER_KEY, args(current, next, keyfile));
    };
    // A wrong current password is refused even though the new key is valid.
    Reply r = change("wrong", OptS("pw"), kXml2);
    EXPECT_EQ(r.code(), ErrorCode::IncorrectKey);
    // Removing both password and key file is refused with EmptyKey. Neither refusal changes the
    // key, since the save still opens with pw alone.
    r = change("pw", std::nullopt, std::nullopt);
    EXPECT_EQ(r.code(), ErrorCode::EmptyKey);
    EXPECT_TRUE(opens_with(save(), OptS("pw"), std::nullopt));

    ASSERT_EQ(change("pw", OptS("pw"), kXml2).status, 0);  // add
    const Bytes added = save();
    EXPECT_TRUE(opens_with(added, OptS("pw"), kXml2));
    EXPECT_FALSE(opens_with(added, OptS("pw"), std::nullopt));

    // No new password is given, so the key becomes kBinary32 alone, replacing kXml2.
    ASSERT_EQ(change("pw", std::nullopt, kBinary32).status, 0);  // key file only, another one
    const Bytes swapped = save();
    EXPECT_TRUE(opens_with(swapped, std::nullopt, kBinary32));

    // The old password change keeps the key file.
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD, args(S(""), S("new"))).status, 0);
    // The current password was given as "" because the session had none after the swap. The new
    // save needs both the new password and kBinary32.
    EXPECT_TRUE(opens_with(save(), OptS("new"), kBinary32));

    // The current password is now "new". Giving no key file removes kBinary32.
    ASSERT_EQ(change("new", OptS("plain"), std::nullopt).status, 0);  // remove
    const Bytes removed = save();
    EXPECT_TRUE(opens_with(removed, OptS("plain"), std::nullopt));

    // The linked file and the ancestor written under any earlier key still merge.
    r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(added, OptB(original)));
    // added was written under pw with kXml2 and original under pw alone, while the session key is
    // now plain. The merge still succeeds, and its result is written under the session's current
    // key.
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_TRUE(opens_with(decode_payload<MergeSummary>(r).bytes, OptS("plain"), std::nullopt));
}

TEST_F(KeyFiles, ALinkedFileAnotherDeviceGaveAKeyFileIsTakenOverWithItsKey) {
    core::Vault v = two_entries();
    // The ancestor and the session share pw alone.
    const Bytes ancestor = file_with(v, OptS("pw"), std::nullopt);
    ASSERT_EQ(open_call(ancestor, "pw", std::nullopt).status, 0);
    // Another device adds an entry and a key file to the master key.
    core::Vault theirs = v;
    theirs.root.entries.push_back(make_entry("theirs"));
    const Bytes remote = file_with(theirs, OptS("pw"), kHex64);
    // The remote's key includes a key file the session lacks, so the remote cannot be read and the
    // merge fails with RemoteIncorrectKey.
    Reply r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote, OptB(ancestor)));
    EXPECT_EQ(r.code(), ErrorCode::RemoteIncorrectKey);

    // USE_KEY_OF_COPY takes the copy, a password or none, and a key file. On success the session
    // takes over that copy's master key.
    const auto use = [](const Bytes& copy, const OptS& password, const OptB& keyfile) {
        return call(TESSARN_BRIDGE_FN_USE_KEY_OF_COPY, args(copy, password, keyfile));
    };
    // A wrong key file or a wrong password gives IncorrectKey. A vault that opens but is not a
    // copy of this one gives NotACopy.
    EXPECT_EQ(use(remote, OptS("pw"), kXml1).code(), ErrorCode::IncorrectKey);
    EXPECT_EQ(use(remote, OptS("other"), kHex64).code(), ErrorCode::IncorrectKey);
    EXPECT_EQ(use(file_with(make_vault("Other"), OptS("pw"), kHex64), OptS("pw"), kHex64).code(),
              ErrorCode::NotACopy);
    EXPECT_TRUE(opens_with(save(), OptS("pw"), std::nullopt));  // nothing changed so far

    // No password given: the session's own.
    ASSERT_EQ(use(remote, std::nullopt, kHex64).status, 0);
    r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote, OptB(ancestor)));
    ASSERT_EQ(r.status, 0) << r.text();
    const Bytes merged = decode_payload<MergeSummary>(r).bytes;
    // Now the merge reads the remote, and its result is under pw with kHex64 rather than pw alone.
    // The entry "theirs" makes three entries.
    EXPECT_TRUE(opens_with(merged, OptS("pw"), kHex64));
    EXPECT_FALSE(opens_with(merged, OptS("pw"), std::nullopt));
    EXPECT_EQ(decode_payload<SessionState>(call(TESSARN_BRIDGE_FN_STATE)).entry_count, 3u);
}

TEST_F(KeyFiles, ACopyReKeyedToAKeyFileAloneIsTakenWithoutAPassword) {
    const core::Vault v = two_entries();
    ASSERT_EQ(open_call(file_with(v, OptS("pw"), std::nullopt), "pw", std::nullopt).status, 0);
    // The copy has no password, only kBinary32.
    const Bytes remote = file_with(v, std::nullopt, kBinary32);
    // Here the copy has no password, and with no password given it is still taken. The session's
    // key becomes kBinary32 alone, dropping pw.
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_USE_KEY_OF_COPY, args(remote, OptS(), OptB(kBinary32))).status,
              0);
    EXPECT_TRUE(opens_with(save(), std::nullopt, kBinary32));
}

TEST_F(KeyFiles, UnlockedWithTheNewKeyFileTheCopiesUnderThePasswordAloneStillMerge) {
    core::Vault v = two_entries();
    const Bytes ancestor = file_with(v, OptS("pw"), std::nullopt);
    v.root.entries.push_back(make_entry("theirs"));
    // The session is opened from the remote, so its key is pw with kXml2 from the start.
    const Bytes remote = file_with(v, OptS("pw"), kXml2);
    ASSERT_EQ(open_call(remote, "pw", kXml2).status, 0);
    // The ancestor was written under pw alone, and the merge still reads it.
    const Reply r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote, OptB(ancestor)));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_TRUE(opens_with(decode_payload<MergeSummary>(r).bytes, OptS("pw"), kXml2));
}

}  // namespace
}  // namespace tessarn::bridge
