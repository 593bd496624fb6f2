// Message: what Sim.receive returns, and the typed views on it.
#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "protocol/records.h"

namespace simwire::module {

// One received message, or nothing (receive was interrupted or found nothing).
// Immutable; its views share its copy and may outlive it.
class Message {
public:
    Message() = default;
    explicit Message(std::shared_ptr<SIM_RECV> copy) : copy_(std::move(copy)) {}

    // Each reinterprets the start of the copy as its record; null when empty.
    // None of them looks at dwID or dwSize: the caller picks the view.
    std::shared_ptr<SIM_RECV> as_base() const { return copy_; }
    std::shared_ptr<SIM_RECV_EXCEPTION> as_exception() const { return as<SIM_RECV_EXCEPTION>(); }
    std::shared_ptr<SIM_RECV_OPEN> as_open() const { return as<SIM_RECV_OPEN>(); }
    std::shared_ptr<SIM_RECV_EVENT> as_event() const { return as<SIM_RECV_EVENT>(); }
    std::shared_ptr<SIM_RECV_SIMOBJECT_DATA> as_simobject_data() const {
        return as<SIM_RECV_SIMOBJECT_DATA>();
    }

private:
    template <typename Record>
    std::shared_ptr<Record> as() const {
        if (!copy_) {
            return nullptr;
        }
        return std::shared_ptr<Record>(copy_, reinterpret_cast<Record*>(copy_.get()));
    }

    std::shared_ptr<SIM_RECV> copy_;
};

// Msg, MsgOpen, MsgException, MsgEvent, MsgSimobjectData, then Message.
void register_message(pybind11::module_& module);

// The Python object of a received message (its type registered above).
pybind11::object message_object(Message message);

} // namespace simwire::module
