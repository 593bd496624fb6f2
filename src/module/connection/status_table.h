// simwire._connection.status_codes {name: signed code} and status_texts
// {name: (full name, meaning, advice)}, from the library's one table of codes.
#pragma once

#include <pybind11/pybind11.h>

namespace simwire::module {

void register_status_table(pybind11::module_& module);

} // namespace simwire::module
