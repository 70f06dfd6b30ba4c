// Another client (keepassxc-cli, pykeepass) edits the linked vault file while this device adds
// an entry; the sync engine merges and pushes, and the other client then reads back its own
// change and ours from the linked file.
#include <sys/wait.h>
#include <QDir>
#include <QTemporaryDir>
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

namespace tessarn::app {
namespace {

using namespace synctest;
using Json = nlohmann::json;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> run(const std::string& command, const std::string& input = "") {
    QTemporaryDir dir;
    const std::string in = dir.path().toStdString() + "/in",
                      out = dir.path().toStdString() + "/out";
    std::ofstream(in) << input;
    const int status =
        std::system((command + " < " + quote(in) + " > " + quote(out) + " 2>/dev/null").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

const std::string kPeer = std::string(TESSARN_SOURCE_DIR) + "/tests/interop/pykeepass_peer.py";

bool cli(const std::string& file, const std::string& args) {
    return run("keepassxc-cli " + args.substr(0, args.find(' ')) + " -q " + quote(file) +
                   args.substr(args.find(' ')),
               kPassword.toStdString() + "\n")
        .has_value();
}

bool py(const std::string& file, const std::string& args) {
    return run("/usr/bin/python3 " + quote(kPeer) + " " + quote(file) + " " +
               quote(kPassword.toStdString()) + " " + args)
        .has_value();
}

Json dump(const std::string& file) {
    const auto out = run("/usr/bin/python3 " + quote(kPeer) + " " + quote(file) + " " +
                         quote(kPassword.toStdString()) + " dump");
    if (!out) return Json::object();
    return Json::parse(*out);
}

class PeerEdits : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0 ||
            std::system("/usr/bin/python3 -c 'import pykeepass' 2>/dev/null") != 0)
            GTEST_SKIP() << "keepassxc-cli or python3-pykeepass is not installed";
        ensureCore();
        ASSERT_TRUE(makeEngineDirs(m_tmp, m_support, m_remote));
    }

    void TearDown() override {
        if (!m_engine) return;
        await(m_engine->whenIdle());
        await(bridge::lockVault());
        m_engine->sessionLocked();
    }

