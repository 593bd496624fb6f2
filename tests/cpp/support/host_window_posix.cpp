// The test host window on POSIX: a host window object whose posts go
// straight to the sink.
#ifndef _WIN32

#include "support/host_window.h"

#include <thread>

namespace simwire::test {

namespace {

struct SinkWindow {
    platform::HostWindow window; // first, so that the window's address is ours
    TestHostWindow::Sink sink;
};

void forward(platform::HostWindow* self, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    reinterpret_cast<SinkWindow*>(self)->sink(message, wparam, lparam);
}

} // namespace

struct TestHostWindow::Impl {
    SinkWindow window;
};

TestHostWindow::TestHostWindow(Sink sink)
    : impl_(new Impl{{{platform::current_process_id(), forward}, sink}}) {}

TestHostWindow::~TestHostWindow() = default;

platform::WindowHandle TestHostWindow::handle() const { return &impl_->window.window; }

bool TestHostWindow::pump(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    // Posts are already there; the wait only gives a completion thread the
    // time to post.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

platform::WindowHandle foreign_window(TestHostWindow::Sink sink) {
    // Still recording, so that a post to it would show.
    static SinkWindow other{{0, forward}, nullptr};
    other.window.process_id = platform::current_process_id() + 1;
    other.sink = sink;
    return &other.window;
}

} // namespace simwire::test

#endif // _WIN32
