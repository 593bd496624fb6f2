// An in-process simulator for the C++ API tests: it listens on the default
// pipe, answers the handshake, records every request it reads, refuses the
// datum and event names it is told to, and sends what the test hands it. It
// runs on a thread of its own; the test talks to it through its methods,
// which the thread carries out between reads. Several connections in turn
// (a reconnecting client) are taken as they come.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/config_sandbox.h"
#include "support/peer.h"

namespace simwire::test {

// One request the simulator read.
struct SeenRequest {
    uint32_t connection = 0; // 1 for the first connection, then 2, ...
    uint32_t packet_id = 0;
    uint32_t send_id = 0;
    std::vector<uint8_t> bytes; // the whole packet
    std::string text;           // the datum or event name, when it has one
};

// Messages as the simulator sends them.
std::vector<uint8_t> open_reply(const std::string& application_name);
std::vector<uint8_t> data_message(uint32_t request_id, uint32_t define_id,
                                  const std::vector<uint8_t>& values, uint32_t object_id = 1,
                                  uint32_t entry = 0, uint32_t count = 0);
std::vector<uint8_t> event_message(uint32_t event_id, uint32_t data);
std::vector<uint8_t> exception_message(uint32_t code, uint32_t send_id, uint32_t index);
std::vector<uint8_t> quit_message();

class SimPeer {
public:
    SimPeer();
    ~SimPeer();
    SimPeer(const SimPeer&) = delete;
    SimPeer& operator=(const SimPeer&) = delete;

    // Listens on the default pipe and starts the thread; false when it could
    // not listen.
    bool start();
    // Stops listening (new connections find nothing) or listens again; both
    // return once the peer has done it.
    void stop_listening();
    bool resume_listening();

    // Whether the handshake is answered (default true).
    void answer_handshake(bool answer) { answer_ = answer; }
    // Datum or event names refused with NAME_UNRECOGNIZED.
    void refuse_name(const std::string& name);

    // Sends `message` on the current connection.
    void send(std::vector<uint8_t> message);
    // Closes the current connection: the client sees its loss.
    void drop();

    // How many connections were taken so far.
    uint32_t accepted() const { return connections_.load(); }
    bool wait_connections(uint32_t count, uint32_t timeout_ms = 5000) const;
    // The requests read so far, in order.
    std::vector<SeenRequest> requests() const;
    // Waits until `predicate` holds for the requests read (checked on each
    // new one); false on time-out.
    bool wait_for(const std::function<bool(const std::vector<SeenRequest>&)>& predicate,
                  uint32_t timeout_ms = 5000) const;
    // Waits for `count` requests of `packet_id` on `connection` (0: any).
    bool wait_requests(uint32_t packet_id, size_t count, uint32_t connection = 0,
                       uint32_t timeout_ms = 5000) const;

private:
    void run();
    void handle(const std::vector<uint8_t>& packet);

    ConfigSandbox sandbox_;
    ScopedPipeDir pipes_;
    TestPeer peer_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> answer_{true};
    std::atomic<uint32_t> connections_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::function<void()>> commands_; // run on the thread
    std::vector<SeenRequest> seen_;
    std::set<std::string> refused_;
};

} // namespace simwire::test
