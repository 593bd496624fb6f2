// Fuzz target for the pipe names: the client's "\\SERVER\pipe\NAME" forms
// from a configuration's address and port, and the socket path that a name
// becomes. Input: a byte that picks the pipe folder, the address, the port
// (each ended by a NUL), then a raw name. Whatever the text, a socket path
// stays inside the pipe folder and fits a socket address, and opening a name
// that nothing serves fails cleanly.
#include <sys/un.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/connectors.h"
#include "fuzz_input.h"
#include "platform/platform.h"
#include "platform/posix/pipe_path.h"

using namespace simwire;
using fuzz::check;
using platform::posix::PipePath;

namespace {

// Folders that do not exist, so that no open can reach a socket: a short one,
// and one long enough that most names overflow a socket address.
const char* pipe_folder(uint8_t seed) {
    static const std::string long_folder = "/nonexistent-pipe-folder/" + std::string(70, 'f');
    return seed % 2 == 0 ? "/nonexistent-pipe-folder" : long_folder.c_str();
}

bool part_is_safe(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

void check_socket_path(const std::string& name) {
    std::string socket_path;
    const PipePath result = platform::posix::pipe_socket_path(name.c_str(), &socket_path);
    if (result != PipePath::kLocal)
        return;
    const std::string folder = platform::posix::pipe_directory() + "/";
    check(socket_path.compare(0, folder.size(), folder) == 0,
          "a socket path outside the pipe folder");
    check(socket_path.size() < sizeof(sockaddr_un::sun_path),
          "a socket path too long for its address");
    check(socket_path.find('\0') == std::string::npos, "a socket path holding a NUL");
    // Below the folder: only real names, so nothing climbs out.
    size_t start = folder.size();
    for (;;) {
        const size_t end = socket_path.find('/', start);
        check(part_is_safe(socket_path.substr(start, end == std::string::npos ? end : end - start)),
              "an empty, . or .. part below the pipe folder");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

void check_open_fails(const std::string& name) {
    platform::IoHandle handle = 0;
    const uint32_t error = platform::open_pipe(name.c_str(), &handle);
    check(error != 0, "a pipe opened in a folder that does not exist");
    check(handle == platform::kInvalidIoHandle, "a failed open left a handle");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size);
    ::setenv("SIMWIRE_PIPE_DIR", pipe_folder(input.byte()), 1);
    const std::string address = input.text();
    const std::string port = input.text();
    const std::string raw(reinterpret_cast<const char*>(input.rest()), input.rest_size());

    const std::string name = pipe_path(address.c_str(), port.c_str());
    check(name.compare(0, 2, "\\\\") == 0, "a pipe name without its leading \\\\");
    check(port.empty() || name.size() <= 255, "a pipe name longer than the system takes");
    check_socket_path(name);
    check_open_fails(name);

    // Names as they may come from anywhere, up to their first NUL.
    check_socket_path(raw.c_str());
    check_open_fails(raw.c_str());
    return 0;
}
