// The wake channel as one eventfd: a counter that reads empty in one call.
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/posix/wake_channel.h"

namespace simwire::platform::posix {

WakeChannel::~WakeChannel() {
    if (read_fd_ >= 0)
        close(read_fd_);
}

int WakeChannel::open() {
    read_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    write_fd_ = read_fd_;
    return read_fd_ >= 0 ? 0 : errno;
}

void WakeChannel::signal() {
    const uint64_t one = 1;
    if (write(write_fd_, &one, sizeof one) < 0) {
        // The counter is full: the channel is readable anyway.
    }
}

void WakeChannel::drain() {
    uint64_t count;
    if (read(read_fd_, &count, sizeof count) < 0) {
        // Empty already.
    }
}

} // namespace simwire::platform::posix
