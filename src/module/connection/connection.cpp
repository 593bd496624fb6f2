#include "module/connection/connection.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "client/open_report.h"
#include "module/connection/records.h"
#include "module/interpreter_lock.h"
#include "module/message_api.h"
#include "protocol/messages.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// simwire._native's way of making a Message; set when the module loads.
const MessageApi* message_api = nullptr;

// The class of the data items (simwire.items.Data), imported when the module
// loads and held for the life of the process. Data for a tracked request is
// handed out whole as this class of (request, object id, entry, count, values).
PyObject* data_class = nullptr;

// The longest stretch a wait goes without looking at the interpreter's signals.
constexpr uint32_t kSignalCheckMs = 50;

// What add_to_data_definition fixes for every datum.
constexpr float kDatumFloatParameter = 0.0f;
constexpr uint32_t kDatumWordParameter = 0xFFFFFFFF;

const char* c_string(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos)
        throw py::value_error(std::string("embedded null byte in ") + what);
    return text.c_str();
}

py::tuple four_words(const uint32_t (&words)[4]) {
    return py::make_tuple(words[0], words[1], words[2], words[3]);
}

// Indexed by OpenTransport.
constexpr const char* kTransportNames[] = {"pipe", "TCP IPv6", "TCP IPv4"};

py::str transport_name(OpenTransport transport) {
    const auto at = static_cast<size_t>(transport);
    if (at < sizeof kTransportNames / sizeof kTransportNames[0])
        return py::str(kTransportNames[at]);
    return py::str("transport " + std::to_string(at));
}

py::tuple byte_strings(const std::vector<std::string>& texts) {
    py::tuple result(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        result[i] = py::bytes(texts[i]);
    return result;
}

py::object report_record(const OpenReport& report) {
    py::tuple attempts(report.attempts.size());
    for (size_t i = 0; i < report.attempts.size(); ++i) {
        const OpenAttempt& attempt = report.attempts[i];
        attempts[i] = make_record(Record::kAttempt,
                                  {transport_name(attempt.transport), py::bytes(attempt.target),
                                   py::int_(attempt.result), py::bytes(attempt.reason)});
    }
    return make_record(Record::kOpenReport,
                       {byte_strings(report.config_files_read),
                        byte_strings(report.config_files_missing),
                        py::bytes(report.registry_source), py::bool_(report.registry_ports_found),
                        std::move(attempts)});
}

// A data item of `data_class`, allocated as its class and filled in place
// as the interpreter builds its structure sequences: its own constructor is
// a Python function, which would cost a call per item.
py::object data_item_of(const py::object& request, uint32_t object_id, uint32_t entry,
                        uint32_t count, py::object values) {
    auto* type = reinterpret_cast<PyTypeObject*>(data_class);
    constexpr Py_ssize_t kFields = 5;
    PyObject* item = type->tp_alloc(type, kFields);
    if (!item)
        throw py::error_already_set();
    auto owned = py::reinterpret_steal<py::object>(item);
    PyObject* numbers[3] = {PyLong_FromUnsignedLong(object_id), PyLong_FromUnsignedLong(entry),
                            PyLong_FromUnsignedLong(count)};
    PyTuple_SET_ITEM(item, 0, request.inc_ref().ptr());
    PyTuple_SET_ITEM(item, 4, values.release().ptr());
    for (Py_ssize_t i = 0; i < 3; ++i) {
        if (!numbers[i]) {
            for (PyObject* number : numbers)
                Py_XDECREF(number);
            // The unfilled fields are null, which the tuple's release skips.
            throw py::error_already_set();
        }
    }
    for (Py_ssize_t i = 0; i < 3; ++i)
        PyTuple_SET_ITEM(item, i + 1, numbers[i]);
    return owned;
}

// The request a weak reference names; null once it is gone.
py::object request_object(const py::object& reference) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* request = nullptr;
    if (PyWeakref_GetRef(reference.ptr(), &request) < 0)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(request);
#else
    PyObject* request = PyWeakref_GetObject(reference.ptr());
    if (!request)
        throw py::error_already_set();
    if (request == Py_None)
        return py::object();
    return py::reinterpret_borrow<py::object>(request);
#endif
}

