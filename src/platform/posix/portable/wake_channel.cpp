// The wake channel as a self-pipe: a byte written makes the read end
// readable; draining reads until the pipe is empty.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/wake_channel.h"

namespace simwire::platform::posix {

namespace {

int set_flags(int fd) {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status | O_NONBLOCK) < 0)
        return errno;
    const int descriptor = fcntl(fd, F_GETFD);
    if (descriptor < 0 || fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) < 0)
        return errno;
    return 0;
}

} // namespace

WakeChannel::~WakeChannel() {
    if (read_fd_ >= 0)
        close(read_fd_);
    if (write_fd_ >= 0)
        close(write_fd_);
}

int WakeChannel::open() {
    int ends[2];
    if (pipe(ends) != 0)
        return errno;
    int error = set_flags(ends[0]);
    if (error == 0)
        error = set_flags(ends[1]);
    if (error != 0) {
        close(ends[0]);
        close(ends[1]);
        return error;
    }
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
