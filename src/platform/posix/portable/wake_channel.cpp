// The wake channel as a self-pipe: a byte written makes the read end
// readable; draining reads until the pipe is empty. pipe2 makes both ends
// non-blocking and closed on exec where the system has it (FreeBSD); fcntl
// does it afterwards elsewhere (macOS).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/wake_channel.h"
#include "simwire/posix_features.h"

namespace simwire::platform::posix {

namespace {

#if SIMWIRE_HAVE_PIPE2

int make_pipe(int ends[2]) { return pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : errno; }

#else

int set_flags(int fd) {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status | O_NONBLOCK) < 0)
        return errno;
    const int descriptor = fcntl(fd, F_GETFD);
    if (descriptor < 0 || fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) < 0)
        return errno;
    return 0;
}

int make_pipe(int ends[2]) {
    if (pipe(ends) != 0)
        return errno;
    int error = set_flags(ends[0]);
    if (error == 0)
        error = set_flags(ends[1]);
    if (error != 0) {
        close(ends[0]);
        close(ends[1]);
    }
    return error;
}

#endif

} // namespace

WakeChannel::~WakeChannel() {
    if (read_fd_ >= 0)
        close(read_fd_);
    if (write_fd_ >= 0)
        close(write_fd_);
}

int WakeChannel::open() {
    int ends[2];
    if (const int error = make_pipe(ends))
        return error;
    read_fd_ = ends[0];
    write_fd_ = ends[1];
    return 0;
}

void WakeChannel::signal() {
    const char one = 1;
    ssize_t n;
    do {
        n = write(write_fd_, &one, 1);
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the pipe is full, so it is readable anyway.
}

void WakeChannel::drain() {
    char bytes[64];
    ssize_t n;
    do {
        n = read(read_fd_, bytes, sizeof bytes);
    } while (n == static_cast<ssize_t>(sizeof bytes) || (n < 0 && errno == EINTR));
}

} // namespace simwire::platform::posix
