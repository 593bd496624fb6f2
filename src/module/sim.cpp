#include "module/sim.h"

#include <new>
#include <utility>

#include <pybind11/stl.h>

#include "module/errors.h"
#include "module/message_copy.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// The wire fields are NUL-terminated, so a string with a NUL inside would be
// cut there without a word; it is refused instead, as the interpreter refuses
// such a path.
const char* c_string(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) {
        throw py::value_error(std::string("embedded null byte in ") + what);
    }
    return text.c_str();
}

const char* c_string_or_null(const OptionalText& text, const char* what) {
    return text ? c_string(*text, what) : nullptr;
}

// What add_to_data_definition fixes for every datum.
constexpr float kDatumFloatParameter = 0.0f;
constexpr uint32_t kDatumWordParameter = 0xFFFFFFFF;

} // namespace

Sim::Sim(const std::string& name) {
    const char* application_name = c_string(name, "the application name");
    // Auto-reset: one signal releases one receive; signals set while nobody
    // waits collapse into one. A failed creation is not fatal: receive then
    // never blocks.
    event_ = platform::event_create(false, false);
    const HRESULT result = client_open(&client_, application_name, nullptr, 0, event_,
                                       kDefaultConfiguration);
    if (failed(result)) {
        // No destructor runs for a half-built Sim.
        if (event_ != nullptr) {
            platform::event_close(event_);
        }
        throw SimException(result);
    }
}

Sim::~Sim() {
    if (client_ != nullptr) {
        client_close(client_);
    }
    if (event_ != nullptr) {
        platform::event_close(event_);
    }
}

void Sim::add_to_data_definition(U32 define_id, const OptionalText& datum_name,
                                 const OptionalText& second_name, SIM_DATATYPE datum_type) const {
    const char* first = c_string_or_null(datum_name, "datum_name");
    const char* second = c_string_or_null(second_name, "second_name");
    check_result(client_add_to_data_definition(client_, define_id.value, first, second,
                                               datum_type, kDatumFloatParameter,
                                               kDatumWordParameter));
}

// The two data requests report nothing: a request the client cannot queue is
// lost, and the simulator's answer (or exception) comes through receive.
void Sim::request_data_on_sim_object_type(U32 request_id, U32 define_id) const {
    client_request_data_on_sim_object_type(client_, request_id.value, define_id.value, 0, 0);
}

void Sim::request_data_on_sim_object(U32 request_id, U32 define_id, U32 object_id,
                                     SIM_PERIOD period, U32 flags, U32 extra_word_1,
                                     U32 extra_word_2, U32 extra_word_3) const {
    client_request_data_on_sim_object(client_, request_id.value, define_id.value,
                                      object_id.value, period, flags.value, extra_word_1.value,
                                      extra_word_2.value, extra_word_3.value);
}

void Sim::subscribe_to_system_event(U32 event_id, const OptionalText& event_name) const {
    const char* name = c_string_or_null(event_name, "event_name");
    check_result(client_subscribe_to_system_event(client_, event_id.value, name));
}

void Sim::unsubscribe_from_system_event(U32 event_id) const {
    check_result(client_unsubscribe_from_system_event(client_, event_id.value));
}

uint32_t Sim::get_last_sent_packet_id() const {
    uint32_t send_id = 0;
    check_result(client_get_last_sent_packet_id(client_, &send_id));
    return send_id;
}

Message Sim::receive() const {
    std::shared_ptr<SIM_RECV> copy;
    const uint8_t* lent = nullptr;
    uint32_t size = 0;
    // A take never blocks, so a message already queued is taken and copied
    // without giving up the interpreter lock; only a wait gives it up.
    client_get_next_dispatch(client_, &lent, &size);
    if (lent != nullptr)
        return Message(copy_message(lent, size));
    bool out_of_memory = false;
    // The lock is given up and taken back by plain calls, not by a guard
    // object: an interpreter that is shutting down ends a thread that asks for
    // the lock back, and that end must not start inside a destructor, which
    // would terminate the whole process.
    PyThreadState* thread_state = PyEval_SaveThread();
    // Only whether a message came back counts, not the result. The event is
    // waited on only when the queue is empty, so a signal left by a message
    // already taken wakes the next empty look at once; callers treat an empty
    // Message as "nothing now" and ask again.
    platform::event_wait(event_);
    client_get_next_dispatch(client_, &lent, &size);
    // The lent message is given back by the next take, so it is copied now.
    // Without memory for the copy the message is lost and MemoryError raised.
    if (lent != nullptr) {
        try {
            copy = copy_message(lent, size);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    PyEval_RestoreThread(thread_state);
    if (out_of_memory)
        throw std::bad_alloc();
    return Message(std::move(copy));
}

void Sim::interrupt_receive() const {
    platform::event_set(event_);
}

void register_sim(py::module_& module) {
    // No argument names: every argument is positional only.
    py::class_<Sim>(module, "Sim")
        .def(py::init<const std::string&>())
        .def("add_to_data_definition", &Sim::add_to_data_definition)
        .def("request_data_on_sim_object_type", &Sim::request_data_on_sim_object_type)
        .def("request_data_on_sim_object", &Sim::request_data_on_sim_object)
        .def("subscribe_to_system_event", &Sim::subscribe_to_system_event)
        .def("unsubscribe_from_system_event", &Sim::unsubscribe_from_system_event)
        .def("get_last_sent_packet_id", &Sim::get_last_sent_packet_id)
        .def("receive", &Sim::receive)
        .def("interrupt_receive", &Sim::interrupt_receive);
}

} // namespace simwire::module
