/*
 * Plays the server end of the pipe for a client under test: it builds reply messages, reads the
 * client's requests, records them and answers some. One thread runs the loop in run(), and the
 * sending, dropping and listening calls reach it as commands queued under mutex_, so they take
 * effect in the order they were queued. The same mutex guards the recorded requests and the
 * refused names, and changed_ wakes the waiting calls when a connection or a request is added.
 * start() has to succeed before queued commands are carried out.
 */
#include "support/sim_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "protocol/messages.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "protocol/wire.h"
#include "simwire/peer_names.h"

namespace simwire::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kProtocolVersionWord = 5;
// How long the thread reads before it looks at its commands again.
constexpr uint32_t kReadSliceMs = 5;

void put(std::vector<uint8_t>& message, size_t offset, uint32_t value) {
    wire::put_u32(message.data() + offset, value);
}

// The buffer starts zeroed, so a field that a builder does not put reads as 0. `size` has to cover
// the three header words written here, since put() does no bounds check.
std::vector<uint8_t> record(uint32_t size, uint32_t id) {
    std::vector<uint8_t> message(size, 0);
    put(message, offsetof(SIM_RECV, dwSize), size);
    put(message, offsetof(SIM_RECV, dwVersion), kProtocolVersionWord);
    put(message, offsetof(SIM_RECV, dwID), id);
    return message;
}

// A packet too short to hold the whole field gives an empty text, which handle() never refuses.
// The strnlen bound keeps a field without a terminating zero from being read past its end.
std::string field_text(const std::vector<uint8_t>& packet, size_t offset) {
    if (packet.size() < offset + kStringFieldSize)
        return {};
    const char* text = reinterpret_cast<const char*>(packet.data() + offset);
    return std::string(text, strnlen(text, kStringFieldSize));
}

} // namespace

// A name longer than 255 bytes is cut there, so one of 300 loses its last 45.
std::vector<uint8_t> open_reply(const std::string& application_name) {
    std::vector<uint8_t> message = record(sizeof(SIM_RECV_OPEN), SIM_RECV_ID_OPEN);
    std::memcpy(message.data() + offsetof(SIM_RECV_OPEN, szApplicationName),
                application_name.data(), std::min<size_t>(application_name.size(), 255));
    const uint32_t versions[8] = {11, 0, 62651, 3, 11, 0, 62651, 3};
    // The eight words lie one after another from the major version on: word 0 at offset 0 from it,
    // word 7 at offset 28.
    for (size_t i = 0; i < 8; ++i)
        put(message, offsetof(SIM_RECV_OPEN, dwApplicationVersionMajor) + 4 * i, versions[i]);
    return message;
}

std::vector<uint8_t> data_message(uint32_t request_id, uint32_t define_id,
                                  const std::vector<uint8_t>& values, uint32_t object_id,
                                  uint32_t entry, uint32_t count) {
    // The values begin where dwData stands, so the message size is this offset plus the bytes of
    // `values`, not the size of the struct. With no values the message ends right at the header.
    const uint32_t header = offsetof(SIM_RECV_SIMOBJECT_DATA, dwData);
    std::vector<uint8_t> message =
        record(header + static_cast<uint32_t>(values.size()), SIM_RECV_ID_SIMOBJECT_DATA);
    put(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwRequestID), request_id);
    put(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwObjectID), object_id);
    put(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwDefineID), define_id);
    put(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwentrynumber), entry);
    put(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwoutof), count);
    if (!values.empty())
        std::memcpy(message.data() + header, values.data(), values.size());
    return message;
}

std::vector<uint8_t> event_message(uint32_t event_id, uint32_t data) {
    std::vector<uint8_t> message = record(sizeof(SIM_RECV_EVENT), SIM_RECV_ID_EVENT);
    put(message, offsetof(SIM_RECV_EVENT, uGroupID), 0xFFFFFFFF);
    put(message, offsetof(SIM_RECV_EVENT, uEventID), event_id);
    put(message, offsetof(SIM_RECV_EVENT, dwData), data);
    return message;
}

// `send_id` is the id of the request complained about; handle() copies it from the packet so that
// the client can match the two.
std::vector<uint8_t> exception_message(uint32_t code, uint32_t send_id, uint32_t index) {
    std::vector<uint8_t> message = record(sizeof(SIM_RECV_EXCEPTION), SIM_RECV_ID_EXCEPTION);
    put(message, offsetof(SIM_RECV_EXCEPTION, dwException), code);
    put(message, offsetof(SIM_RECV_EXCEPTION, dwSendID), send_id);
    put(message, offsetof(SIM_RECV_EXCEPTION, dwIndex), index);
    return message;
}

std::vector<uint8_t> quit_message() { return record(sizeof(SIM_RECV), SIM_RECV_ID_QUIT); }

SimPeer::SimPeer() = default;

