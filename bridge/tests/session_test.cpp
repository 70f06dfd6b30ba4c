// Vault, merge and import functions that read and write vault files, through bridge_dispatch.
#include <gtest/gtest.h>

#include "bridge_test_util.h"
#include "tessarn/bridge/api.h"
#include "tessarn/core/otp.h"
#include "tessarn/ffi.h"
#include "tessarn/kdbx/format/key_cache.h"
#include "tessarn/kdbx/storage.h"

#include <botan/hash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace tessarn::bridge {
namespace {

using testing::args;
using testing::BridgeTest;
using testing::call;
using testing::decode_payload;
using testing::install_session;
using testing::make_entry;
using testing::make_vault;
using testing::Reply;

using OptB = std::optional<Bytes>;
using S = std::string;

// Encrypts v under password. A failure is recorded as a non-fatal expectation and yields empty
// bytes, so the calling test keeps running and fails later where the file is used.
Bytes file_of(const core::Vault& v, const std::string& password) {
    auto bytes = kdbx::save_bytes(v, kdbx::UnlockKey::from_password(password));
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message());
    return bytes ? *bytes : Bytes{};
}

// Returns nullopt on any open failure, which lets tests check a wrong password with has_value.
std::optional<core::Vault> open_file(const Bytes& bytes, const std::string& password) {
    auto v = kdbx::open_bytes(bytes, kdbx::UnlockKey::from_password(password));
    if (!v) return std::nullopt;
    return *v;
}

// Copies the session's vault out under the session lock. It dereferences open() and so may be
// called only while a vault is open.
core::Vault session_vault() {
    auto guard = vault_session().lock();
    return guard.open()->vault;
}

// Flattens every group into copies in all_entries order, so comparing two results is
// order-sensitive.
std::vector<core::Entry> entries_of(const core::Vault& v) {
    std::vector<core::Entry> out;
    for (const core::Entry* e : v.all_entries()) out.push_back(*e);
    return out;
}

// Three entries in the root and two in a subgroup: counts of 5 prove that nested groups are
// counted. The subgroup's fixed times keep copies equal after a round trip.
core::Vault five_entries() {
    core::Vault v = make_vault("Five");
    for (int i = 0; i < 3; ++i) v.root.entries.push_back(make_entry("root " + std::to_string(i)));
    core::Group sub;
    sub.name = "Sub";
    sub.created = core::Time::from_unix(1'700'000'000);
    sub.modified = sub.created;
    for (int i = 0; i < 2; ++i) sub.entries.push_back(make_entry("sub " + std::to_string(i)));
    v.root.groups.push_back(sub);
    return v;
}

// Asks the bridge for the session state through the dispatch path, like a client.
SessionState current_state() { return decode_payload<SessionState>(call(TESSARN_BRIDGE_FN_STATE)); }

// ---- open, state, lock, save, re-key ----

using VaultFunctions = BridgeTest;

// Before any open, the state is locked, with no name and no entries.
TEST_F(VaultFunctions, OpenReportsTheNameAndCountsEntriesOfAllGroups) {
    EXPECT_EQ(current_state(),
              (SessionState{.unlocked = false, .name = std::nullopt, .entry_count = 0}));
    const Bytes file = file_of(five_entries(), "pw");
    // Arguments are the file, its password, the name the session shows, and no key file. The
    // reported name is the caller's "Personal", not the vault's own name "Five".
    const Reply r = call(TESSARN_BRIDGE_FN_OPEN_VAULT, args(file, S("pw"), S("Personal"), OptB{}));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(decode_payload<SessionState>(r),
              (SessionState{.unlocked = true, .name = "Personal", .entry_count = 5}));
    EXPECT_EQ(current_state(),
              (SessionState{.unlocked = true, .name = "Personal", .entry_count = 5}));
}

TEST_F(VaultFunctions, WrongPasswordLeavesTheOpenVaultOpen) {
    install_session(make_vault(), "first", "Open one");
    // A wrong password for the new file leaves the earlier session as it was.
    const Reply r = call(TESSARN_BRIDGE_FN_OPEN_VAULT,
                         args(file_of(five_entries(), "pw"), S("nope"), S("X"), OptB{}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_line(), "incorrect password or key file");
    EXPECT_EQ(r.code(), ErrorCode::IncorrectKey);
    EXPECT_EQ(current_state(),
              (SessionState{.unlocked = true, .name = "Open one", .entry_count = 0}));
    // Bytes that are not a vault at all fail differently from a wrong password.
    const Reply junk =
        call(TESSARN_BRIDGE_FN_OPEN_VAULT, args(Bytes{1, 2, 3}, S("pw"), S("X"), OptB{}));
    EXPECT_EQ(junk.status, 1);
    // rfind with position 0 checks that the message starts with the prefix.
    EXPECT_EQ(junk.first_line().rfind("failed to open KDBX: ", 0), 0u) << junk.text();
    EXPECT_EQ(junk.code(), ErrorCode::OpenFailed);
}

TEST_F(VaultFunctions, ChangeMasterPasswordRekeysTheNextSave) {
    install_session(five_entries(), "old", "W");
    Reply r = call(TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD, args(S("wrong"), S("new")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_line(), "incorrect password or key file");
    EXPECT_EQ(r.code(), ErrorCode::IncorrectKey);
    // "ol" is a prefix of the real password and must still be refused.
    r = call(TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD, args(S("ol"), S("new")));
    EXPECT_EQ(r.first_line(), "incorrect password or key file");
    EXPECT_EQ(r.code(), ErrorCode::IncorrectKey);
    // A save after the refused changes still opens with the old password.
    Bytes saved = decode_payload<Bytes>(call(TESSARN_BRIDGE_FN_SAVE_VAULT));
    EXPECT_TRUE(open_file(saved, "old").has_value());

    r = call(TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD, args(S("old"), S("new")));
    ASSERT_EQ(r.status, 0);
    // A successful change returns an empty payload; the new key takes effect only in the next
    // save.
    EXPECT_TRUE(r.payload.empty());
    saved = decode_payload<Bytes>(call(TESSARN_BRIDGE_FN_SAVE_VAULT));
    EXPECT_FALSE(open_file(saved, "old").has_value());
    const auto reopened = open_file(saved, "new");
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->all_entries().size(), 5u);
}

// Drafts sealed at a lock open again only in a session of the same vault under the same
// password; the sealed bytes hold none of the draft's text.
TEST_F(VaultFunctions, SealedDraftsOpenOnlyForTheSameVaultAndPassword) {
    // other differs from vault only in its root group id, so the seal is expected to be bound to
    // that id.
    const core::Vault vault = five_entries();
    core::Vault other = five_entries();
    other.root.id = core::EntryId::new_v4();
    const Bytes draft{'t', 'y', 'p', 'e', 'd', ' ', 'n', 'o', 't', 'e'};
    install_session(vault, "pw", "W");
    const Reply sealing = call(TESSARN_BRIDGE_FN_SEAL_DRAFTS, args(draft));
    ASSERT_EQ(sealing.status, 0) << sealing.text();
    const Bytes sealed = decode_payload<Bytes>(sealing);
    // std::search returns end only when the draft's bytes appear nowhere in the sealed bytes.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), draft.begin(), draft.end()), sealed.end());
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_LOCK_VAULT).status, 0);

    // Opening drafts with no vault open is an error. Every case below returns success instead.
    const Reply locked = call(TESSARN_BRIDGE_FN_OPEN_DRAFTS, args(sealed));
    EXPECT_EQ(locked.code(), ErrorCode::VaultLocked);
    Bytes tampered = sealed;
    // Flipping the last byte damages the sealed data.
    tampered.back() ^= 1;
    struct Row {
        const char* name;
        core::Vault vault;
        const char* password;
        Bytes sealed;
        Bytes opened;
    };
    // A seal that cannot be opened for the session yields an empty payload with status 0, not an
    // error. A wrong password, another vault, damaged bytes and a three-byte non-seal are all
    // handled this way.
    const std::vector<Row> rows = {
        {"same vault and password", vault, "pw", sealed, draft},
        {"same vault, other password", vault, "pw2", sealed, {}},
        {"other vault, same password", other, "pw", sealed, {}},
        {"tampered bytes", vault, "pw", tampered, {}},
        {"no seal at all", vault, "pw", Bytes{'T', 'D', 'S'}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        install_session(row.vault, row.password, "W");
        const Reply r = call(TESSARN_BRIDGE_FN_OPEN_DRAFTS, args(row.sealed));
        ASSERT_EQ(r.status, 0) << r.text();
        EXPECT_EQ(decode_payload<Bytes>(r), row.opened);
    }
}

TEST_F(VaultFunctions, LockTwiceAndSaveWhileLocked) {
    install_session(make_vault());
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_LOCK_VAULT).status, 0);
    // Locking an already locked session also succeeds.
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_LOCK_VAULT).status, 0);
    const Reply r = call(TESSARN_BRIDGE_FN_SAVE_VAULT);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_line(), "vault is locked");
    EXPECT_EQ(r.code(), ErrorCode::VaultLocked);
}

