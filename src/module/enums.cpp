#include "module/enums.h"

#include <cstddef>

#include "protocol/records.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// Members are valued 0, 1, 2, ... in the order of the library's name table.
// The native types are signed 32-bit, so an enumeration is made from any such
// integer, also one without a member (its name is then "???").
template <typename Enumeration, size_t Count>
void register_enumeration(py::module_& module, const char* name, const char* doc,
                          const char* const (&member_names)[Count]) {
    py::enum_<Enumeration> enumeration(module, name, doc, py::arithmetic());
    for (size_t value = 0; value < Count; ++value) {
        enumeration.value(member_names[value], static_cast<Enumeration>(value));
    }
}

} // namespace

void register_enumerations(py::module_& module) {
    register_enumeration<SIM_EXCEPTION>(module, "EXCEPTION", "Simulator exception",
                                        kExceptionNames);
    register_enumeration<SIM_RECV_ID>(module, "RECV_ID", "Message type ID", kRecvIdNames);
    register_enumeration<SIM_PERIOD>(module, "PERIOD", "Data request period", kPeriodNames);
    register_enumeration<SIM_DATATYPE>(module, "DATATYPE", "Data type", kDatatypeNames);
    register_enumeration<DataRequestFlag>(module, "DATA_REQUEST_FLAG", "Data request flag",
                                          kDataRequestFlagNames);
}

} // namespace simwire::module
