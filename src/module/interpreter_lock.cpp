#include "module/interpreter_lock.h"

#include <atomic>
#include <cstdint>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "platform/platform.h"

namespace simwire::module {

namespace {

// How long a parked thread sleeps at a time.
constexpr uint32_t kParkedSleepMs = 60000;

[[noreturn]] void park_until_the_process_ends() noexcept {
    for (;;) {
        platform::sleep_ms(kParkedSleepMs);
    }
}

// Closed at exit, before the interpreter shuts down: from then on a thread
// other than the one that closed it parks instead of asking for the lock.
std::atomic<bool> g_gate_closed{false};
thread_local bool t_closed_the_gate = false;
// Threads between deciding to take the lock back and having it.
std::atomic<int> g_taking{0};

// Run at exit, with the lock held, before the interpreter shuts down: every
// other thread that comes back from the library after it parks, holding
// nothing, instead of asking for the lock.
void close_interpreter_gate() {
    t_closed_the_gate = true;
    g_gate_closed.store(true);
    if (g_taking.load() == 0)
        return;
    // Those already on their way get the lock and go on; the lock is given up
    // until they have it, so none is still waiting for it when the
    // interpreter shuts down.
    PyThreadState* thread_state = PyEval_SaveThread();
    while (g_taking.load() != 0)
        platform::sleep_ms(1);
    PyEval_RestoreThread(thread_state);
}

PyObject* close_gate_at_exit(PyObject*, PyObject*) {
    close_interpreter_gate();
    Py_RETURN_NONE;
}

PyMethodDef g_close_gate_method = {"close_interpreter_gate", close_gate_at_exit, METH_NOARGS,
                                   nullptr};

} // namespace

bool register_interpreter_gate() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (!atexit)
        return false;
    PyObject* hook = PyCFunction_New(&g_close_gate_method, nullptr);
    PyObject* done = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(hook);
    Py_DECREF(atexit);
    return done != nullptr;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

PyThreadState* give_up_interpreter_lock() { return PyEval_SaveThread(); }

void take_back_interpreter_lock(PyThreadState* thread_state) noexcept {
    g_taking.fetch_add(1);
    if (g_gate_closed.load() && !t_closed_the_gate) {
        g_taking.fetch_sub(1);
        park_until_the_process_ends();
    }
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
    g_taking.fetch_sub(1);
}

} // namespace simwire::module