TEST_F(VaultFunctions, SavedFileKeepsTheVault) {
    const core::Vault v = five_entries();
    install_session(v, "pw", "W");
    const Reply r = call(TESSARN_BRIDGE_FN_SAVE_VAULT);
    ASSERT_EQ(r.status, 0);
    const auto back = open_file(decode_payload<Bytes>(r), "pw");
    ASSERT_TRUE(back.has_value());
    // Entries survive the save and reopen unchanged and in the same order.
    EXPECT_EQ(entries_of(*back), entries_of(v));
}

// Uses the default key derivation (Argon2id, 64 MiB), so it is the slowest test here.
TEST_F(VaultFunctions, CreateVaultOpensTheNewVault) {
    // Name, password, and no key file.
    const Reply r = call(TESSARN_BRIDGE_FN_CREATE_VAULT, args(S("Fresh"), S("pw"), OptB{}));
    ASSERT_EQ(r.status, 0) << r.text();
    const Bytes file = decode_payload<Bytes>(r);
    // The new vault is opened as the session right away, named by the caller and empty.
    EXPECT_EQ(current_state(), (SessionState{.unlocked = true, .name = "Fresh", .entry_count = 0}));
    const auto back = open_file(file, "pw");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->meta.name, "Fresh");
    // A new vault's root group is named "Root".
    EXPECT_EQ(back->root.name, "Root");
}

// ---- cancelling an open ----

// A file of `v` whose header asks for a derivation of many seconds inside the bound (1 MiB x
// 8,192 passes on one lane), its checksum made right again: an open gets to the derivation and,
// were it not stopped, would fail after it as a wrong key.
Bytes slow_file(const core::Vault& v, const std::string& password) {
    Bytes file = file_of(v, password);
    // The byte pattern that precedes the 8-byte pass count in the header.
    const std::uint8_t passes[] = {0x05, 1, 0, 0, 0, 'I', 8, 0, 0, 0};
    const auto at = std::search(file.begin(), file.end(), std::begin(passes), std::end(passes));
    EXPECT_NE(at, file.end());
    if (at == file.end()) return file;
    // Offset of the 8-byte value that follows the pattern.
    const auto value = static_cast<std::size_t>(at - file.begin()) + sizeof passes;
    // Writes 8192 little-endian: 8192 is 0x2000, so the bytes become 00 20 00 00 00 00 00 00.
    for (std::size_t i = 0; i < 8; ++i)
        file[value + i] = static_cast<std::uint8_t>(std::uint64_t{8192} >> (8 * i));
    // The header's fields end with field 0; its SHA-256 follows.
    std::size_t pos = 12;
    for (;;) {
        const std::uint8_t id = file[pos];
        std::uint32_t size = 0;
        std::memcpy(&size, &file[pos + 1], 4);
        pos += 5 + size;
        // After the field with id 0, pos points just past the header, where its SHA-256 is stored.
        if (id == 0) break;
    }
    // Recomputes the digest over bytes [0, pos) so the altered header passes its checksum and the
    // open reaches the key derivation.
    const auto digest = Botan::HashFunction::create_or_throw("SHA-256")->process(file.data(), pos);
    std::copy(digest.begin(), digest.end(), file.begin() + static_cast<std::ptrdiff_t>(pos));
    return file;
}

// Sends a call without waiting for its reply.
TessarnPort send(std::int32_t id, const Bytes& arguments = {}) {
    // Replies are delivered through the test's post function, which must be installed before
    // dispatching.
    testing::install_post_function();
    // Reserves a port whose reply can be awaited later with ReplyBox::wait.
    const TessarnPort port = testing::ReplyBox::instance().next_port();
    const auto n = static_cast<std::int32_t>(arguments.size());
    std::uint8_t* buffer = bridge_bytes_new(n);
    if (n > 0) std::memcpy(buffer, arguments.data(), arguments.size());
    // Dispatches without waiting; the caller collects the reply from the returned port.
    bridge_dispatch(id, port, buffer, n, n);
    return port;
}

