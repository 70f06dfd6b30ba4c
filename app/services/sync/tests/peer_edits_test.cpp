// Another client (keepassxc-cli, pykeepass) edits the linked vault file while this device adds
// an entry; the sync engine merges and pushes, and the other client then reads back its own
// change and ours from the linked file.
#include <sys/wait.h>
#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge/api.h"
#include "services/folders.h"
#include "services/secure_storage.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"
#include "sync_test_support.h"
#include "tessarn/bridge_abi.h"
#include "tessarn/testing/fixtures.h"

namespace tessarn::app {
namespace {

using namespace synctest;
using Json = nlohmann::json;

// Wraps `s` in single quotes for the POSIX shell. Each embedded quote becomes '\'' (close the
// quote, add an escaped quote, reopen), so "it's" comes out as 'it'\''s' and the shell passes it
// through as one word.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> run(const std::string& command, const std::string& input = "") {
    // The input and output files live in this directory. It is removed when `dir` goes out of
    // scope, which happens only after the output has been read back.
    QTemporaryDir dir;
    const std::string in = dir.path().toStdString() + "/in",
                      out = dir.path().toStdString() + "/out";
    // The input file is written even when `input` is empty, so the command always reads a real
    // file on stdin. A prompt then meets end-of-file instead of waiting on the terminal.
    std::ofstream(in) << input;
    // Standard error is thrown away, so a command only reports through its exit status and the
    // output file.
    const int status =
        std::system((command + " < " + quote(in) + " > " + quote(out) + " 2>/dev/null").c_str());
    // std::system returns a wait status. A command killed by a signal, or one that exits non-zero,
    // yields nullopt, and whatever it printed is dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// TESSARN_SOURCE_DIR comes from the build. The helper script sits beside the sources, not in the
// build tree.
const std::string kPeer = std::string(TESSARN_SOURCE_DIR) + "/tests/interop/pykeepass_peer.py";

bool cli(const std::string& file, const std::string& args) {
    return run("keepassxc-cli " + args.substr(0, args.find(' ')) + " -q " + quote(file) +
                   args.substr(args.find(' ')),
               kPassword.toStdString() + "\n")
        .has_value();
}

// Calls the helper with the file, the password and then `args`, which the shell splits into words.
// The autotype row quotes its own braces for that reason. Only the exit status matters here.
bool py(const std::string& file, const std::string& args) {
    return run("/usr/bin/python3 " + quote(kPeer) + " " + quote(file) + " " +
               quote(kPassword.toStdString()) + " " + args)
        .has_value();
}

// The helper's "dump" command prints the file as JSON. When it fails, an empty object comes back,
// so callers report an unreadable file through their contains("entries") checks.
Json dump(const std::string& file) {
    const auto out = run("/usr/bin/python3 " + quote(kPeer) + " " + quote(file) + " " +
                         quote(kPassword.toStdString()) + " dump");
    if (!out) return Json::object();
    return Json::parse(*out);
}

// Each test gets its own temporary tree, an in-memory keychain and, once openLinked runs, a sync
// engine bound to the open vault.
class PeerEdits : public ::testing::Test {
protected:
    void SetUp() override {
        // Both peers must be installed. GTEST_SKIP inside SetUp ends SetUp, and the test body is
        // then not run.
        if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0 ||
            std::system("/usr/bin/python3 -c 'import pykeepass' 2>/dev/null") != 0)
            GTEST_SKIP() << "keepassxc-cli or python3-pykeepass is not installed";
        ensureCore();
        // A failed assertion here stops the test before its body runs, so no test starts without
        // its support and remote paths.
        ASSERT_TRUE(makeEngineDirs(m_tmp, m_support, m_remote));
    }

    void TearDown() override {
        // The engine is null when the test was skipped, or failed before openLinked, so there is
        // nothing to wind down.
        if (!m_engine) return;
        // Pending engine work is awaited before the vault is locked. sessionLocked then closes the
        // session that openLinked opened with sessionStarting.
        await(m_engine->whenIdle());
        await(bridge::lockVault());
        m_engine->sessionLocked();
    }

