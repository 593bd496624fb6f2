// Connectors: open the simulator's named pipe or connect a TCP socket, bind it
// to the completion routine, attach it and post the first read.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/connectors.h"
#include "simwire/peer_names.h"

namespace simwire {

constexpr uint32_t kPipeBusyWaitMs = 5000;

std::string pipe_path(const char* address, const char* port) {
    const char* server = (address && *address) ? address : ".";
    if (!port || platform::compare_no_case(port, "") == 0) {
        // Sized so that the default path is never cut.
        return std::string("\\\\") + server + "\\pipe\\" + peer::kPipeName;
    }
    char path[256];
    std::snprintf(path, sizeof path, "\\\\%s\\pipe\\%s", server, port);
    return path; // cut to 255 characters, like the system call it stands for
}

static int connect_pipe(ClientClient* client, const char* address, const char* port,
                        uint32_t max_receive_size, bool disable_nagle) {
    const std::string path = pipe_path(address, port);
    platform::IoHandle handle = platform::kInvalidIoHandle;
    for (;;) {
        const uint32_t error = platform::open_pipe(path.c_str(), &handle);
        if (error == 0)
            break;
        if (error != platform::kErrorPipeBusy)
            return 1;
        if (!platform::wait_named_pipe(path.c_str(), kPipeBusyWaitMs))
            return 1;
    }
    if (!platform::bind_io_completion(handle, on_io_completed)) {
        platform::close_pipe(handle);
        return 1;
    }
    client->attach_handle(handle, 0, max_receive_size, disable_nagle);
    client->reset_connection();
    issue_read(client);
    return 0;
}

static int connect_socket(ClientClient* client, uint32_t family, const char* address,
                          const char* port, uint32_t max_receive_size, bool disable_nagle) {
    platform::IoHandle socket = platform::kInvalidIoHandle;
    uint32_t connected_family = 0;
    if (!platform::tcp_connect(address, port, family, &socket, &connected_family))
        return 1;
    if (!platform::bind_io_completion(socket, on_io_completed)) {
        platform::close_socket(socket);
        return 1;
    }
    client->attach_handle(socket, connected_family, max_receive_size, disable_nagle);
    client->reset_connection();
    issue_read(client);
    return 0;
}

int ClientClient::connect_transport(uint32_t family, const char* address, const char* port,
                                    uint32_t max_receive, bool nagle_off) {
    switch (transport_kind) {
    case kTransportPipe:
        return connect_pipe(this, address, port, max_receive, nagle_off);
    case kTransportSocket:
        return connect_socket(this, family, address, port, max_receive, nagle_off);
    default:
        return 1;
    }
}

} // namespace simwire
