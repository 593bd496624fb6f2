// The test host window on Windows: a message-only window of the thread that
// makes it. Its window procedure hands the posted commands to the sink when
// the thread pumps its messages, as a host's message loop would.
#ifdef _WIN32

#include "support/host_window.h"

#include "support/windows_system.h"

#include <algorithm>

namespace simwire::test {

namespace {

constexpr char kClassName[] = "SimWireTestHostWindow";

struct WindowState {
    TestHostWindow::Sink sink;
};

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Commands and the application's own messages are posts worth seeing;
    // the system's messages to every window are not.
    if (message == WM_COMMAND || message >= WM_USER) {
        if (auto* state =
                reinterpret_cast<WindowState*>(GetWindowLongPtrA(window, GWLP_USERDATA))) {
            state->sink(message, static_cast<uintptr_t>(wparam), static_cast<intptr_t>(lparam));
            return 0;
        }
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

bool register_window_class() {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = kClassName;
    return RegisterClassA(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

} // namespace

struct TestHostWindow::Impl {
    WindowState state;
    HWND window = nullptr;
};

TestHostWindow::TestHostWindow(Sink sink) : impl_(new Impl{{sink}}) {
    if (!register_window_class())
        return;
    impl_->window = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleA(nullptr), &impl_->state);
}

TestHostWindow::~TestHostWindow() {
    if (impl_->window)
        DestroyWindow(impl_->window);
}

platform::WindowHandle TestHostWindow::handle() const { return impl_->window; }

bool TestHostWindow::pump(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (done())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Wakes for the next post, or soon anyway, since `done` may wait for
        // something other than a post.
        MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                  static_cast<DWORD>(std::min<long long>(left.count(), 10)),
                                  QS_ALLINPUT);
    }
}

platform::WindowHandle foreign_window(TestHostWindow::Sink) { return GetDesktopWindow(); }

} // namespace simwire::test

#endif // _WIN32
