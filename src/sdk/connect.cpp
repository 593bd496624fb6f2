// connect: checking the options, opening (on a worker thread when a deadline
// bounds it), waiting for the simulator's answer, and trying again with the
// back-off when asked to wait.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>

#include "client/open_report.h"
#include "sdk/core.h"
#include "sdk/field_names.h"

namespace simwire {

using detail::ClientCore;
using detail::Clock;

namespace detail {
namespace {

// Starts as a failure with no handle, so an outcome that nobody filled in can't pass for a
// connection.
struct OpenOutcome {
    HRESULT result = kFail;
    ClientHandle handle = nullptr;
    OpenReport report;
};

// An open on a worker thread, shared with the thread that waits for it.
struct OpenJob {
    // Guards every other field here, for both the worker and the waiting thread.
    std::mutex mutex;
    std::condition_variable done_signal;
    // At most one of `done` and `abandoned` becomes true: each side looks at the other's flag
    // under the mutex before it sets its own. That decides who owns the opened handle.
    bool done = false;
    bool abandoned = false;
    // The worker stays until the caller has the simulator's answer: on Windows
    // the open's first read is the worker's, and a system that cancels a
    // thread's reads when it ends (Wine does) would otherwise lose it.
    std::condition_variable release_signal;
    bool released = false;
    OpenOutcome outcome;
};

// Lets the opening worker end when it goes out of scope.
class WorkerRelease {
public:
    explicit WorkerRelease(std::shared_ptr<OpenJob> job) : job_(std::move(job)) {}
    // A copy would release the worker as soon as the first of the two was destroyed.
    WorkerRelease(const WorkerRelease&) = delete;
    WorkerRelease& operator=(const WorkerRelease&) = delete;
    ~WorkerRelease() {
        // The flag is set under the mutex, so the worker can't miss it between testing `released`
        // and going to sleep.
        std::lock_guard<std::mutex> guard(job_->mutex);
        job_->released = true;
        job_->release_signal.notify_all();
    }

private:
    std::shared_ptr<OpenJob> job_;
};

const char* transport_text(OpenTransport transport) {
    switch (transport) {
    case OpenTransport::kPipe:
        return "pipe";
    case OpenTransport::kTcpIPv6:
        return "TCP IPv6";
    case OpenTransport::kTcpIPv4:
        return "TCP IPv4";
    }
    // Reached for a value outside the enumerators; the switch has no default.
    return "unknown transport";
}

ConnectReport public_report(const OpenReport& report) {
    ConnectReport out;
    out.config_read = report.config_files_read;
    out.config_missing = report.config_files_missing;
    out.registry = report.registry_source;
    out.registry_found = report.registry_ports_found;
    for (const OpenAttempt& attempt : report.attempts)
        out.attempts.push_back(Attempt{transport_text(attempt.transport), attempt.target,
                                       static_cast<Status>(attempt.result), attempt.reason});
    return out;
}

// Whole seconds are shown as seconds: 10000 ms gives "10 s", 1500 ms stays "1500 ms", and 0 gives
// "0 s".
std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// Runs on the calling thread and returns only when the open does, so nothing bounds it and no
// worker has to be released.
OpenOutcome open_here(const ClientCore& core) {
    OpenOutcome outcome;
    outcome.result = client_open_reported(&outcome.handle, core.name.c_str(), nullptr, 0,
                                          core.event, core.config_index, &outcome.report);
    return outcome;
}

// The open on a worker, so that the deadline bounds it even while a connector
// blocks; a connection that opens after the caller gave up is closed. False
// when the deadline passed first. The worker waits for `release` to go.
bool open_until(const ClientCore& core, Clock::time_point deadline, OpenOutcome& outcome,
                std::optional<WorkerRelease>& release) {
    // Shared, because the detached worker may outlive this call when the deadline passes first.
    auto job = std::make_shared<OpenJob>();
    // The worker's own handle on the event: the core may be gone before it ends.
    platform::EventHandle event = platform::event_duplicate(core.event);
    if (!event)
        throw Error(make_error_code(Status::OutOfMemory), "no event for the open could be made");
    // Name and index are captured by value for the same reason as the event: the worker must not
    // refer to the core. The open itself runs without the job's mutex, so the waiting thread can
    // still time out.
    std::thread([job, event, name = core.name, index = core.config_index] {
        OpenOutcome done;
        done.result = client_open_reported(&done.handle, name.c_str(), nullptr, 0, event, index,
                                           &done.report);
        platform::event_close(event);
        std::unique_lock<std::mutex> guard(job->mutex);
        // Nobody will collect this outcome any more, so the worker closes the connection itself.
        // It leaves without waiting for a release, which would never come.
        if (job->abandoned) {
            if (done.handle)
                client_close(done.handle);
            return;
        }
        job->outcome = std::move(done);
        job->done = true;
        job->done_signal.notify_all();
        // The wait gives up the mutex while it sleeps, which lets the caller take the outcome.
        job->release_signal.wait(guard, [&] { return job->released; });
    }).detach();
    std::unique_lock<std::mutex> lock(job->mutex);
    // `done` is tested once more when the deadline passes, so an open that finished just in time
    // still counts.
    if (!job->done_signal.wait_until(lock, deadline, [&] { return job->done; })) {
        job->abandoned = true;
        return false;
    }
    outcome = std::move(job->outcome);
    lock.unlock();
    // Handed out on success only; from here the caller's scope decides when the worker may end.
    release.emplace(job);
    return true;
}

// What stops a wait: the deadline, and for a reconnect a close or interrupt.
bool stopped(const ClientCore& core, bool stoppable) {
    return stoppable && (core.closed.load() || core.interrupted.load());
}

} // namespace

// Works in two stages: the open, then reading messages until one decodes to Opened. On success the
// handle passes to the caller, who has to close it.
OpenedConnection open_connection(ClientCore& core, std::optional<Clock::time_point> deadline,
                                 bool stoppable) {
    OpenOutcome outcome;
    std::optional<WorkerRelease> release_worker; // at every return and throw below
    if (!deadline) {
        outcome = open_here(core);
    } else if (!open_until(core, *deadline, outcome, release_worker)) {
        // The report is empty because the outcome still belongs to the worker and can't be read
        // here.
        throw ConnectTimeout(make_error_code(Status::TimedOut),
                             "no simulator answered in time: the open was still under way",
                             ConnectReport{});
    }
    OpenedConnection opened;
    opened.report = public_report(outcome.report);
    if (outcome.result == kInvalidArg)
        throw_invalid("configuration index " + std::to_string(core.config_index) +
                      ": no configuration file has its section");
    // A null handle counts as a failure even if the result code reports success.
    if (failed(outcome.result) || !outcome.handle)
        throw NoSimulator(std::error_code(outcome.result, error_category()),
                          "no simulator could be reached: " + describe_status(outcome.result) +
                              ". Tried:\n" + opened.report.describe(),
                          opened.report);

    // Connected: the simulator's answer to the handshake makes it a connection.
    const ClientHandle handle = outcome.handle;
    // A deadline covers both stages: with 5 s in all and an open that took 3 s, 2 s are left for
    // the answer. Without one, the wait for the answer starts now and lasts 10 s.
    const Clock::time_point answer_by = deadline ? *deadline : Clock::now() + kAnswerWait;
    // Closes the connection before it throws. With a null error it returns a connection without a
    // handle, which tells the caller that the wait was stopped.
    const auto give_up = [&](std::exception_ptr error) {
        client_close(handle);
        if (error)
            std::rethrow_exception(error);
        return OpenedConnection{};
    };
    for (;;) {
        bool connected = false;
        HRESULT failure = kOk;
        // The state is read before the queue is emptied. In the other order, an answer queued just
        // before the connection failed could be missed and the failure reported instead.
        client_connection_state(handle, &connected, &failure);
        bool answered = false;
        {
            std::lock_guard<std::mutex> guard(core.mutex);
            const std::uint8_t* message = nullptr;
            std::uint32_t size = 0;
            // The loop ends on a null message; the result of the call is not looked at.
            while (client_get_next_dispatch(handle, &message, &size), message) {
                opened.items.push_back(decode_item(core, message, size));
                answered = answered || std::holds_alternative<Opened>(opened.items.back());
            }
        }
        // Tested before stop, failure and deadline, so an answer that has arrived wins over all
        // three. Items that followed it in the queue are kept too.
        if (answered) {
            opened.handle = handle;
            return opened;
        }
        if (stopped(core, stoppable))
            return give_up(nullptr);
        if (failed(failure))
            return give_up(std::make_exception_ptr(NoSimulator(
                std::error_code(failure, error_category()),
                "the simulator closed the connection before it answered the handshake: " +
                    describe_status(failure) + ". Tried:\n" + opened.report.describe(),
                opened.report)));
        // The cast drops fractions, so less than one millisecond left counts as no time left.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(answer_by - Clock::now());
        if (left.count() <= 0)
            return give_up(std::make_exception_ptr(ConnectTimeout(
                make_error_code(Status::TimedOut),
                std::string("the simulator accepted the connection but did not answer the "
                            "handshake ") +
                    (deadline ? "in time" : "within " + duration_text(kAnswerWait)) + ". Tried:\n" +
                    opened.report.describe(),
                opened.report)));
        // The cause of the wake-up doesn't matter, as the loop checks everything again. The cap
        // keeps a long wait from turning into an endless one or overflowing 32 bits; a capped wait
        // just goes round once more.
        client_wait_for_dispatch(handle, core.event,
                                 static_cast<std::uint32_t>(std::min<std::int64_t>(
                                     left.count(), platform::kWaitForever - 1)));
    }
}

} // namespace detail

namespace {

void check_options(std::string_view name, const ConnectOptions& options) {
    detail::check_text(name, "the application name");
    // This value stands for "no index given" inside the core, so passing it explicitly would
    // silently select the built-in settings.
    if (options.config_index && *options.config_index == kDefaultConfiguration)
        detail::throw_invalid("config_index must be from 0 to " +
                              std::to_string(kDefaultConfiguration - 1) +
                              " (leave it empty for the built-in settings)");
    // Zero is allowed and puts the deadline at the moment of the call.
    if (options.timeout &&
        (options.timeout->count() < 0 || *options.timeout > detail::kLongestWait))
        detail::throw_invalid("timeout must be from 0 to " +
                              std::to_string(detail::kLongestWait.count()) + " ms, not " +
                              std::to_string(options.timeout->count()) + " ms");
    if (options.backoff.longest > detail::kLongestWait)
        detail::throw_invalid("backoff.longest must be at most " +
                              std::to_string(detail::kLongestWait.count()) + " ms, not " +
                              std::to_string(options.backoff.longest.count()) + " ms");
    // A first pause of zero would stay zero when doubled, and the retry loop would never rest.
    // With the check above, `first` is bounded by kLongestWait as well, so doubling the delay
    // can't overflow.
    if (options.backoff.first.count() <= 0 || options.backoff.longest < options.backoff.first)
        detail::throw_invalid("backoff must have first > 0 and longest >= first, not first " +
                              std::to_string(options.backoff.first.count()) + " ms, longest " +
                              std::to_string(options.backoff.longest.count()) + " ms");
}

} // namespace

// Until the end the core is owned here alone, so a throw on the way destroys it and its destructor
// closes the event.
Client connect(std::string_view name, const ConnectOptions& options) {
    check_options(name, options);
    auto core = std::make_shared<ClientCore>();
    core->name = std::string(name);
    core->config_index = options.config_index.value_or(kDefaultConfiguration);
    core->reconnect = options.reconnect;
    core->timeout = options.timeout;
    core->backoff = options.backoff;
    core->event = platform::event_create(false, false);
    if (!core->event)
        throw Error(make_error_code(Status::OutOfMemory), "no event for the client could be made");
    // Computed once, so all attempts and the pauses between them share the same time-out.
    std::optional<Clock::time_point> deadline;
    if (options.timeout)
        deadline = Clock::now() + *options.timeout;

    std::chrono::milliseconds delay = options.backoff.first;
    for (;;) {
        try {
            // Not stoppable: no other thread can reach the core yet to close or interrupt it.
            detail::OpenedConnection opened = detail::open_connection(*core, deadline, false);
            // Taken only after the open has returned, because open_connection locks the same mutex
            // itself.
            std::lock_guard<std::mutex> guard(core->mutex);
            core->handle = opened.handle;
            core->report = std::move(opened.report);
            // Pushed in order of arrival, so receives see the messages as they came.
            for (Item& item : opened.items)
                core->pending.push(std::move(item));
            break;
        } catch (const NoSimulator& error) {
            if (!options.wait)
                throw;
            std::chrono::milliseconds pause = delay;
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                // Gives up at once when the next pause would not fit, instead of sleeping until
                // the deadline. With a 5 s time-out, pauses from 1 s up to 4 s and attempts that
                // fail immediately, the tries come at 0, 1 and 3 s; the next pause of 4 s exceeds
                // the 2 s left, so it throws then.
                if (left < pause)
                    throw ConnectTimeout(make_error_code(Status::TimedOut),
                                         "no simulator answered within the connect time-out (" +
                                             detail::duration_text(*options.timeout) +
                                             "); the last attempt: " + error.what(),
                                         error.report());
            }
            platform::event_wait_for(core->event, static_cast<std::uint32_t>(std::min<std::int64_t>(
                                                      pause.count(), platform::kWaitForever - 1)));
            // Doubles up to the limit: 1 s, 2 s, 4 s, and with a limit of 5 s then 5 s each time.
            delay = std::min(delay * 2, options.backoff.longest);
        }
    }
    return detail::Access::make_client(std::move(core));
}

// Turns every exception into a code. On failure the returned client has no core and reports itself
// closed.
Client connect(std::string_view name, const ConnectOptions& options,
               std::error_code& error) noexcept {
    try {
        Client client = connect(name, options);
        error.clear();
        return client;
    } catch (...) {
        error = detail::current_error_code();
    }
    return Client();
}

Client connect(std::string_view name, const ConnectOptions& options, ConnectReport& report,
               std::error_code& error) noexcept {
    try {
        // Cleared first, so a failure that brings no report doesn't leave the caller with that of
        // an earlier call.
        report = ConnectReport{};
        Client client = connect(name, options);
        error.clear();
        // May throw as well; the client is then closed on the way out and the handler below
        // replaces the cleared error.
        report = client.report();
        return client;
    } catch (const NoSimulator& failure) {
        // The code is stored before the report is copied, so it survives if the copy throws.
        error = failure.code();
        try {
            report = failure.report();
        } catch (...) {
            // No memory for the copy: the code still says what happened.
        }
    } catch (...) {
        error = detail::current_error_code();
    }
    return Client();
}

} // namespace simwire
