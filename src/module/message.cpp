#include "module/message.h"

#include <cstring>
#include <string>
#include <utility>

#include "module/cached_type.h"
#include "module/fast_path.h"
#include "module/message_copy.h"
#include "module/message_fields.h"
#include "module/strict_int.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

template <typename Record>
using View = py::class_<Record, std::shared_ptr<Record>>;

CachedType<Message> message_type;
template <typename Record>
CachedType<Record> view_type;
auto& base_type = view_type<SIM_RECV>;
auto& open_type = view_type<SIM_RECV_OPEN>;
auto& exception_type = view_type<SIM_RECV_EXCEPTION>;
auto& event_type = view_type<SIM_RECV_EVENT>;
auto& data_type = view_type<SIM_RECV_SIMOBJECT_DATA>;

template <typename Record>
const void* record_of(PyObject* self) {
    return view_type<Record>.peek(self);
}

// Read-only int properties. Each read goes to the copy at the field's offset
// and refuses a field that lies beyond the message (a view of the wrong kind).
template <typename Record, size_t Count>
void add_u32_fields(View<Record>& view, const CachedType<Record>& type, const char* view_name,
                    const Field (&fields)[Count]) {
    for (const Field& field : fields) {
        std::string qualified = std::string(view_name) + "." + field.name;
        const size_t offset = field.offset;
        view.def_property_readonly(field.name, [&type, qualified, offset](py::handle self) {
            return read_field(&type.self(self), offset, qualified.c_str());
        });
        fast_path::replace_u32_field(view, field.name, offset, &record_of<Record>);
    }
}

// The name up to its first NUL within the 256-byte field (all 256 bytes when
// there is none), decoded as strict UTF-8: undecodable bytes raise
// UnicodeDecodeError. The whole field must lie within the message, like every
// other property.
py::str application_name(const SIM_RECV_OPEN& record) {
    const char* text = nullptr;
    size_t count = 0;
    if (!application_name_within(&record, &text, &count))
        throw_beyond_message("MsgOpen.szApplicationName", copy_length(&record));
    return py::str(text, count);
}

// `count` value bytes from offset 40, in a new bytes object that does not keep
// the copy alive. The caller knows the width of its definition; asking for more
// than the message holds is refused rather than cut short.
py::bytes value_bytes(const SIM_RECV_SIMOBJECT_DATA& record, U64 count) {
    const uint8_t* bytes = nullptr;
    size_t available = 0;
    if (!value_bytes_within(&record, count.value, &bytes, &available)) {
        throw py::value_error("MsgSimobjectData.get_bytes(" + std::to_string(count.value) +
                              ") asks for more than the " + std::to_string(available) +
                              " value bytes of the " + std::to_string(copy_length(&record)) +
                              "-byte message");
    }
    if (count.value == 0) {
        return py::bytes();
    }
    return py::bytes(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count.value));
}

// The usual calls of the message path, without pybind11's dispatch.
template <typename Record, std::shared_ptr<Record> (Message::*As)() const>
PyObject* as_view(PyObject* self) {
    return fast_path::guarded(
        [&] { return view_type<Record>.wrap((message_type.self(self).*As)()).release().ptr(); });
}

PyObject* get_bytes_fast(PyObject* self, PyObject* argument, PyObject* original) {
    const void* record = data_type.peek(self);
    if (record && PyLong_CheckExact(argument)) {
        const unsigned long long count = PyLong_AsUnsignedLongLong(argument);
        const uint8_t* bytes = nullptr;
        size_t available = 0;
        if (PyErr_Occurred())
            PyErr_Clear(); // negative or too large: the original refuses it
        else if (value_bytes_within(record, count, &bytes, &available))
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes),
                                             static_cast<Py_ssize_t>(count));
    }
    return PyObject_CallFunctionObjArgs(original, self, argument, nullptr);
}

} // namespace

uint32_t read_field(const void* record, size_t offset, const char* field) {
    uint32_t value = 0;
    if (!read_u32_within(record, offset, &value))
        throw_beyond_message(field, copy_length(record));
    return value;
}

void throw_beyond_message(const char* field, size_t length) {
    throw py::value_error(std::string(field) + " lies beyond the " + std::to_string(length) +
                          "-byte message");
}

void register_message(py::module_& module) {
    // No constructors: views come only from Message.as_..., Messages only from
    // Sim.receive. No base classes: only Msg offers the header fields.
    View<SIM_RECV> msg(module, "Msg");
    add_u32_fields(msg, base_type, "Msg", kHeaderFields);

    View<SIM_RECV_OPEN> open(module, "MsgOpen");
    open.def_property_readonly("szApplicationName", &application_name);
    add_u32_fields(open, open_type, "MsgOpen", kOpenFields);

    View<SIM_RECV_EXCEPTION> exception(module, "MsgException");
    add_u32_fields(exception, exception_type, "MsgException", kExceptionFields);

    View<SIM_RECV_EVENT> event(module, "MsgEvent");
    add_u32_fields(event, event_type, "MsgEvent", kEventFields);

    View<SIM_RECV_SIMOBJECT_DATA> data(module, "MsgSimobjectData");
    add_u32_fields(data, data_type, "MsgSimobjectData", kSimobjectDataFields);
    data.def("get_bytes",
             [](py::handle self, U64 count) { return value_bytes(data_type.self(self), count); });

    py::class_<Message>(module, "Message")
        .def("as_base",
             [](py::handle self) { return base_type.wrap(message_type.self(self).as_base()); })
        .def("as_exception",
             [](py::handle self) {
                 return exception_type.wrap(message_type.self(self).as_exception());
             })
        .def("as_open",
             [](py::handle self) { return open_type.wrap(message_type.self(self).as_open()); })
        .def("as_event",
             [](py::handle self) { return event_type.wrap(message_type.self(self).as_event()); })
        .def("as_simobject_data", [](py::handle self) {
            return data_type.wrap(message_type.self(self).as_simobject_data());
        });
    py::handle message_class = py::type::of<Message>();
    fast_path::replace_no_arguments<&as_view<SIM_RECV, &Message::as_base>, 0>(message_class,
                                                                             "as_base");
    fast_path::replace_no_arguments<&as_view<SIM_RECV_EXCEPTION, &Message::as_exception>, 1>(
        message_class, "as_exception");
    fast_path::replace_no_arguments<&as_view<SIM_RECV_OPEN, &Message::as_open>, 2>(message_class,
                                                                                  "as_open");
    fast_path::replace_no_arguments<&as_view<SIM_RECV_EVENT, &Message::as_event>, 3>(
        message_class, "as_event");
    fast_path::replace_no_arguments<&as_view<SIM_RECV_SIMOBJECT_DATA, &Message::as_simobject_data>,
                                    4>(message_class, "as_simobject_data");
    fast_path::replace_one_argument<&get_bytes_fast, 0>(data, "get_bytes");
    message_type.bind();
    base_type.bind();
    open_type.bind();
    exception_type.bind();
    event_type.bind();
    data_type.bind();
}

py::object message_object(Message message) {
    return message_type.wrap(std::move(message));
}

} // namespace simwire::module
