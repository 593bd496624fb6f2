// The extension module simwire._connection: what the high-level client needs
// from the client library. simwire._native stays the wire-level surface.
#include <pybind11/pybind11.h>

#include "module/interpreter_lock.h"

#include "module/connection/connection.h"
#include "module/connection/places.h"
#include "module/connection/status_table.h"

PYBIND11_MODULE(_connection, module) {
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function(&simwire::module::close_interpreter_gate));
    simwire::module::register_connection(module);
    simwire::module::register_places(module);
    simwire::module::register_status_table(module);
}