// A span of the take buffer: one copied message.
struct Span {
    size_t offset;
    uint32_t size;
};

} // namespace

py::object Connection::open(const std::string& name, uint32_t configuration_index) {
    const char* application_name = c_string(name, "the application name");
    OpenReport report;
    ClientHandle client = nullptr;
    platform::EventHandle event = nullptr;
    HRESULT result = kOk;
    PyThreadState* thread_state = give_up_interpreter_lock();
    // Auto-reset: each message, the failure and interrupt set it.
    event = platform::event_create(false, false);
    if (!event) {
        result = kOutOfMemory;
    } else {
        result = client_open_reported(&client, application_name, nullptr, 0, event,
                                      configuration_index, &report);
        if (failed(result)) {
            platform::event_close(event);
            event = nullptr;
        }
    }
    take_back_interpreter_lock(thread_state);
    py::object connection = py::none();
    if (!failed(result))
        connection =
            py::cast(new Connection(client, event), py::return_value_policy::take_ownership);
    return make_record(Record::kOpened, {connection, py::int_(result), report_record(report)});
}

// Only a connection that was never closed gets here with its client; it is
// closed holding the interpreter lock, as nothing may wait for the lock inside
// a destructor.
Connection::~Connection() {
    if (client_)
        client_close(client_);
    platform::event_watch_close(watch_);
    if (event_)
        platform::event_close(event_);
}

int64_t Connection::sent(HRESULT result) {
    if (failed(result))
        return result;
    uint32_t send_id = 0;
    client_get_last_sent_packet_id(client_, &send_id);
    return send_id;
}

// Every request runs with the interpreter lock held, which orders the requests
// of all threads; none of them waits.
int64_t Connection::define(uint32_t define_id, const std::string& datum_name,
                           const std::optional<std::string>& unit, uint32_t datum_type) {
    if (!client_)
        return kFail;
    const char* name = c_string(datum_name, "the datum name");
    const char* second = unit ? c_string(*unit, "the unit") : nullptr;
    return sent(client_add_to_data_definition(client_, define_id, name, second,
                                              static_cast<SIM_DATATYPE>(datum_type),
                                              kDatumFloatParameter, kDatumWordParameter));
}

int64_t Connection::request(uint32_t request_id, uint32_t define_id, uint32_t object_id,
                            uint32_t period, uint32_t flags) {
    if (!client_)
        return kFail;
    return sent(client_request_data_on_sim_object(client_, request_id, define_id, object_id,
                                                  static_cast<SIM_PERIOD>(period), flags, 0, 0, 0));
}

int64_t Connection::request_by_type(uint32_t request_id, uint32_t define_id) {
    if (!client_)
        return kFail;
    return sent(client_request_data_on_sim_object_type(client_, request_id, define_id, 0, 0));
}

int64_t Connection::subscribe(uint32_t event_id, const std::string& event_name) {
    if (!client_)
        return kFail;
    const char* name = c_string(event_name, "the event name");
    return sent(client_subscribe_to_system_event(client_, event_id, name));
}

int64_t Connection::unsubscribe(uint32_t event_id) {
    if (!client_)
        return kFail;
    return sent(client_unsubscribe_from_system_event(client_, event_id));
}

void Connection::set_layout(uint32_t define_id, const std::vector<uint32_t>& types,
                            py::object record_class) {
    if (!PyType_Check(record_class.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(record_class.ptr()), &PyTuple_Type))
        throw py::type_error("the record class must be a subclass of tuple");
    Layout layout;
    for (uint32_t type : types) {
        const uint32_t width = datum_width(type);
        if (width == 0)
            throw py::value_error("datum type " + std::to_string(type) + " has no fixed layout");
        layout.types.push_back(static_cast<uint8_t>(type));
        layout.size += width;
    }
    layout.record_class = std::move(record_class);
    layouts_[define_id] = std::move(layout);
}

