// The state behind the public handles: one ClientCore per connect, shared by
// the Client and, weakly, by the data sets, requests and subscriptions it
// made, so that a handle can outlive its client and find it gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "client/client_api.h"
#include "simwire/simwire.hpp"

namespace simwire::detail {

using Clock = std::chrono::steady_clock;

struct DataSetState {
    const ClientCore* owner = nullptr; // for telling another client's data set
    std::uint32_t id = 0;
    std::vector<Datum> datums;          // fields filled in
    std::vector<std::uint32_t> offsets; // of each field in the record
    std::size_t size = 0;
    std::string text; // "data set 1 (altitude: FLOAT64, title: STRING256)"
};

struct RequestState {
    std::weak_ptr<ClientCore> client;
    std::uint32_t id = 0;
    DataSet data_set;
    std::uint32_t object_id = 0;
    Period period = Period::Second;
    bool changed = false;
    bool by_type = false;
    std::atomic<bool> active{true};
};

struct SubscriptionState {
    std::weak_ptr<ClientCore> client;
    std::uint32_t id = 0;
    std::string name;
    std::atomic<bool> active{true};
};

// What the client made and sends again after a reconnect, in its order.
using Replayable = std::variant<DataSet, Request, Subscription>;
using Source = std::variant<std::monostate, DataSet, Request, Subscription>;

// Items taken from the connection and not handed out yet, oldest first. A
// vector read from a moving head: a steady stream reuses its storage, where
// a deque would allocate a block every few items.
class PendingItems {
public:
    bool empty() const { return head_ == items_.size(); }
    // Made in place from any alternative: a temporary Item moved in would do
    // the same work, and GCC takes its inactive members for uninitialised.
    template <typename Alternative>
    void push(Alternative&& item) {
        items_.emplace_back(std::forward<Alternative>(item));
    }
    // Takes every item of `other` (this one empty), keeping both storages.
    void swap(PendingItems& other) noexcept {
        items_.swap(other.items_);
        std::swap(head_, other.head_);
    }
    // Puts the items not handed out back before those of `later`.
    void restore(PendingItems& later) {
        for (std::size_t i = later.head_; i < later.items_.size(); ++i)
            items_.push_back(std::move(later.items_[i]));
        later.clear();
        swap(later);
    }
    Item& front() { return items_[head_]; }
    void drop_front() {
        if (++head_ == items_.size())
            clear();
    }
    Item pop() {
        Item item = std::move(items_[head_++]);
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        }
        return item;
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<Item> items_;
    std::size_t head_ = 0;
};

// What a send id stood for, for naming a refusal.
struct SentCall {
    Source source;
    std::string call;
    std::optional<std::size_t> datum; // which datum of a data set
    bool cancel = false;              // it cancelled its request or subscription
};

struct ClientCore {
    ClientCore() = default;
    ~ClientCore();
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    // Fixed at connect.
    std::string name;
    std::uint32_t config_index = kDefaultConfiguration;
    bool reconnect = false;
    std::optional<std::chrono::milliseconds> timeout;
    Backoff backoff;
    // Auto-reset: set for each queued message, the connection's failure,
    // interrupt and close. Lives as long as the core, so interrupt may set it
    // at any time.
    platform::EventHandle event = nullptr;

    std::atomic<bool> closed{false};
    std::atomic<bool> interrupted{false};
    // The recorded loss, once thrown (no reconnect): every later call throws it.
    std::atomic<std::int32_t> failure{0};

    // One receive at a time; close waits for it before tearing the
    // connection down under it.
    std::mutex take_mutex;

    // Poll's own, under take_mutex: the requests as last copied, and the
    // pending items being handed out.
    std::unordered_map<std::uint32_t, Request> poll_requests;
    std::uint64_t poll_requests_seen = ~std::uint64_t{0};
    PendingItems handout;

