// receive: taking the connection's messages, decoding each into its item,
// and reporting a loss only after every message that came before it.
#include <algorithm>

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

// Messages decoded per hold of the client's lock.
constexpr std::uint32_t kBatch = 256;

// Pops the oldest pending item; with reconnect, a Quit handed out makes the
// next receive reconnect. Under core.mutex, with an item pending.
Item pop_pending(ClientCore& core) {
    Item item = core.pending.pop();
    if (core.reconnect && std::holds_alternative<Quit>(item))
        core.quit_seen = true;
    return item;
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

// A wait ends as it says: timed out only once the deadline passed, so an
// interrupt that raced with the time-out is reported as the interrupt.
Received take(ClientCore& core, std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout && *timeout <= kLongestWait)
        deadline = Clock::now() + std::max(*timeout, std::chrono::milliseconds(0));
    std::lock_guard<std::mutex> one_take(core.take_mutex);
    for (;;) {
        if (core.closed.load())
            throw ClientClosed();
        ClientHandle handle = nullptr;
        {
            std::lock_guard<std::mutex> guard(core.mutex);
            if (!core.pending.empty())
                return pop_pending(core);
            if (core.quit_seen && !core.lost) {
                core.quit_seen = false;
                begin_reconnect(core);
            }
            handle = core.handle;
        }
        if (!handle) {
            if (!core.reconnect)
                throw ClientClosed(); // closed meanwhile
            switch (try_reconnect(core, deadline)) {
            case WaitEnd::Item:
                continue;
            case WaitEnd::TimedOut:
                return Received();
            case WaitEnd::Interrupted:
                return Access::interrupted_wait();
            case WaitEnd::Closed:
                throw ClientClosed();
            }
        }
        // The state first: every message that came before a failure is queued
        // before the failure is recorded, so the queue read after a failure
        // was seen holds all of them.
        bool connected = false;
        HRESULT failure = kOk;
        client_connection_state(handle, &connected, &failure);
        {
            // Every message queued now, decoded under one hold of the lock:
            // the items after the first wait in `pending` for the next calls.
            std::lock_guard<std::mutex> guard(core.mutex);
            if (core.closed.load())
                throw ClientClosed();
            const std::uint8_t* message = nullptr;
            std::uint32_t size = 0;
            for (std::uint32_t taken = 0; taken < kBatch; ++taken) {
                client_get_next_dispatch(handle, &message, &size);
                if (!message)
                    break;
                core.pending.push(decode_item(core, message, size));
            }
            if (!core.pending.empty())
                return pop_pending(core);
        }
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
            return Access::interrupted_wait();
        const std::uint32_t slice = wait_slice(deadline);
        if (slice == 0)
            return Received();
        client_wait_for_dispatch(handle, core.event, slice);
    }
}

} // namespace
} // namespace detail

Received Client::receive(std::optional<std::chrono::milliseconds> timeout) {
    ClientCore& core = detail::open_core(core_);
    {
        std::lock_guard<std::mutex> guard(core.mutex);
        if (!core.pending.empty())
            return detail::pop_pending(core);
    }
    return detail::take(core, timeout);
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