    // Opens `bytes` as the session's vault, linked to the remote file (synchronised).
    void openLinked(const QByteArray& bytes, const QString& password = kPassword) {
        // Starts from the default parts and replaces only the folders, the keychain and the
        // registry lookups with this fixture's.
        VaultPersistence::Parts parts = VaultPersistence::defaultParts();
        parts.folders = std::make_shared<FixedFolderProvider>(m_support, m_tmp.path() + "/docs");
        parts.keychain = m_keychain;
        // The lambdas read m_registry when they are called, not now. The registry that is replaced
        // at the end of this method is therefore the one the engine consults.
        parts.registry.active = [this] { return m_registry->active(); };
        parts.registry.activeKind = [this] { return m_registry->activeKind(); };
        m_engine = std::make_unique<VaultPersistence>(std::move(parts));
        // The engine is told a session is starting before the vault is opened through the bridge.
        m_engine->sessionStarting();
        ASSERT_TRUE(await(bridge::openVault(bytes, "Work", password)).unlocked);
        // The persisted copy, the remote file and the ancestor start as the same bytes. Any later
        // difference between them then comes from this device or from the peer.
        writeFile(m_support + "/tessarn_persisted.kdbx", bytes);
        writeFile(m_remote, bytes);
        writeFile(m_support + "/tessarn_ancestor.kdbx", bytes);
        // The remote path and display name go into the keychain under the bookmark keys, where the
        // registry looks them up.
        await(secureWrite(m_keychain, VaultBookmark::pathKey, m_remote));
        await(secureWrite(m_keychain, VaultBookmark::nameKey, "Vault.kdbx"));
        // A new registry is built after the keychain writes, so it reads the bookmark fresh
        // instead of keeping what the earlier instance had.
        m_registry = std::make_unique<RemoteRegistry>(m_keychain);  // nothing cached
    }

    // Adds an entry through the bridge with user "me" and a password built from the title: "ours"
    // gets "pw-ours".
    void addHere(const QString& title) {
        EntryInput input;
        input.title = title;
        input.username = "me";
        input.password = "pw-" + title;
        await(bridge::addEntry(input));
    }

    std::string remote() const { return m_remote.toStdString(); }

    QTemporaryDir m_tmp;
    QString m_support;
    QString m_remote;
    // The engine and every registry share this in-memory storage, so bookmark writes made in
    // openLinked are visible to both.
    std::shared_ptr<SecureStorage> m_keychain = std::make_shared<MemorySecureStorage>();
    // This first registry is made before any bookmark exists. openLinked replaces it.
    std::unique_ptr<RemoteRegistry> m_registry = std::make_unique<RemoteRegistry>(m_keychain);
    std::unique_ptr<VaultPersistence> m_engine;
};

// alpha and beta at the root, gamma in the group Work.
QByteArray startingVault() {
    // The vault starts with alpha and beta at the root.
    core::Vault v = makeVault({"alpha", "beta"});
    core::Group work;
    // Work gets a fresh id, and its created and modified times are the same instant.
    work.id = core::EntryId::new_v4();
    work.name = "Work";
    work.created = work.modified = core::Time::now();
    v.root.groups.push_back(work);
    // addEntry appends gamma to the root. It is then copied into groups[0] and removed from the
    // root, which moves it into Work. This holds as long as Work is the root's only group at this
    // point.
    addEntry(v, "gamma");
    v.root.groups[0].entries.push_back(v.root.entries.back());
    v.root.entries.pop_back();
    return saveVault(v);
}

// One case of the first table: a command a peer runs against the linked file, and the checks on
// the pushed file as pykeepass dumps it.
struct PeerRow {
    std::string name;
    std::function<bool(const std::string& file)> edit;  // the other client's change
    std::function<void(const Json& after)> check;       // what it reads back
};

// Runs PeerEdits' fixture once per PeerRow.
class PeerEditTable : public PeerEdits, public ::testing::WithParamInterface<PeerRow> {};

// The peer edits the remote while this device adds an entry. One persist then has to merge both
// and push the result.
TEST_P(PeerEditTable, SurvivesOurSyncAndOurChangeArrives) {
    openLinked(startingVault());
    // The peer's change lands in the remote file before this device changes anything, so the
    // engine first sees it in the persist below.
    ASSERT_TRUE(GetParam().edit(remote()));
    addHere("ours");
    // persist must merge the peer's file and push. Any other status fails the test here.
    const PersistResult result = await(m_engine->persist());
    ASSERT_EQ(result.status, PersistResult::Status::synced);
    const Json after = dump(remote());
    ASSERT_TRUE(after.contains("entries")) << "pykeepass cannot open the pushed file";
    ASSERT_TRUE(after["entries"].contains("ours"));
    // An empty group path is what the dump reports for ours, which addHere put at the root.
    EXPECT_EQ(after["entries"]["ours"]["group"], "");
    GetParam().check(after);
    // keepassxc-cli opens what was pushed.
    EXPECT_TRUE(run("keepassxc-cli ls -q -R " + quote(remote()), kPassword.toStdString() + "\n"));
    // And this device shows what the other client did: a recycled entry is gone from the list.
    QStringList titles;
    // The titles this device shows after the merge.
    for (const EntrySummary& s : await(bridge::listEntries())) titles << s.title;
    // Every entry in the pushed file must be listed here unless it lies under the recycle bin.
    // Matching on the prefix also catches subgroups: gamma at "Recycle Bin/Work" is recycled and
    // must not be listed. When the dump has no recycle bin name, nothing counts as recycled.
    for (const auto& [title, e] : after["entries"].items()) {
        const bool recycled =
            after["recycle_bin"].is_string() &&
            e["group"].get<std::string>().starts_with(after["recycle_bin"].get<std::string>());
        EXPECT_EQ(titles.contains(QString::fromStdString(title)), !recycled) << title;
    }
}

// The last argument names each instantiated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, PeerEditTable,
    ::testing::Values(
        PeerRow{"KeepassxcDeletesAnEntry", [](const std::string& f) { return cli(f, "rm alpha"); },
                [](const Json& a) {
                    // keepassxc-cli rm moves the entry into a recycle bin rather than deleting it,
                    // and the merge must keep that move.
                    EXPECT_EQ(a["recycle_bin"], "Recycle Bin");
                    EXPECT_EQ(a["entries"]["alpha"]["group"], "Recycle Bin");
                }},
        PeerRow{"KeepassxcMovesAnEntry",
                [](const std::string& f) { return cli(f, "mv beta Work"); },
                [](const Json& a) { EXPECT_EQ(a["entries"]["beta"]["group"], "Work"); }},
        PeerRow{"PykeepassRenamesAGroup",
                [](const std::string& f) { return py(f, "rename-group Work Job"); },
                [](const Json& a) {
                    // After the rename, the only group listed is Job, and gamma follows its group.
                    EXPECT_EQ(a["groups"], Json::array({"Job"}));
                    EXPECT_EQ(a["entries"]["gamma"]["group"], "Job");
                }},
        PeerRow{
            "KeepassxcDeletesAGroup", [](const std::string& f) { return cli(f, "rmdir Work"); },
            [](const Json& a) { EXPECT_EQ(a["entries"]["gamma"]["group"], "Recycle Bin/Work"); }},
        PeerRow{"KeepassxcAddsAnEmptyGroup",
                [](const std::string& f) { return cli(f, "mkdir Empty"); },
                [](const Json& a) {
                    // The empty group the peer made is kept beside Work.
                    EXPECT_EQ(a["groups"], Json::array({"Empty", "Work"}));
                }},
        PeerRow{"PykeepassAddsAndUsesACustomIcon",
                [](const std::string& f) { return py(f, "icon beta"); },
                [](const Json& a) {
                    // The peer added exactly one custom icon, and beta's icon must still point at
                    // it.
                    ASSERT_EQ(a["icons"].size(), 1u);
                    EXPECT_EQ(a["entries"]["beta"]["icon"], a["icons"][0]);
                }},
        PeerRow{"PykeepassRenamesTheVault",
                [](const std::string& f) { return py(f, "rename-vault Team"); },
                [](const Json& a) { EXPECT_EQ(a["name"], "Team"); }},
        PeerRow{"PykeepassEditsCustomData",
                [](const std::string& f) { return py(f, "custom-data team-setting on"); },
                [](const Json& a) { EXPECT_EQ(a["custom_data"]["team-setting"], "on"); }}),
    [](const auto& row) { return row.param.name; });

