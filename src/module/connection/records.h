// The named records that simwire._connection hands to the Python client:
// structure sequences (tuples whose fields have names), so that the Python
// side reads reply.send_id rather than knowing which position holds it.
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace simwire::module {

enum class Record {
    kOpenReply,  // the simulator answered the handshake
    kRefusal,    // the simulator refused a request
    kEventFired, // a tracked subscription's event
    kQuitNotice, // the simulator quit
    kUnmatched,  // a message this layer hands out whole
    kDataValues, // data whose request object is gone or no data class is set
    kTaken,      // what a take returns
    kOpened,     // what an open returns
    kLinkState,  // the connection's state
    kOpenReport, // what an open tried
    kAttempt,    // one step of the open's fallback chain
};

// A new record of `kind` holding `fields`, in the order the record names them.
pybind11::object make_record(Record kind, std::initializer_list<pybind11::object> fields);

// Makes the record types and adds them to `module` under their names.
void register_records(pybind11::module_& module);

} // namespace simwire::module
