// The extension module simwire._native.
//
// PYBIND11_MODULE is the standard single-phase entry: it refuses to load into
// an interpreter of another minor version ("Python version mismatch: ...") and
// turns an exception escaping the registration into ImportError.
#include <pybind11/pybind11.h>

#include "module/interpreter_lock.h"

#include "module/enums.h"
#include "module/errors.h"
#include "module/message.h"
#include "module/sim.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, module) {
    if (!simwire::module::register_interpreter_gate())
        throw pybind11::error_already_set();
    // The translator first, so that it covers every call bound after it.
    simwire::module::register_error_translator();
    simwire::module::register_enumerations(module);
    simwire::module::register_message(module);
    simwire::module::register_sim(module);
}
