// Connection: one open client for the high-level Python client. Requests
// return their send id, the wait has a time-out and wakes for the interpreter's
// signals, and a batch take copies several messages per release of the
// interpreter lock and decodes them into named records (module/connection/records.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <pybind11/pybind11.h>

#include "client/client_api.h"
#include "module/connection/layout.h"

namespace simwire::module {

// Why a take returned no items; exported by name (TAKE_TIMED_OUT ...).
enum class TakeEnd : int {
    kItems = 0,
    kTimedOut = 1,
    kInterrupted = 2,
    kFailed = 3,
    kClosed = 4,
};

class Connection {
public:
    // Opens the connection (the interpreter lock released meanwhile). Returns
    // an Opened record: (Connection or None, result, OpenReport).
    static pybind11::object open(const std::string& name, uint32_t configuration_index);

    Connection(ClientHandle client, platform::EventHandle event) : client_(client), event_(event) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Each returns the request's send id, or the failing result (negative).
    int64_t define(uint32_t define_id, const std::string& datum_name,
                   const std::optional<std::string>& unit, uint32_t datum_type);
    int64_t request(uint32_t request_id, uint32_t define_id, uint32_t object_id, uint32_t period,
                    uint32_t flags);
    int64_t request_by_type(uint32_t request_id, uint32_t define_id);
    int64_t subscribe(uint32_t event_id, const std::string& event_name);
    int64_t unsubscribe(uint32_t event_id);

    void set_layout(uint32_t define_id, const std::vector<uint32_t>& types,
                    pybind11::object record_class);

    // Data for an untracked request and events of an untracked id are handed
    // out raw: they belong to none of the caller's objects. A request is
    // tracked with the object its data items name; None stops tracking it.
    void track_request(uint32_t request_id, pybind11::object request);
    void track_event(uint32_t event_id, bool tracked);

    // A Taken record (items, TakeEnd, finished): up to `limit` items; waits up to `timeout`
    // seconds (negative: without end) when none is there. `finished` is true
    // when every item is a data item: none is a record left to convert.
    pybind11::object take(uint32_t limit, double timeout);
    void interrupt();

    // For an event loop that waits on descriptors: a descriptor that becomes
    // readable when messages are queued, the connection fails, or interrupt
    // or close is called after the latest clear_readiness; -1 where there is
    // none (Windows), and the caller waits with wait() on a thread instead.
    // The loop calls clear_readiness, then take(limit, 0), and waits on the
    // descriptor only when the take found nothing.
    int readiness();
    void clear_readiness();
    // Waits up to `timeout` seconds (negative: without end) for what makes
    // the descriptor readable; true when it came. Takes nothing.
    bool wait(double timeout);
    // A LinkState record: (connected, failure result or 0).
    pybind11::object state();
    void close();
    bool closed() const { return closed_.load(); }

private:
    int64_t sent(HRESULT result);
    // A record for the caller to convert, or a finished data item.
    pybind11::object decode(const uint8_t* message, uint32_t size, bool& finished);

    ClientHandle client_;
    platform::EventHandle event_;
    platform::EventWatchHandle watch_ = nullptr; // made by the first readiness()
    std::atomic<bool> closed_{false};
    std::atomic<bool> interrupted_{false};
    std::mutex take_mutex_; // one take at a time; close waits for it
    std::unordered_map<uint32_t, Layout> layouts_;
    std::unordered_map<uint32_t, pybind11::object> requests_;
    std::unordered_set<uint32_t> events_;
};

void register_connection(pybind11::module_& module);

} // namespace simwire::module