// The kdbxweb helper runs under node, next to the Python helper.
const std::string kWebPeer = std::string(TESSARN_SOURCE_DIR) + "/tests/interop/kdbxweb_peer.js";

// The node helper takes the verb "edit" before the file and password, followed by the unquoted
// arguments.
bool web(const std::string& file, const std::string& args) {
    return run("node " + quote(kWebPeer) + " edit " + quote(file) + " " +
               quote(kPassword.toStdString()) + " " + args)
        .has_value();
}

// The node helper's JSON view of the file. An empty object is returned when it cannot open the
// file.
Json webDump(const std::string& file) {
    const auto out = run("node " + quote(kWebPeer) + " dump " + quote(file) + " " +
                         quote(kPassword.toStdString()));
    if (!out) return Json::object();
    return Json::parse(*out);
}

// The kdbxweb view of the entry with this title (null when it has none).
Json webEntry(const Json& dump, const std::string& title) {
    // The kdbxweb dump lists entries as an array, and each title sits in the entry's strings. The
    // first match is returned. An entry without a Title gets "" and only matches an empty title.
    for (const Json& e : dump.value("entries", Json::array()))
        if (e["strings"].value("Title", "") == title) return e;
    return nullptr;
}

// Each char goes through unsigned char first, since std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// startingVault, with an attachment and an earlier version on alpha.
QByteArray richVault() {
    // Rebuilds startingVault with alpha given one earlier version and an attachment.
    core::Vault v = openVault(startingVault());
    for (core::Entry* e : v.all_entries_mut()) {
        if (e->title != "alpha") continue;
        // The earlier version is made by keep_version, then changed so it differs from the current
        // entry. Its password becomes "older" and its time moves back 3600 seconds: with alpha
        // modified at 1000000, the version reads 996400.
        e->keep_version();
        e->history.back().password = "older";
        e->history.back().modified = core::Time::from_unix(e->modified.unix_seconds() - 3600);
        // The attachment's content is the five bytes "first", which the attachment rows expect to
        // survive.
        e->attachments.push_back({"invoice.pdf", {'f', 'i', 'r', 's', 't'}});
    }
    return saveVault(v);
}