// Held weakly: the request names its client, which holds this connection, and
// a strong reference from here would be a cycle that the collector cannot see.
void Connection::track_request(uint32_t request_id, py::object request) {
    if (request.is_none())
        requests_.erase(request_id);
    else
        requests_[request_id] = py::weakref(request);
}

void Connection::track_event(uint32_t event_id, bool tracked) {
    if (tracked)
        events_.insert(event_id);
    else
        events_.erase(event_id);
}

py::object Connection::decode(const uint8_t* message, uint32_t size, bool& finished) {
    finished = false;
    const auto raw = [&](const char* reason) {
        PyObject* copy = message_api->new_message(message, size);
        if (!copy)
            throw py::error_already_set();
        return make_record(Record::kUnmatched,
                           {py::reinterpret_steal<py::object>(copy), py::str(reason)});
    };
    MessageHeader header;
    if (!decode_header(message, size, header))
        return raw("a message shorter than its header");
    const uint32_t kind = header.id;
    switch (kind) {
    case SIM_RECV_ID_QUIT:
        return make_record(Record::kQuitNotice, {});
    case SIM_RECV_ID_OPEN: {
        OpenMessage open;
        if (!decode_open(message, size, open))
            return raw("an open reply shorter than its record");
        return make_record(Record::kOpenReply,
                           {py::bytes(open.application_name.data(), open.application_name.size()),
                            four_words(open.application_version), four_words(open.server_version)});
    }
    case SIM_RECV_ID_EXCEPTION: {
        ExceptionMessage refusal;
        if (!decode_exception(message, size, refusal))
            return raw("an exception message shorter than its record");
        return make_record(Record::kRefusal, {py::int_(refusal.exception),
                                              py::int_(refusal.send_id), py::int_(refusal.index)});
    }
    case SIM_RECV_ID_EVENT: {
        EventMessage event;
        if (!decode_event(message, size, event))
            return raw("an event message shorter than its record");
        if (events_.count(event.event_id) == 0)
            return raw("");
        return make_record(Record::kEventFired, {py::int_(event.event_id), py::int_(event.data),
                                                 py::int_(event.group_id)});
    }
    case SIM_RECV_ID_SIMOBJECT_DATA:
    case SIM_RECV_ID_SIMOBJECT_DATA_BYTYPE: {
        ObjectDataMessage data;
        if (!decode_object_data(message, size, data))
            return raw("a data message shorter than its header");
        const auto found = layouts_.find(data.define_id);
        const auto request = requests_.find(data.request_id);
        if (found == layouts_.end() || request == requests_.end())
            return raw("");
        if (data.value_size < found->second.size)
            return raw("a data message with fewer value bytes than its data set takes");
        auto values = py::reinterpret_steal<py::object>(decode_values(found->second, data.values));
        if (!values)
            throw py::error_already_set();
        py::object source = request_object(request->second);
        if (!source)
            return make_record(Record::kDataValues,
                               {py::int_(data.request_id), py::int_(data.object_id),
                                py::int_(data.define_id), py::int_(data.entry),
                                py::int_(data.count), std::move(values)});
        finished = true;
        return data_item_of(source, data.object_id, data.entry, data.count, std::move(values));
    }
    default:
        return raw("");
    }
}

