// Where the platform keeps the places that the client looks in, in words for a
// report of what an open tried: the file behind a pipe name on POSIX, the
// registry's store of the published ports.
#pragma once

#include <string>

namespace simwire::platform {

// The pipe "\\SERVER\pipe\NAME" as this platform reaches it: the path itself
// on Windows, "PATH (the socket FILE)" on POSIX.
std::string pipe_location(const char* path);

// Where the current user's registry values are read from.
std::string registry_location();

// The largest configuration file read: a larger one is left unread.
constexpr unsigned long long kMaxConfigFileSize = 1ull << 20;

// Why the configuration file at `path` cannot be read, in words ("it is a
// FIFO, not a regular file", "permission denied"); "" when it can be read or
// when nothing is there, which `*present` tells apart.
std::string config_file_problem(const char* path, bool* present);

} // namespace simwire::platform
