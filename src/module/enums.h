// The five enumerations shown to Python.
#pragma once

#include <pybind11/pybind11.h>

namespace simwire::module {

// EXCEPTION, RECV_ID, PERIOD, DATATYPE, DATA_REQUEST_FLAG, in that order, as
// arithmetic enumerations whose members stay inside their class: RECV_ID has a
// member EXCEPTION and the module has an enumeration EXCEPTION.
void register_enumerations(pybind11::module_& module);

} // namespace simwire::module