// One change another client makes to the linked file; this device then syncs (having added an
// entry of its own, and with "here" edited alpha too), and the peers read the pushed file.
struct SyncRow {
    std::string name;
    // Performs the peer's change. `dir` is the fixture's temporary directory, where files to
    // import are written.
    std::function<bool(const std::string& file, const std::string& dir)> edit;
    bool here;    // edited here afterwards: alpha's user name changed on this device
    bool behind;  // peer clock behind: the peer's alpha is dated before the last sync
    // Receives the pykeepass dump, the kdbxweb dump and the `here` flag of the row.
    std::function<void(const Json& py, const Json& web, bool here)> check;
    // When set, this change is made on the remote and synced before `edit` runs, so it is already
    // part of the shared state.
    std::function<bool(const std::string& file)> before = {};  // a change synced before the edit
};

// Without this, gtest would print the struct's raw bytes in failure messages. With it, they show
// the row's name.
void PrintTo(const SyncRow& row, std::ostream* out) { *out << row.name; }

class PeerSyncTable : public PeerEdits, public ::testing::WithParamInterface<SyncRow> {
protected:
    // The base SetUp may already have skipped. IsSkipped stops the node check from running, and
    // from skipping a second time.
    void SetUp() override {
        PeerEdits::SetUp();
        if (IsSkipped()) return;
        // The kdbxweb rows also need node and the kdbxweb package installed under tests/interop.
        if (std::system("node --version >/dev/null 2>&1") != 0 ||
            !QDir(QString::fromStdString(std::string(TESSARN_SOURCE_DIR) +
                                         "/tests/interop/node_modules/kdbxweb"))
                 .exists())
            GTEST_SKIP() << "node or kdbxweb is missing (npm ci in tests/interop)";
    }

    // Returns the id of the first listed entry with this title, or an empty QString when none
    // matches.
    QString idOf(const QString& title) {
        for (const EntrySummary& s : await(bridge::listEntries()))
            if (s.title == title) return s.id;
        return {};
    }
};

// An entry's attachment names and contents as pykeepass reads them.
Json attachmentsOf(const Json& py) { return py["entries"]["alpha"]["attachments"]; }

// Every row follows the same order: an optional earlier sync, the peer's edit, optional
// backdating, a local add (and an optional edit), one persist, then checks from both peers and
// from this device.
TEST_P(PeerSyncTable, KeepsWhatThePeerDid) {
    const SyncRow& row = GetParam();
    // richVault gives alpha an attachment and a history, which the attachment and history rows
    // rely on.
    openLinked(richVault());
    const std::string dir = m_tmp.path().toStdString();
    // The earlier change is pushed with its own persist, so the engine has already synced it when
    // the peer's edit arrives.
    if (row.before) {
        ASSERT_TRUE(row.before(remote()));
        ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);
    }
    ASSERT_TRUE(row.edit(remote(), dir));
    // Backdating runs after the edit, so the peer's alpha looks older than the last sync even
    // though it changed.
    if (row.behind) {
        ASSERT_TRUE(py(remote(), "clock-behind alpha"));
    }
    // The peer's file is recorded before this device merges, so group times can be compared across
    // the push.
    const Json peer = dump(remote());
    addHere("ours");
    if (row.here) {
        // An empty id means alpha is not listed here, and the edit could not be made.
        const QString id = idOf("alpha");
        ASSERT_FALSE(id.isEmpty());
        EntryDetail detail = await(bridge::entry(id));
        // The other fields are copied from the current detail, so the username is the only change
        // made here.
        EntryInput input;
        input.title = detail.title;
        input.username = QStringLiteral("changed here");
        input.password = detail.password;
        input.url = detail.url;
        input.notes = detail.notes;
        await(bridge::updateEntry(id, input));
    }
    // A single persist has to merge the peer's file with the local add and edit, and then push.
    ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);

    const Json after = dump(remote());
    ASSERT_TRUE(after.contains("entries")) << "pykeepass cannot open the pushed file";
    const Json seen = webDump(remote());
    ASSERT_TRUE(seen.contains("entries")) << "kdbxweb cannot open the pushed file";
    EXPECT_TRUE(after["entries"].contains("ours"));
    // When alpha was edited here and still exists after the merge, the local username must have
    // won.
    if (row.here && after["entries"].contains("alpha")) {
        EXPECT_EQ(after["entries"]["alpha"]["username"], "changed here");
    }
    row.check(after, seen, row.here);
    // No group's modification time goes back to an older one.
    for (const auto& [path, time] : peer["group_times"].items()) {
        if (after["group_times"].contains(path)) {
            EXPECT_GE(after["group_times"][path].get<std::string>(), time.get<std::string>())
                << path;
        }
    }
    EXPECT_TRUE(run("keepassxc-cli ls -q -R " + quote(remote()), kPassword.toStdString() + "\n"));
    // This device lists what the peers list.
    QStringList titles;
    for (const EntrySummary& s : await(bridge::listEntries())) titles << s.title;
    // alpha shows here exactly when the pushed file still has it outside the recycle bin.
    EXPECT_EQ(titles.contains("alpha"), after["entries"].contains("alpha") &&
                                            after["entries"]["alpha"]["group"] != "Recycle Bin");
}

