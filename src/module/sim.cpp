#include "module/sim.h"

#include <new>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "module/cached_type.h"
#include "module/errors.h"
#include "module/fast_path.h"
#include "module/interpreter_lock.h"
#include "module/message.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

CachedType<Sim> sim_type;

PyObject* receive_fast(PyObject* self) {
    return fast_path::guarded([&] { return sim_type.self(self).receive().release().ptr(); });
}

// A new reference from new_message, or its error raised.
py::object made(PyObject* message) {
    if (!message)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(message);
}

const char* c_string_or_null(const OptionalText& text, const char* what) {
    return text ? text_arg_c_string(*text, what) : nullptr;
}

// What add_to_data_definition fixes for every datum.
constexpr float kDatumFloatParameter = 0.0f;
constexpr uint32_t kDatumWordParameter = 0xFFFFFFFF;

} // namespace

Sim::Sim(const TextArg& name) {
    const char* application_name = text_arg_c_string(name, "the application name");
    // Auto-reset: one signal releases one receive; signals set while nobody
    // waits collapse into one. A failed creation is not fatal: receive then
    // never blocks.
    event_ = platform::event_create(false, false);
    // Connecting may wait for a busy pipe or a slow TCP peer: other Python
    // threads run meanwhile. Plain calls, as in receive; only an allocation
    // failure can come out of the open, and the lock is taken back for it.
    PyThreadState* thread_state = give_up_interpreter_lock();
    HRESULT result;
    try {
        result = client_open(&client_, application_name, nullptr, 0, event_, kDefaultConfiguration);
    } catch (...) {
        take_back_interpreter_lock(thread_state);
        if (event_ != nullptr) {
            platform::event_close(event_);
        }
        throw;
    }
    take_back_interpreter_lock(thread_state);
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
        // Closing waits for the last write (at most 100 ms) and, after the
        // last connection, for the completions to drain: other Python threads
        // run meanwhile. Not once the interpreter is shutting down, when the
        // thread that shuts it down is the only one left to run.
        if (interpreter_finalizing()) {
            client_close(client_);
        } else {
            PyThreadState* thread_state = give_up_interpreter_lock();
            client_close(client_);
            take_back_interpreter_lock(thread_state);
        }
    }
    if (event_ != nullptr) {
        platform::event_close(event_);
    }
}

void Sim::add_to_data_definition(U32 define_id, const OptionalText& datum_name,
                                 const OptionalText& second_name, SIM_DATATYPE datum_type) const {
    const char* first = c_string_or_null(datum_name, "datum_name");
    const char* second = c_string_or_null(second_name, "second_name");
    check_result(client_add_to_data_definition(client_, define_id.value, first, second, datum_type,
                                               kDatumFloatParameter, kDatumWordParameter));
}

// The two data requests report nothing: a request the client cannot queue is
// lost, and the simulator's answer (or exception) comes through receive.
void Sim::request_data_on_sim_object_type(U32 request_id, U32 define_id) const {
    client_request_data_on_sim_object_type(client_, request_id.value, define_id.value, 0, 0);
}

void Sim::request_data_on_sim_object(U32 request_id, U32 define_id, U32 object_id,
                                     SIM_PERIOD period, U32 flags, U32 extra_word_1,
                                     U32 extra_word_2, U32 extra_word_3) const {
    client_request_data_on_sim_object(client_, request_id.value, define_id.value, object_id.value,
                                      period, flags.value, extra_word_1.value, extra_word_2.value,
                                      extra_word_3.value);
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

py::object Sim::receive() const {
    std::vector<uint8_t> copy;
    const uint8_t* lent = nullptr;
    uint32_t size = 0;
    // A take never blocks, so a message already queued is taken and copied
    // straight into its Message without giving up the interpreter lock; only
    // a wait gives it up.
    client_get_next_dispatch(client_, &lent, &size);
    if (lent != nullptr)
        return made(new_message(lent, size));
    bool out_of_memory = false;
    PyThreadState* thread_state = give_up_interpreter_lock();
    // Only whether a message came back counts, not the result. The event is
    // waited on only when the queue is empty, so a signal left by a message
    // already taken wakes the next empty look at once; callers treat an empty
    // Message as "nothing now" and ask again.
    client_wait_for_dispatch(client_, event_, platform::kWaitForever);
    client_get_next_dispatch(client_, &lent, &size);
    // The lent message is given back by the next take, so it is copied now.
    // Without memory for the copy the message is lost and MemoryError raised.
    if (lent != nullptr) {
        try {
            copy.assign(lent, lent + size);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    take_back_interpreter_lock(thread_state);
    if (out_of_memory)
        throw std::bad_alloc();
    if (lent == nullptr)
        return made(new_message(nullptr, 0));
    return made(new_message(copy.data(), static_cast<uint32_t>(copy.size())));
}

void Sim::interrupt_receive() const { platform::event_set(event_); }

void register_sim(py::module_& module) {
    // No argument names: every argument is positional only.
    py::class_<Sim>(module, "Sim")
        .def(py::init<const TextArg&>())
        .def("add_to_data_definition", &Sim::add_to_data_definition)
        .def("request_data_on_sim_object_type", &Sim::request_data_on_sim_object_type)
        .def("request_data_on_sim_object", &Sim::request_data_on_sim_object)
        .def("subscribe_to_system_event", &Sim::subscribe_to_system_event)
        .def("unsubscribe_from_system_event", &Sim::unsubscribe_from_system_event)
        .def("get_last_sent_packet_id", &Sim::get_last_sent_packet_id)
        .def("receive", [](py::handle self) { return sim_type.self(self).receive(); })
        .def("interrupt_receive", &Sim::interrupt_receive);
    sim_type.bind();
    fast_path::replace_no_arguments<&receive_fast, 0>(py::type::of<Sim>(), "receive");
}

} // namespace simwire::module
