#pragma once

#include <Python.h>

namespace simwire::module {

// Whether the interpreter is shutting down. A thread other than the one that
// shuts it down is ended when it asks for the interpreter lock back then.
bool interpreter_finalizing();

// Gives the interpreter lock up so that other Python threads run while this
// one waits on the library.
PyThreadState* give_up_interpreter_lock();

// Takes the lock back. A daemon thread that asks for it while the interpreter
// shuts down is ended by the interpreter, on glibc by unwinding its stack; an
// unwind that meets a destructor or a noexcept frame terminates the whole
// process. Such a thread is parked here instead, holding nothing, until the
// process ends. Never returns to a caller while the interpreter is gone.
void take_back_interpreter_lock(PyThreadState* thread_state) noexcept;

// Registers with atexit, at import, a gate that closes before the interpreter
// shuts down: every other thread that comes back from the library after it
// parks, holding nothing, instead of asking for the lock. Where the
// interpreter's own ending of such a thread cannot be caught (an unwinder
// other than the system's, as in a wheel that carries its own C++ library),
// that ending would otherwise take the process down. Each extension module
// calls it once, since each carries its own gate. Raises and returns false
// when atexit cannot be reached.
bool register_interpreter_gate();

} // namespace simwire::module
