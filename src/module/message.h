// Message: what Sim.receive returns, and the typed views on it.
//
// Plain interpreter types rather than bound classes: one Message and a view
// or two are made for every message received, and each instance of a bound
// class costs several allocations, a holder and two type look-ups. A Message
// holds its copy inline; a view holds its Message and points into the copy.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace simwire::module {

// A new Message holding a copy of the `lent_size` bytes at `lent` (fewer when
// the message's own dwSize says so); with `lent` null, a Message that holds
// nothing. A new reference, or null with MemoryError set.
PyObject* new_message(const uint8_t* lent, uint32_t lent_size);

// Msg, MsgOpen, MsgException, MsgEvent, MsgSimobjectData, then Message, and
// the capsule through which simwire._connection makes Messages.
void register_message(pybind11::module_& module);

} // namespace simwire::module
