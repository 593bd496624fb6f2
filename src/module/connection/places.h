// Where the client looks for the simulator, as the client library itself
// settles it, for a tool that shows a user what an open would read and try.
#pragma once

#include <pybind11/pybind11.h>

namespace simwire::module {

// Adds places(configuration_index) to the module.
void register_places(pybind11::module_& module);

} // namespace simwire::module
