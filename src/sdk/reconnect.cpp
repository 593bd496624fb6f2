// Reconnecting after a loss or a quit: attempts with the back-off, then the
// data sets, requests and subscriptions sent again in the order they were
// made, and Reconnected handed out before the new connection's items.
#include <algorithm>

#include "sdk/core.h"

namespace simwire::detail {

// Runs under core.mutex. The null handle is what sends take_loop on to try_reconnect, and lost
// keeps a Quit seen later from starting this a second time. The back-off starts afresh, with the
// first attempt due at once.
void begin_reconnect(ClientCore& core) {
    const ClientHandle handle = core.handle;
    core.handle = nullptr;
    core.lost = true;
    core.quit_seen = false;
    core.attempts = 0;
    core.delay = core.backoff.first;
    core.next_attempt = Clock::now();
    if (handle)
        client_close(handle);
}

// Called without core.mutex, which is taken for short steps and left free during the waits and the
// opening of a connection.
WaitEnd try_reconnect(ClientCore& core, std::optional<Clock::time_point> deadline) {
    while (!core.closed.load()) {
        if (core.interrupted.exchange(false))
            return WaitEnd::Interrupted;
        const Clock::time_point now = Clock::now();
        Clock::time_point next_attempt;
        std::uint32_t attempts = 0;
        {
            std::lock_guard<std::mutex> guard(core.mutex);
            next_attempt = core.next_attempt;
            attempts = core.attempts;
        }
        // With the next attempt due in 1000 ms and the deadline in 300 ms, the wait is for 300 ms;
        // the round after it finds until passed and ends as timed out.
        if (now < next_attempt) {
            const Clock::time_point until =
                deadline ? std::min(*deadline, next_attempt) : next_attempt;
            if (until <= now)
                return WaitEnd::TimedOut;
            const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            // The cast cuts 2.7 ms to 2, so one is added lest the wait end early and spin. A
            // wake-up for another reason only leads back to the checks above.
            platform::event_wait_for(core.event,
                                     static_cast<std::uint32_t>(std::min<std::int64_t>(
                                         pause.count() + 1, platform::kWaitForever - 1)));
            continue;
        }
        // The first attempt after a loss goes ahead even when the deadline has passed.
        if (deadline && now >= *deadline && attempts > 0)
            return WaitEnd::TimedOut;
        {
            // Counted before the outcome is known, so that Reconnected includes the attempt that
            // succeeded: two failures and a success give 3.
            std::lock_guard<std::mutex> guard(core.mutex);
            ++core.attempts;
        }
        OpenedConnection opened;
        try {
            opened = open_connection(core, now + core.timeout.value_or(kAnswerWait), true);
        } catch (const NoSimulator&) {
            std::lock_guard<std::mutex> guard(core.mutex);
            // Counted from the end of the failed attempt. With first at 1 s and longest at 5 s,
            // the pauses are 1, 2, 4, 5 and 5 s.
            core.next_attempt = Clock::now() + core.delay;
            core.delay = std::min(core.delay * 2, core.backoff.longest);
            continue;
        }
        if (!opened.handle)
            continue; // stopped by a close or an interrupt, seen above
        std::lock_guard<std::mutex> guard(core.mutex);
        // A close during the opening could not see this handle, as it is not in core yet, so it is
        // closed here.
        if (core.closed.load()) {
            client_close(opened.handle);
            return WaitEnd::Closed;
        }
        core.handle = opened.handle;
        core.report = std::move(opened.report);
        core.lost = false;
        // These describe calls on the old connection. decode_item looks a refusal up by its
        // send_id, so an entry left here could explain a new refusal by an old call.
        core.sent.clear();
        core.sent_order.clear();
        core.refused_data_sets.clear();
        core.pending.push(Reconnected{core.attempts});
        for (Item& item : opened.items)
            core.pending.push(std::move(item));
        for (const Replayable& thing : core.replay) {
            if (const auto* data_set = std::get_if<DataSet>(&thing))
                send_data_set(core, *data_set);
            else if (const auto* request = std::get_if<Request>(&thing))
                send_request(core, *request);
            else
                send_subscription(core, std::get<Subscription>(thing));
        }
        return WaitEnd::Item;
    }
    return WaitEnd::Closed;
}

} // namespace simwire::detail
