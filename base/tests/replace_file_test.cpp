// The atomic file writer: what each choice does to links, permissions and temporary files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tessarn/base/replace_file.h"

namespace tessarn::files {
namespace {

namespace fs = std::filesystem;

// The span points into `text` without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the whole file as binary. A missing file reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// stat follows links, so a path that is a link reports the mode of the file it names. The mask
// keeps the permission bits only.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

struct OptionRow {
    const char* name;
    ReplaceOptions options;
    bool target_is_link;  // the path names a link to the real file
    unsigned old_mode;    // of the real file before
    bool writes_through;  // the real file got the bytes (else the link was replaced)
    unsigned new_mode;    // of what the path names afterwards
};

// gtest prints a row by its name instead of dumping its bytes.
void PrintTo(const OptionRow& row, std::ostream* out) { *out << row.name; }

class ReplaceFile : public ::testing::TestWithParam<OptionRow> {
protected:
    void SetUp() override {
        // The folder name includes the process id, so test processes running in parallel do not
        // share a folder. Leftovers from an earlier run are removed first.
        m_dir = fs::temp_directory_path() / ("replace_file_" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    // A sorted list of names, used to prove that no temporary file is left beside the target.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(m_dir))
            out.push_back(item.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path m_dir;
};

TEST_P(ReplaceFile, LinksPermissionsAndNoLeftovers) {
    const OptionRow& row = GetParam();
    const fs::path real = m_dir / "real";
    std::ofstream(real) << "old";
    // chmod sets the mode exactly, whatever the umask did when the file was created.
    ASSERT_EQ(::chmod(real.c_str(), row.old_mode), 0);
    fs::path path = real;
    if (row.target_is_link) {
        path = m_dir / "link";
        // The link's target is relative and is resolved against the link's folder, here `m_dir`.
        fs::create_symlink("real", path);
    }
    ASSERT_TRUE(replace_file(path.string(), bytes_of("new"), row.options));

    EXPECT_EQ(read(path), "new");
    EXPECT_EQ(read(real), row.writes_through ? "new" : "old");
    if (row.target_is_link) {
        // The path stays a link only when the write went through it; otherwise a regular file took
        // the link's place.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), row.writes_through);
    }
    EXPECT_EQ(mode_of(path), row.new_mode);
    std::vector<std::string> expected{"real"};
    if (row.target_is_link) expected.insert(expected.begin(), "link");
    // Any extra entry, such as a leftover ".tmp-" or ".our-tmp" file, makes this comparison fail.
    EXPECT_EQ(names(), expected);
}

ReplaceOptions through_links() {
    ReplaceOptions o;
    o.through_links = true;
    o.keep_permissions = true;
    return o;
}

ReplaceOptions fixed_name() {
    ReplaceOptions o;
    o.keep_permissions = true;
    o.fixed_temp_suffix = ".our-tmp";
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Options, ReplaceFile,
    ::testing::Values(OptionRow{"default_is_private", {}, false, 0644, true, 0600},
                      OptionRow{"default_replaces_a_link", {}, true, 0644, false, 0600},
                      OptionRow{"kept_permissions", fixed_name(), false, 0640, true, 0640},
                      OptionRow{"through_a_link", through_links(), true, 0640, true, 0640}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ReplaceFile, AFixedTemporaryNameReplacesAStaleOneAndNeverFollowsALink) {
    const fs::path target = m_dir / "vault";
    std::ofstream(target) << "old";
    std::ofstream(m_dir / "victim") << "do not touch";
    // A stale temporary name that is a link to another file. The exclusive, no-follow open fails
    // on it, and unlink removes only the link.
    fs::create_symlink("victim", m_dir / "vault.our-tmp");
    ASSERT_TRUE(replace_file(target.string(), bytes_of("new"), fixed_name()));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(m_dir / "victim"), "do not touch");
    // "vault.our-tmp" is gone and "victim" still holds its text.
    EXPECT_EQ(names(), (std::vector<std::string>{"vault", "victim"}));
}

TEST_F(ReplaceFile, AFailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
    // A folder where the file should be: the rename cannot replace it.
    fs::create_directories(m_dir / "vault" / "inside");
    // Renaming a file over a non-empty folder fails with an error other than EACCES or EPERM, so
    // there is no retry, and the temporary file is unlinked.
    auto renamed = replace_file((m_dir / "vault").string(), bytes_of("new"));
    ASSERT_FALSE(renamed);
    EXPECT_STREQ(renamed.error().what, "Cannot rename file");
    EXPECT_EQ(names(), std::vector<std::string>{"vault"});

    // A write that fails half-way (a full disk, here a file-size limit).
    const fs::path target = m_dir / "other";
    std::ofstream(target) << "the only good copy";
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With the signal ignored, a write past the limit fails with an error instead of ending the
    // process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(100000, 'n');
    auto written = replace_file(target.string(), bytes_of(big));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(written);
    EXPECT_STREQ(written.error().what, "Cannot write to file");
    EXPECT_EQ(read(target), "the only good copy");
    EXPECT_EQ(names(), (std::vector<std::string>{"other", "vault"}));
}

// The check right before the rename: a target written by someone else since it was read stays
// as they left it, and nothing of ours is left beside it.
TEST_F(ReplaceFile, ATargetChangedBeforeTheRenameIsLeftAsItIs) {
    const fs::path target = m_dir / "vault";
    std::ofstream(target) << "read by us";
    ReplaceOptions options = fixed_name();
    options.target_unchanged = [](const std::string& path) {
        // The check writes the target itself, as a peer would, and then finds the content changed,
        // so it returns false.
        std::ofstream(path) << "written by a peer meanwhile";
        return read(path) == "read by us";
    };
    auto replaced = replace_file(target.string(), bytes_of("ours"), options);
    ASSERT_FALSE(replaced);
    EXPECT_STREQ(replaced.error().what, target_changed);
    EXPECT_EQ(read(target), "written by a peer meanwhile");
    // The fixed ".our-tmp" file has been removed as well.
    EXPECT_EQ(names(), std::vector<std::string>{"vault"});

    // Now the check accepts the peer's text, which starts with "w", so the rename goes ahead.
    options.target_unchanged = [](const std::string& path) { return read(path).starts_with("w"); };
    ASSERT_TRUE(replace_file(target.string(), bytes_of("ours"), options));
    EXPECT_EQ(read(target), "ours");
}

TEST_F(ReplaceFile, ResolveLinksFollowsChainsAndStopsAtLoops) {
    fs::create_symlink("b", m_dir / "a");
    // "a" is a relative link to "b", and "b" is an absolute link to "c", which does not exist. The
    // chain ends at the dangling name.
    fs::create_symlink(m_dir / "c", m_dir / "b");
    EXPECT_EQ(*resolve_links((m_dir / "a").string()), (m_dir / "c").string()) << "dangling";
    fs::create_symlink("e", m_dir / "d");
    fs::create_symlink("d", m_dir / "e");
    // "d" and "e" point at each other, so the walk runs out of hops and reports ELOOP.
    auto loop = resolve_links((m_dir / "d").string());
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().code, std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace
}  // namespace tessarn::files
