// Where a named pipe lives on POSIX: \\SERVER\pipe\NAME is the Unix-domain
// stream socket PIPE_DIR/NAME, with every \ of NAME turned into /.
#pragma once

#include <string>

namespace simwire::platform::posix {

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