// A cancel stops the opens asked for before it, whether their derivation runs already or their
// worker has not started them yet (the pool may run the cancel first): each fails as cancelled,
// and the vault that was open stays open.
TEST_F(VaultFunctions, CancelStopsTheOpensAskedBeforeIt) {
    // Built once: the slow derivation runs only in the opens, not in building the file.
    const Bytes slow = slow_file(five_entries(), "pw");
    // With 0 ms the cancel may reach the pool before the open's worker starts. With 300 ms the
    // derivation is already running.
    for (const int wait_ms : {0, 300}) {
        SCOPED_TRACE(wait_ms);
        install_session(make_vault(), "first", "Open one");
        const TessarnPort opening =
            send(TESSARN_BRIDGE_FN_OPEN_VAULT, args(slow, S("pw"), S("Slow"), OptB{}));
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        const TessarnPort cancelling = send(TESSARN_BRIDGE_FN_CANCEL_OPEN);
        // The cancel itself always succeeds.
        EXPECT_EQ(testing::ReplyBox::instance().wait(cancelling).status, 0);
        const Reply r = testing::ReplyBox::instance().wait(opening);
        ASSERT_EQ(r.status, 1) << r.text();
        EXPECT_EQ(r.code(), ErrorCode::Cancelled);
        EXPECT_EQ(r.first_line(), "key derivation cancelled");
        // The session installed before the open is still the open one, with its name and its 0
        // entries.
        EXPECT_EQ(current_state(), (SessionState{true, "Open one", 0}));
    }
}

// An open asked for after a cancel is not touched by it.
TEST_F(VaultFunctions, AnOpenAskedAfterACancelRuns) {
    // A cancel with no open pending succeeds and leaves nothing behind that would stop the next
    // open.
    EXPECT_EQ(call(TESSARN_BRIDGE_FN_CANCEL_OPEN).status, 0);
    const Reply r = call(TESSARN_BRIDGE_FN_OPEN_VAULT,
                         args(file_of(five_entries(), "pw"), S("pw"), S("After"), OptB{}));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(current_state(), (SessionState{true, "After", 5}));
}

// ---- merge_with_remote ----

using MergeFunction = BridgeTest;

// ---- merging without holding the session ----

// Runs f on another thread and waits a bounded time: a call that needs the session lock while a
// merge holds it would never return.
template <class F>
bool runs_beside_the_merge(F&& f) {
    // Runs f on a thread of its own, so a call blocked on the session lock cannot stall the
    // merge's own thread.
    auto done = std::async(std::launch::async, std::forward<F>(f));
    // True only if f finished within 20 seconds.
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Clears the merge hook on scope exit, also when an ASSERT ends the test early, so later tests run
// without it.
struct MergeHookReset {
    ~MergeHookReset() { set_merge_hook_for_tests(nullptr); }
};

TEST_F(MergeFunction, EditsMadeWhileAMergeRunsAreMergedIntoItsResult) {
    core::Vault base = five_entries();
    core::Vault remote = base;
    remote.root.entries.push_back(make_entry("new on remote"));
    // The later modification time makes the remote's rename the newer edit of that entry.
    remote.root.entries[1].title = "renamed on remote";
    remote.root.entries[1].modified = core::Time::from_unix(1'800'000'000);
    const core::EntryId edited_here = base.root.entries[0].id;
    install_session(base, "pw", "W");

    MergeHookReset reset;
    std::string added_id;
    std::size_t rows_seen = 0;
    // The hook runs inside merge_with_remote. The calls it makes on another thread must not wait
    // for the merge.
    set_merge_hook_for_tests([&] {
        // An ASSERT inside the inner lambda ends only that lambda; the outer EXPECT reports
        // whether it finished in time.
        EXPECT_TRUE(runs_beside_the_merge([&] {
            auto rows = list_entries(std::nullopt);
            ASSERT_TRUE(rows.has_value());
            rows_seen = rows->size();
            auto added = add_entry(EntryInput{.title = "added meanwhile",
                                              .username = "u",
                                              .password = "p",
                                              .url = "",
                                              .notes = "",
                                              .otp = std::nullopt});
            ASSERT_TRUE(added.has_value());
            added_id = *added;
            ASSERT_TRUE(
                update_entry(edited_here.to_string(), EntryInput{.title = "edited meanwhile",
                                                                 .username = "",
                                                                 .password = "new password",
                                                                 .url = "",
                                                                 .notes = "",
                                                                 .otp = std::nullopt}));
        })) << "a search or an edit waited for the merge";
    });
    // A three-way merge, with base's file as the ancestor.
    auto merged = merge_with_remote(file_of(remote, "pw"), OptB{file_of(base, "pw")});
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_EQ(rows_seen, 5u);  // the search saw the vault as it was before the merge
    // The counts are 1 added and 1 updated, even though the session also gained an entry and an
    // edit while the merge ran.
    EXPECT_EQ(merged->added, 1u);
    EXPECT_EQ(merged->updated, 1u);

    // Neither side's changes are lost: in the session and in the returned file.
    const auto saved = open_file(merged->bytes, "pw");
    ASSERT_TRUE(saved.has_value());
    // Seven entries: the five of base, the remote's new one, and the one added meanwhile.
    for (const core::Vault& v : {session_vault(), *saved}) {
        EXPECT_EQ(v.all_entries().size(), 7u);
        const core::Entry* mine = v.find_entry(edited_here);
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(mine->title, "edited meanwhile");
        EXPECT_EQ(mine->password, "new password");
        EXPECT_EQ(v.find_entry(base.root.entries[1].id)->title, "renamed on remote");
        EXPECT_NE(v.find_entry(*core::EntryId::parse(added_id)), nullptr);
        EXPECT_EQ(v.find_entry(remote.root.entries.back().id)->title, "new on remote");
    }
}

// A file linked in place of the one last synchronised (another vault, made by another client)
// shares no past with the ancestor on record: nothing of this vault is taken as deleted there.
TEST_F(MergeFunction, AnAncestorOfAnotherVaultDeletesNothing) {
    const core::Vault mine = five_entries();
    core::Vault other;
    // A root id of its own makes other a different vault from mine.
    other.root.id = core::EntryId::new_v4();
    other.root.name = "Root";
    other.root.entries.push_back(make_entry("Wiki"));
    install_session(mine, "pw", "W");

    // The ancestor is mine's file, yet none of mine's entries, though missing from the remote,
    // counts as deleted.
    auto merged = merge_with_remote(file_of(other, "pw"), OptB{file_of(mine, "pw")});
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_EQ(merged->added, 6u);  // counted as without an ancestor: both sides' entries are new
    EXPECT_EQ(merged->deleted, 0u);
    const auto saved = open_file(merged->bytes, "pw");
    ASSERT_TRUE(saved.has_value());
    // Six entries: mine's five and the remote's one.
    EXPECT_EQ(saved->all_entries().size(), 6u);
    for (const core::Entry& e : mine.root.entries) EXPECT_NE(saved->find_entry(e.id), nullptr);
}

TEST_F(MergeFunction, AMergeWhoseSessionWasLockedMeanwhileInstallsNothing) {
    const core::Vault v = five_entries();
    install_session(v, "pw", "W");
    MergeHookReset reset;
    // The hook locks the session while the merge runs, so the merge must not install its result
    // afterwards.
    set_merge_hook_for_tests([&] { EXPECT_TRUE(runs_beside_the_merge([] { lock_vault(); })); });
    auto merged = merge_with_remote(file_of(v, "pw"), std::nullopt);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().message(), "vault is locked");
    EXPECT_FALSE(current_state().unlocked);
}

// Key derivations the calling thread runs in f (the next save's key is derived on a thread of
// its own and not counted).
template <class F>
std::uint64_t derivations(F&& f) {
    // The counter is per thread, so derivations run by other threads are not included in the
    // difference.
    const std::uint64_t before = kdbx::format::key_derivations_on_this_thread();
    f();
    return kdbx::format::key_derivations_on_this_thread() - before;
}

TEST_F(MergeFunction, APullOfAnUnchangedLinkedFileDerivesNoKeyAndAChangedOneOnlyOne) {
    core::Vault v = five_entries();
    const Bytes linked = file_of(v, "pw");
    ASSERT_TRUE(open_vault(linked, "pw", "W"));
    std::shared_ptr<kdbx::format::KeyCache> keys;
    {
        auto guard = vault_session().lock();
        // Keeps the session's key cache alive past the lock guard so the test can wait on it and
        // read its size.
        keys = guard.view()->keys;
    }
    // The silent pull after an unlock: the linked file is the ancestor and what was opened.
    // The pull comes seconds after the unlock; the next save's key is ready by then.
    keys->wait_until_prepared();
    // Starts as an error and is overwritten inside the counted lambda.
    Result<MergeSummary> first = error(ErrorCode::VaultLocked, "");
    // The linked file is the one just opened, so its key is already in the cache and nothing is
    // derived.
    EXPECT_EQ(derivations([&] { first = merge_with_remote(linked, OptB{linked}); }), 0u);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::tie(first->added, first->updated, first->deleted, first->conflicts),
              std::make_tuple(0u, 0u, 0u, 0u));

    // Another device changed the linked file; the ancestor is the file this session wrote.
    core::Vault other = v;
    other.root.entries.push_back(make_entry("from another device"));
    // A fresh encryption has fresh seeds, so its key is not in the cache: exactly one derivation.
    const Bytes changed = file_of(other, "pw");
    Result<MergeSummary> second = error(ErrorCode::VaultLocked, "");
    keys->wait_until_prepared();
    // The ancestor is this session's own output, whose key the cache already holds.
    EXPECT_EQ(derivations([&] { second = merge_with_remote(changed, OptB{first->bytes}); }), 1u);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->added, 1u);
    // A save after it waits for no derivation either.
    keys->wait_until_prepared();
    EXPECT_EQ(derivations([&] { ASSERT_TRUE(save_vault()); }), 0u);
}

