/*
 * Gives the container tests their shared helpers: reading and writing files as raw bytes, building
 * a CompositeKey from a password and a key file, walking a Group tree, and running shell commands
 * through files that stand in for stdin, stdout and stderr. Entries are flattened into
 * EntryContent maps keyed by the raw UUID bytes, so databases read by different clients can be
 * compared with ==. Attachment bytes come from the database's binary pools through resolve_binary,
 * or from keepassxc-cli itself through fill_attachments_from_keepassxc. TempDir and run_command
 * name their files from the process id plus a per-function counter, so each call gets a fresh name
 * within one process.
 */
#pragma once
// Helpers shared by the container tests.
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessarn/kdbx/format/container.h"

namespace tessarn::kdbx::format::test {

// Reads the whole file through stream iterators; a file that can't be opened yields an empty
// vector, not an exception.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file and writes exactly `data`; binary mode keeps line ends
// untranslated.
inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

inline std::filesystem::path fixtures_dir() { return TESSARN_FIXTURES_DIR; }

// Either part may be absent, and with both absent the default-constructed key is returned. A key
// file that add_key_file rejects throws runtime_error with its message, so a bad fixture fails the
// test at once.
inline CompositeKey make_key(std::optional<std::string> password,
                             std::optional<std::filesystem::path> key_file = std::nullopt) {
    CompositeKey key;
    if (password) key.add_password(*password);
    if (key_file) {
        auto content = read_file(*key_file);
        auto ok = key.add_key_file(content);
        if (!ok) throw std::runtime_error("key file: " + ok.error().message);
    }
    return key;
}

// Fast key derivation for tests.
inline KdfSettings fast_argon2(KdfKind kind = KdfKind::Argon2id) {
    return KdfSettings{kind, 1, 1024 * 1024, 1, 0x13};
}

// Linear scan that returns the first string with an exactly matching key, or nullptr; with
// duplicate keys the later ones are never returned.
inline const StringField* find_string(const Entry& e, std::string_view key) {
    for (const auto& s : e.strings)
        if (s.key == key) return &s;
    return nullptr;
}

// A missing key and an empty value both give an empty string.
inline std::string string_of(const Entry& e, std::string_view key) {
    auto s = find_string(e, key);
    return s ? s->value.text : std::string();
}

// Pre-order walk: a group's own entries come before any subgroup's, subgroups in stored order, to
// any depth. The same `f` object is passed down, so state it captures accumulates across the whole
// tree.
template <class F>
void for_each_entry(const Group& g, F&& f) {
    for (const auto& e : g.entries) f(e);
    for (const auto& sub : g.groups) for_each_entry(sub, f);
}

// Counts entries in `g` and all nested groups; groups themselves are not counted.
inline std::size_t count_entries(const Group& g) {
    std::size_t n = 0;
    for_each_entry(g, [&](const Entry&) { ++n; });
    return n;
}

}  // namespace tessarn::kdbx::format::test