// Always returns true, so it can be chained with && in front of the cli call.
bool writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    return true;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerSyncTable,
    ::testing::Values(
        SyncRow{"KeepassxcAddsAnAttachment",
                [](const std::string& f, const std::string& d) {
                    // The file to import is written into the test's temporary directory, and its
                    // path is quoted because cli passes the rest of `args` unquoted.
                    return writeText(d + "/new.txt", "added there") &&
                           cli(f, "attachment-import alpha new.txt " + quote(d + "/new.txt"));
                },
                true, false,
                [](const Json& py, const Json& w, bool) {
                    // The peer's attachment and the one from richVault must both be there.
                    EXPECT_EQ(attachmentsOf(py)["new.txt"], "added there");
                    EXPECT_EQ(attachmentsOf(py)["invoice.pdf"], "first");
                    // The kdbxweb dump lists attachments under "binaries".
                    EXPECT_TRUE(webEntry(w, "alpha")["binaries"].contains("new.txt"));
                }},
        SyncRow{"KeepassxcRemovesAnAttachment",
                [](const std::string& f, const std::string&) {
                    // This removes alpha's only attachment.
                    return cli(f, "attachment-rm alpha invoice.pdf");
                },
                true, false,
                [](const Json& py, const Json& w, bool) {
                    // After the removal, no attachment is left in either reader.
                    EXPECT_EQ(attachmentsOf(py), Json::object());
                    EXPECT_EQ(webEntry(w, "alpha")["binaries"], Json::object());
                }},
        SyncRow{"KeepassxcReplacesAnAttachment",
                [](const std::string& f, const std::string& d) {
                    // The -f flag lets the import overwrite the existing invoice.pdf instead of
                    // failing on the name.
                    return writeText(d + "/second.pdf", "second") &&
                           cli(f, "attachment-import -f alpha invoice.pdf " +
                                      quote(d + "/second.pdf"));
                },
                false, true,
                [](const Json& py, const Json&, bool) {
                    // The replacement content must win, even though the peer's clock makes its
                    // alpha look older.
                    EXPECT_EQ(attachmentsOf(py)["invoice.pdf"], "second");
                }},
        SyncRow{"PykeepassSetsAnExpiry",
                [](const std::string& f, const std::string&) { return py(f, "expire alpha"); },
                true, false,
                [](const Json& py, const Json&, bool) {
                    // The expiry the peer set must come through the merge unchanged.
                    EXPECT_EQ(py["entries"]["alpha"]["expiry"], "2031-01-02T03:04:05");
                }},
        SyncRow{"PykeepassSetsAnExpiryWithItsClockBehind",
                [](const std::string& f, const std::string&) { return py(f, "expire alpha"); },
                false, true,
                [](const Json& py, const Json&, bool) {
                    // The same expiry as the row above, but with the peer's alpha backdated and no
                    // edit made here.
                    EXPECT_EQ(py["entries"]["alpha"]["expiry"], "2031-01-02T03:04:05");
                }},
        SyncRow{"PykeepassSetsAnAutoTypeSequence",
                [](const std::string& f, const std::string&) {
                    // The sequence is quoted for the shell, so its braces reach the helper as one
                    // argument.
                    return py(f, "autotype alpha '{USERNAME}{ENTER}'");
                },
                true, true,
                [](const Json& py, const Json&, bool) {
                    // The sequence must come through even though alpha was both backdated by the
                    // peer and edited here.
                    EXPECT_EQ(py["entries"]["alpha"]["autotype"], "{USERNAME}{ENTER}");
                }},
        SyncRow{
            "PykeepassSetsAnIcon",
            [](const std::string& f, const std::string&) { return py(f, "entry-icon alpha 12"); },
            true, false,
            [](const Json& py, const Json&, bool) {
                // The dump gives the icon id as a string.
                EXPECT_EQ(py["entries"]["alpha"]["icon_id"], "12");
            }},
        SyncRow{"KdbxwebSetsColours",
                [](const std::string& f, const std::string&) { return web(f, "colour alpha"); },
                true, false,
                [](const Json&, const Json& w, bool) {
                    const Json e = webEntry(w, "alpha");
                    // Colours are compared in lower case, so a change in hex letter case alone
                    // does not fail the check.
                    EXPECT_EQ(lower(e.value("fgColor", "")), "#ff0000");
                    EXPECT_EQ(lower(e.value("bgColor", "")), "#00ff00");
                }},
        SyncRow{"KdbxwebSetsEntryCustomData",
                [](const std::string& f, const std::string&) {
                    // Sets the custom data key "team" to "on" on alpha.
                    return web(f, "entry-data alpha team on");
                },
                true, true,
                [](const Json&, const Json& w, bool) {
                    // The custom data must come through even though alpha was both backdated by
                    // the peer and edited here.
                    EXPECT_EQ(webEntry(w, "alpha")["customData"]["team"], "on");
                }},
        SyncRow{"KdbxwebHardensTheKdfToArgon2d",
                [](const std::string& f, const std::string&) { return web(f, "kdf argon2d"); },
                true, false,
                [](const Json& py, const Json& w, bool) {
                    // The two readers name the same change differently: pykeepass reports only the
                    // Argon2 family, while kdbxweb names the d variant.
                    EXPECT_EQ(py["kdf"], "argon2");
                    EXPECT_EQ(w["kdf"], "Argon2d");
                }},
        SyncRow{"KdbxwebSwitchesToAesKdf",
                [](const std::string& f, const std::string&) { return web(f, "kdf aes"); }, false,
                false,
                [](const Json& py, const Json& w, bool) {
                    // After switching to AES-KDF, both readers must see it on the pushed file.
                    EXPECT_EQ(py["kdf"], "aeskdf");
                    EXPECT_EQ(w["kdf"], "Aes");
                }},
        SyncRow{"KdbxwebSwitchesToChaCha20",
                [](const std::string& f, const std::string&) { return web(f, "cipher chacha20"); },
                true, false,
                [](const Json& py, const Json& w, bool) {
                    // After switching to ChaCha20, both readers must see it on the pushed file.
                    EXPECT_EQ(py["cipher"], "chacha20");
                    EXPECT_EQ(w["cipher"], "ChaCha20");
                }},
        SyncRow{"KeepassxcRecyclesAnEntry",
                [](const std::string& f, const std::string&) { return cli(f, "rm alpha"); }, false,
                false,
                [](const Json& py, const Json&, bool) {
                    // keepassxc-cli's rm moves alpha into the recycle bin, and the merge must keep
                    // it there.
                    EXPECT_EQ(py["entries"]["alpha"]["group"], "Recycle Bin");
                }},
        SyncRow{"PykeepassDeletesWithoutARecord",
                [](const std::string& f, const std::string&) { return py(f, "delete alpha"); },
                false, false,
                [](const Json& py, const Json& w, bool) {
                    // A deletion that leaves no entry in the recycle bin must still remove alpha
                    // for both readers.
                    EXPECT_FALSE(py["entries"].contains("alpha"));
                    EXPECT_TRUE(webEntry(w, "alpha").is_null());
                }},
        SyncRow{"PykeepassDeletesWhatWasEditedHere",
                [](const std::string& f, const std::string&) { return py(f, "delete alpha"); },
                true, false,
                [](const Json& py, const Json&, bool) {
                    // This is the same deletion as the row above, but alpha was edited on this
                    // device.
                    EXPECT_TRUE(py["entries"].contains("alpha"));  // an edit beats the deletion
                }},
        SyncRow{"PykeepassEmptiesTheRecycleBin",
                [](const std::string& f, const std::string&) { return py(f, "empty-bin"); }, false,
                false,
                [](const Json& py, const Json& w, bool) {
                    // The before step recycled alpha and the Work group, and synced them. Emptying
                    // the bin must then remove alpha, and gamma with Work, leaving the recycle bin
                    // as the only group.
                    EXPECT_FALSE(py["entries"].contains("alpha"));
                    EXPECT_TRUE(webEntry(w, "alpha").is_null());
                    EXPECT_FALSE(py["entries"].contains("gamma"));
                    EXPECT_EQ(py["groups"], Json::array({"Recycle Bin"}));
                },
                [](const std::string& f) { return cli(f, "rm alpha") && cli(f, "rmdir Work"); }},
        SyncRow{
            "PykeepassPurgesTheHistory",
            [](const std::string& f, const std::string&) { return py(f, "purge-history alpha"); },
            true, false,
            [](const Json& py, const Json&, bool) {
                // Only the version this device's edit made.
                EXPECT_EQ(py["entries"]["alpha"]["history"], 1);
            }}),
    [](const auto& row) { return row.param.name; });

