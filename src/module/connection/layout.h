// How the values of a data message are decoded: one registered layout per
// data definition, the widths of its datums and the record class to build.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "protocol/messages.h"

namespace simwire::module {

struct Layout {
    std::vector<uint8_t> types;    // SIM_DATATYPE values, one per field
    uint32_t size = 0;             // the value bytes that the datums take
    pybind11::object record_class; // a tuple subclass with one field per datum
};

// Builds the record of `layout` from `size` value bytes; null with a Python
// error set when no memory is left. The caller checks `size` >= layout.size.
PyObject* decode_values(const Layout& layout, const uint8_t* values);

} // namespace simwire::module
