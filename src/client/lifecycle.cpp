// Opening and closing a connection: the fallback chain over pipe and TCP, the
// handshake, and the teardown with its waits for completion threads.
#include <chrono>
#include <cstring>
#include <string>

#include "client/client.h"
#include "client/client_api.h"
#include "client/config.h"
#include "client/connectors.h"
#include "client/open_report.h"
#include "platform/failure_reason.h"
#include "platform/locations.h"
#include "protocol/requests.h"

namespace simwire {

namespace {

std::atomic<bool> g_winsock_started{false};
platform::Lock& winsock_lock() {
    static platform::Lock* lock = new platform::Lock;
    return *lock;
}

constexpr uint32_t kLastWriteWaitMs = 100;
constexpr uint32_t kLastWriteStepMs = 1;
constexpr uint32_t kDrainLimitMs = 5000;

void note_attempt(OpenReport* report, TransportKind kind, uint32_t family,
                  const std::string& address, const std::string& port, bool skipped,
                  bool connected) {
    OpenAttempt noted;
    if (kind == TransportKind::kPipe) {
        noted.transport = OpenTransport::kPipe;
        noted.target = platform::pipe_location(pipe_path(address.c_str(), port.c_str()).c_str());
    } else {
        noted.transport =
            family == platform::kFamilyInet6 ? OpenTransport::kTcpIPv6 : OpenTransport::kTcpIPv4;
        noted.target = address + " port " + (port.empty() ? std::string("(none)") : port);
    }
    noted.result = connected ? kOk : kFail;
    noted.reason = skipped ? std::string("no port is published") : platform::take_failure_reason();
    report->attempts.push_back(std::move(noted));
}

// One attempt of the chain on a new object; the object is torn down when the
// attempt fails. A TCP step with no port makes the object and tears it down
// without connecting. A socket step starts the network layer once its object
// is in the open-client list, so that a concurrent last close, which cleans
// the layer up only when that list is empty, cannot pull it away under us;
// `no_network` tells that it could not be started.
ClientObject* attempt(TransportKind kind, uint32_t family, const std::string& address,
                      const std::string& port, const ConnectionConfig& config,
                      bool* no_network = nullptr, OpenReport* report = nullptr) {
    auto* client = new ClientObject(kind);
    client->receive_queue_limit = config.receive_queue_limit;
    platform::take_failure_reason(); // an earlier step's note is not this one's
    if (kind == TransportKind::kSocket && !ensure_winsock()) {
        tear_down_client(client);
        *no_network = true;
        return nullptr;
    }
    const bool skip = kind == TransportKind::kSocket && port.empty();
    if (skip)
        platform::note_failure_reason("no port was published or configured");
    const bool connected =
        !skip && client->connect_transport(family, address.c_str(), port.c_str(),
                                           config.max_receive_size, config.disable_nagle) == 0;
    if (report)
        note_attempt(report, kind, family, address, port, skip, connected);
    if (connected)
        return client;
    tear_down_client(client);
    return nullptr;
}

// Whether the connection still has a write in flight or queued; a connection
// that is no longer up sends nothing more.
bool write_pending(ClientObject* client) {
    if (client->state.load() != ConnectionState::kConnected)
        return false;
    platform::LockGuard guard(client->state_lock);
    if (client->write_in_progress)
        return true;
    platform::LockGuard queue_guard(*client->send_queue.lock);
    return client->send_queue.count != 0;
}

std::string registry_port(bool ipv6, OpenReport* report = nullptr) {
    char port[kConfigValueCapacity];
    const bool found = read_registry_port(ipv6, port);
    if (report) {
        report->registry_source = platform::registry_location();
        report->registry_ports_found = report->registry_ports_found || found;
    }
    return port;
}

} // namespace

bool ensure_winsock() {
    platform::LockGuard guard(winsock_lock());
    if (g_winsock_started.load())
        return true;
    if (!platform::winsock_startup())
        return false;
    g_winsock_started = true;
    return true;
}

bool winsock_started() { return g_winsock_started.load(); }

ConnectResult connect_client(ClientObject** handle, uint32_t configuration_index,
                             OpenReport* report) {
    *handle = nullptr;
    if (configuration_index != 0 && configuration_index != kDefaultConfiguration &&
        !any_config_section_exists(configuration_index))
        return ConnectResult::kMissingSection;

    platform::WindowHandle host_window = detect_host_window();
    const ConnectionConfig config = read_connection_config(configuration_index);
    std::string address = config.address;
    std::string port = config.port;

    enum Step { kPipe, kIPv6, kIPv4 } step;
    switch (config.protocol) {
    case kProtocolPipe:
        step = kPipe;
        break;
    case kProtocolIPv6:
        step = kIPv6;
        break;
    case kProtocolIPv4:
        step = kIPv4;
        break;
    default:
        return ConnectResult::kNoTransport;
    }

    ClientObject* client = nullptr;
    if (step == kPipe) {
        client = attempt(TransportKind::kPipe, 0, address, port, config, nullptr, report);
        if (!client) {
            if (!address.empty() && address != ".")
                return ConnectResult::kNoTransport;
            address = "::1";
            port = registry_port(true, report);
            step = kIPv6;
        }
    }
    bool no_network = false;
    if (!client && step == kIPv6) {
        client = attempt(TransportKind::kSocket, platform::kFamilyInet6, address, port, config,
                         &no_network, report);
        if (no_network)
            return ConnectResult::kNoTransport;
        if (!client) {
            if (address != "::1")
                return ConnectResult::kNoTransport;
            address = "127.0.0.1";
            port = registry_port(false, report);
            step = kIPv4;
        }
    }
    if (!client && step == kIPv4) {
        client = attempt(TransportKind::kSocket, platform::kFamilyInet, address, port, config,
                         &no_network, report);
        if (no_network)
            return ConnectResult::kNoTransport;
        if (!client) {
            if (address != "127.0.0.1")
                return ConnectResult::kNoTransport;
            client = attempt(TransportKind::kPipe, 0, ".", "", config, nullptr, report);
            if (!client)
                return ConnectResult::kNoTransport;
        }
    }

    *handle = client;
    client->max_send_queue_size = config.max_send_queue_size;
    if (host_window && client->host_link_state.load() == HostLinkState::kNone) {
        client->host_window = host_window;
        client->host_link_state = HostLinkState::kWindowKnown;
    }
    return ConnectResult::kConnected;
}

int tear_down_client(ClientObject* client) {
    if (!client)
        return 1;
    // The last request gets up to 100 ms to reach the transport before the
    // handle is closed under it; an idle connection closes at once.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLastWriteWaitMs);
    while (write_pending(client) && std::chrono::steady_clock::now() < deadline)
        platform::sleep_ms(kLastWriteStepMs);
    // What waits for the caller goes now: a host's messages back to the host
    // while its link is still this client's.
    client->drop_dispatch_queue();
    unlink_open_client(client);
    client->disconnect(FailureReason::kNone, 0);
    client->reset_connection();
    release_reference(client);

    // The last client closed: give the completions of torn-down objects up to
    // 5 s to finish, then clean the network layer up. "Last" counts the open
    // clients: a closed client whose read is still completing is no longer
    // open, and waiting for it is what the drain is for.
    if (open_client_list_empty()) {
        wait_for_no_live_connections(kDrainLimitMs);
        platform::LockGuard guard(winsock_lock());
        if (open_client_list_empty() && g_winsock_started.load()) {
            platform::winsock_cleanup();
            g_winsock_started = false;
        }
    }
    return 0;
}

HRESULT client_open(ClientHandle* handle, const char* application_name,
                    platform::WindowHandle window, uint32_t message_id, platform::EventHandle event,
                    uint32_t configuration_index) {
    return client_open_reported(handle, application_name, window, message_id, event,
                                configuration_index, nullptr);
}

HRESULT client_open_reported(ClientHandle* handle, const char* application_name,
                             platform::WindowHandle window, uint32_t message_id,
                             platform::EventHandle event, uint32_t configuration_index,
                             OpenReport* report) {
    ClientObject* client = nullptr;
    *handle = nullptr;
    if (report)
        note_config_files(report, configuration_index);
    const ConnectResult connected = connect_client(&client, configuration_index, report);
    if (connected == ConnectResult::kMissingSection)
        return kInvalidArg;
    if (connected != ConnectResult::kConnected)
        return kFail;

    set_notification_target(client, window, message_id, event);

    uint8_t* packet = nullptr;
    HRESULT result = begin_request(client, kOpenPacketSize, kPacketOpen, &packet);
    if (result == kOk) {
        if (write_open_body(packet, application_name) != kOk)
            result = kInsufficientBuffer;
        else if (commit_packet(client) != CommitResult::kCommitted)
            result = kFail;
    }
    if (result != kOk) {
        tear_down_client(client);
        return result;
    }
    *handle = client;
    return kOk;
}

HRESULT client_close(ClientHandle client) {
    const CommitResult committed = commit_packet(client);
    const int torn_down = tear_down_client(client);
    return (committed != CommitResult::kCommitted && torn_down != 0) ? kFail : kOk;
}

} // namespace simwire