// A KeePass 2.0 file, linked and synced: it keeps the history limits its readers take (10
// versions, 6 MiB) and its fields' protection (the password unprotected, as its settings say),
// as keepassxc-cli reads the pushed file.
TEST_F(PeerEdits, KeePass2FileKeepsWhatItSaysThroughASync) {
    // This test needs the fixture files. TESSARN_REQUIRE_FIXTURES handles the case where they are
    // not available.
    TESSARN_REQUIRE_FIXTURES();
    // The fixture opens with the password "a", which is also what the export below is given.
    openLinked(readFile(QStringLiteral(TESSARN_FIXTURES_DIR "/keepassxc/Format200.kdbx")), "a");
    addHere("ours");
    ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);
    // The XML export shows the limits and the protection flags as they were written.
    const auto xml = run("keepassxc-cli export -q --format xml " + quote(remote()), "a\n");
    ASSERT_TRUE(xml);
    // 6291456 bytes is the 6 MiB limit.
    EXPECT_NE(xml->find("<HistoryMaxItems>10</HistoryMaxItems>"), std::string::npos);
    EXPECT_NE(xml->find("<HistoryMaxSize>6291456</HistoryMaxSize>"), std::string::npos);
    std::size_t passwords = 0;
    // Visits every Password key in the export, searching each time from one past the last hit, so
    // each occurrence is counted once.
    for (std::size_t at = xml->find("<Key>Password</Key>"); at != std::string::npos;
         at = xml->find("<Key>Password</Key>", at + 1)) {
        // The value element that belongs to this key is the next "<Value" after it.
        const std::size_t value = xml->find("<Value", at);
        ASSERT_NE(value, std::string::npos);
        // "<Value " with a space means the element carries attributes, which a protected value
        // has. A plain value starts "<Value>".
        EXPECT_NE(xml->substr(value, 7), "<Value ") << "the password gained protection";
        ++passwords;
    }
    // At least two password fields must be found: the entry's own and its earlier version.
    EXPECT_GE(passwords, 2u);  // the entry and its earlier versions
}

