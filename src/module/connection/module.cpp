// The extension module simwire._connection: what the high-level client needs
// from the client library. simwire._native stays the wire-level surface.
#include <pybind11/pybind11.h>

#include "module/interpreter_lock.h"

#include "module/connection/connection.h"
#include "module/connection/places.h"
#include "module/connection/status_table.h"

PYBIND11_MODULE(_connection, module) {
    if (!simwire::module::register_interpreter_gate())
        throw pybind11::error_already_set();
    simwire::module::register_connection(module);
    simwire::module::register_places(module);
    simwire::module::register_status_table(module);
}