namespace tessarn::kdbx::format::test {

struct CommandResult {
    // Stays -1 when the shell did not exit normally, for example when it was killed by a signal.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command with `input` on its standard input; arguments are the tests' own paths.
inline CommandResult run_command(const std::string& command, const std::string& input = {}) {
    // The pid and counter give each call its own .in/.out/.err trio, e.g.
    // tessarn-kdbx-cmd-1234-3.in for the third call in process 1234.
    static int counter = 0;
    auto base =
        std::filesystem::temp_directory_path() /
        ("tessarn-kdbx-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::string in = base.string() + ".in", out = base.string() + ".out",
                err = base.string() + ".err";
    {
        // The inner scope closes the stream, flushing `input` before std::system runs the command
        // that reads it.
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    CommandResult r;
    // Only the redirect paths are quoted here; `command` goes to the shell as given, so its own
    // arguments must already be quoted with quote.
    int rc = std::system((command + " < '" + in + "' > '" + out + "' 2> '" + err + "'").c_str());
    // std::system returns a wait status; only a normal exit gives the exit code.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    auto o = read_file(out), e = read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

// Single-quotes for a POSIX shell: each embedded ' becomes '\'' (close, escaped quote, reopen), so
// it's becomes 'it'\''s'.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// A scratch directory removed at the end of the test.
class TempDir {
public:
    // create_directories throws on failure, so a test never runs without its directory.
    TempDir() {
        static int counter = 0;
        m_path = std::filesystem::temp_directory_path() /
                 ("tessarn-kdbx-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() {
        // The error_code overload makes a failed removal get ignored instead of throwing from the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }
    // Only builds a path inside the directory; nothing is created.
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// The content of an entry as other clients show it: strings and resolved attachments.
struct EntryContent {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::vector<std::uint8_t>> attachments;
    // Only the number of history entries is compared, not their content.
    std::size_t history = 0;
    bool operator==(const EntryContent&) const = default;
};

// Inline data wins. Otherwise the index is looked up in this order: for major version 4 and up,
// the database's binaries list; then meta binaries whose id is the decimal index (ref 2 matches id
// "2"); then the binaries list for any version. A missing or unresolvable ref gives empty bytes.
inline std::vector<std::uint8_t> resolve_binary(const Database& db, const BinaryRef& ref) {
    if (ref.inline_data) return *ref.inline_data;
    if (!ref.ref) return {};
    std::uint32_t i = *ref.ref;
    if (db.config.major_version >= 4 && i < db.binaries.size()) return db.binaries[i].data;
    for (const auto& mb : db.meta.binaries)
        if (mb.id && *mb.id == std::to_string(i)) return mb.data;
    if (i < db.binaries.size()) return db.binaries[i].data;
    return {};
}

inline EntryContent content_of(const Database& db, const Entry& e) {
    EntryContent c;
    // Clients differ in whether they write empty standard strings; an empty value is no value.
    for (const auto& s : e.strings)
        if (!s.value.text.empty()) c.strings[s.key] = s.value.text;
    // Keyed by attachment name; a repeated name keeps the last one.
    for (const auto& b : e.binaries) c.attachments[b.key] = resolve_binary(db, b);
    c.history = e.history.size();
    return c;
}

// Entries by Base64 UUID.
inline std::string describe(const std::map<std::string, EntryContent>& entries) {
    // Text for failure messages: per entry its history count, each string with bytes below 0x20
    // written as \x followed by std::to_string of the code, and each attachment as its length and
    // decimal byte values. Map keys are not printed, only the entries in key order.
    std::string out;
    for (const auto& [uuid, c] : entries) {
        out += "entry (history " + std::to_string(c.history) + ")\n";
        for (const auto& [k, v] : c.strings) {
            out += "  " + k + " = ";
            for (char ch : v) {
                if (static_cast<unsigned char>(ch) < 0x20)
                    out += "\\x" + std::to_string(static_cast<int>(ch));
                else
                    out += ch;
            }
            out += "\n";
        }
        for (const auto& [k, v] : c.attachments) {
            out += "  [" + k + "] " + std::to_string(v.size()) + " bytes:";
            for (auto b : v) out += " " + std::to_string(b);
            out += "\n";
        }
    }
    return out;
}

inline std::map<std::string, EntryContent> entries_of(const Database& db) {
    std::map<std::string, EntryContent> out;
    for_each_entry(db.root, [&](const Entry& e) {
        // The raw UUID bytes become the key, so maps from two databases line up by UUID; a
        // repeated UUID keeps the entry visited later.
        std::string key(reinterpret_cast<const char*>(e.uuid.data()), e.uuid.size());
        out[key] = content_of(db, e);
    });
    return out;
}

// Entries with their keepassxc-cli path (group names below the root, then the title).
inline void entries_with_paths(const Group& g, const std::string& prefix,
                               std::vector<std::pair<std::string, const Entry*>>& out) {
    // For example an entry titled Mail in group Work under the root gets "Work/Mail"; the root's
    // own name never appears.
    for (const auto& e : g.entries) out.emplace_back(prefix + string_of(e, "Title"), &e);
    for (const auto& sub : g.groups) entries_with_paths(sub, prefix + sub.name + "/", out);
}

// Replaces the attachments of `entries` (read from a keepassxc export of `file`) with the bytes
// keepassxc-cli attachment-export gives for each.
inline void fill_attachments_from_keepassxc(const Database& exported,
                                            std::map<std::string, EntryContent>& entries,
                                            const std::string& key_args, const std::string& file,
                                            const std::string& password) {
    std::vector<std::pair<std::string, const Entry*>> list;
    entries_with_paths(exported.root, "", list);
    // One scratch file serves every export and is removed after each one.
    TempDir dir;
    for (const auto& [path, entry] : list) {
        std::string uuid(reinterpret_cast<const char*>(entry->uuid.data()), entry->uuid.size());
        // operator[] inserts an empty EntryContent for an entry missing from `entries`; with no
        // attachments, nothing is exported for it.
        auto& content = entries[uuid];
        for (auto& [name, bytes] : content.attachments) {
            auto out = dir / "attachment";
            // key_args follows -q directly, so it must begin with a space; the password goes on
            // stdin followed by a newline.
            auto r =
                run_command("keepassxc-cli attachment-export -q" + key_args + " " + quote(file) +
                                " " + quote(path) + " " + quote(name) + " " + quote(out.string()),
                            password + "\n");
            // A failed export records empty bytes instead of stopping.
            bytes = r.status == 0 ? read_file(out) : std::vector<std::uint8_t>{};
            std::filesystem::remove(out);
        }
    }
}

}  // namespace tessarn::kdbx::format::test