// The sync engine checks a pull's result against the same linked file right after it: that
// check reuses the copy the pull decrypted; after a save it decrypts the file again. Both count
// the same. (The keys are cleared first, so decrypting the file costs a derivation; the
// encoding of each merge's result derives one of its own.)
TEST_F(MergeFunction, ThePullsCheckReusesTheLinkedFileThePullDecrypted) {
    const core::Vault v = five_entries();
    const Bytes ancestor = file_of(v, "pw");
    ASSERT_TRUE(open_vault(ancestor, "pw", "W"));
    std::shared_ptr<kdbx::format::KeyCache> keys;
    {
        auto guard = vault_session().lock();
        keys = guard.view()->keys;
    }
    ASSERT_TRUE(add_entry(EntryInput{.title = "made here",
                                     .username = "u",
                                     .password = "p",
                                     .url = "",
                                     .notes = "",
                                     .otp = std::nullopt}));
    core::Vault other = v;
    other.root.entries.push_back(make_entry("from another device"));
    const Bytes linked = file_of(other, "pw");
    auto pulled = merge_with_remote(linked, OptB{ancestor});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();

    // Each check empties the cache, then merges the linked file with itself as its own ancestor,
    // counting derivations.
    auto check = [&](std::uint64_t expected_derivations) {
        keys->wait_until_prepared();
        keys->clear();
        Result<MergeSummary> checked = error(ErrorCode::VaultLocked, "");
        EXPECT_EQ(derivations([&] { checked = merge_with_remote(linked, OptB{linked}); }),
                  expected_derivations);
        EXPECT_TRUE(checked.has_value());
        return checked ? std::make_tuple(checked->added, checked->updated, checked->deleted,
                                         checked->conflicts)
                       : std::make_tuple(9u, 9u, 9u, 9u);
    };
    // One derivation, for the result's encoding only: the pull's decrypted copy of the linked file
    // is reused.
    const auto reused = check(1);
    ASSERT_TRUE(save_vault());
    // After save_vault the copy is not reused, so the file is decrypted again: two derivations.
    const auto decrypted = check(2);
    EXPECT_EQ(reused, decrypted);
    EXPECT_NE(reused, std::make_tuple(0u, 0u, 0u, 0u));  // the entry made here is beyond the file
    // Seven entries: the five of v, the one made here and the one from the other device.
    EXPECT_EQ(session_vault().all_entries().size(), 7u);
}

