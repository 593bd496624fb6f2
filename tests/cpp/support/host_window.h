// The main window of a test program that plays the simulator's host: what
// the client posts to it reaches a sink of the test's own. On Windows it is a
// real message-only window of the creating thread, and posts arrive while
// that thread pumps its messages; on POSIX it is the host window object of
// the stand-in, and posts arrive at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/platform.h"

namespace simwire::test {

class TestHostWindow {
public:
    using Sink = void (*)(uint32_t message, uintptr_t wparam, intptr_t lparam);

    explicit TestHostWindow(Sink sink);
    ~TestHostWindow();
    TestHostWindow(const TestHostWindow&) = delete;
    TestHostWindow& operator=(const TestHostWindow&) = delete;

    // Null when the window could not be made.
    platform::WindowHandle handle() const;

    // Handles what has been posted, until `done` says so or the time runs
    // out; true when `done` did. Call it on the thread that made the window.
    bool pump(std::chrono::milliseconds timeout, const std::function<bool()>& done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A window of another process, to which the client must not post: a host
// window object that names another process on POSIX, the desktop window on
// Windows (it belongs to the system's own process). Null when there is none.
platform::WindowHandle foreign_window(TestHostWindow::Sink sink);

} // namespace simwire::test
