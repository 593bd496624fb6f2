#include "module/interpreter_lock.h"

#include <cstdint>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "platform/platform.h"

namespace simwire::module {

#if defined(__GLIBCXX__)
namespace {

// How long a parked thread sleeps at a time.
constexpr uint32_t kParkedSleepMs = 60000;

[[noreturn]] void park_until_the_process_ends() noexcept {
    for (;;) {
        platform::sleep_ms(kParkedSleepMs);
    }
}

} // namespace
#endif

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

PyThreadState* give_up_interpreter_lock() { return PyEval_SaveThread(); }

void take_back_interpreter_lock(PyThreadState* thread_state) noexcept {
#if defined(__GLIBCXX__)
    // The interpreter ends the thread with pthread_exit, whose unwind is
    // caught here before it reaches a frame that may not be unwound. Leaving
    // this handler would abort the process, so the thread never leaves it.
    try {
        PyEval_RestoreThread(thread_state);
    } catch (abi::__forced_unwind&) {
        park_until_the_process_ends();
    }
#else
    PyEval_RestoreThread(thread_state);
#endif
}

} // namespace simwire::module
