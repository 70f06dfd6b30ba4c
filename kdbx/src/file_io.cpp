// Reading a vault file and replacing one atomically.
#include <botan/system_rng.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tessarn/kdbx/storage.h"

namespace tessarn::kdbx {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

KdbxError io_error() { return KdbxError::io(last_error()); }

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Closes now, reporting the error that close may carry (delayed write errors).
    bool close() {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

Result<std::vector<std::uint8_t>> read_all(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return tl::make_unexpected(io_error());
    std::vector<std::uint8_t> data;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(io_error());
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string random_name() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Botan::RandomNumberGenerator& rng = Botan::system_rng();
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) {
        std::uint8_t b = 0;
        // Rejection sampling keeps the choice uniform over the 62 characters.
        do {
            rng.randomize(&b, 1);
        } while (b >= 248);
        name += kAlphabet[b % 62];
    }
    return name;
}

// The file a path names after following symbolic links at its last component; the path itself
// when it is no link. A dangling link names the file to create.
Result<std::filesystem::path> follow_links(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    // The kernel's own bound on links followed in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return tl::make_unexpected(io_error());
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(current, ec);
        if (ec) return tl::make_unexpected(KdbxError::io(ec));
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return tl::make_unexpected(
        KdbxError::io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

}  // namespace

Result<core::Vault> open_file(const std::filesystem::path& path, const UnlockKey& key) {
    Result<std::vector<std::uint8_t>> bytes = read_all(path);
    if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
    return open_bytes(*bytes, key);
}

Result<void> save_file(const core::Vault& vault, const std::filesystem::path& path,
                       const UnlockKey& key) {
    Result<std::vector<std::uint8_t>> bytes = save_bytes(vault, key);
    if (!bytes) return tl::make_unexpected(std::move(bytes.error()));

    if (path.empty() || !path.has_relative_path()) {
        return tl::make_unexpected(
            KdbxError::io(std::make_error_code(std::errc::invalid_argument), "path has no parent"));
    }
    // Replacing a link would cut it off from the file it names: write that file instead.
    Result<std::filesystem::path> resolved = follow_links(path);
    if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
    const std::filesystem::path& target = *resolved;
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return tl::make_unexpected(KdbxError::io(ec));

    // The new file takes the old file's permissions; a new vault file is readable by its owner
    // only.
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

    std::filesystem::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 65536; ++attempt) {
        temp = dir / random_name();
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (raw_fd >= 0 || errno != EEXIST) break;
    }
    if (raw_fd < 0) {
        if (errno == EEXIST) {
            return tl::make_unexpected(KdbxError::io(std::make_error_code(std::errc::file_exists),
                                                     "too many temporary files exist"));
        }
        return tl::make_unexpected(io_error());
    }
    Fd fd(raw_fd);
    const auto give_up = [&temp](KdbxError error) -> Result<void> {
        ::unlink(temp.c_str());
        return tl::make_unexpected(std::move(error));
    };

    if (::fchmod(fd.get(), mode) != 0) return give_up(io_error());
    if (!write_all(fd.get(), *bytes)) return give_up(io_error());
    if (::fsync(fd.get()) != 0) return give_up(io_error());
    if (!fd.close()) return give_up(io_error());

    // A rename refused for permission (a scanner holding the file, say) is tried a few times.
    for (int attempt = 1;; ++attempt) {
        if (::rename(temp.c_str(), target.c_str()) == 0) break;
        const bool denied = errno == EACCES || errno == EPERM;
        if (!denied || attempt == 10) return give_up(io_error());
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }

    // Make the rename itself durable.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return tl::make_unexpected(io_error());
    if (::fsync(dir_fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return tl::make_unexpected(io_error());
    return {};
}

}  // namespace tessarn::kdbx
