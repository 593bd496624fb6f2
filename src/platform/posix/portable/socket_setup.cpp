// Sockets where the system call flags of Linux may be missing: where the
// socket call takes no SOCK_CLOEXEC (macOS) fcntl makes them non-blocking and
// closed on exec; a send that must not raise SIGPIPE takes MSG_NOSIGNAL
// where it exists (FreeBSD), else SO_NOSIGPIPE set on the socket (macOS),
// else SIGPIPE held blocked on the sending thread for the length of the send.
// cmake/posix_features.cmake checks which the system has.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/socket_setup.h"
#include "simwire/posix_features.h"

namespace simwire::platform::posix {

namespace {

int set_flag(int fd, int get, int set, int flag) {
    const int flags = fcntl(fd, get);
    if (flags < 0)
        return errno;
    if ((flags & flag) == 0 && fcntl(fd, set, flags | flag) < 0)
        return errno;
    return 0;
}

} // namespace

#if SIMWIRE_HAVE_SOCK_CLOEXEC

int open_socket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

#else

int open_socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type, protocol);
    if (fd < 0)
        return -1;
    // Another thread's fork may inherit the descriptor before this; its exec
    // no longer does.
    int error = set_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC);
    if (error == 0)
        error = set_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK);
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

#endif

int prepare_for_io(int fd) {
#if !SIMWIRE_HAVE_MSG_NOSIGNAL && SIMWIRE_HAVE_SO_NOSIGPIPE
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
        return errno;
#endif
    return set_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK);
}

#if SIMWIRE_HAVE_MSG_NOSIGNAL

ssize_t send_without_signal(int fd, const void* data, size_t length) {
    return ::send(fd, data, length, MSG_NOSIGNAL);
}

#elif SIMWIRE_HAVE_SO_NOSIGPIPE

// prepare_for_io set SO_NOSIGPIPE on every socket that reaches here.
ssize_t send_without_signal(int fd, const void* data, size_t length) {
    return ::send(fd, data, length, 0);
}

#else

// A SIGPIPE that the send raises stays pending while it is blocked, and is
// taken here before the thread's mask is restored; one that was pending
// before belongs to somebody else and is left alone.
ssize_t send_without_signal(int fd, const void* data, size_t length) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    const bool blocked = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0;
    const ssize_t n = ::send(fd, data, length, 0);
    const int error = errno;
    if (blocked) {
        if (n < 0 && error == EPIPE && !pending_before) {
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                int taken;
                sigwait(&pipe_only, &taken);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    errno = error;
    return n;
}

#endif

} // namespace simwire::platform::posix