// Both sides edit the same entry, one sync after another: the history stays within the cap
// and holds each version once.
TEST_F(PeerEdits, HistoryStaysBoundedAndDistinctAcrossManySyncs) {
    openLinked(startingVault());
    QString id;
    for (const EntrySummary& s : await(bridge::listEntries()))
        if (s.title == "alpha") id = s.id;
    ASSERT_FALSE(id.isEmpty());
    // Each round goes through the same order: edit here, push, the peer edits the remote file,
    // then pull and merge. That gives 14 rounds of alternating edits to the same entry.
    for (int round = 0; round < 14; ++round) {
        EntryDetail detail = await(bridge::entry(id));
        EntryInput input;
        input.title = detail.title;
        input.username = QStringLiteral("here-%1").arg(round);
        input.password = detail.password;
        input.url = detail.url;
        input.notes = detail.notes;
        await(bridge::updateEntry(id, input));
        ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);
        // The peer sets the username on the remote file, "there-0" through "there-13".
        ASSERT_TRUE(cli(remote(), "edit -u there-" + std::to_string(round) + " alpha"));
        // The pull merges the peer's edit into this device. Its result must be set.
        ASSERT_TRUE(await(m_engine->pullMerge()));
    }
    // The last step of each round is the peer's edit followed by a pull, so the remote holds the
    // peer's final username.
    const core::Vault pushed = openVault(readFile(m_remote));
    const core::Entry* alpha = nullptr;
    for (const core::Entry* e : pushed.all_entries())
        if (e->title == "alpha") alpha = e;
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->username, "there-13");
    // Between 5 and 20 versions must remain: history has to grow, but it must not keep all 28
    // edits.
    EXPECT_GE(alpha->history.size(), 5u);
    EXPECT_LE(alpha->history.size(), 20u);
    // Each version is keyed by its time and username. The set's size equals the history's only
    // when no version appears twice.
    std::set<std::pair<std::int64_t, std::string>> distinct;
    for (const core::Entry& h : alpha->history)
        distinct.insert({h.modified.kdbx_seconds(), h.username});
    EXPECT_EQ(distinct.size(), alpha->history.size());
}

// Key derivations the core runs, counted from its log: one debug line each, whichever thread ran
// it (those prepared ahead included).
std::atomic<int> g_derived{0};
// Counts derivations whose log line mentions the caller's path. It is kept apart from the overall
// count.
std::atomic<int> g_derivedOnPath{0};
// This log sink ignores the level. The message is read with its given length, and only lines
// starting with "key derivation" count.
void countDerivations(int32_t, const char* message, size_t length) {
    const std::string_view text(message, length);
    if (!text.starts_with("key derivation")) return;
    ++g_derived;
    if (text.find("caller's path") != std::string_view::npos) ++g_derivedOnPath;
}
struct DerivationCount {
    // Each counter starts at zero, and the sink is installed for as long as this object lives.
    DerivationCount() {
        g_derived = 0;
        g_derivedOnPath = 0;
        tessarn_set_log_sink(&countDerivations);
    }
    // The sink is removed on destruction, so later tests are not counted.
    ~DerivationCount() { tessarn_set_log_sink(nullptr); }
    // What ran in `f` and in the moment after it (a derivation begun behind it would show).
    std::pair<int, int> during(const std::function<void()>& f) {
        // Counts are taken before and after, so only what happens in `f`, and during the spin(300)
        // after it, is returned.
        const int all = g_derived, waited = g_derivedOnPath;
        f();
        // The wait after `f` gives time for a derivation started in the background to show up in
        // the count.
        spin(300);
        return {g_derived - all, g_derivedOnPath - waited};
    }
};