TEST_F(VaultFunctions, LockWipesTheKeysTheSessionKept) {
    const Bytes file = file_of(five_entries(), "pw");
    ASSERT_TRUE(open_vault(file, "pw", "W"));
    std::shared_ptr<kdbx::format::KeyCache> keys;
    {
        auto guard = vault_session().lock();
        keys = guard.view()->keys;
    }
    ASSERT_TRUE(save_vault());
    EXPECT_GE(keys->size(), 2u);  // the opened file's key, the saved file's, the next one
    lock_vault();
    // Locking empties the cache that the session shared.
    EXPECT_EQ(keys->size(), 0u);
    // Unlocked again, the same file is derived again.
    EXPECT_EQ(derivations([&] { ASSERT_TRUE(open_vault(file, "pw", "W")); }), 1u);
}

// Each save must produce a distinct, openable file.
TEST_F(VaultFunctions, EverySaveWritesAFileOfItsOwn) {
    ASSERT_TRUE(open_vault(file_of(five_entries(), "pw"), "pw", "W"));
    std::vector<Bytes> saves;
    for (int i = 0; i < 3; ++i) {
        auto saved = save_vault();
        ASSERT_TRUE(saved.has_value());
        saves.push_back(*saved);
        EXPECT_TRUE(open_file(*saved, "pw").has_value());
    }
    // Fresh seeds each time: no two files share their bytes, nor their key-derivation header.
    EXPECT_NE(saves[0], saves[1]);
    EXPECT_NE(saves[1], saves[2]);
    // The first 200 bytes cover the header, so the seeds there differ between saves too.
    EXPECT_NE(std::vector(saves[0].begin(), saves[0].begin() + 200),
              std::vector(saves[1].begin(), saves[1].begin() + 200));
}

// A merge counts what its result holds beyond the remote: exactly what the check merge the
// sync engine made after a pull (the remote merged in again, as its own ancestor) counted, so
// the engine can push the result back without that second merge and encoding.
TEST_F(MergeFunction, TheMergeCountsWhatTheRemoteLacksAsTheCheckAfterItWould) {
    // Each case edits copies of base and compares the pull's remote_lacks with what a second,
    // checking merge counts.
    const core::Vault base = five_entries();
    struct Case {
        const char* name;
        bool with_ancestor;
        std::function<void(core::Vault& local, core::Vault& remote)> edit;
        bool remote_lacks_something;
    };
    const std::vector<Case> cases = {
        {"remote changed, nothing made here", true,
         [](core::Vault&, core::Vault& remote) {
             remote.root.entries.push_back(make_entry("from another device"));
         },
         false},
        {"an entry made here", true,
         [](core::Vault& local, core::Vault& remote) {
             local.root.entries.push_back(make_entry("made here"));
             remote.root.entries.push_back(make_entry("from another device"));
         },
         true},
        // Unchanged here since the last sync: the removal stands, nothing to push back.
        {"the remote dropped an entry without recording it", true,
         [](core::Vault&, core::Vault& remote) {
             remote.root.entries.erase(remote.root.entries.begin());
         },
         false},
        {"the remote dropped an entry edited here", true,
         [](core::Vault& local, core::Vault& remote) {
             local.root.entries[0].notes = "edited here";
             local.root.entries[0].modified = core::Time::from_unix(1'800'000'000);
             remote.root.entries.erase(remote.root.entries.begin());
         },
         true},
        {"edited on both sides", true,
         [](core::Vault& local, core::Vault& remote) {
             local.root.entries[1].notes = "edited here";
             local.root.entries[1].modified = core::Time::from_unix(1'800'000'000);
             remote.root.entries[2].notes = "edited there";
             remote.root.entries[2].modified = core::Time::from_unix(1'800'000'000);
         },
         true},
        {"no ancestor, equal copies", false, [](core::Vault&, core::Vault&) {}, false},
        {"no ancestor, an entry made here", false,
         [](core::Vault& local, core::Vault&) {
             local.root.entries.push_back(make_entry("made here"));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Vault local = base;
        core::Vault remote = base;
        c.edit(local, remote);
        const Bytes remote_file = file_of(remote, "pw");
        install_session(local, "pw", "W");
        auto pulled =
            merge_with_remote(remote_file, c.with_ancestor ? OptB{file_of(base, "pw")} : OptB{});
        ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
        // The check merges the same remote with itself as the ancestor into the session, which now
        // holds the pull's result.
        auto checked = merge_with_remote(remote_file, OptB{remote_file});
        ASSERT_TRUE(checked.has_value()) << checked.error().message();
        // The sum of everything the check merge counted.
        const std::uint32_t check_count =
            checked->added + checked->updated + checked->deleted + checked->conflicts;
        EXPECT_EQ(pulled->remote_lacks, check_count);
        EXPECT_EQ(pulled->remote_lacks > 0, c.remote_lacks_something);
        // The check itself (ancestor and remote equal) counts the same of its own result.
        EXPECT_EQ(checked->remote_lacks, check_count);
    }
}

TEST_F(MergeFunction, AbsentAndEmptyAncestorOfAnEqualCopyChangeNothing) {
    const core::Vault v = five_entries();
    const Bytes remote = file_of(v, "pw");
    // An absent ancestor and an empty one must behave alike.
    for (const OptB& ancestor : {OptB{}, OptB{Bytes{}}}) {
        SCOPED_TRACE(ancestor ? "empty ancestor" : "absent ancestor");
        install_session(v, "pw", "W");
        const Reply r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote, ancestor));
        ASSERT_EQ(r.status, 0) << r.text();
        const MergeSummary s = decode_payload<MergeSummary>(r);
        EXPECT_EQ(std::tie(s.added, s.updated, s.deleted, s.conflicts),
                  std::make_tuple(0u, 0u, 0u, 0u));
        EXPECT_EQ(entries_of(session_vault()), entries_of(v));
        // The merge result is newly encrypted, so its bytes differ from the remote's even when the
        // content matches.
        EXPECT_NE(s.bytes, remote);  // a fresh encoding
        const auto merged = open_file(s.bytes, "pw");
        ASSERT_TRUE(merged.has_value());
        EXPECT_EQ(entries_of(*merged), entries_of(v));
        // save_vault gives the same content.
        const auto saved =
            open_file(decode_payload<Bytes>(call(TESSARN_BRIDGE_FN_SAVE_VAULT)), "pw");
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(entries_of(*saved), entries_of(*merged));
    }
}

TEST_F(MergeFunction, WithoutAncestorTheNewerRemoteEditWins) {
    core::Vault base = make_vault();
    base.root.entries.push_back(make_entry("shared"));
    core::Vault local = base;
    local.root.entries[0].title = "local edit";
    // The remote's modification time, 1'700'000'200, is later than the local 1'700'000'100.
    // Without an ancestor the later edit wins.
    local.root.entries[0].modified = core::Time::from_unix(1'700'000'100);
    core::Vault remote = base;
    remote.root.entries[0].title = "remote edit";
    remote.root.entries[0].modified = core::Time::from_unix(1'700'000'200);
    remote.root.entries.push_back(make_entry("remote only"));
    local.root.entries.push_back(make_entry("local only"));
    install_session(local, "pw", "W");

    const Reply r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(file_of(remote, "pw"), OptB{}));
    ASSERT_EQ(r.status, 0) << r.text();
    const MergeSummary s = decode_payload<MergeSummary>(r);
    const core::Vault merged = session_vault();
    EXPECT_EQ(merged.find_entry(base.root.entries[0].id)->title, "remote edit");
    EXPECT_EQ(merged.all_entries().size(), 3u);
    EXPECT_EQ(s.added, 2u);  // "remote only" and "local only"; the shared entry is not new
    // The shared entry counts as updated.
    EXPECT_EQ(s.updated, 1u);
    EXPECT_EQ(s.deleted, 0u);
}

TEST_F(MergeFunction, AncestorMakesTheMergeThreeWay) {
    core::Vault base = five_entries();
    core::Vault remote = base;
    remote.root.entries.push_back(make_entry("new on remote"));
    const core::EntryId removed = remote.root.entries[0].id;
    remote.root.entries.erase(remote.root.entries.begin());
    // The remote records the deletion with a time, so with the ancestor present it counts as
    // deleted, not as missing.
    remote.deleted[removed] = core::Time::from_unix(1'800'000'000);
    install_session(base, "pw", "W");
    const Reply r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE,
                         args(file_of(remote, "pw"), OptB{file_of(base, "pw")}));
    ASSERT_EQ(r.status, 0) << r.text();
    const MergeSummary s = decode_payload<MergeSummary>(r);
    EXPECT_EQ(s.added, 1u);
    EXPECT_EQ(s.deleted, 1u);
    // Five entries: one removed and one added.
    EXPECT_EQ(session_vault().all_entries().size(), 5u);
}

TEST_F(MergeFunction, FailuresNameTheCopyAndChangeNothing) {
    const core::Vault v = five_entries();
    install_session(v, "pw", "W");
    // Only the remote copy is wrong here, so the message carries the "remote vault: " prefix.
    Reply r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(file_of(v, "other"), OptB{}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_line(), "remote vault: incorrect password or key file");
    EXPECT_EQ(r.code(), ErrorCode::RemoteIncorrectKey);
    // A valid remote with a damaged ancestor names the ancestor copy in the message.
    r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(file_of(v, "pw"), OptB{Bytes{'x', 'y'}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_line().rfind("ancestor vault: failed to open KDBX: ", 0), 0u) << r.text();
    // A damaged copy is a damaged file, whichever copy it is.
    EXPECT_EQ(r.code(), ErrorCode::OpenFailed);
    // Neither failure changed the session.
    EXPECT_EQ(session_vault(), v);
}

TEST_F(MergeFunction, AfterARekeyTheCopiesOpenWithEveryEarlierPasswordForTheWholeSession) {
    core::Vault v = five_entries();
    const Bytes remote_old = file_of(v, "old");
    install_session(v, "old", "W");
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD, args(S("old"), S("new"))).status, 0);

    // Both copies are still under "old", which the session learned at the re-key.
    const Reply r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote_old, OptB{remote_old}));
    ASSERT_EQ(r.status, 0) << r.text();
    const Bytes merged = decode_payload<MergeSummary>(r).bytes;
    // The merge result is always encrypted with the session's current password.
    EXPECT_TRUE(open_file(merged, "new").has_value());
    EXPECT_FALSE(open_file(merged, "old").has_value());

    // The push of that merge may have failed: the linked file still holds the old password, so
    // a later merge must still open it, also after one more re-key.
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD, args(S("new"), S("newer"))).status, 0);
    // The remote still under "old", after two re-keys, with an ancestor under "new".
    const Reply again = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote_old, OptB{merged}));
    ASSERT_EQ(again.status, 0) << again.text();
    EXPECT_TRUE(open_file(decode_payload<MergeSummary>(again).bytes, "newer").has_value());
    // Nothing else opens.
    EXPECT_EQ(
        call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(file_of(v, "other"), OptB{})).first_line(),
        "remote vault: incorrect password or key file");
}

