// How this system makes a socket ready for the completion engine: non-blocking
// and closed on exec from the start, and a send to a peer that has gone
// failing with EPIPE rather than raising SIGPIPE, which would end the
// program. Linux does each in the call itself (linux/); the portable version
// takes the same flags where the system has them, else fcntl, SO_NOSIGPIPE
// or a SIGPIPE blocked around the send (portable/, as configured).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace simwire::platform::posix {

// A new socket, non-blocking and closed on exec. The descriptor, or -1 with
// errno set.
int open_socket(int family, int type, int protocol);

// Makes a connected socket (ours or one handed to us) non-blocking and, where
// the system needs it per socket, silent on a broken connection. 0 or the
// errno.
int prepare_for_io(int fd);

// send(2) that never raises SIGPIPE.
ssize_t send_without_signal(int fd, const void* data, size_t length);

} // namespace simwire::platform::posix
