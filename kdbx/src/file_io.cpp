// Reading a vault file and replacing one atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessarn/base/replace_file.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::kdbx {

namespace {

// Wraps errno as a generic-category error code; it must run right after the failing call, before
// anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

KdbxError io_error() { return KdbxError::io(last_error()); }

// Reads the whole file: the size from fstat only reserves room, and the loop reads until read
// returns 0, so a file whose reported size is 0, or that grows meanwhile, is still read in full.
Result<std::vector<std::uint8_t>> read_all(const std::filesystem::path& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return tl::make_unexpected(io_error());
    std::vector<std::uint8_t> data;
    struct stat st {};
    // A failed fstat is not an error here; the vector then simply grows as chunks arrive.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal before any data arrived is retried rather than
            // reported.
            if (errno == EINTR) continue;
            return tl::make_unexpected(io_error());
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

}  // namespace

Result<core::Vault> open_file(const std::filesystem::path& path, const UnlockKey& key) {
    Result<std::vector<std::uint8_t>> bytes = read_all(path);
    // A read failure is passed on unchanged; the bytes are only handed on once the whole file has
    // been read.
    if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
    return open_bytes(*bytes, key);
}

Result<void> save_file(const core::Vault& vault, const std::filesystem::path& path,
                       const UnlockKey& key) {
    Result<std::vector<std::uint8_t>> bytes = save_bytes(vault, key);
    if (!bytes) return tl::make_unexpected(std::move(bytes.error()));

    // A path such as "/" names only a root and has no file part to write.
    if (path.empty() || !path.has_relative_path()) {
        return tl::make_unexpected(
            KdbxError::io(std::make_error_code(std::errc::invalid_argument), "path has no parent"));
    }
    // Replacing a link would cut it off from the file it names: write that file instead.
    auto target = files::resolve_links(path.string());
    if (!target) return tl::make_unexpected(KdbxError::io(target.error().code));
    std::filesystem::path dir = std::filesystem::path(*target).parent_path();
    // A bare name such as "vault.kdbx" has an empty parent, so the current directory is created
    // and used.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return tl::make_unexpected(KdbxError::io(ec));

    // The file keeps its permissions; a new vault file is readable by its owner only.
    files::ReplaceOptions options;
    options.keep_permissions = true;
    auto replaced = files::replace_file(*target, *bytes, options);
    if (!replaced) return tl::make_unexpected(KdbxError::io(replaced.error().code));
    return {};
}

}  // namespace tessarn::kdbx