TEST_F(MergeFunction, AnEarlierPasswordGivenAfterAnUnlockOpensTheCopies) {
    core::Vault v = five_entries();
    const Bytes remote_old = file_of(v, "old");
    const Bytes ancestor_old = remote_old;
    // Unlocked with the new password after a change made in an earlier session.
    install_session(v, "new", "W");
    // The session knows only "new", so the remote copy, checked first, fails.
    Reply r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote_old, OptB{ancestor_old}));
    EXPECT_EQ(r.first_line(), "remote vault: incorrect password or key file");
    // With a remote under the current password, the failing ancestor is reported with an error
    // code of its own.
    r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(file_of(v, "new"), OptB{ancestor_old}));
    EXPECT_EQ(r.first_line(), "ancestor vault: incorrect password or key file");
    EXPECT_EQ(r.code(), ErrorCode::AncestorIncorrectKey);

    // Makes "old" known to this session for opening copies only.
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_ADD_EARLIER_PASSWORD, args(S("old"))).status, 0);
    r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote_old, OptB{ancestor_old}));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_TRUE(open_file(decode_payload<MergeSummary>(r).bytes, "new").has_value());
    // The session still saves with its own password only.
    const Bytes saved = decode_payload<Bytes>(call(TESSARN_BRIDGE_FN_SAVE_VAULT));
    // Saves are still made under the session's password alone.
    EXPECT_FALSE(open_file(saved, "old").has_value());

    // Gone with the session.
    call(TESSARN_BRIDGE_FN_LOCK_VAULT);
    install_session(v, "new", "W");
    // A new session after the lock no longer knows "old".
    r = call(TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, args(remote_old, OptB{}));
    EXPECT_EQ(r.first_line(), "remote vault: incorrect password or key file");
}

// ---- imports ----

using ImportFunctions = BridgeTest;

