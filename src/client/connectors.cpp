// Connectors: open the simulator's named pipe or connect a TCP socket, bind it
// to the completion routine, attach it and post the first read. A connector
// that gives up notes why (failure_reason.h) for the open report.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "client/client.h"
#include "client/connectors.h"
#include "platform/failure_reason.h"
#include "simwire/peer_names.h"

namespace simwire {

constexpr uint32_t kPipeBusyWaitMs = 5000;
constexpr uint32_t kTcpConnectTimeoutMs = 5000;
constexpr uint32_t kLargestPort = 65535;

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

bool is_tcp_port(const char* text) {
    if (!text || !*text)
        return false;
    uint32_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(*c - '0');
        if (value > kLargestPort)
            return false;
    }
    return value != 0;
}

namespace {

// Keeps the reason that a lower layer noted, else notes `fallback`: every
// failed attempt leaves exactly one reason behind.
void keep_or_note_reason(std::string fallback) {
    std::string noted = platform::take_failure_reason();
    platform::note_failure_reason(noted.empty() ? std::move(fallback) : std::move(noted));
}

std::string pipe_open_failure(uint32_t error) {
    switch (error) {
    case platform::kErrorFileNotFound:
        return "nothing is listening: no pipe of that name";
    case platform::kErrorAccessDenied:
        return "access to the pipe was denied";
    default:
        return "the pipe could not be opened (system error " + std::to_string(error) + ")";
    }
}

// A value as the reason quotes it: cut where it would swamp the sentence.
std::string quoted(const char* text) {
    constexpr size_t kLongest = 24;
    const std::string value(text);
    return "\"" + (value.size() > kLongest ? value.substr(0, kLongest) + "..." : value) + "\"";
}

int connect_pipe(ClientObject* client, const char* address, const char* port,
                 uint32_t max_receive_size, bool disable_nagle) {
    const std::string path = pipe_path(address, port);
    platform::IoHandle handle = platform::kInvalidIoHandle;
    for (;;) {
        const uint32_t error = platform::open_pipe(path.c_str(), &handle);
        if (error == 0)
            break;
        if (error != platform::kErrorPipeBusy) {
            keep_or_note_reason(pipe_open_failure(error));
            return 1;
        }
        if (!platform::wait_named_pipe(path.c_str(), kPipeBusyWaitMs)) {
            const uint32_t wait_error = platform::last_system_error();
            if (wait_error == platform::kErrorSemTimeout)
                platform::note_failure_reason("the pipe stayed busy for 5 s");
            else
                keep_or_note_reason(pipe_open_failure(wait_error));
            return 1;
        }
    }
    if (!platform::bind_io_completion(handle, on_io_completed)) {
        platform::note_failure_reason(
            "the pipe could not be bound to the completion threads (system error " +
            std::to_string(platform::last_system_error()) + ")");
        platform::close_pipe(handle);
        return 1;
    }
    client->attach_handle(handle, 0, max_receive_size, disable_nagle);
    client->reset_connection();
    issue_read(client);
    return 0;
}

int connect_socket(ClientObject* client, uint32_t family, const char* address, const char* port,
                   uint32_t max_receive_size, bool disable_nagle) {
    // The resolver would take a service name, or wrap a number above the
    // largest port around to some other port.
    if (!is_tcp_port(port)) {
        platform::note_failure_reason("the port value " + quoted(port ? port : "") +
                                      " is not a number from 1 to 65535");
        return 1;
    }
    platform::IoHandle socket = platform::kInvalidIoHandle;
    uint32_t connected_family = 0;
    if (!platform::tcp_connect(address, port, family, kTcpConnectTimeoutMs, &socket,
                               &connected_family)) {
        keep_or_note_reason("the connection failed (socket error " +
                            std::to_string(platform::last_socket_error()) + ")");
        return 1;
    }
    if (!platform::bind_io_completion(socket, on_io_completed)) {
        platform::note_failure_reason(
            "the socket could not be bound to the completion threads (system error " +
            std::to_string(platform::last_system_error()) + ")");
        platform::close_socket(socket);
        return 1;
    }
    client->attach_handle(socket, connected_family, max_receive_size, disable_nagle);
    client->reset_connection();
    issue_read(client);
    return 0;
}

} // namespace

int ClientObject::connect_transport(uint32_t family, const char* address, const char* port,
                                    uint32_t max_receive, bool nagle_off) {
    platform::take_failure_reason(); // a reason left from before is not this attempt's
    switch (transport_kind) {
    case TransportKind::kPipe:
        return connect_pipe(this, address, port, max_receive, nagle_off);
    case TransportKind::kSocket:
        return connect_socket(this, family, address, port, max_receive, nagle_off);
    default:
        platform::note_failure_reason("no transport of that kind");
        return 1;
    }
}

} // namespace simwire
