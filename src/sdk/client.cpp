// The client's life: moving, closing (from any thread), its state, interrupt.
#include "sdk/core.h"

namespace simwire {

using detail::ClientCore;

namespace detail {

ClientCore::~ClientCore() {
    if (handle)
        client_close(handle);
    if (event)
        platform::event_close(event);
}

ClientCore& open_core(const std::shared_ptr<ClientCore>& core) {
    if (!core || core->closed.load())
        throw ClientClosed();
    if (const std::int32_t failure = core->failure.load())
        throw ConnectionLost(static_cast<Status>(failure));
    return *core;
}

} // namespace detail

Client::Client() noexcept = default;

Client::~Client() { close(); }

Client::Client(Client&& other) noexcept : core_(std::move(other.core_)) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

void Client::close() noexcept {
    const std::shared_ptr<ClientCore> core = core_;
    if (!core || core->closed.exchange(true))
        return;
    ClientHandle handle = nullptr;
    const bool from_visitor = detail::polling(*core);
    {
        std::lock_guard<std::mutex> guard(core->mutex);
        handle = core->handle;
        core->handle = nullptr; // no send uses it from here on
        core->pending.clear();
        if (from_visitor) {
            // The poll that called us holds the take and reads the connection
            // until the visitor returns: it closes the connection then.
            core->close_after_poll = handle;
            core->closed_in_poll = true;
            handle = nullptr;
        }
    }
    platform::event_set(core->event); // ends a receive that waits
    if (!handle)
        return; // reconnecting (the attempt closes what it opens) or polling
    // A receive in another thread reads the connection without the state
    // lock: it lets go of the take before the connection goes.
    std::lock_guard<std::mutex> take(core->take_mutex);
    client_close(handle);
}

void Client::close(std::error_code& error) noexcept {
    close();
    error.clear();
}

bool Client::closed() const noexcept { return !core_ || core_->closed.load(); }

bool Client::connected() const noexcept {
    const std::shared_ptr<ClientCore> core = core_;
    if (!core || core->closed.load())
        return false;
    std::lock_guard<std::mutex> guard(core->mutex);
    if (!core->handle || core->lost)
        return false;
    bool up = false;
    HRESULT failure = kOk;
    client_connection_state(core->handle, &up, &failure);
    return up && !failed(failure);
}

ConnectReport Client::report() const {
    const std::shared_ptr<ClientCore> core = core_;
    if (!core || core->closed.load())
        throw ClientClosed();
    std::lock_guard<std::mutex> guard(core->mutex);
    return core->report;
}

ConnectReport Client::report(std::error_code& error) const {
    if (closed()) {
        error = make_error_code(Status::ClientClosed);
        return {};
    }
    error.clear();
    std::lock_guard<std::mutex> guard(core_->mutex);
    return core_->report;
}

void Client::interrupt() noexcept {
    const std::shared_ptr<ClientCore> core = core_;
    if (!core)
        return;
    core->interrupted = true;
    platform::event_set(core->event);
}

} // namespace simwire
