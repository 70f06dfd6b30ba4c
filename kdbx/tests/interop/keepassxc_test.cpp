// Files exchanged with keepassxc-cli, an independent KDBX implementation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../test_vaults.h"
#include "tessarn/kdbx/storage.h"
#include "tessarn/testing/fixtures.h"

namespace tessarn::kdbx {
namespace {

using namespace tessarn::kdbx::testing;
namespace fs = std::filesystem;

// The password for every vault the peer tool creates, and the default standard input of cli.
const std::string kPassword = "interop pw";

// Single-quotes a value for the shell. Each embedded quote becomes close-quote, escaped quote,
// reopen: it's becomes 'it'\''s'. Paths reach the command intact this way.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Gives each test its own scratch directory. The directory name carries the process id and the
// test name, so concurrent runs and different tests never share one.
class Keepassxc : public ::testing::Test {
protected:
    void SetUp() override {
        // When the peer tool is not on the PATH, the test is skipped, not failed.
        if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "keepassxc-cli is not installed";
        m_dir = fs::temp_directory_path() /
                ("tessarn-kpxc-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier run with the same process id and test name are cleared first.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs keepassxc-cli with the password on standard input; gives its exit code and output.
    int cli(const std::string& args, std::string* out = nullptr, const std::string& input = "") {
        // Input, output and errors pass through files in the scratch directory, so the whole
        // command stays one shell string for std::system.
        const fs::path in = m_dir / "stdin", captured = m_dir / "stdout";
        // Empty input means sending the password and a newline; db-create passes its own input so
        // it can give the password twice.
        std::ofstream(in) << (input.empty() ? kPassword + "\n" : input);
        const std::string command = "keepassxc-cli " + args + " < " + quote(in) + " > " +
                                    quote(captured) + " 2>" + quote(m_dir / "stderr");
        const int status = std::system(command.c_str());
        if (out) {
            std::ifstream f(captured, std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            *out = s.str();
        }
        // A shell that did not exit normally reports -1, so assertions against 0 still fail.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path m_dir;
};

// Copies the characters as bytes; embedded NULs are kept because the length comes from the string.
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// keepassxc keeps an entry's attachments sorted by name.
std::vector<core::Attachment> by_name(std::vector<core::Attachment> list) {
    // The comparison uses the name only, so std::sort leaves the order of attachments that share a
    // name unspecified.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return list;
}

// The file is built entirely by the peer tool. The entry is renamed from Mail to Mail2 between two
// attachment imports, so its history holds versions with different attachment lists.
TEST_F(Keepassxc, ItsFilesOpenWithAttachmentsAndHistory) {
    const fs::path db = m_dir / "theirs.kdbx";
    // Creating the vault asks for the password and for its confirmation, so the input carries it
    // twice.
    ASSERT_EQ(
        cli("db-create -q -p -t 100 " + quote(db), nullptr, kPassword + "\n" + kPassword + "\n"),
        0);
    std::ofstream(m_dir / "a.txt") << "first attachment\n";
    // The binary attachment holds a NUL and a high byte, which catches any text-based handling of
    // attachment data.
    std::ofstream(m_dir / "b.bin", std::ios::binary) << std::string("\x00\xFF\x10", 3);
    ASSERT_EQ(cli("add -q -u bob --url https://x.test " + quote(db) + " Mail"), 0);
    ASSERT_EQ(cli("attachment-import -q " + quote(db) + " Mail doc.txt " + quote(m_dir / "a.txt")),
              0);
    ASSERT_EQ(cli("edit -q -t Mail2 " + quote(db) + " Mail"), 0);
    ASSERT_EQ(cli("attachment-import -q " + quote(db) + " Mail2 raw.bin " + quote(m_dir / "b.bin")),
              0);
    ASSERT_EQ(cli("add -q " + quote(db) + " Plain"), 0);

    auto v = open_file(db, UnlockKey::from_password(kPassword));
    ASSERT_TRUE(v) << v.error().message();
    const core::Entry* mail = nullptr;
    // Only one entry is titled Mail2, so the loop finds it whatever the traversal order.
    for (const core::Entry* e : v->all_entries())
        if (e->title == "Mail2") mail = e;
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->username, "bob");
    EXPECT_EQ(mail->attachments, (std::vector<core::Attachment>{
                                     {"doc.txt", bytes_of("first attachment\n")},
                                     {"raw.bin", bytes_of(std::string("\x00\xFF\x10", 3))}}));
    // Every earlier version carried doc.txt only; the oldest is the plain "Mail".
    ASSERT_GE(mail->history.size(), 2u);
    EXPECT_EQ(mail->history.front().title, "Mail");
    EXPECT_TRUE(mail->history.front().attachments.empty());
    EXPECT_EQ(mail->history.back().attachments,
              (std::vector<core::Attachment>{{"doc.txt", bytes_of("first attachment\n")}}));
}

// Writes a vault with three entries. Bank has attachments and two history versions, Other shares
// Bank's note bytes under another name, and Dups has two attachments with one name. The test
// checks the peer tool's view, then its edits read back here.
TEST_F(Keepassxc, OurFilesShowAndKeepTheirAttachments) {
    core::Vault v = core::Vault::create("ours");
    v.kdbx_config = fast_kdf();
    core::Entry e;
    e.title = "Bank";
    e.username = "carol";
    e.password = "s3cret";
    e.created = at(2024, 1, 1);
    e.modified = at(2024, 3, 1);
    e.attachments = {{"statement.pdf", bytes_of(std::string("%PDF\x00\xFF", 6))},
                     {"note.txt", bytes_of("current note")}};
    // Each history version keeps only a note.txt with its own bytes, so a version that picked up
    // another version's data would show up.
    for (int i = 0; i < 2; ++i) {
        core::Entry version = e;
        version.title = "Bank v" + std::to_string(i);
        version.modified = at(2024, 1, 2 + i);
        version.attachments = {{"note.txt", bytes_of("version " + std::to_string(i))}};
        e.history.push_back(version);
    }
    v.root.entries.push_back(e);
    core::Entry other;
    other.title = "Other";
    other.created = other.modified = at(2024, 1, 1);
    // The bytes match Bank's note.txt, so exporting same.txt tests content that two entries share.
    other.attachments = {{"same.txt", bytes_of("current note")}};
    v.root.entries.push_back(other);
    core::Entry dups;
    dups.title = "Dups";
    dups.created = dups.modified = at(2024, 1, 1);
    // Two attachments with one name and different bytes; both must survive with their own
    // contents.
    dups.attachments = {{"dup.txt", bytes_of("one")}, {"dup.txt", bytes_of("two")}};
    v.root.entries.push_back(dups);

    const fs::path db = m_dir / "ours.kdbx";
    const UnlockKey key = UnlockKey::from_password(kPassword);
    ASSERT_TRUE(save_file(v, db, key));

    std::string shown;
    ASSERT_EQ(cli("show -q --show-attachments " + quote(db) + " Bank", &shown), 0);
    EXPECT_NE(shown.find("statement.pdf"), std::string::npos) << shown;
    EXPECT_NE(shown.find("note.txt"), std::string::npos) << shown;
    // Repeated names stay apart for applications that key attachments by name.
    ASSERT_EQ(cli("show -q --show-attachments " + quote(db) + " Dups", &shown), 0);
    EXPECT_NE(shown.find("dup.txt (2)"), std::string::npos) << shown;
    const fs::path out = m_dir / "exported";
    ASSERT_EQ(cli("attachment-export -q " + quote(db) + " Bank statement.pdf " + quote(out)), 0);
    // Exporting statement.pdf must give back its exact bytes, NUL and high byte included.
    EXPECT_EQ(read_bytes(out), bytes_of(std::string("%PDF\x00\xFF", 6)));
    ASSERT_EQ(cli("attachment-export -q " + quote(db) + " Other same.txt " + quote(out)), 0);
    EXPECT_EQ(read_bytes(out), bytes_of("current note"));

    // keepassxc-cli rewrites the file (and its binary pool) when it edits an entry.
    ASSERT_EQ(cli("edit -q -t Bank2 " + quote(db) + " Bank"), 0);
    // Removing same.txt from Other must leave Bank's note.txt intact, although their bytes match.
    ASSERT_EQ(cli("attachment-rm -q " + quote(db) + " Other same.txt"), 0);

    auto back = open_file(db, key);
    ASSERT_TRUE(back) << back.error().message();
    const core::Entry& bank = back->root.entries.at(0);
    EXPECT_EQ(bank.title, "Bank2");
    // Both sides are sorted by name, because the peer's rewrite may reorder an entry's
    // attachments.
    EXPECT_EQ(by_name(bank.attachments), by_name(e.attachments));
    // Our two versions, then the one keepassxc-cli added for its edit.
    ASSERT_EQ(bank.history.size(), 3u);
    EXPECT_EQ(bank.history[0].title, "Bank v0");
    // The history versions written here keep their own note bytes through the peer's rewrite.
    EXPECT_EQ(bank.history[0].attachments, e.history[0].attachments);
    EXPECT_EQ(bank.history[1].attachments, e.history[1].attachments);
    EXPECT_EQ(bank.history[2].title, "Bank");
    EXPECT_EQ(by_name(bank.history[2].attachments), by_name(e.attachments));
    // An attachment removed there is gone here too.
    EXPECT_TRUE(back->root.entries.at(1).attachments.empty());
    std::vector<std::vector<std::uint8_t>> contents;
    // The two dup.txt attachments come back in order, each with its own bytes.
    for (const auto& attachment : back->root.entries.at(2).attachments)
        contents.push_back(attachment.data);
    EXPECT_EQ(contents, (std::vector<std::vector<std::uint8_t>>{bytes_of("one"), bytes_of("two")}));
}

// A KDBX 3.1 file keeps its attachments in Meta binaries, numbered its own way. After we save it
// as KDBX 4, and through saves by keepassxc-cli and by us again, every attachment keeps its own
// bytes in keepassxc-cli's view and in ours.
TEST_F(Keepassxc, ConvertedKdbx3AttachmentsKeepTheirBytes) {
    // A node script built on the kdbxweb library writes the KDBX 3.1 input; the test is skipped
    // until its dependencies are installed.
    const std::string peer = std::string(TESSARN_SOURCE_DIR) + "/tests/interop/kdbxweb_peer.js";
    if (!fs::exists(std::string(TESSARN_SOURCE_DIR) + "/tests/interop/node_modules/kdbxweb"))
        GTEST_SKIP() << "run npm ci in tests/interop";
    const fs::path v3 = m_dir / "kdbx3.kdbx";
    ASSERT_EQ(
        std::system(
            ("node " + quote(peer) + " attachments " + quote(v3) + " " + quote(kPassword)).c_str()),
        0);
    // One attachment to check: the entry path as the peer tool addresses it, the attachment name,
    // and the bytes it must export to.
    struct Expected {
        const char* entry;  // keepassxc-cli path
        const char* name;
        std::string bytes;
    };
    std::vector<Expected> expected = {{"R", "r.txt", "bytes of r"},
                                      {"R", "z.txt", "bytes of z"},
                                      {"G/G1", "g.txt", "bytes of g"}};
    // Exports every expected attachment through the peer tool into one scratch file. The file is
    // removed first, so a failed export cannot pass on stale bytes.
    const auto check_keepassxc = [&](const fs::path& db, const char* stage) {
        SCOPED_TRACE(stage);
        for (const Expected& want : expected) {
            const fs::path out = m_dir / "exported";
            fs::remove(out);
            ASSERT_EQ(cli("attachment-export -q " + quote(db) + " " + quote(want.entry) + " " +
                          quote(want.name) + " " + quote(out)),
                      0)
                << want.entry << " " << want.name;
            EXPECT_EQ(read_bytes(out), bytes_of(want.bytes)) << want.entry << " " << want.name;
        }
    };
    // Maps each attachment name to its bytes across all entries. The three names are distinct, so
    // an attachment that took another's bytes fails the comparison.
    const auto check_ours = [&](const core::Vault& v, const char* stage) {
        SCOPED_TRACE(stage);
        std::map<std::string, std::string> seen;
        for (const core::Entry* e : v.all_entries())
            for (const core::Attachment& a : e->attachments)
                seen[a.name] = std::string(a.data.begin(), a.data.end());
        EXPECT_EQ(seen,
                  (std::map<std::string, std::string>{
                      {"g.txt", "bytes of g"}, {"r.txt", "bytes of r"}, {"z.txt", "bytes of z"}}));
    };
    // File version 3.1 (minor, then major, little-endian after the two signatures).
    const std::vector<std::uint8_t> v3_bytes = read_bytes(v3);
    // Two four-byte signatures come before the version fields, hence the minimum size and the
    // slice starting at offset 8.
    ASSERT_GE(v3_bytes.size(), 12u);
    EXPECT_EQ((std::vector<std::uint8_t>(v3_bytes.begin() + 8, v3_bytes.begin() + 12)),
              (std::vector<std::uint8_t>{1, 0, 3, 0}));
    check_keepassxc(v3, "as written by kdbxweb");

    // Open here, rename an entry, save.
    const UnlockKey key = UnlockKey::from_password(kPassword);
    auto opened = open_file(v3, key);
    ASSERT_TRUE(opened) << opened.error().message();
    check_ours(*opened, "opened here");
    // The save uses the settings from fast_kdf instead of the KDF settings read from the file.
    opened->kdbx_config = fast_kdf();
    for (core::Entry* e : opened->all_entries_mut())
        if (e->title == "R") e->title = "R2";
    const fs::path ours = m_dir / "ours.kdbx";
    ASSERT_TRUE(save_file(*opened, ours, key));
    // Both attachments of R follow its rename, so later exports address R2.
    expected[0].entry = expected[1].entry = "R2";
    check_keepassxc(ours, "after our save");

    // keepassxc-cli rewrites the whole file when it edits an entry.
    ASSERT_EQ(cli("edit -q -t G2 " + quote(ours) + " G/G1"), 0);
    // The peer renamed G1, so the path used for g.txt changes too.
    expected[2].entry = "G/G2";
    check_keepassxc(ours, "after keepassxc-cli saved our file");

    auto again = open_file(ours, key);
    ASSERT_TRUE(again) << again.error().message();
    check_ours(*again, "reopened here");
    // A second save here, this time of a file the peer rewrote; every attachment must survive
    // another pass through this writer.
    ASSERT_TRUE(save_file(*again, ours, key));
    check_keepassxc(ours, "after our second save");
    auto last = open_file(ours, key);
    ASSERT_TRUE(last) << last.error().message();
    check_ours(*last, "reopened after our second save");
}

// A vault written here with an ordinary group, opened and saved by kdbxweb (which writes the
// group's EnableAutoType/EnableSearching from what it read), still opens in keepassxc-cli.
TEST_F(Keepassxc, OpensOurFileAfterKdbxwebSavedIt) {
    const std::string peer = std::string(TESSARN_SOURCE_DIR) + "/tests/interop/kdbxweb_peer.js";
    if (!fs::exists(std::string(TESSARN_SOURCE_DIR) + "/tests/interop/node_modules/kdbxweb"))
        GTEST_SKIP() << "run npm ci in tests/interop";
    // The vault holds one ordinary group with one entry; the peer's resave writes that group's
    // flags from what it read.
    core::Vault v = core::Vault::create("ours");
    v.kdbx_config = fast_kdf();
    core::Group work;
    work.id = core::EntryId::new_v4();
    work.name = "Work";
    work.created = work.modified = at(2024, 1, 1);
    core::Entry e;
    e.title = "Mail";
    e.username = "carol";
    e.created = e.modified = at(2024, 1, 2);
    work.entries.push_back(e);
    v.root.groups.push_back(work);
    const fs::path db = m_dir / "ours.kdbx";
    const UnlockKey key = UnlockKey::from_password(kPassword);
    ASSERT_TRUE(save_file(v, db, key));
    ASSERT_EQ(
        std::system(
            ("node " + quote(peer) + " resave " + quote(db) + " " + quote(kPassword)).c_str()),
        0);
    std::string shown;
    ASSERT_EQ(cli("show -q -a UserName " + quote(db) + " Work/Mail", &shown), 0);
    // The peer tool finds the entry through its group path and prints the username followed by a
    // newline.
    EXPECT_EQ(shown, "carol\n");
    auto back = open_file(db, key);
    ASSERT_TRUE(back) << back.error().message();
    // The resave step renames the vault, which confirms that the file read here is the one kdbxweb
    // wrote.
    EXPECT_EQ(back->meta.name, "ours (kdbxweb)");
    const auto& extras = back->root.groups.at(0).kdbx_extras;
    // The group's extras may be absent after the resave. When they are present, all three fields
    // must still test false.
    if (extras) {
        EXPECT_FALSE(extras->enable_autotype);
        EXPECT_FALSE(extras->enable_searching);
        EXPECT_FALSE(extras->icon_id);
    }
}

// Reads the whole file as bytes; it stays empty when the file cannot be opened.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// KDBX 4.1 data survives our open and save, the file stays 4.1, and keepassxc-cli reads it:
// kdbxweb's sample (group tags) and a keepassxc-cli vault after `rm` (the recycled entry's
// previous parent group).
TEST_F(Keepassxc, Kdbx41DataSurvivesOurSave) {
    TESSARN_REQUIRE_FIXTURES();
    struct Source {
        std::string name;
        fs::path file;
        std::string password;
    };
    // keepassxc-cli's vault: an entry in a group, then removed to the recycle bin.
    const fs::path theirs = m_dir / "theirs.kdbx";
    ASSERT_EQ(cli("db-create -q -p -t 100 " + quote(theirs), nullptr,
                  kPassword + "\n" + kPassword + "\n"),
              0);
    ASSERT_EQ(cli("mkdir -q " + quote(theirs) + " Work"), 0);
    ASSERT_EQ(cli("add -q -u bob " + quote(theirs) + " Work/Mail"), 0);
    ASSERT_EQ(cli("rm -q " + quote(theirs) + " Work/Mail"), 0);
    const fs::path sample = m_dir / "sample41.kdbx";
    // The sample is copied, so the save loop below never writes into the fixtures directory.
    fs::copy_file(fs::path(TESSARN_FIXTURES_DIR) / "kdbxweb/KDBX4.1.kdbx", sample);

    for (const Source& source :
         {Source{"keepassxc rm", theirs, kPassword}, Source{"kdbxweb sample", sample, "test"}}) {
        SCOPED_TRACE(source.name);
        // Byte 8 is the low byte of the minor version, as in the 3.1 check; 1 here marks 4.1.
        ASSERT_EQ(file_bytes(source.file).at(8), 1);  // the peer wrote 4.1
        const UnlockKey key = UnlockKey::from_password(source.password);
        auto opened = open_file(source.file, key);
        ASSERT_TRUE(opened) << opened.error().message();
        opened->kdbx_config = fast_kdf();
        // Both sources save to this one path, so after the loop it holds the save of the kdbxweb
        // sample. The later open with its password depends on that.
        const fs::path ours = m_dir / "ours.kdbx";
        ASSERT_TRUE(save_file(*opened, ours, key));
        EXPECT_EQ(file_bytes(ours).at(8), 1);  // still 4.1
        auto back = open_file(ours, key);
        ASSERT_TRUE(back) << back.error().message();
        // Groups, entries and Meta extras must compare equal before and after this round trip.
        EXPECT_EQ(back->root, opened->root);
        EXPECT_EQ(back->meta.kdbx_extras, opened->meta.kdbx_extras);
        // A recursive listing must succeed with the source's own password on standard input.
        EXPECT_EQ(cli("ls -q -R " + quote(ours), nullptr, source.password + "\n"), 0);
    }

    // What each carried, read back after our save.
    auto ours = open_file(m_dir / "ours.kdbx", UnlockKey::from_password("test"));
    ASSERT_TRUE(ours);
    // At least one group from the sample must still carry tags after the save here.
    bool tagged = false;
    for (const core::Group* g : ours->all_groups())
        tagged = tagged || (g->kdbx_extras && g->kdbx_extras->tags);
    EXPECT_TRUE(tagged);
    // The peer's own vault, which this test never saved, is reopened to see where rm placed the
    // entry.
    auto recycled = open_file(theirs, UnlockKey::from_password(kPassword));
    ASSERT_TRUE(recycled);
    ASSERT_TRUE(recycled->recycle_bin());
    const core::Entry* mail = nullptr;
    const core::Group* work = nullptr;
    for (const core::Group* g : recycled->all_groups()) {
        if (g->name == "Work") work = g;
        for (const core::Entry& e : g->entries)
            if (e.title == "Mail") mail = &e;
    }
    ASSERT_NE(mail, nullptr);
    ASSERT_NE(work, nullptr);
    // The recycled Mail records Work as its previous parent, and no entry counts as live once it
    // sits in the recycle bin.
    ASSERT_TRUE(mail->kdbx_extras);
    EXPECT_EQ(mail->kdbx_extras->previous_parent_group, work->id);
    EXPECT_TRUE(recycled->live_entries().empty());
}

}  // namespace
}  // namespace tessarn::kdbx