// The thread uses the other members, so it is joined before they are destroyed. It looks at
// running_ once per pass and finishes the pass it is in first; without a successful start() there
// is nothing to join.
SimPeer::~SimPeer() {
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

bool SimPeer::start() {
    if (!sandbox_.ready() || pipes_.path().empty() || !peer_.listen_pipe(peer::kPipeName))
        return false;
    // Set before the thread exists, or run() could find it false and return at once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

// Returns once the peer's thread has stopped listening, so that a connect
// made after it finds nothing.
void SimPeer::stop_listening() {
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        commands_.push_back([&] {
            peer_.stop_listening();
            std::lock_guard<std::mutex> done_guard(done_mutex);
            done = true;
            done_signal.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(done_mutex);
    done_signal.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
}

bool SimPeer::resume_listening() {
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false, listening = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        commands_.push_back([&] {
            // Listening is tried before done_mutex is taken, and its result is stored together
            // with `done`, so the waiting caller sees both or neither.
            const bool ok = peer_.listen_pipe(peer::kPipeName);
            std::lock_guard<std::mutex> done_guard(done_mutex);
            listening = ok;
            done = true;
            done_signal.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(done_mutex);
    done_signal.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
    return listening;
}

// Counts for requests handled from now on; the name has to equal the request's whole text.
void SimPeer::refuse_name(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    refused_.insert(name);
}

// Only queues the message, and the result of the later send is dropped. A command runs once,
// whether or not a client is connected, so a message meant for a client should follow
// wait_connections().
void SimPeer::send(std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> guard(mutex_);
    commands_.push_back([this, message = std::move(message)] { peer_.send(message); });
}

// Goes through the same queue as send(), so messages queued earlier are sent before the close.
void SimPeer::drop() {
    std::lock_guard<std::mutex> guard(mutex_);
    commands_.push_back([this] { peer_.close(); });
}

bool SimPeer::wait_connections(uint32_t count, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return connections_.load() >= count; });
}

std::vector<SeenRequest> SimPeer::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
}

// The predicate runs with mutex_ held, so it must not call requests() or another method that locks
// it. It is tried at once and after each wake-up, and requests seen before the call count too.
bool SimPeer::wait_for(const std::function<bool(const std::vector<SeenRequest>&)>& predicate,
                       uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return predicate(seen_); });
}

bool SimPeer::wait_requests(uint32_t packet_id, size_t count, uint32_t connection,
                            uint32_t timeout_ms) const {
    return wait_for(
        [&](const std::vector<SeenRequest>& seen) {
            // A `connection` of 0 matches any connection. With matching packets seen on
            // connections 1, 1 and 2, asking for two on connection 2 finds one and keeps waiting,
            // while 0 finds three.
            size_t found = 0;
            for (const SeenRequest& request : seen)
                if (request.packet_id == packet_id &&
                    (connection == 0 || request.connection == connection))
                    ++found;
            return found >= count;
        },
        timeout_ms);
}

void SimPeer::run() {
    while (running_.load()) {
        std::deque<std::function<void()>> commands;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Swapped out so that the commands run without mutex_: a send may block, and callers
            // could otherwise neither queue nor read meanwhile.
            commands.swap(commands_);
        }
        for (auto& command : commands)
            command();
        // A new connection replaces the current one: a reconnecting client
        // has given its old one up.
        if (peer_.accept(peer_.connected() ? 0 : kReadSliceMs)) {
            // Counted under the mutex although the counter is atomic, so that wait_connections()
            // cannot miss the wake-up between its check and its sleep.
            std::lock_guard<std::mutex> guard(mutex_);
            ++connections_;
            changed_.notify_all();
        }
        if (!peer_.connected())
            continue;
        const auto started = Clock::now();
        std::vector<uint8_t> packet = peer_.receive(4, kReadSliceMs);
        if (packet.size() < 4) {
            // Nothing came, or the client closed its end: don't spin on it.
            if (Clock::now() - started < std::chrono::milliseconds(1))
                std::this_thread::sleep_for(std::chrono::milliseconds(kReadSliceMs));
            continue;
        }
        const uint32_t size = wire::get_u32(packet.data());
        // The size word counts itself and the header. Anything below a full header would let
        // handle() read ids past the end of the packet, and the upper limit bounds what the next
        // receive asks for.
        if (size < kRequestHeaderSize || size > kMaxMessageSize) {
            peer_.close();
            continue;
        }
        const std::vector<uint8_t> rest = peer_.receive(size - 4, 2000);
        packet.insert(packet.end(), rest.begin(), rest.end());
        // A packet whose remainder did not arrive in time is neither recorded nor answered.
        if (packet.size() == size)
            handle(packet);
    }
}

void SimPeer::handle(const std::vector<uint8_t>& packet) {
    SeenRequest seen;
    seen.connection = connections_.load();
    seen.packet_id = wire::get_u32(packet.data() + kHeaderPacketIdOffset);
    seen.send_id = wire::get_u32(packet.data() + kHeaderSendIdOffset);
    seen.bytes = packet;
    // The argument index a refusal names: the datum name, the event name.
    uint32_t refused_index = 0;
    switch (seen.packet_id) {
    case kPacketAddToDataDefinition:
        seen.text = field_text(packet, offsetof(AddToDataDefinitionRequest, datum_name));
        refused_index = 1;
        break;
    case kPacketSubscribeToSystemEvent:
        seen.text = field_text(packet, offsetof(SubscribeToSystemEventRequest, event_name));
        refused_index = 1;
        break;
    default:
        break;
    }
    bool refuse = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Other packet kinds leave the text empty and so are not refused.
        refuse = !seen.text.empty() && refused_.count(seen.text) != 0;
        // Recorded before any answer goes out, so a test that has seen the answer also finds the
        // request in requests().
        seen_.push_back(seen);
        changed_.notify_all();
    }
    // With answer_ false the open request is still recorded, but the client gets no reply to it.
    if (seen.packet_id == kPacketOpen && answer_.load())
        peer_.send(open_reply("SimPeer"));
    if (refuse)
        peer_.send(exception_message(SIM_EXCEPTION_NAME_UNRECOGNIZED, seen.send_id, refused_index));
}

} // namespace simwire::test
