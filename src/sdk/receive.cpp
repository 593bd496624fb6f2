// receive: taking the connection's messages, decoding each into its item,
// and reporting a loss only after every message that came before it.
#include <algorithm>
#include <exception>
#include <utility>

#include "protocol/messages.h"
#include "sdk/core.h"
#include "sdk/refusals.h"

namespace simwire {

using detail::Access;
using detail::ClientCore;
using detail::Clock;

namespace detail {
namespace {

Item raw_item(std::uint32_t kind, const std::uint8_t* message, std::uint32_t size) {
    return Raw{kind, std::vector<std::uint8_t>(message, message + size)};
}

Version version_of(const std::uint32_t (&words)[4]) {
    return Version{words[0], words[1], words[2], words[3]};
}

} // namespace

// A message that names no request or subscription of this client, or is
// shorter than its record, is handed out whole as Raw.
Item decode_item(ClientCore& core, const std::uint8_t* message, std::uint32_t size) {
    MessageHeader header;
    if (!decode_header(message, size, header))
        return raw_item(0, message, size);
    switch (header.id) {
    case SIM_RECV_ID_SIMOBJECT_DATA:
    case SIM_RECV_ID_SIMOBJECT_DATA_BYTYPE: {
        ObjectDataMessage data;
        if (!decode_object_data(message, size, data))
            break;
        const auto found = core.requests.find(data.request_id);
        if (found == core.requests.end())
            break;
        const DataSet& data_set = found->second.data_set();
        if (data.define_id != data_set.id() || data.value_size < data_set.size())
            break;
        return Data{found->second, data.object_id, data.entry, data.count,
                    Access::make_values(data_set, data.values)};
    }
    case SIM_RECV_ID_EVENT: {
        EventMessage event;
        if (!decode_event(message, size, event))
            break;
        const auto found = core.subscriptions.find(event.event_id);
        if (found == core.subscriptions.end())
            break;
        return Event{found->second, found->second.name(), event.data};
    }
    case SIM_RECV_ID_EXCEPTION: {
        ExceptionMessage refusal;
        if (!decode_exception(message, size, refusal))
            break;
        Refused item;
        item.code = static_cast<ExceptionCode>(refusal.exception);
        item.send_id = refusal.send_id;
        item.index = refusal.index;
        const auto sent = core.sent.find(refusal.send_id);
        const SentCall* known = sent != core.sent.end() ? &sent->second : nullptr;
        if (known) {
            item.source = known->source;
            item.call = known->call;
        }
        item.reason = refusal_reason(core, item.code, refusal.send_id, refusal.index, known);
        return item;
    }
    case SIM_RECV_ID_OPEN: {
        OpenMessage open;
        if (!decode_open(message, size, open))
            break;
        return Opened{std::string(open.application_name), version_of(open.application_version),
                      version_of(open.server_version)};
    }
    case SIM_RECV_ID_QUIT:
        return Quit{};
    default:
        break;
    }
    return raw_item(header.id, message, size);
}

namespace {

// Messages taken from the connection per round of the take loop.
constexpr std::uint32_t kBatch = 256;

// Pops the oldest pending item; with reconnect, a Quit handed out makes the
// next receive reconnect. Under core.mutex, with an item pending.
Item pop_pending(ClientCore& core) {
    Item item = core.pending.pop();
    if (core.reconnect && std::holds_alternative<Quit>(item))
        core.quit_seen = true;
    return item;
}

// The core of `owner`, open and not being polled by this thread: a visitor's
// poll holds the take and has the pending items in hand.
ClientCore& takeable_core(const std::shared_ptr<ClientCore>& owner) {
    ClientCore& core = open_core(owner);
    if (polling(core))
        throw_invalid("poll or receive called from inside poll's visitor: return from the "
                      "visitor first");
    return core;
}

// Taken before the wait for the take: a call queued behind another spends
// its own time-out.
std::optional<Clock::time_point> deadline_of(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout || *timeout > kLongestWait)
        return std::nullopt;
    return Clock::now() + std::max(*timeout, std::chrono::milliseconds(0));
}

std::uint32_t wait_slice(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return platform::kWaitForever;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // Rounded up: a wait that ends a little early would spin.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(left + 1, 0, platform::kWaitForever - 1));
}

// Hands `each` the connection's queued messages, at most kBatch, until it
// returns false.
template <typename Each>
void take_messages(ClientHandle handle, Each&& each) {
    const std::uint8_t* message = nullptr;
    std::uint32_t size = 0;
    for (std::uint32_t taken = 0; taken < kBatch; ++taken) {
        client_get_next_dispatch(handle, &message, &size);
        if (!message || !each(message, size))
            return;
    }
}

// The take of receive and poll, under core.take_mutex: pending items first,
// then the connection's messages; a loss only once every message before it
// was taken; reconnecting when the client does; waits that end as they say,
// timed out only once the deadline passed, so that an interrupt that raced
// with the time-out is reported as the interrupt. `run` says what becomes of
// what is taken:
//   from_queue()   under core.mutex: takes pending items, true if there were any;
//   hand_out()     hands out what from_queue took; true ends the call;
//   take(handle)   takes a batch of the connection's messages; true ends the call;
//   result(), timed_out(), interrupted(): what the call returns.
template <typename Run>
auto take_loop(ClientCore& core, std::optional<Clock::time_point> deadline, Run& run)
    -> decltype(run.result()) {
    for (;;) {
        if (core.closed.load())
            throw ClientClosed();
        ClientHandle handle = nullptr;
        bool queued = false;
        {
            std::lock_guard<std::mutex> guard(core.mutex);
            queued = run.from_queue();
            if (!queued && core.quit_seen && !core.lost) {
                core.quit_seen = false;
                begin_reconnect(core);
            }
            handle = core.handle;
        }
        // Items handed out end the call rather than a wait for a reconnect.
        if (queued && (run.hand_out() || !handle))
            return run.result();
        if (!handle) {
            if (!core.reconnect)
                throw ClientClosed(); // closed meanwhile
            switch (try_reconnect(core, deadline)) {
            case WaitEnd::Item:
                continue;
            case WaitEnd::TimedOut:
                return run.timed_out();
            case WaitEnd::Interrupted:
                return run.interrupted();
            case WaitEnd::Closed:
                throw ClientClosed();
            }
        }
        // The state first: every message that came before a failure is queued
        // before the failure is recorded, so the messages taken after a
        // failure was seen are all of them.
        bool connected = false;
        HRESULT failure = kOk;
        client_connection_state(handle, &connected, &failure);
        if (run.take(handle))
            return run.result();
        if (failed(failure)) {
            if (core.reconnect) {
                std::lock_guard<std::mutex> guard(core.mutex);
                begin_reconnect(core);
                continue;
            }
            core.failure = failure;
            throw ConnectionLost(static_cast<Status>(failure));
        }
        if (core.interrupted.exchange(false))
            return run.interrupted();
        const std::uint32_t slice = wait_slice(deadline);
        if (slice == 0)
            return run.timed_out();
        client_wait_for_dispatch(handle, core.event, slice);
    }
}

// ---------------------------------------------------------------------------
// receive: one item per call, the rest of a batch pending for the next calls.

struct ReceiveRun {
    ClientCore& core;
    std::optional<Item> item;