py::object Connection::take(uint32_t limit, double timeout) {
    if (limit == 0)
        limit = 1;
    std::vector<uint8_t> buffer;
    std::vector<Span> spans;
    TakeEnd end = TakeEnd::kItems;
    bool signalled_error = false;
    bool out_of_memory = false;
    const bool forever = timeout < 0;
    // Read under the interpreter lock, which close holds when it takes the
    // handle away; close then waits for this take before tearing it down.
    ClientHandle client = client_;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(forever ? 0 : static_cast<int64_t>(std::min(timeout, 1e9) * 1e6));

    PyThreadState* thread_state = give_up_interpreter_lock();
    {
        std::unique_lock<std::mutex> one_take(take_mutex_);
        for (;;) {
            if (closed_.load() || !client) {
                end = TakeEnd::kClosed;
                break;
            }
            // The state first: every message that came before a failure is
            // queued before the failure is recorded, so the queue read after a
            // failure was seen holds all of them.
            bool connected = false;
            HRESULT failure = kOk;
            client_connection_state(client, &connected, &failure);
            try {
                while (spans.size() < limit) {
                    const uint8_t* lent = nullptr;
                    uint32_t size = 0;
                    client_get_next_dispatch(client, &lent, &size);
                    if (!lent)
                        break;
                    // The library lends exactly the message; its own size
                    // field never reads past it.
                    uint32_t own_size = size;
                    read_field(lent, size, offsetof(SIM_RECV, dwSize), own_size);
                    size = std::min(size, own_size);
                    const size_t offset = buffer.size();
                    buffer.insert(buffer.end(), lent, lent + size);
                    spans.push_back({offset, size});
                }
            } catch (const std::bad_alloc&) {
                out_of_memory = spans.empty();
            }
            if (!spans.empty() || out_of_memory)
                break;
            if (failed(failure)) {
                end = TakeEnd::kFailed;
                break;
            }
            if (interrupted_.exchange(false)) {
                end = TakeEnd::kInterrupted;
                break;
            }
            uint32_t slice = kSignalCheckMs;
            if (!forever) {
                // In microseconds: whole milliseconds, cut down, would call the
                // last fraction of one a time-out that had not passed yet.
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    end = TakeEnd::kTimedOut;
                    break;
                }
                slice =
                    static_cast<uint32_t>(std::min<int64_t>((left + 999) / 1000, kSignalCheckMs));
            }
            if (!client_wait_for_dispatch(client, event_, slice)) {
                // Let go of the take while asking for the interpreter lock: a
                // daemon thread parked there by the shutdown must not keep a
                // close waiting. A close in between is seen at the top.
                one_take.unlock();
                take_back_interpreter_lock(thread_state);
                signalled_error = PyErr_CheckSignals() != 0;
                thread_state = give_up_interpreter_lock();
                if (signalled_error)
                    break;
                one_take.lock();
            }
        }
    }
    take_back_interpreter_lock(thread_state);
    if (signalled_error)
        throw py::error_already_set();
    if (out_of_memory)
        throw std::bad_alloc();

    py::list items(spans.size());
    bool all_finished = true;
    for (size_t i = 0; i < spans.size(); ++i) {
        bool finished = false;
        py::object item = decode(buffer.data() + spans[i].offset, spans[i].size, finished);
        all_finished = all_finished && finished;
        PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return make_record(Record::kTaken, {std::move(items), py::int_(static_cast<int>(end)),
                                        py::bool_(all_finished)});
}

void Connection::interrupt() {
    interrupted_ = true;
    if (event_)
        platform::event_set(event_);
}

// Under the interpreter lock, which orders the first call's making of the watch.
int Connection::readiness() {
    if (!watch_ && event_)
        watch_ = platform::event_watch_open(event_);
    return platform::event_watch_fd(watch_);
}

void Connection::clear_readiness() { platform::event_watch_clear(watch_); }

bool Connection::wait(double timeout) {
    uint32_t ms = platform::kWaitForever;
    if (timeout >= 0)
        ms = static_cast<uint32_t>(std::min(timeout * 1000.0, double(platform::kWaitForever - 1)));
    PyThreadState* thread_state = give_up_interpreter_lock();
    // The event lives as long as this connection, which the caller holds.
    const bool signalled = platform::event_wait_for(event_, ms);
    take_back_interpreter_lock(thread_state);
    return signalled;
}