// A pull of a file keepassxc-cli re-saved (a new seed) derives its key once, and nothing more: the
// merged vault, the local copy and the later push are written with the key the session's saves
// keep. An unchanged linked file derives nothing. Every file written opens in keepassxc-cli.
TEST_F(PeerEdits, APullDerivesOnlyThePeersNewKeyAndWhatItWritesOpensInKeePassXC) {
    // The counter is installed before openLinked. Only the windows measured by during are
    // compared.
    DerivationCount count;
    openLinked(startingVault());
    addHere("ours");
    ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);

    // When the linked file has not changed, a pull must derive no key at all.
    const auto unchanged = count.during([&] { ASSERT_TRUE(await(m_engine->pullMerge())); });
    EXPECT_EQ(unchanged, std::make_pair(0, 0));

    // Adding an entry makes keepassxc-cli re-save the remote file with a new seed, which this
    // device must derive once.
    ASSERT_TRUE(cli(remote(), "add -u peer peer-entry"));
    std::optional<MergeSummary> pulled;
    const auto changed = count.during([&] { pulled = await(m_engine->pullMerge()); });
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->added, 1u);
    // Exactly one derivation is expected, and it runs on the caller's path.
    EXPECT_EQ(changed, std::make_pair(1, 1));

    // A change made after the pull is saved and pushed without a derivation either.
    const auto pushed = count.during([&] {
        // The save and push after the pull reuse the key the session keeps, so none is derived
        // here.
        addHere("after the pull");
        ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);
    });
    EXPECT_EQ(pushed, std::make_pair(0, 0));

    const std::string pw = kPassword.toStdString() + "\n";
    // Both the local copy and the remote must open in keepassxc-cli with the original password,
    // and show entries from both sides.
    for (const QString& file : {m_support + "/tessarn_persisted.kdbx", m_remote}) {
        const auto listed = run("keepassxc-cli ls -q -R " + quote(file.toStdString()), pw);
        ASSERT_TRUE(listed) << file.toStdString() << " does not open in keepassxc-cli";
        for (const char* title : {"peer-entry", "ours", "after the pull", "alpha"})
            EXPECT_NE(listed->find(title), std::string::npos)
                << file.toStdString() << ": " << title;
    }
}

// Another device changes the master password of the linked file. Once this device takes the new
// password, what it writes opens with the new password only, though its saves had kept a key
// of the old one.
TEST_F(PeerEdits, AfterAPeerChangedThePasswordNothingIsWrittenUnderTheOldOne) {
    openLinked(startingVault());
    addHere("ours");
    ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);
    const std::string next = "set elsewhere";
    // db-edit -p reads the current password, then the new one twice, from stdin.
    ASSERT_TRUE(run("keepassxc-cli db-edit -q -p " + quote(remote()),
                    kPassword.toStdString() + "\n" + next + "\n" + next + "\n"));
    // The remote no longer opens with the old password.
    EXPECT_FALSE(run("keepassxc-cli ls -q " + quote(remote()), kPassword.toStdString() + "\n"));
    // A pull now fails, and the error is a wrong key for the remote.
    EXPECT_EQ(coreErrorCode(failureOf(m_engine->pullMerge())), ErrorCode::RemoteIncorrectKey);

    // This device takes up the new password, checked against the remote file's bytes.
    await(bridge::useKeyOfCopy(readFile(m_remote), QString::fromStdString(next), std::nullopt));
    // With the new key, the pull that failed above now succeeds.
    ASSERT_TRUE(await(m_engine->pullMerge()));
    addHere("under the new password");
    ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);
    // Each written file must open with the new password, hold the new entry and refuse the old
    // password.
    for (const QString& file : {m_support + "/tessarn_persisted.kdbx", m_remote}) {
        const std::string path = quote(file.toStdString());
        const auto listed = run("keepassxc-cli ls -q -R " + path, next + "\n");
        ASSERT_TRUE(listed) << path << " does not open with the new password";
        EXPECT_NE(listed->find("under the new password"), std::string::npos) << path;
        EXPECT_FALSE(run("keepassxc-cli ls -q " + path, kPassword.toStdString() + "\n"))
            << path << " still opens with the old password";
    }
}

}  // namespace
}  // namespace tessarn::app
