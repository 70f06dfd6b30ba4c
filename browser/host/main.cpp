// tessarn-browser-host: the native messaging host that a browser starts for the KeePassXC-Browser
// extension. It relays the browser's frames (a 32-bit length in the machine's byte order, then
// that much JSON) unchanged to the running Tessarn over its Unix socket and Tessarn's frames back.
// It holds no key and reads nothing of the messages but the action, which it needs to answer
// "not running" while Tessarn does not listen. The browser never starts or stops the window.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

// What a browser accepts from a native host, and what we take from it.
constexpr std::uint32_t kMaxFrame = 1024 * 1024;

// The socket Tessarn listens on; none when its folder is missing or not ours alone.
std::optional<std::string> socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime != nullptr && runtime[0] == '/'
                             ? std::string(runtime) + "/tessarn"
                             : "/tmp/tessarn-" + std::to_string(::getuid());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return folder + "/browser-host.sock";
}

int connect_to_tessarn() {
    const auto path = socket_path();
    if (!path) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path->size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path->data(), path->size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    // Only a process of this user may answer for Tessarn.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_frame(int fd, const std::string& json) {
    const auto length = static_cast<std::uint32_t>(json.size());
    char header[4];
    std::memcpy(header, &length, 4);
    return write_all(fd, header, 4) && write_all(fd, json.data(), json.size());
}

// Whole frames taken off the front of a buffer; false when a length is out of bounds.
template <class Fn>
bool take_frames(std::string& buffer, Fn&& each) {
    while (buffer.size() >= 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, buffer.data(), 4);
        if (length == 0 || length > kMaxFrame) return false;
        if (buffer.size() < 4 + static_cast<std::size_t>(length)) break;
        if (!each(buffer.substr(0, 4 + length))) return false;
        buffer.erase(0, 4 + length);
    }
    return true;
}

// The extension's own answer for a host that cannot reach its application.
std::string not_running(const std::string& frame) {
    nlohmann::json reply = {{"errorCode", "5"}, {"error", "Tessarn is not running"}};
    const auto request = nlohmann::json::parse(frame.begin() + 4, frame.end(), nullptr, false);
    if (request.is_object() && request.contains("action") && request["action"].is_string()) {
        reply["action"] = request["action"];
    }
    return reply.dump();
}

}  // namespace

int main() {
    int tessarn = connect_to_tessarn();
    std::string from_browser;
    std::string from_tessarn;
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {tessarn, POLLIN, 0}};
        const nfds_t count = tessarn >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;  // the browser closed the port
            from_browser.append(chunk, static_cast<std::size_t>(n));
            const bool ok = take_frames(from_browser, [&tessarn](const std::string& frame) {
                if (tessarn < 0) tessarn = connect_to_tessarn();
                if (tessarn >= 0 && write_all(tessarn, frame.data(), frame.size())) return true;
                if (tessarn >= 0) ::close(tessarn);
                tessarn = -1;
                return write_frame(STDOUT_FILENO, not_running(frame));
            });
            if (!ok) return 1;
        }
        if (count == 2 && fds[1].revents != 0) {
            const ssize_t n = ::read(tessarn, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Tessarn went away (quit, or browser integration turned off): the next message
                // tries again.
                ::close(tessarn);
                tessarn = -1;
                from_tessarn.clear();
                continue;
            }
            from_tessarn.append(chunk, static_cast<std::size_t>(n));
            const bool ok = take_frames(from_tessarn, [](const std::string& frame) {
                return write_all(STDOUT_FILENO, frame.data(), frame.size());
            });
            if (!ok) return 1;
        }
    }
}
