// Sim: one open connection to the simulator, as Python sees it.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "client/client_api.h"
#include "module/message.h"
#include "module/strict_int.h"
#include "module/text_arg.h"

namespace simwire::module {

// A string argument of a request: str (sent as UTF-8), bytes (sent unchanged)
// or None (a null pointer: the field stays empty).
using OptionalText = std::optional<TextArg>;

class Sim {
public:
    // Opens the connection with the built-in defaults and sends the handshake.
    explicit Sim(const TextArg& name);
    // Closes the connection; the client keeps its own handle on the event for
    // the completions still to come, so ours goes at once.
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    void add_to_data_definition(U32 define_id, const OptionalText& datum_name,
                                const OptionalText& second_name, SIM_DATATYPE datum_type) const;
    void request_data_on_sim_object_type(U32 request_id, U32 define_id) const;
    void request_data_on_sim_object(U32 request_id, U32 define_id, U32 object_id, SIM_PERIOD period,
                                    U32 flags, U32 extra_word_1, U32 extra_word_2,
                                    U32 extra_word_3) const;
    void subscribe_to_system_event(U32 event_id, const OptionalText& event_name) const;
    void unsubscribe_from_system_event(U32 event_id) const;
    uint32_t get_last_sent_packet_id() const;
    // Blocks until a message is there or interrupt_receive is called; waits
    // without the interpreter lock.
    pybind11::object receive() const;
    void interrupt_receive() const;

private:
    ClientHandle client_ = nullptr;
    platform::EventHandle event_ = nullptr;
};

void register_sim(pybind11::module_& module);

} // namespace simwire::module
