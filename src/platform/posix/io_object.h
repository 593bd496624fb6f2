// What the connectors share with the completion engine: wrapping a connected
// stream socket in an I/O object, and reaching an object's descriptor safely.
#pragma once

#include <functional>

#include "platform/platform.h"

namespace simwire::platform::posix {

// A named pipe reports the peer's close as a broken pipe, a socket as a
// 0-byte success; otherwise both kinds behave alike.
enum class IoKind { kPipe, kSocket };

// Takes ownership of `fd`, a connected stream socket, and names it by a new
// handle, or closes it and gives kInvalidIoHandle when there is no memory. The
// descriptor is made non-blocking when the handle is bound.
IoHandle make_io_handle(int fd, IoKind kind);

// Runs `use` with the descriptor under the object's lock, so that a close on
// another thread cannot slip in between. False (and the last error set) for a
// closed or unknown handle.
bool with_io_fd(IoHandle handle, const std::function<void(int fd)>& use);

} // namespace simwire::platform::posix