    // Opens `bytes` as the session's vault, linked to the remote file (synchronised).
    void openLinked(const QByteArray& bytes) {
        VaultPersistence::Parts parts = VaultPersistence::defaultParts();
        parts.folders = std::make_shared<FixedFolderProvider>(m_support, m_tmp.path() + "/docs");
        parts.keychain = m_keychain;
        parts.registry.active = [this] { return m_registry->active(); };
        parts.registry.activeKind = [this] { return m_registry->activeKind(); };
        m_engine = std::make_unique<VaultPersistence>(std::move(parts));
        m_engine->sessionStarting();
        ASSERT_TRUE(await(bridge::openVault(bytes, "Work", kPassword)).unlocked);
        writeFile(m_support + "/tessarn_persisted.kdbx", bytes);
        writeFile(m_remote, bytes);
        writeFile(m_support + "/tessarn_ancestor.kdbx", bytes);
        await(secureWrite(m_keychain, VaultBookmark::pathKey, m_remote));
        await(secureWrite(m_keychain, VaultBookmark::nameKey, "Vault.kdbx"));
        m_registry = std::make_unique<RemoteRegistry>(m_keychain);  // nothing cached
    }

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
    std::shared_ptr<SecureStorage> m_keychain = std::make_shared<MemorySecureStorage>();
    std::unique_ptr<RemoteRegistry> m_registry = std::make_unique<RemoteRegistry>(m_keychain);
    std::unique_ptr<VaultPersistence> m_engine;
};

// alpha and beta at the root, gamma in the group Work.
QByteArray startingVault() {
    core::Vault v = makeVault({"alpha", "beta"});
    core::Group work;
    work.id = core::EntryId::new_v4();
    work.name = "Work";
    work.created = work.modified = core::Time::now();
    v.root.groups.push_back(work);
    addEntry(v, "gamma");
    v.root.groups[0].entries.push_back(v.root.entries.back());
    v.root.entries.pop_back();
    return saveVault(v);
}

struct PeerRow {
    std::string name;
    std::function<bool(const std::string& file)> edit;  // the other client's change
    std::function<void(const Json& after)> check;       // what it reads back
};

class PeerEditTable : public PeerEdits, public ::testing::WithParamInterface<PeerRow> {};

TEST_P(PeerEditTable, SurvivesOurSyncAndOurChangeArrives) {
    openLinked(startingVault());
    ASSERT_TRUE(GetParam().edit(remote()));
    addHere("ours");
    const PersistResult result = await(m_engine->persist());
    ASSERT_EQ(result.status, PersistResult::Status::synced);
    const Json after = dump(remote());
    ASSERT_TRUE(after.contains("entries")) << "pykeepass cannot open the pushed file";
    ASSERT_TRUE(after["entries"].contains("ours"));
    EXPECT_EQ(after["entries"]["ours"]["group"], "");
    GetParam().check(after);
    // keepassxc-cli opens what was pushed.
    EXPECT_TRUE(run("keepassxc-cli ls -q -R " + quote(remote()), kPassword.toStdString() + "\n"));
    // And this device shows what the other client did: a recycled entry is gone from the list.
    QStringList titles;
    for (const EntrySummary& s : await(bridge::listEntries())) titles << s.title;
    for (const auto& [title, e] : after["entries"].items()) {
        const bool recycled =
            after["recycle_bin"].is_string() &&
            e["group"].get<std::string>().starts_with(after["recycle_bin"].get<std::string>());
        EXPECT_EQ(titles.contains(QString::fromStdString(title)), !recycled) << title;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerEditTable,
    ::testing::Values(
        PeerRow{"KeepassxcDeletesAnEntry", [](const std::string& f) { return cli(f, "rm alpha"); },
                [](const Json& a) {
                    EXPECT_EQ(a["recycle_bin"], "Recycle Bin");
                    EXPECT_EQ(a["entries"]["alpha"]["group"], "Recycle Bin");
                }},
        PeerRow{"KeepassxcMovesAnEntry",
                [](const std::string& f) { return cli(f, "mv beta Work"); },
                [](const Json& a) { EXPECT_EQ(a["entries"]["beta"]["group"], "Work"); }},
        PeerRow{"PykeepassRenamesAGroup",
                [](const std::string& f) { return py(f, "rename-group Work Job"); },
                [](const Json& a) {
                    EXPECT_EQ(a["groups"], Json::array({"Job"}));
                    EXPECT_EQ(a["entries"]["gamma"]["group"], "Job");
                }},
        PeerRow{
            "KeepassxcDeletesAGroup", [](const std::string& f) { return cli(f, "rmdir Work"); },
            [](const Json& a) { EXPECT_EQ(a["entries"]["gamma"]["group"], "Recycle Bin/Work"); }},
        PeerRow{"KeepassxcAddsAnEmptyGroup",
                [](const std::string& f) { return cli(f, "mkdir Empty"); },
                [](const Json& a) {
                    EXPECT_EQ(a["groups"], Json::array({"Empty", "Work"}));
                }},
        PeerRow{"PykeepassAddsAndUsesACustomIcon",
                [](const std::string& f) { return py(f, "icon beta"); },
                [](const Json& a) {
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

// Both sides edit the same entry, one sync after another: the history stays within the cap
// and holds each version once.
TEST_F(PeerEdits, HistoryStaysBoundedAndDistinctAcrossManySyncs) {
    openLinked(startingVault());
    QString id;
    for (const EntrySummary& s : await(bridge::listEntries()))
        if (s.title == "alpha") id = s.id;
    ASSERT_FALSE(id.isEmpty());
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
        ASSERT_TRUE(cli(remote(), "edit -u there-" + std::to_string(round) + " alpha"));
        ASSERT_TRUE(await(m_engine->pullMerge()));
    }
    const core::Vault pushed = openVault(readFile(m_remote));
    const core::Entry* alpha = nullptr;
    for (const core::Entry* e : pushed.all_entries())
        if (e->title == "alpha") alpha = e;
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->username, "there-13");
    EXPECT_GE(alpha->history.size(), 5u);
    EXPECT_LE(alpha->history.size(), 20u);
    std::set<std::pair<std::int64_t, std::string>> distinct;
    for (const core::Entry& h : alpha->history)
        distinct.insert({h.modified.kdbx_seconds(), h.username});
    EXPECT_EQ(distinct.size(), alpha->history.size());
}

}  // namespace
}  // namespace tessarn::app