py::object Connection::state() {
    bool connected = false;
    HRESULT failure = kOk;
    if (client_)
        client_connection_state(client_, &connected, &failure);
    return make_record(Record::kLinkState, {py::bool_(connected), py::int_(failure)});
}

void Connection::close() {
    if (closed_.exchange(true))
        return;
    // Taken away under the interpreter lock: requests, which run under it,
    // see no handle from here on.
    ClientHandle client = client_;
    client_ = nullptr;
    if (event_)
        platform::event_set(event_); // ends a take that waits
    // A take in another thread holds the handle without the interpreter
    // lock: it is closed only once that take has let go.
    PyThreadState* thread_state = give_up_interpreter_lock();
    take_mutex_.lock();
    if (client)
        client_close(client);
    take_mutex_.unlock();
    take_back_interpreter_lock(thread_state);
}

void register_connection(py::module_& module) {
    register_records(module);
    // Why a take ended without items, by name.
    module.attr("TAKE_ITEMS") = static_cast<int>(TakeEnd::kItems);
    module.attr("TAKE_TIMED_OUT") = static_cast<int>(TakeEnd::kTimedOut);
    module.attr("TAKE_INTERRUPTED") = static_cast<int>(TakeEnd::kInterrupted);
    module.attr("TAKE_FAILED") = static_cast<int>(TakeEnd::kFailed);
    module.attr("TAKE_CLOSED") = static_cast<int>(TakeEnd::kClosed);
    py::tuple transports(sizeof kTransportNames / sizeof kTransportNames[0]);
    for (size_t i = 0; i < transports.size(); ++i)
        transports[i] = py::str(kTransportNames[i]);
    module.attr("transport_names") = transports;
    // Raw items are Messages of simwire._native's type, made by its own code.
    // The capsule is found as an attribute of the package, which names its
    // submodules only once they are imported: import it first, so that this
    // module loads on its own (`import simwire.status` in a fresh process).
    py::module_::import("simwire._native");
    message_api = static_cast<const MessageApi*>(PyCapsule_Import(kMessageApiCapsule, 0));
    if (!message_api)
        throw py::error_already_set();
    // The items are pure Python below this module (they need only simwire._native).
    py::object data = py::module_::import("simwire.items").attr("Data");
    if (!PyType_Check(data.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(data.ptr()), &PyTuple_Type))
        throw py::type_error("simwire.items.Data must be a subclass of tuple");
    data_class = data.release().ptr();
    py::class_<Connection>(module, "Connection")
        .def_static("open", &Connection::open, py::arg("name"), py::arg("configuration_index"))
        .def("define", &Connection::define, py::arg("define_id"), py::arg("datum_name"),
             py::arg("unit"), py::arg("datum_type"))
        .def("request", &Connection::request, py::arg("request_id"), py::arg("define_id"),
             py::arg("object_id"), py::arg("period"), py::arg("flags"))
        .def("request_by_type", &Connection::request_by_type, py::arg("request_id"),
             py::arg("define_id"))
        .def("subscribe", &Connection::subscribe, py::arg("event_id"), py::arg("event_name"))
        .def("unsubscribe", &Connection::unsubscribe, py::arg("event_id"))
        .def("set_layout", &Connection::set_layout, py::arg("define_id"), py::arg("types"),
             py::arg("record_class"))
        .def("track_request", &Connection::track_request, py::arg("request_id"), py::arg("request"))
        .def("track_event", &Connection::track_event, py::arg("event_id"), py::arg("tracked"))
        .def("take", &Connection::take, py::arg("limit"), py::arg("timeout"))
        .def("interrupt", &Connection::interrupt)
        .def("readiness", &Connection::readiness)
        .def("clear_readiness", &Connection::clear_readiness)
        .def("wait", &Connection::wait, py::arg("timeout"))
        .def("state", &Connection::state)
        .def("close", &Connection::close)
        .def_property_readonly("closed", &Connection::closed);
}

} // namespace simwire::module
