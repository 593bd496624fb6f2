// Named pipes: opening the simulator's Unix-domain socket, and waiting for a
// busy one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/failure_reason.h"
#include "platform/platform.h"
#include "platform/posix/io_object.h"
#include "platform/posix/last_error.h"
#include "platform/posix/pipe_path.h"
#include "platform/posix/socket_setup.h"
#include "platform/posix/text.h"

namespace simwire::platform {

namespace posix {

namespace {

// The parts of NAME in \\SERVER\pipe\NAME, split at each \.
struct ParsedPipe {
    // Starts as malformed, so the early returns of parse_pipe_path need not set it.
    PipePath result = PipePath::kMalformed;
    std::string directory;
    std::vector<std::string> parts;
};

// Works on the text alone, without touching the file system: \\.\pipe\sim\main gives the parts
// "sim" and "main". The directory is filled in only for kLocal.
ParsedPipe parse_pipe_path(const char* path) {
    ParsedPipe parsed;
    // The tests run left to right, so a null path is never read, nor a short one past its
    // terminating zero.
    if (!path || path[0] != '\\' || path[1] != '\\')
        return parsed;
    const char* server = path + 2;
    const char* server_end = std::strchr(server, '\\');
    if (!server_end)
        return parsed;
    const char* kind = server_end + 1;
    if (!equal_ascii_no_case(kind, "pipe\\", 5))
        return parsed;
    const std::string server_name(server, server_end);
    // An empty server, as in \\\pipe\NAME, counts as this machine, just like ".".
    if (!server_name.empty() && server_name != ".") {
        parsed.result = PipePath::kRemote;
        return parsed;
    }
    const char* name = kind + 5;
    for (const char* part = name;;) {
        const char* end = std::strchr(part, '\\');
        const std::string piece = end ? std::string(part, end) : std::string(part);
        if (piece.empty() || piece == "." || piece == ".." ||
            piece.find('/') != std::string::npos) {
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

// Takes only the first `count` parts: 0 gives the directory itself, and 1 of "sim", "main" gives
// DIRECTORY/sim.
std::string join(const std::string& directory, const std::vector<std::string>& parts,
                 size_t count) {
    std::string path = directory;
    for (size_t i = 0; i < count; ++i)
        path += "/" + parts[i];
    return path;
}

// Compares the effective user, the same id that pipe_directory puts into its /tmp name.
bool owned_by_us(const struct stat& status) {
    return status.st_uid == geteuid() || status.st_uid == 0;
}

// Why the socket or a folder from the pipe directory down to it cannot be
// trusted, in plain words; empty when all belong to us (or root) and no other
// user can change what they hold. Else another local user could be posing as
// the simulator.
std::string distrust_reason(const ParsedPipe& pipe) {
    // Goes from the top down and stops one short of the socket: for the parts "sim" and "main" it
    // examines DIRECTORY and DIRECTORY/sim, and leaves DIRECTORY/sim/main to the lstat below.
    for (size_t depth = 0; depth < pipe.parts.size(); ++depth) {
        const std::string folder = join(pipe.directory, pipe.parts, depth);
        const char* const which = depth == 0 ? "the pipe folder " : "the folder ";
        struct stat status;
        if (stat(folder.c_str(), &status) != 0) {
            // Taken at once, as building the strings below may change errno.
            const int error = errno;
            if (error == ENOENT)
                return std::string("nothing is listening: ") + which + folder + " does not exist";
            return std::string(which) + folder + " cannot be examined: " + std::strerror(error);
        }
        if (!S_ISDIR(status.st_mode))
            return std::string(which) + folder + " is not a folder";
        if (!owned_by_us(status))
            return std::string(which) + folder + " is owned by another user";
        // Only write permission matters: mode 0755 passes, 0775 does not.
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return std::string(which) + folder + " is writable by other users";
    }
    const std::string socket_path = join(pipe.directory, pipe.parts, pipe.parts.size());
    struct stat status;
    // lstat looks at a link itself; stat would follow it, and the test for a symbolic link below
    // could never be true.
    if (lstat(socket_path.c_str(), &status) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return "nothing is listening: no pipe at " + socket_path;
        return "the pipe " + socket_path + " cannot be examined: " + std::strerror(error);
    }
    if (S_ISLNK(status.st_mode))
        return "a symbolic link stands where the pipe should be: " + socket_path;
    if (S_ISREG(status.st_mode))
        return "a plain file stands where the pipe should be: " + socket_path;
    if (!S_ISSOCK(status.st_mode))
        return "something other than a pipe stands where the pipe should be: " + socket_path;
    if (!owned_by_us(status))
        return "the pipe " + socket_path + " is owned by another user";
    return std::string();
}

// Remote, badly named and too long paths share one code, so only the noted reason tells them
// apart.
uint32_t error_for(PipePath result) {
    return result == PipePath::kMalformed ? kErrorBadPathname : kErrorFileNotFound;
}

// Resolves `path` to its socket path, or gives the error of an open with the
// reason for it in `why`.
uint32_t resolve(const char* path, ParsedPipe* parsed, std::string* socket_path, std::string* why) {
    *parsed = parse_pipe_path(path);
    switch (parsed->result) {
    case PipePath::kLocal:
        break;
    case PipePath::kRemote:
        *why = "a pipe on another machine cannot be reached from here";
        return error_for(parsed->result);
    case PipePath::kBadName:
        *why = "the pipe name has an empty, \".\" or \"..\" part or a \"/\"";
        return error_for(parsed->result);
    // Only kMalformed comes here, as parse_pipe_path never gives kTooLong.
    default:
        *why = "the pipe name is not of the form \\\\SERVER\\pipe\\NAME";
        return error_for(parsed->result);
    }
    *socket_path = join(parsed->directory, parsed->parts, parsed->parts.size());
    // Strictly less, so that a path of exactly the limit still has room for its terminating zero:
    // 107 bytes and the zero fill 108.
    static_assert(kSocketPathLimit < sizeof(sockaddr_un::sun_path));
    if (socket_path->size() > kSocketPathLimit) {
        *why = "the pipe path is too long for a socket address on this system (" +
               std::to_string(socket_path->size()) + " bytes, at most " +
               std::to_string(kSocketPathLimit) + "): " + *socket_path;
        // parsed->result stays kLocal here; pipe_socket_path recognises a path that is too long by
        // that.
        return error_for(PipePath::kTooLong);
    }
    return 0;
}

// One connect that never waits: 0 with the descriptor, kErrorPipeBusy when the
// listener's backlog is full, kErrorFileNotFound when nobody listens there.
// Any failure but busy gives its reason in `why`.
uint32_t try_connect(const ParsedPipe& pipe, const std::string& socket_path, int* fd_out,
                     std::string* why) {
    *why = distrust_reason(pipe);
    // The assignment above also clears what an earlier round of wait_named_pipe left in the
    // string. A socket that fails the checks is reported as not found, even though it may exist.
    if (!why->empty())
        return kErrorFileNotFound;
    // The socket is non-blocking, so a full backlog shows up as EAGAIN below instead of holding
    // the thread.
    const int fd = open_socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        const int error = errno;
        *why = std::string("no socket could be made: ") + std::strerror(error);
        return static_cast<uint32_t>(error);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating zero too. This fits only because resolve has checked the length, so
    // it must run first.
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        *fd_out = fd;
        return 0;
    }
    // Saved before the close, which may set errno itself.
    const int error = errno;
    ::close(fd);
    switch (error) {
    case EAGAIN:
        return kErrorPipeBusy;
    // The listener may have gone since distrust_reason looked, so a missing path needs an answer
    // here as well.
    case ENOENT:
    case ENOTDIR:
        *why = "nothing is listening: no pipe at " + socket_path;
        return kErrorFileNotFound;
    case ECONNREFUSED: // a socket file that nobody listens on
        *why = "nothing is listening at " + socket_path;
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
        *why = "access to the pipe " + socket_path + " was denied";
        return kErrorAccessDenied;
    default:
        *why = "the pipe " + socket_path + " could not be opened: " + std::strerror(error);
        return static_cast<uint32_t>(error);
    }
}

// Records `error` as the last error and notes `why` as the reason of the
// failed attempt; gives the error back.
uint32_t refuse(uint32_t error, std::string why) {
    note_failure_reason(std::move(why));
    return fail(error);
}

// The connection that wait_named_pipe made when the pipe became free, kept
// for the open that follows it on the same thread.
struct WaitedConnection {
    // Says which pipe the descriptor belongs to; open_pipe takes it only for the same path.
    std::string socket_path;
    int fd = -1;

    // Resetting to -1 makes a second call harmless, including the one from the destructor.
    void drop() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        socket_path.clear();
    }
    // Closes, at the end of the thread, a connection that no open came to fetch.
    ~WaitedConnection() { drop(); }
};

// One for each thread, so it needs no lock, and an open on another thread has to make its own
// connection.
thread_local WaitedConnection t_waited;

} // namespace

// Reads the environment at each call and does not create the folder. User 1000 with neither
// variable gets /tmp/simwire-1000.
std::string pipe_directory() {
    if (const char* directory = nonempty_env("SIMWIRE_PIPE_DIR"))
        return directory;
    if (const char* runtime = nonempty_env("XDG_RUNTIME_DIR"))
        return std::string(runtime) + "/simwire";
    return "/tmp/simwire-" + std::to_string(geteuid());
}

// Goes through the same resolve as an open, so both agree on the path, but does not look whether
// anything is there.
PipePath pipe_socket_path(const char* path, std::string* socket_path) {
    ParsedPipe parsed;
    std::string why;
    if (resolve(path, &parsed, socket_path, &why) == 0)
        return PipePath::kLocal;
    // resolve failed although the name itself parsed, which leaves only the length as the cause.
    return parsed.result == PipePath::kLocal ? PipePath::kTooLong : parsed.result;
}

} // namespace posix

// Makes one attempt and does not wait: on kErrorPipeBusy the caller is expected to call
// wait_named_pipe and then open again on the same thread.
uint32_t open_pipe(const char* path, IoHandle* handle) {
    if (!handle)
        return posix::fail(posix::kErrorInvalidParameter);
    *handle = kInvalidIoHandle;
    posix::ParsedPipe parsed;
    std::string socket_path;
    std::string why;
    if (const uint32_t error = posix::resolve(path, &parsed, &socket_path, &why))
        return posix::refuse(error, std::move(why));

    int fd = -1;
    posix::WaitedConnection& waited = posix::t_waited;
    // Uses the connection that the wait already won; a fresh connect could find the backlog full
    // again.
    if (waited.fd >= 0 && waited.socket_path == socket_path) {
        fd = waited.fd;
        // Ownership has moved to `fd`: without this, drop would close the descriptor about to be
        // handed out.
        waited.fd = -1;
        waited.drop();
    } else if (const uint32_t error = posix::try_connect(parsed, socket_path, &fd, &why)) {
        // A busy pipe is no reason yet: the caller waits for it.
        return error == kErrorPipeBusy ? posix::fail(error) : posix::refuse(error, std::move(why));
    }
    *handle = posix::make_io_handle(fd, posix::IoKind::kPipe);
    return *handle == kInvalidIoHandle ? posix::t_last_error : 0;
}

// Waits by trying to connect again and again. The connection that succeeds is kept in t_waited for
// open_pipe, not closed.
bool wait_named_pipe(const char* path, uint32_t timeout_ms) {
    constexpr uint32_t kForever = 0xFFFFFFFF;
    constexpr auto kRetryPause = std::chrono::milliseconds(10);
    posix::ParsedPipe parsed;
    std::string socket_path;
    std::string why;
    // Resolved once before the loop, so a bad name fails at once and each round tries the same
    // path.
    if (const uint32_t error = posix::resolve(path, &parsed, &socket_path, &why)) {
        posix::refuse(error, std::move(why));
        return false;
    }
    // For kForever this lies some 49.7 days ahead, but the loop then never looks at it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int fd = -1;
        const uint32_t error = posix::try_connect(parsed, socket_path, &fd, &why);
        if (error == 0) {
            posix::WaitedConnection& waited = posix::t_waited;
            // Only one connection is kept per thread, so an earlier one that was never opened is
            // closed here, whatever its path.
            waited.drop();
            waited.socket_path = socket_path;
            waited.fd = fd;
            return true;
        }
        // Only a busy pipe is waited for; a missing one fails without using up the time-out.
        if (error != kErrorPipeBusy) {
            posix::refuse(error, std::move(why));
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        // Checked after the attempt, so a time-out of 0 still tries once.
        if (timeout_ms != kForever && now >= deadline) {
            posix::set_last_error(kErrorSemTimeout);
            return false;
        }
        // The last pause is cut to the time left: with 25 ms and quick attempts, the pauses are
        // about 10, 10 and 5 ms, and one more attempt follows.
        const auto pause =
            timeout_ms == kForever
                ? kRetryPause
                : std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now);
        std::this_thread::sleep_for(pause);
    }
}

} // namespace simwire::platform
