// Where a named pipe lives on POSIX: \\SERVER\pipe\NAME is the Unix-domain
// stream socket PIPE_DIR/NAME, with every \ of NAME turned into /.
#pragma once

#include <cstddef>
#include <string>

#include "simwire/posix_features.h"

namespace simwire::platform::posix {

// The longest socket path that a socket address holds with its terminating
// zero: 107 bytes on Linux, 103 on macOS and the BSDs (and here too when
// their branches are forced).
constexpr size_t kSocketPathLimit = SIMWIRE_SUN_PATH_SIZE - 1;

enum class PipePath {
    kLocal,     // the socket path was formed
    kMalformed, // not \\SERVER\pipe\NAME
    kRemote,    // a server other than "." (or empty): not reachable here
    kBadName,   // a name with an empty, "." or ".." part or a /, which could leave its folder
    kTooLong,   // longer than a socket address holds
};

// $SIMWIRE_PIPE_DIR, else $XDG_RUNTIME_DIR/simwire, else /tmp/simwire-UID.
std::string pipe_directory();

// Forms the socket path of `path` under pipe_directory().
PipePath pipe_socket_path(const char* path, std::string* socket_path);

} // namespace simwire::platform::posix
