// Named pipes: opening the simulator's Unix-domain socket, and waiting for a
// busy one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/io_object.h"
#include "platform/posix/last_error.h"
#include "platform/posix/pipe_path.h"

namespace simwire::platform {

namespace posix {

namespace {

const char* nonempty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool same_text_no_case(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// The parts of NAME in \\SERVER\pipe\NAME, split at each \.
struct ParsedPipe {
    PipePath result = PipePath::kMalformed;
    std::string directory;
    std::vector<std::string> parts;
};

ParsedPipe parse_pipe_path(const char* path) {
    ParsedPipe parsed;
    if (!path || path[0] != '\\' || path[1] != '\\')
        return parsed;
    const char* server = path + 2;
    const char* server_end = std::strchr(server, '\\');
    if (!server_end)
        return parsed;
    const char* kind = server_end + 1;
    if (!same_text_no_case(kind, "pipe\\", 5))
        return parsed;
    const std::string server_name(server, server_end);
    if (!server_name.empty() && server_name != ".") {
        parsed.result = PipePath::kRemote;
        return parsed;
    }
    const char* name = kind + 5;
    for (const char* part = name;;) {
        const char* end = std::strchr(part, '\\');
        const std::string piece = end ? std::string(part, end) : std::string(part);
        if (piece.empty() || piece == "." || piece == ".." || piece.find('/') != std::string::npos) {
            parsed.result = PipePath::kBadName;
            return parsed;
        }
        parsed.parts.push_back(piece);
        if (!end)
            break;
        part = end + 1;
    }
    parsed.directory = pipe_directory();
    parsed.result = PipePath::kLocal;
    return parsed;
}

std::string join(const std::string& directory, const std::vector<std::string>& parts, size_t count) {
    std::string path = directory;
    for (size_t i = 0; i < count; ++i)
        path += "/" + parts[i];
    return path;
}

bool owned_by_us(const struct stat& status) {
    return status.st_uid == geteuid() || status.st_uid == 0;
}

// Whether the socket and every folder from the pipe directory down to it
// belong to us (or root) and no other user can change what they hold: else
// another local user could be posing as the simulator.
bool trusted(const ParsedPipe& pipe) {
    for (size_t depth = 0; depth < pipe.parts.size(); ++depth) {
        struct stat status;
        if (stat(join(pipe.directory, pipe.parts, depth).c_str(), &status) != 0)
            return false;
        if (!S_ISDIR(status.st_mode) || !owned_by_us(status) ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
    }
    struct stat status;
    const std::string socket_path = join(pipe.directory, pipe.parts, pipe.parts.size());
    return lstat(socket_path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && owned_by_us(status);
}

uint32_t error_for(PipePath result) {
    return result == PipePath::kMalformed ? kErrorBadPathname : kErrorFileNotFound;
}

// Resolves `path` to its socket path, or gives the error of an open.
uint32_t resolve(const char* path, ParsedPipe* parsed, std::string* socket_path) {
    *parsed = parse_pipe_path(path);
    if (parsed->result != PipePath::kLocal)
        return error_for(parsed->result);
    *socket_path = join(parsed->directory, parsed->parts, parsed->parts.size());
    if (socket_path->size() >= sizeof(sockaddr_un::sun_path))
        return error_for(PipePath::kTooLong);
    return 0;
}

// One connect that never waits: 0 with the descriptor, kErrorPipeBusy when the
// listener's backlog is full, kErrorFileNotFound when nobody listens there.
uint32_t try_connect(const ParsedPipe& pipe, const std::string& socket_path, int* fd_out) {
    if (!trusted(pipe))
        return kErrorFileNotFound;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return static_cast<uint32_t>(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        *fd_out = fd;
        return 0;
    }
    const int error = errno;
    ::close(fd);
    switch (error) {
    case EAGAIN: return kErrorPipeBusy;
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED: return kErrorFileNotFound; // a socket file that nobody listens on
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    default: return static_cast<uint32_t>(error);
    }
}

// The connection that wait_named_pipe made when the pipe became free, kept
// for the open that follows it on the same thread.
struct WaitedConnection {
    std::string socket_path;
    int fd = -1;

    void drop() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        socket_path.clear();
    }
    ~WaitedConnection() { drop(); }
};

thread_local WaitedConnection t_waited;

} // namespace

std::string pipe_directory() {
    if (const char* directory = nonempty_env("SIMWIRE_PIPE_DIR"))
        return directory;
    if (const char* runtime = nonempty_env("XDG_RUNTIME_DIR"))
        return std::string(runtime) + "/simwire";
    return "/tmp/simwire-" + std::to_string(geteuid());
}

PipePath pipe_socket_path(const char* path, std::string* socket_path) {
    ParsedPipe parsed;
    if (resolve(path, &parsed, socket_path) == 0)
        return PipePath::kLocal;
    return parsed.result == PipePath::kLocal ? PipePath::kTooLong : parsed.result;
}

} // namespace posix

uint32_t open_pipe(const char* path, IoHandle* handle) {
    if (!handle)
        return posix::fail(posix::kErrorInvalidParameter);
    *handle = kInvalidIoHandle;
    posix::ParsedPipe parsed;
    std::string socket_path;
    if (const uint32_t error = posix::resolve(path, &parsed, &socket_path))
        return posix::fail(error);

    int fd = -1;
    posix::WaitedConnection& waited = posix::t_waited;
    if (waited.fd >= 0 && waited.socket_path == socket_path) {
        fd = waited.fd;
        waited.fd = -1;
        waited.drop();
    } else if (const uint32_t error = posix::try_connect(parsed, socket_path, &fd)) {
        return posix::fail(error);
    }
    *handle = posix::make_io_handle(fd, posix::IoKind::kPipe);
    return *handle == kInvalidIoHandle ? posix::t_last_error : 0;
}

bool wait_named_pipe(const char* path, uint32_t timeout_ms) {
    constexpr uint32_t kForever = 0xFFFFFFFF;
    constexpr auto kRetryPause = std::chrono::milliseconds(10);
    posix::ParsedPipe parsed;
    std::string socket_path;
    if (const uint32_t error = posix::resolve(path, &parsed, &socket_path)) {
        posix::set_last_error(error);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int fd = -1;
        const uint32_t error = posix::try_connect(parsed, socket_path, &fd);
        if (error == 0) {
            posix::WaitedConnection& waited = posix::t_waited;
            waited.drop();
            waited.socket_path = socket_path;
            waited.fd = fd;
            return true;
        }
        if (error != kErrorPipeBusy) {
            posix::set_last_error(error);
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (timeout_ms != kForever && now >= deadline) {
            posix::set_last_error(posix::kErrorSemTimeout);
            return false;
        }
        const auto pause = timeout_ms == kForever
                               ? kRetryPause
                               : std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now);
        std::this_thread::sleep_for(pause);
    }
}

} // namespace simwire::platform