    // Guards everything below. Every send runs under it, so a send id read
    // right after a send is that send's.
    std::mutex mutex;
    ClientHandle handle = nullptr; // null once closed and while reconnecting
    ConnectReport report;
    PendingItems pending;
    std::unordered_map<std::uint32_t, Request> requests; // those whose data is taken
    std::unordered_map<std::uint32_t, Subscription> subscriptions;
    std::vector<Replayable> replay;
    std::unordered_map<std::uint32_t, SentCall> sent;
    // The reason of each data set's first refusal, for the requests of it
    // that the simulator then refuses too.
    std::unordered_map<std::uint32_t, std::string> refused_data_sets;
    std::deque<std::uint32_t> sent_order;
    std::uint32_t next_define_id = 1;
    std::uint32_t next_request_id = 1;
    std::uint32_t next_event_id = 1;
    // Bumped at every change of `requests`: poll copies them only then.
    std::uint64_t requests_changed = 0;
    // A close made by poll's visitor, on the polling thread: the connection
    // is closed once the poll lets go of it.
    ClientHandle close_after_poll = nullptr;
    bool closed_in_poll = false; // read by the polling thread alone
    bool lost = false;           // reconnecting: the connection is gone
    bool quit_seen = false;      // a Quit was handed out; reconnect at the next receive
    // Reconnecting.
    std::uint32_t attempts = 0;
    std::chrono::milliseconds delay{0};
    Clock::time_point next_attempt{};
};

// How the library reaches the private parts of the public types.
struct Access {
    static const std::shared_ptr<ClientCore>& core(const Client& client) { return client.core_; }
    static Client make_client(std::shared_ptr<ClientCore> core) {
        Client client;
        client.core_ = std::move(core);
        return client;
    }
    static const DataSetState& state(const DataSet& d) { return *d.state_; }
    static DataSet make(std::shared_ptr<const DataSetState> s) {
        DataSet d;
        d.state_ = std::move(s);
        return d;
    }
    static RequestState& state(const Request& r) { return *r.state_; }
    static Request make(std::shared_ptr<RequestState> s) {
        Request r;
        r.state_ = std::move(s);
        return r;
    }
    static SubscriptionState& state(const Subscription& s) { return *s.state_; }
    static Subscription make(std::shared_ptr<SubscriptionState> s) {
        Subscription r;
        r.state_ = std::move(s);
        return r;
    }
    static Received interrupted_wait() noexcept {
        Received r;
        r.interrupted_ = true;
        return r;
    }
    static Polled polled(std::size_t handled, bool interrupted) noexcept {
        Polled p(handled);
        p.interrupted_ = interrupted;
        return p;
    }
    static DataView view(const Data& data) noexcept {
        return DataView(data.request, data.request.id(), data.object_id, data.entry, data.count,
                        data.values.view());
    }
    static DataView view(const Request& request, std::uint32_t request_id, std::uint32_t object_id,
                         std::uint32_t entry, std::uint32_t count,
                         const std::uint8_t* record) noexcept {
        return DataView(request, request_id, object_id, entry, count,
                        ValuesView(request.data_set(), record));
    }
    static Values make_values(const DataSet& data_set, const std::uint8_t* bytes) {
        Values v;
        v.data_set_ = data_set;
        v.bytes_ = ValueBytes(bytes, data_set.size());
        return v;
    }
};

// The error an argument fault throws: Status::InvalidArgument with `message`.
[[noreturn]] void throw_invalid(const std::string& message);

// The core of `client`, open; ClientClosed otherwise. ConnectionLost when the
// connection was lost and the client does not reconnect.
ClientCore& open_core(const std::shared_ptr<ClientCore>& core);

// Remembers what the latest send was for, or throws for a failed send: the
// connection's loss (ConnectionLost, unless the client reconnects and replays
// it), else the result. Under core.mutex.
void note_sent(ClientCore& core, HRESULT result, SentCall sent);

// Sends a data set, request or subscription on the current connection. Under
// core.mutex with core.handle set.
void send_data_set(ClientCore& core, const DataSet& data_set);
void send_request(ClientCore& core, const Request& request);
void send_subscription(ClientCore& core, const Subscription& subscription);

// The item of one received message. Under core.mutex.
Item decode_item(ClientCore& core, const std::uint8_t* message, std::uint32_t size);

// Whether this thread is inside a poll of `core` (its visitor runs).
bool polling(const ClientCore& core) noexcept;

// "0x80004005 E_FAIL: unspecified failure".
std::string describe_status(std::int32_t status);

// The error of the exception being handled, for the std::error_code overloads
// (call only inside a catch).
std::error_code current_error_code() noexcept;

// A connection that answered the handshake, with the items of the messages
// that came meanwhile (the Opened first).
struct OpenedConnection {
    ClientHandle handle = nullptr; // null: stopped by close or interrupt
    std::deque<Item> items;
    ConnectReport report;
};

// Opens a connection for `core` and waits for the simulator's answer to the
// handshake, both until `deadline` (none: the open, then kAnswerWait for the
// answer). `stoppable`: a close or interrupt of the core ends the wait with
// no connection. Throws NoSimulator naming what was tried, ConnectTimeout,
// Error for an unknown configuration section.
OpenedConnection open_connection(ClientCore& core, std::optional<Clock::time_point> deadline,
                                 bool stoppable);

// Reconnecting, from receive: begin drops the connection; attempt tries
// until a connection is up (then Reconnected is pending: WaitEnd::Item),
// `deadline` passes or the client is interrupted or closed.
void begin_reconnect(ClientCore& core);
enum class WaitEnd { Item, TimedOut, Interrupted, Closed };
WaitEnd try_reconnect(ClientCore& core, std::optional<Clock::time_point> deadline);

// How long connect waits for the simulator's answer when it has no time-out,
// and how long one reconnect attempt may take.
constexpr std::chrono::milliseconds kAnswerWait{10000};

// The longest time-out and back-off pause taken (ten years): the clock's
// arithmetic then never overflows. A receive that asks for longer waits
// without a deadline.
constexpr std::chrono::milliseconds kLongestWait{315360000000};

} // namespace simwire::detail
