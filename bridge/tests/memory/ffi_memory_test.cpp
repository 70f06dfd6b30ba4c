// After a C-interface call returns and its result is released, no secret of the vault is left in
// the process's writable memory (heap, stacks, data). A binary of its own: other tests would leave
// their own copies behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessarn/core/model.h"
#include "tessarn/ffi.h"
#include "tessarn/kdbx/storage.h"

namespace {

// A secret kept XOR-masked so that the test itself holds no clear copy; only the child process
// that writes the vault file unmasks it.
constexpr std::uint8_t kMask = 0xA5;

// Holds a string literal XOR-masked with kMask. N counts the literal's terminating NUL, so bytes
// keeps N - 1 masked characters and drops the terminator.
template <std::size_t N>
struct Masked {
    std::array<std::uint8_t, N - 1> bytes{};
    // Being consteval, the masking runs only at compile time, so each constexpr Masked below is
    // built from masked bytes alone.
    consteval explicit Masked(const char (&text)[N]) {
        for (std::size_t i = 0; i + 1 < N; ++i)
            bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^ kMask);
    }
    // Unmasks into a new std::string. Only the forked child in vault_file calls it, so each clear
    // copy lives and ends in that child's address space.
    std::string clear() const {
        std::string out(bytes.size(), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<char>(bytes[i] ^ kMask);
        return out;
    }
};

// A long password lives in its own heap block, a short one inside the string object itself.
constexpr Masked kLongPassword("Vq8#long-entry-password-for-the-scan");
constexpr Masked kShortPassword("Sh0rt!pw9");
// Masked like the passwords. The child embeds it in the long entry's otp URI, so the scan looks
// for the bare secret, which occurs inside that URI.
constexpr Masked kOtpSecret("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

const char* const kMaster = "scan master";
const char* const kLongId = "11111111-1111-4111-8111-111111111111";
const char* const kShortId = "22222222-2222-4222-8222-222222222222";

// The vault file, written by a child process so that no clear copy of a secret is ever made here.
std::vector<std::uint8_t> vault_file() {
    // The parent reads fds[0] and the child writes fds[1]. A failed pipe gives an empty file, and
    // the test's ASSERT_FALSE on s_vault catches that.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    // Only the child builds the vault, so the unmasked passwords and the clear vault objects never
    // exist in the parent, whose memory is scanned.
    if (child == 0) {
        ::close(fds[0]);
        using namespace tessarn;
        core::Vault v = core::Vault::create("scan");
        v.kdbx_config = core::KdbxConfig{1, 1024 * 1024, 1, 0x13, core::KdfVariant::Argon2id};
        // Builds one login entry with fixed timestamps. The dereference of the parsed id relies on
        // the id strings above being valid entry ids.
        const auto login = [](const char* id, const char* title, const char* username,
                              std::string password, const char* url) {
            core::Entry e;
            e.id = *core::EntryId::parse(id);
            e.title = title;
            e.username = username;
            e.password = std::move(password);
            e.url = url;
            e.created = e.modified = core::Time::from_unix(1'700'000'000);
            return e;
        };
        core::Entry a =
            login(kLongId, "Long", "alice", kLongPassword.clear(), "https://long.example.com");
        a.fields["otp"] =
            core::FieldValue::protect("otpauth://totp/Long?secret=" + kOtpSecret.clear());
        core::Entry b =
            login(kShortId, "Short", "bob", kShortPassword.clear(), "https://short.example.com");
        // Copies both entries into the root group. Their secrets exist only in the child, which
        // ends with _exit below.
        v.root.entries = {a, b};
        auto bytes = kdbx::save_bytes(v, kdbx::UnlockKey::from_password(kMaster));
        // _exit skips destructors and atexit handlers, so the child never runs the test
        // framework's teardown. Any failure reaches the parent only as a nonzero exit status.
        if (!bytes) ::_exit(1);
        std::size_t done = 0;
        // write may accept fewer bytes than asked, so the loop resumes at done until the whole
        // file is sent. An error or a zero-byte write ends the child with status 1.
        while (done < bytes->size()) {
            const ssize_t n = ::write(fds[1], bytes->data() + done, bytes->size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[4096];
    // Reads until end of file. That arrives only once every write end is closed, which is why the
    // parent closed its own copy of fds[1] first.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.insert(out.end(), buffer, buffer + n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that failed or was killed yields an empty vector, even if some bytes already
    // arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
}

// Reads the process's own writable mappings through /proc/self/mem into a scratch mapping of its
// own (left out of the scan) and counts where the masked secret occurs in clear.
class MemoryScan {
public:
    // One megabyte: the scratch mapping has this size, and each pread fills at most this much.
    static constexpr std::size_t kChunk = 1 << 20;

    // The scratch buffer is an anonymous mapping of its own, so writable_regions can recognise and
    // leave it out. If mmap fails it stays MAP_FAILED and count returns -1.
    MemoryScan() {
        m_scratch = static_cast<std::uint8_t*>(
            ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    // Zeroes the scratch before unmapping, because it last held copies of scanned memory.
    ~MemoryScan() {
        if (m_scratch != MAP_FAILED) {
            std::memset(m_scratch, 0, kChunk);
            ::munmap(m_scratch, kChunk);
        }
    }
    MemoryScan(const MemoryScan&) = delete;
    MemoryScan& operator=(const MemoryScan&) = delete;

    // Counts clear occurrences of needle in every writable mapping except the scratch. It returns
    // -1 when the scratch or /proc/self/mem is unavailable, which fails both the EXPECT_GE and the
    // EXPECT_EQ checks of the test.
    template <std::size_t N>
    int count(const Masked<N>& needle) {
        if (m_scratch == MAP_FAILED) return -1;
        const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (mem < 0) return -1;
        int found = 0;
        // Consecutive chunks overlap by one byte less than the needle, so a match across a chunk
        // boundary is counted exactly once. For the 9-byte short password, the loop tests starts
        // up to n - 9, and the next read begins at at + n - 8, where the next untested start lies.
        const std::size_t overlap = needle.bytes.size() - 1;
        for (const auto& [begin, end] : writable_regions()) {
            std::uintptr_t at = begin;
            while (at < end) {
                const std::size_t want = std::min<std::uintptr_t>(kChunk, end - at);
                // Reads the mapping's own address range through /proc/self/mem into the scratch. A
                // range that cannot be read returns an error, and the scan moves on to the next
                // region.
                const ssize_t got = ::pread(mem, m_scratch, want, static_cast<off_t>(at));
                if (got <= 0) break;
                const auto n = static_cast<std::size_t>(got);
                for (std::size_t i = 0; i + needle.bytes.size() <= n; ++i) {
                    std::size_t k = 0;
                    // Masks each memory byte and compares it with the masked needle, so the
                    // comparison itself never builds a clear copy of the secret.
                    while (k < needle.bytes.size() && (m_scratch[i + k] ^ kMask) == needle.bytes[k])
                        ++k;
                    if (k == needle.bytes.size()) ++found;
                }
                // A short read, or reaching the region's end, finishes this region. Otherwise the
                // next chunk starts overlap bytes before the end of this one.
                if (n < want || at + n >= end) break;
                at += n - overlap;
            }
        }
        // Wipes the last chunk read, which may contain a found secret, before returning.
        std::memset(m_scratch, 0, kChunk);
        ::close(mem);
        return found;
    }

private:
    // Parses /proc/self/maps lines of the form "begin-end perms ...", where both addresses are
    // hexadecimal. It keeps only mappings whose permissions start with "rw". If the file cannot be
    // opened, maps stays empty and no region is returned.
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> writable_regions() const {
        std::string maps;
        const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            maps.append(buffer, static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
        std::size_t pos = 0;
        while (pos < maps.size()) {
            std::size_t eol = maps.find('\n', pos);
            if (eol == std::string::npos) eol = maps.size();
            const std::string line = maps.substr(pos, eol - pos);
            pos = eol + 1;
            char* rest = nullptr;
            const std::uintptr_t begin = std::strtoull(line.c_str(), &rest, 16);
            // After the first strtoull, rest points at the '-', so rest + 1 starts the end
            // address. After the second, rest points at the space before the permissions.
            const std::uintptr_t end = std::strtoull(rest + 1, &rest, 16);
            if (rest[0] != ' ' || rest[1] != 'r' || rest[2] != 'w') continue;
            // Leaves out the scratch mapping, recognised by its start address.
            if (begin == reinterpret_cast<std::uintptr_t>(m_scratch)) continue;
            out.emplace_back(begin, end);
        }
        return out;
    }

    std::uint8_t* m_scratch = static_cast<std::uint8_t*>(MAP_FAILED);
};

// One C-interface call under test. shows_long_password says whether the returned string carries
// the long password, which lets the test first prove that the scan can find it while the result is
// held.
struct CallRow {
    const char* name;
    bool shows_long_password;
    std::function<char*(const std::uint8_t*, std::size_t)> call;
};

// Lets the test framework print a row by its name instead of dumping its bytes.
void PrintTo(const CallRow& row, std::ostream* out) { *out << row.name; }

class FfiMemory : public ::testing::TestWithParam<CallRow> {
protected:
    // The vault file is made once for the whole suite, so one child process serves every row. The
    // parent holds the secrets only in encrypted form.
    static void SetUpTestSuite() { s_vault = new std::vector<std::uint8_t>(vault_file()); }
    static void TearDownTestSuite() { delete s_vault; }
    static std::vector<std::uint8_t>* s_vault;
};

std::vector<std::uint8_t>* FfiMemory::s_vault = nullptr;

TEST_P(FfiMemory, NoSecretIsLeftAfterTheCall) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine and maps terabytes of shadow";
#endif
    ASSERT_FALSE(s_vault->empty());
    MemoryScan scan;
    // Nothing before the first call: the secrets exist only encrypted in the vault file.
    char* result = GetParam().call(s_vault->data(), s_vault->size());
    ASSERT_NE(result, nullptr);
    // While the result is held the scan sees what it carries (proof that it can see at all).
    if (GetParam().shows_long_password) {
        EXPECT_GE(scan.count(kLongPassword), 1);
    }
    // Releases the result through the library's own free function. After this, none of the three
    // secrets may occur in any writable mapping.
    tessarn_string_free(result);
    EXPECT_EQ(scan.count(kLongPassword), 0) << "long password";
    EXPECT_EQ(scan.count(kShortPassword), 0) << "short password";
    EXPECT_EQ(scan.count(kOtpSecret), 0) << "one-time-code secret";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FfiMemory,
    ::testing::Values(
        CallRow{"autofill_all", true,
                [](const std::uint8_t* v, std::size_t n) {
                    return tessarn_autofill_all(v, n, kMaster);
                }},
        CallRow{"autofill_match", true,
                [](const std::uint8_t* v, std::size_t n) {
                    // The URL lies under the long entry's site.
                    return tessarn_autofill_match(v, n, kMaster, "https://long.example.com/x");
                }},
        CallRow{"autofill_create", false,
                [](const std::uint8_t* v, std::size_t n) {
                    // Creates a new entry with an empty password. Its result is not expected to
                    // carry the long password.
                    return tessarn_autofill_create(v, n, kMaster, "New", "carol", "",
                                                   "https://n.test");
                }},
        CallRow{"autofill_link", false,
                [](const std::uint8_t* v, std::size_t n) {
                    // Links the long entry, named by its id, to another site.
                    return tessarn_autofill_link(v, n, kMaster, kLongId, "https://other.test");
                }},
        // A client may call from any thread: a finished thread's stack stays mapped for reuse.
        CallRow{"autofill_all_on_a_thread", true,
                [](const std::uint8_t* v, std::size_t n) {
                    char* result = nullptr;
                    // The lambda captures result by reference. join returns only after the thread
                    // has finished and stored it, so that thread's stack is already released to
                    // the pool when the scan runs.
                    std::thread([&] { result = tessarn_autofill_all(v, n, kMaster); }).join();
                    return result;
                }},
        CallRow{
            "otp_all", false,
            [](const std::uint8_t* v, std::size_t n) { return tessarn_otp_all(v, n, kMaster); }},
        CallRow{"otp_code", false,
                [](const std::uint8_t* v, std::size_t n) {
                    // Asks for the code of the long entry, the only entry with an otp field.
                    return tessarn_otp_code(v, n, kMaster, kLongId);
                }},
        CallRow{"otp_match", false,
                [](const std::uint8_t* v, std::size_t n) {
                    return tessarn_otp_match(v, n, kMaster, "https://long.example.com");
                }},
        CallRow{"passkey_all", false,
                [](const std::uint8_t* v, std::size_t n) {
                    return tessarn_passkey_all(v, n, kMaster);
                }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