// A header and two rows; the second has no username and no URL.
const char* kCsv = "title,username,password,url\nMail,me,pw1,https://mail.example\nBank,,pw2,\n";
// One entry in the root group with a title and a username.
const char* kKeePassXml =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Root><Group><Name>Root</Name>"
    "<Entry><String><Key>Title</Key><Value>Xml entry</Value></String>"
    "<String><Key>UserName</Key><Value>x</Value></String></Entry></Group></Root></KeePassFile>";
// An unencrypted export with one login item.
const char* kBitwarden =
    "{\"encrypted\":false,\"folders\":[],\"items\":[{\"type\":1,\"name\":\"Bw entry\","
    "\"login\":{\"username\":\"b\",\"password\":\"p\",\"uris\":[{\"uri\":\"https://"
    "bw.example\"}]}}]}";

// Copies the text's bytes without the terminator.
Bytes bytes_of(const char* text) { return Bytes(text, text + std::strlen(text)); }

TEST_F(ImportFunctions, ImportExportReplacesTheOpenVault) {
    install_session(five_entries(), "pw", "Old");
    // Arguments are the export's bytes, the new vault's name and its password.
    const Reply r =
        call(TESSARN_BRIDGE_FN_IMPORT_EXPORT, args(bytes_of(kCsv), S("Imported"), S("npw")));
    ASSERT_EQ(r.status, 0) << r.text();
    const ImportSummary s = decode_payload<ImportSummary>(r);
    // Reported here as "csv", while the merge import below labels the same format "CSV".
    EXPECT_EQ(s.format, "csv");
    EXPECT_EQ(s.entries, 2u);
    // Both rows carry a password.
    EXPECT_EQ(s.with_password, 2u);
    EXPECT_EQ(current_state(),
              (SessionState{.unlocked = true, .name = "Imported", .entry_count = 2}));
    // The new session saves with the given password.
    const Bytes saved = decode_payload<Bytes>(call(TESSARN_BRIDGE_FN_SAVE_VAULT));
    EXPECT_TRUE(open_file(saved, "npw").has_value());
}

TEST_F(ImportFunctions, UnknownExportFailsAndKeepsTheVault) {
    install_session(five_entries(), "pw", "Old");
    const Reply r =
        call(TESSARN_BRIDGE_FN_IMPORT_EXPORT, args(bytes_of("just text"), S("N"), S("p")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_line(), "unknown / unsupported import format");
    EXPECT_EQ(r.code(), ErrorCode::UnknownImportFormat);
    EXPECT_EQ(current_state(), (SessionState{.unlocked = true, .name = "Old", .entry_count = 5}));
}

TEST_F(ImportFunctions, MergeImportLabelsTheSource) {
    const std::vector<std::pair<const char*, std::string>> rows = {
        {kKeePassXml, "KeePass XML"}, {kBitwarden, "Bitwarden"}, {kCsv, "CSV"}};
    for (const auto& [text, label] : rows) {
        SCOPED_TRACE(label);
        install_session(five_entries(), "pw", "W");
        const Reply r = call(TESSARN_BRIDGE_FN_MERGE_IMPORT, args(bytes_of(text)));
        ASSERT_EQ(r.status, 0) << r.text();
        const ImportMergeSummary s = decode_payload<ImportMergeSummary>(r);
        EXPECT_EQ(s.format, label);
        EXPECT_GE(s.added, 1u);
        // A merge import only adds: the vault grows by exactly the added count.
        EXPECT_EQ(session_vault().all_entries().size(), 5u + s.added);
    }
    const Reply bad = call(TESSARN_BRIDGE_FN_MERGE_IMPORT, args(bytes_of("nothing")));
    EXPECT_EQ(bad.first_line(), "unknown / unsupported import format");
}

TEST_F(ImportFunctions, MergeImportKdbxChecksTheKey) {
    core::Vault other = make_vault("Other");
    other.root.entries.push_back(make_entry("From kdbx", "k", "https://k.example"));
    install_session(five_entries(), "pw", "W");
    const core::Vault before = session_vault();

    // The file is encrypted with "right"; "wrong" must fail without touching the session.
    Reply r = call(TESSARN_BRIDGE_FN_MERGE_IMPORT_KDBX,
                   args(file_of(other, "right"), S("wrong"), OptB{}, S("Other file")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_line(), "incorrect password or key file");
    EXPECT_EQ(r.code(), ErrorCode::IncorrectKey);
    EXPECT_EQ(session_vault(), before);

    // An empty password without a key file is the empty password.
    r = call(TESSARN_BRIDGE_FN_MERGE_IMPORT_KDBX,
             args(file_of(other, ""), S(""), OptB{}, S("Other file")));
    ASSERT_EQ(r.status, 0) << r.text();
    const ImportMergeSummary s = decode_payload<ImportMergeSummary>(r);
    // The label given by the caller is reported as the format.
    EXPECT_EQ(s.format, "Other file");
    EXPECT_EQ(s.added, 1u);
    EXPECT_EQ(session_vault().all_entries().size(), 6u);
}

// ---- duplicates ----

using DuplicateFunctions = BridgeTest;

TEST_F(DuplicateFunctions, ListReportsMembersWithStrictOtp) {
    core::Vault v = make_vault();
    // Shares username "me" and a site with b, so the two entries form one group. Lonely is on
    // another site and stays out.
    core::Entry a = make_entry("Site", "me", "https://login.site.example");
    // Text that does not parse as a secret does not count as an otp.
    a.fields["otp"] = core::FieldValue::protect("not-base32: 0189!");
    core::Entry b = make_entry("Site again", "me", "https://site.example/x");
    b.fields["otp"] =
        core::FieldValue::protect(core::OtpSecret::parse("JBFHX9CSUMMI2IFV")->to_uri());
    // Expected back as milliseconds since the epoch, read as UTC: 1704164645 seconds plus the
    // 678'000'000 nanoseconds as 678 milliseconds.
    b.modified = *core::Time::from_civil(2024, 1, 2, 3, 4, 5, 678'000'000);
    v.root.entries = {a, b, make_entry("Lonely", "x", "https://other.example")};
    install_session(v);

    const Reply r = call(TESSARN_BRIDGE_FN_LIST_DUPLICATE_GROUPS);
    ASSERT_EQ(r.status, 0) << r.text();
    const auto groups = decode_payload<std::vector<DuplicateGroup>>(r);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].entries.size(), 2u);
    for (const DuplicateEntry& d : groups[0].entries) {
        if (d.id == a.id.to_string()) {
            EXPECT_FALSE(d.has_otp);
        } else {
            EXPECT_TRUE(d.has_otp);
            EXPECT_EQ(d.modified, 1704164645678);
            // Duplicate rows carry the password so the caller can compare the copies.
            EXPECT_EQ(d.password, "pw-Site again");
        }
    }
}

