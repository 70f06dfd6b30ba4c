/*
 * Replaces a file in place by writing the new bytes to a temporary file beside the target,
 * flushing it, renaming it over the target and flushing the folder. `replace_file` drives these
 * steps. It optionally uses `resolve_links` to find the real target and `create_temporary` to make
 * the temporary file. Every failure becomes a `ReplaceError` carrying an errno in the generic
 * category. Until the rename succeeds, every failure path unlinks the temporary file. Once the
 * rename is done, a failure only concerns flushing the folder.
 */
#include "tessarn/base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace tessarn::files {
namespace {

// Using the generic category lets callers compare codes against std::errc values, such as
// too_many_symbolic_link_levels.
Unexpected<ReplaceError> failure(const char* what, const std::string& path, int error) {
    return fail(ReplaceError{what, path, std::error_code(error, std::generic_category())});
}

// Examples: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A new temporary file, private to the user, that is no link and was not there before.
int create_temporary(const std::string& target, const ReplaceOptions& options, std::string& temp) {
    if (options.fixed_temp_suffix.empty()) {
        std::string pattern = target + ".tmp-XXXXXX";
        // mkostemp creates the file exclusively with mode 0600.
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        // `temp` takes the name mkostemp filled in. If mkostemp failed, it is still the pattern,
        // which is why the caller reports the target instead.
        temp = std::move(pattern);
        return fd;
    }
    temp = target + options.fixed_temp_suffix;
    // O_EXCL together with O_NOFOLLOW fails on any existing name, including a symbolic link, so a
    // planted link is never written through.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left behind by a crash during an earlier save. Removing the name never follows a link;
        // a folder of that name is not ours and stays.
        struct stat st {};
        // lstat and unlink act on the name itself, so a stale link is removed and the file it
        // points to is left alone. Forcing errno back to EEXIST gives the caller one consistent
        // reason, whatever lstat or unlink left behind.
        if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(temp.c_str()) == 0)
            fd = ::open(temp.c_str(), flags, 0600);
        else
            errno = EEXIST;
    }
    return fd;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may store fewer bytes than asked, so the loop continues from `done`. On failure
        // errno is left for the caller.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

UniqueFd::~UniqueFd() {
    // A negative descriptor means a failed open or one already closed through close(), so nothing
    // is closed twice.
    if (m_fd >= 0) ::close(m_fd);
}

bool UniqueFd::close() {
    const int fd = m_fd;
    // The descriptor is cleared before closing, so the destructor cannot close a number the system
    // may already have handed out again.
    m_fd = -1;
    return ::close(fd) == 0;
}

Expected<std::string, ReplaceError> resolve_links(const std::string& path) {
    std::string current = path;
    // The kernel's own bound on links followed in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return failure("Cannot resolve path", current, errno);
        }
        if (!S_ISLNK(st.st_mode)) return current;
        // readlink does not add a terminator. A result that fills all PATH_MAX + 1 bytes may have
        // been cut short, so it is refused.
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return failure("Cannot resolve path", current, errno);
        if (static_cast<std::size_t>(n) >= target.size())
            return failure("Cannot resolve path", current, ENAMETOOLONG);
        std::string next(target.data(), static_cast<std::size_t>(n));
        // A relative link target is read against the link's own folder. For example, "b" from
        // "dir/a" becomes "dir/b".
        current = next.starts_with('/') ? next : parent_of(current) + "/" + next;
    }
    return failure("Cannot resolve path", path, ELOOP);
}

Expected<void, ReplaceError> replace_file(const std::string& path,
                                          std::span<const std::uint8_t> bytes,
                                          const ReplaceOptions& options) {
    std::string target = path;
    if (options.through_links) {
        auto resolved = resolve_links(path);
        if (!resolved) return fail(std::move(resolved.error()));
        target = std::move(*resolved);
    }
    struct stat old {};
    // stat follows links, and only an existing regular file counts as being replaced. Otherwise
    // the new file keeps mkostemp's or open's 0600 mode.
    const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    std::string temp;
    UniqueFd fd(create_temporary(target, options, temp));
    if (fd.get() < 0)
        return failure("Cannot create file", options.fixed_temp_suffix.empty() ? target : temp,
                       errno);
    // Each failure before the rename unlinks the temporary file and then reports. This is what
    // keeps the promise that no temporary file outlives a failure.
    const auto give_up = [&temp](const char* what, const std::string& named, int error) {
        ::unlink(temp.c_str());
        return failure(what, named, error);
    };

    if (options.keep_permissions && replacing) {
        // Masking with 07777 copies the permission, setuid, setgid and sticky bits but not the
        // file type bits.
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
            return give_up("Cannot set mode", temp, errno);
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return give_up("Cannot set owner", temp, errno);
    }
    if (!write_all(fd.get(), bytes)) return give_up("Cannot write to file", temp, errno);
    // The data reaches the disk before the rename, so a crash cannot leave the target's name
    // pointing at content that was never written.
    if (::fsync(fd.get()) != 0) return give_up("Cannot flush file", temp, errno);
    // close can report a delayed write error, so it is checked before the file is published.
    if (!fd.close()) return give_up("Cannot close file", temp, errno);
    if (options.target_unchanged && !options.target_unchanged(target))
        return give_up(target_changed, target, EAGAIN);

    // A rename refused for permission (a scanner holding the file, say) is tried a few times.
    for (int attempt = 1;; ++attempt) {
        if (::rename(temp.c_str(), target.c_str()) == 0) break;
        const bool denied = errno == EACCES || errno == EPERM;
        if (!denied || attempt == 10) return give_up("Cannot rename file", target, errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }

    // Make the rename itself durable; some file systems cannot flush a folder.
    const std::string folder = parent_of(target);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // From here on the temporary name is already gone, so failures return without unlinking, and
    // the new content is already in place.
    if (dir.get() < 0) return failure("Cannot flush folder", folder, errno);
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return failure("Cannot flush folder", folder, errno);
    return {};
}

}  // namespace tessarn::files