    bool from_queue() {
        if (core.pending.empty())
            return false;
        item.emplace(pop_pending(core));
        return true;
    }
    static bool hand_out() { return true; }
    // Every message queued now, decoded under one hold of the lock.
    bool take(ClientHandle handle) {
        std::lock_guard<std::mutex> guard(core.mutex);
        // A close from another thread cleared the pending items: none may
        // come after it.
        if (core.closed.load())
            throw ClientClosed();
        take_messages(handle, [this](const std::uint8_t* message, std::uint32_t size) {
            core.pending.push(decode_item(core, message, size));
            return true;
        });
        return from_queue();
    }
    Received result() { return std::move(*item); }
    static Received timed_out() { return Received(); }
    static Received interrupted() { return Access::interrupted_wait(); }
};

// ---------------------------------------------------------------------------
// poll: the same take, the items lent to a visitor where they lie.

thread_local const ClientCore* polled_core = nullptr;

// Marks the thread as polling `core` for the run of one poll, and closes the
// connection afterwards when the visitor closed the client.
class PollingMark {
public:
    explicit PollingMark(ClientCore& core) noexcept : core_(core) { polled_core = &core; }
    ~PollingMark() {
        polled_core = nullptr;
        if (!core_.closed_in_poll)
            return;
        ClientHandle handle = nullptr;
        {
            std::lock_guard<std::mutex> guard(core_.mutex);
            handle = std::exchange(core_.close_after_poll, nullptr);
            core_.closed_in_poll = false;
        }
        if (handle)
            client_close(handle);
    }
    PollingMark(const PollingMark&) = delete;
    PollingMark& operator=(const PollingMark&) = delete;

private:
    ClientCore& core_;
};

// One poll's hand-out: counts, and stops at what the visitor threw, at its
// close and (reconnecting) at a Quit.
struct PollRun {
    ClientCore& core;
    PollSink sink;
    void* visitor;
    std::exception_ptr& thrown;
    std::size_t handled = 0;
    bool stop = false;
    bool quit = false;

    // All pending items at once, handed out without the lock; and the
    // requests copied when they changed, for lending data in place.
    bool from_queue() {
        core.handout.swap(core.pending);
        if (core.poll_requests_seen != core.requests_changed) {
            core.poll_requests = core.requests;
            core.poll_requests_seen = core.requests_changed;
        }
        return !core.handout.empty();
    }
    // The items the visitor did not get go back before any queued meanwhile.
    bool hand_out() {
        while (!core.handout.empty() && !stop) {
            Item item = std::move(core.handout.front());
            core.handout.drop_front();
            visit(item);
        }
        if (!core.handout.empty()) {
            std::lock_guard<std::mutex> guard(core.mutex);
            if (!core.closed.load())
                core.handout.restore(core.pending);
            core.handout.clear();
        }
        note_quit();
        return stop;
    }
    bool take(ClientHandle handle) {
        take_messages(handle, [this](const std::uint8_t* message, std::uint32_t size) {
            visit(message, size);
            return !stop;
        });
        note_quit();
        return handled != 0;
    }
    Polled result() const { return Polled(handled); }
    static Polled timed_out() { return Polled(); }
    static Polled interrupted() { return Access::polled(0, true); }