TEST_F(DuplicateFunctions, MergeDuplicatesValidatesBeforeChangingAnything) {
    core::Vault v = make_vault();
    core::Entry a = make_entry("A", "me", "https://site.example");
    core::Entry b = make_entry("B", "me", "https://site.example");
    v.root.entries = {a, b};
    install_session(v);
    const S ia = a.id.to_string(), ib = b.id.to_string();
    const S unknown = core::EntryId::new_v4().to_string();
    // Title and username come from b, the rest from a, with no otp pick.
    const MergeSelection pick_b{
        .title = ib, .username = ib, .password = ia, .url = ia, .notes = ia, .otp = std::nullopt};

    struct Row {
        std::string name;
        std::vector<S> ids;
        MergeSelection selection;
        std::string text;
        ErrorCode code;
    };
    const ErrorCode nothing = ErrorCode::NothingToMerge, bad_id = ErrorCode::InvalidEntryId;
    // Unknown ids are dropped and a repeated id counts once, so fewer than two distinct existing
    // entries leaves nothing to merge. A malformed id anywhere, in the list or in a pick, fails
    // with EntryId::parse's own message.
    const std::vector<Row> rows = {
        {"no ids", {}, pick_b, "nothing to merge", nothing},
        {"one existing id", {ia, unknown}, pick_b, "nothing to merge", nothing},
        {"the same id twice", {ia, ia}, pick_b, "nothing to merge", nothing},
        {"bad id", {ia, "nope"}, pick_b, core::EntryId::parse("nope").error().message, bad_id},
        {"bad title pick",
         {ia, ib},
         MergeSelection{.title = "nope",
                        .username = ib,
                        .password = ia,
                        .url = ia,
                        .notes = ia,
                        .otp = std::nullopt},
         core::EntryId::parse("nope").error().message,
         bad_id},
        {"bad otp pick",
         {ia, ib},
         MergeSelection{
             .title = ia, .username = ib, .password = ia, .url = ia, .notes = ia, .otp = S("x")},
         core::EntryId::parse("x").error().message,
         bad_id},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Reply r = call(TESSARN_BRIDGE_FN_MERGE_DUPLICATES, args(row.ids, row.selection));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.first_line(), row.text);
        EXPECT_EQ(r.code(), row.code);
        // No failing call changed the session.
        EXPECT_EQ(session_vault(), v);
    }

    const Reply r = call(TESSARN_BRIDGE_FN_MERGE_DUPLICATES, args(std::vector<S>{ia, ib}, pick_b));
    ASSERT_EQ(r.status, 0) << r.text();
    const S kept = decode_payload<S>(r);
    const core::Vault after = session_vault();
    // The merge leaves one entry in place of the two.
    ASSERT_EQ(after.all_entries().size(), 1u);
    const core::Entry* merged = after.find_entry(*core::EntryId::parse(kept));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->title, "B");
    // The password comes from a, as picked, although the title came from b.
    EXPECT_EQ(merged->password, "pw-A");
}

// A text part the caller did not pick (an empty id) is left to the merge: the kept entry's own
// value stands, an empty one filled from the copy. A screen that does not yet show a part cannot
// make the merge fail or lose it.
TEST_F(DuplicateFunctions, APartWithoutAPickIsLeftToTheFold) {
    core::Vault v = make_vault();
    core::Entry a = make_entry("A", "me", "https://site.example");
    core::Entry b = make_entry("B", "me", "https://site.example");
    b.notes = "only on b";
    v.root.entries = {a, b};
    install_session(v);
    const S ia = a.id.to_string(), ib = b.id.to_string();
    // The empty title and notes are parts without a pick.
    const MergeSelection unpicked{
        .title = "", .username = ib, .password = ia, .url = ia, .notes = "", .otp = std::nullopt};

    const Reply r =
        call(TESSARN_BRIDGE_FN_MERGE_DUPLICATES, args(std::vector<S>{ia, ib}, unpicked));
    ASSERT_EQ(r.status, 0) << r.text();
    const core::Vault after = session_vault();
    const core::Entry* merged = after.find_entry(*core::EntryId::parse(decode_payload<S>(r)));
    ASSERT_NE(merged, nullptr);
    // The title has no pick, so the kept entry's own title "A" stands.
    EXPECT_EQ(merged->title, "A");
    // a has no notes, so they are filled from b's copy.
    EXPECT_EQ(merged->notes, "only on b");
    EXPECT_EQ(merged->password, "pw-A");
}

// ---- tessarn_is_copy_of_open_vault ----

// Only a copy of the open vault may be linked as its file: known password and same root group.
TEST_F(MergeFunction, CopyOfTheOpenVaultIsToldFromAnotherVault) {
    const core::Vault v = five_entries();
    const core::Vault stranger = make_vault("Stranger");  // a root group of its own
    const Bytes junk{'n', 'o', 't', ' ', 'a', ' ', 'v', 'a', 'u', 'l', 't'};
    const auto check = [](const Bytes& b) {
        return tessarn_is_copy_of_open_vault(b.data(), b.size());
    };
    // -2 while no vault is open.
    EXPECT_EQ(check(file_of(v, "old")), -2);  // no vault open

    install_session(v, "old", "W");
    // After the re-key, the session knows both "old" and "new" for opening copies.
    ASSERT_EQ(call(TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD, args(S("old"), S("new"))).status, 0);
    struct Row {
        const char* name;
        Bytes bytes;
        int expected;
    };
    // 1 for a copy of this vault under a known password, 0 for another vault that opens, and -1
    // when the bytes do not open under any known password.
    const Row rows[] = {
        {"same vault, current password", file_of(v, "new"), 1},
        {"same vault, earlier password", file_of(v, "old"), 1},
        {"same vault, unknown password", file_of(v, "other"), -1},
        {"another vault, current password", file_of(stranger, "new"), 0},
        {"not a vault", junk, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check(row.bytes), row.expected);
    }
    // A null buffer also gives -1.
    EXPECT_EQ(tessarn_is_copy_of_open_vault(nullptr, 0), -1);
    EXPECT_EQ(session_vault(), v);  // the session stays as it was
}

}  // namespace
}  // namespace tessarn::bridge
