#pragma once
// Replacing a file so that a reader sees either the old or the new content, never a part of it.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "tessarn/base/result.h"

namespace tessarn::files {

// Owns a file descriptor: closed when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    // Closes now, reporting the error that close may carry (delayed write errors).
    bool close();

private:
    int m_fd;
};

struct ReplaceOptions {
    // Write the file a symbolic link at `path` names (the link stays a link; a dangling link
    // names the file to create). Otherwise a link at `path` is itself replaced.
    bool through_links = false;
    // The new file takes the old file's permissions (and owner, where allowed); otherwise, and
    // for a new file, it is readable by its owner only.
    bool keep_permissions = false;
    // The temporary file is `path` + this suffix, and one left by a crash is replaced. Empty:
    // `path` + ".tmp-" + six random characters.
    std::string fixed_temp_suffix;
    // Asked once the new content is on disk, right before the rename: false leaves the target
    // as it is (someone else wrote it since it was read) and fails with `target_changed`.
    std::function<bool(const std::string& target)> target_unchanged;
};

// The `what` of a replacement that `target_unchanged` stopped.
inline constexpr const char* target_changed = "Target changed since it was read";

struct ReplaceError {
    const char* what;  // "Cannot create file", "Cannot write to file", ...
    std::string path;  // the file the step failed on (the temporary one or the target)
    std::error_code code;
};

// The file `path` names after following symbolic links at its last component; `path` itself
// when it is no link. A dangling link names the file to create.
Expected<std::string, ReplaceError> resolve_links(const std::string& path);

// A temporary file beside the target, written, flushed to disk and renamed over the target; the
// folder is flushed too. The temporary file never outlives a failure. The folder must exist.
Expected<void, ReplaceError> replace_file(const std::string& path,
                                          std::span<const std::uint8_t> bytes,
                                          const ReplaceOptions& options = {});

}  // namespace tessarn::files