    void note_quit() {
        if (!quit)
            return;
        std::lock_guard<std::mutex> guard(core.mutex);
        core.quit_seen = true;
    }
    void visit(const DataView* data, Item* item) {
        ++handled;
        try {
            sink(visitor, data, item);
        } catch (...) {
            thrown = std::current_exception();
            stop = true;
        }
        if (core.closed_in_poll)
            stop = true;
    }
    void visit(Item& item) {
        if (const Data* data = std::get_if<Data>(&item)) {
            const DataView view = Access::view(*data);
            visit(&view, nullptr);
        } else {
            if (core.reconnect && std::holds_alternative<Quit>(item)) {
                quit = true;
                stop = true;
            }
            visit(nullptr, &item);
        }
    }
    // A data message of a known request is lent in place; the rest become
    // items under the state lock, as receive makes them.
    void visit(const std::uint8_t* message, std::uint32_t size) {
        MessageHeader header;
        if (decode_header(message, size, header) &&
            (header.id == SIM_RECV_ID_SIMOBJECT_DATA ||
             header.id == SIM_RECV_ID_SIMOBJECT_DATA_BYTYPE)) {
            ObjectDataMessage data;
            if (decode_object_data(message, size, data)) {
                const auto found = core.poll_requests.find(data.request_id);
                if (found != core.poll_requests.end()) {
                    const DataSet& data_set = found->second.data_set();
                    if (data.define_id == data_set.id() && data.value_size >= data_set.size()) {
                        const DataView view =
                            Access::view(found->second, data.request_id, data.object_id, data.entry,
                                         data.count, data.values);
                        visit(&view, nullptr);
                        return;
                    }
                }
            }
        }
        visit_decoded(message, size);
    }
    // Apart from the lent path, which then stays small enough for the compiler
    // to keep in the batch loop.
    void visit_decoded(const std::uint8_t* message, std::uint32_t size) {
        Item item;
        {
            std::lock_guard<std::mutex> guard(core.mutex);
            item = decode_item(core, message, size);
        }
        visit(item);
    }
};

Polled poll_take(const std::shared_ptr<ClientCore>& owner, PollSink sink, void* visitor,
                 std::optional<std::chrono::milliseconds> timeout, std::exception_ptr& thrown) {
    ClientCore& core = takeable_core(owner);
    const std::optional<Clock::time_point> deadline = deadline_of(timeout);
    std::lock_guard<std::mutex> one_take(core.take_mutex);
    const PollingMark mark(core);
    PollRun run{core, sink, visitor, thrown};
    return take_loop(core, deadline, run);
}

Received receive_take(ClientCore& core, std::optional<std::chrono::milliseconds> timeout) {
    const std::optional<Clock::time_point> deadline = deadline_of(timeout);
    std::lock_guard<std::mutex> one_take(core.take_mutex);
    ReceiveRun run{core, std::nullopt};
    return take_loop(core, deadline, run);
}

} // namespace

bool polling(const ClientCore& core) noexcept { return polled_core == &core; }

} // namespace detail

Data DataView::copy() const { return Data{*request_, object_id_, entry_, count_, values_.copy()}; }

Polled Client::poll_with(detail::PollSink sink, void* visitor,
                         std::optional<std::chrono::milliseconds> timeout, std::error_code* error) {
    // Held for the poll: the visitor may close or replace this client.
    const std::shared_ptr<ClientCore> core = core_;
    std::exception_ptr thrown;
    Polled result;
    if (error) {
        try {
            error->clear();
            result = detail::poll_take(core, sink, visitor, timeout, thrown);
        } catch (...) {
            *error = detail::current_error_code();
        }
    } else {
        result = detail::poll_take(core, sink, visitor, timeout, thrown);
    }
    if (thrown)
        std::rethrow_exception(thrown);
    return result;
}

Received Client::receive(std::optional<std::chrono::milliseconds> timeout) {
    ClientCore& core = detail::takeable_core(core_);
    {
        // Items already decoded need no take.
        std::lock_guard<std::mutex> guard(core.mutex);
        if (!core.pending.empty())
            return detail::pop_pending(core);
    }
    return detail::receive_take(core, timeout);
}

Received Client::receive(std::optional<std::chrono::milliseconds> timeout,
                         std::error_code& error) noexcept {
    try {
        error.clear();
        return receive(timeout);
    } catch (...) {
        error = detail::current_error_code();
    }
    return Received();
}

Received Client::receive(std::error_code& error) noexcept { return receive(std::nullopt, error); }

} // namespace simwire
