/*
 * Puts a pipe name into words for a person, with the socket path it leads to or why it has none,
 * and hands the check of a configuration file on to the INI reader.
 */
#include "platform/locations.h"

#include "platform/posix/ini_file.h"
#include "platform/posix/pipe_path.h"

namespace simwire::platform {

std::string pipe_location(const char* path) {
    std::string socket_path;
    switch (posix::pipe_socket_path(path, &socket_path)) {
    case posix::PipePath::kLocal:
        return std::string(path) + " (the socket " + socket_path + ")";
    case posix::PipePath::kRemote:
        return std::string(path) + " (on another machine: not reachable here)";
    case posix::PipePath::kTooLong:
        return std::string(path) + " (its socket path is too long)";
    default:
        return std::string(path) + " (not a usable pipe name)";
    }
}

std::string config_file_problem(const char* path, bool* present) {
    // The cap is declared in two places; the build stops if they drift apart.
    static_assert(ini::kMaxFileSize == kMaxConfigFileSize, "one cap for every INI file");
    return ini::file_problem(path, present);
}

} // namespace simwire::platform
