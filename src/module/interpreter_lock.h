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

} // namespace simwire::module
