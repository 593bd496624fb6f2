#include "module/message.h"

#include <cstring>
#include <string>
#include <utility>

#include "module/message_copy.h"
#include "module/strict_int.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// A 32-bit field of a record at its wire offset (records are packed).
struct Field {
    const char* name;
    size_t offset;
};

template <typename Record>
using View = py::class_<Record, std::shared_ptr<Record>>;

// Read-only int properties. Each read goes to the copy at the field's offset
// and refuses a field that lies beyond the message (a view of the wrong kind).
template <typename Record, size_t Count>
void add_u32_fields(View<Record>& view, const char* view_name, const Field (&fields)[Count]) {
    for (const Field& field : fields) {
        std::string qualified = std::string(view_name) + "." + field.name;
        const size_t offset = field.offset;
        view.def_property_readonly(field.name, [qualified, offset](const Record& record) {
            return read_field(&record, offset, qualified.c_str());
        });
    }
}

constexpr Field kHeaderFields[] = {{"dwSize", 0}, {"dwVersion", 4}, {"dwID", 8}};

constexpr size_t kApplicationNameOffset = 12;
constexpr size_t kApplicationNameWidth = 256;
constexpr Field kOpenFields[] = {
    {"dwApplicationVersionMajor", 268}, {"dwApplicationVersionMinor", 272},
    {"dwApplicationBuildMajor", 276},   {"dwApplicationBuildMinor", 280},
    {"dwServerVersionMajor", 284},      {"dwServerVersionMinor", 288},
    {"dwServerBuildMajor", 292},        {"dwServerBuildMinor", 296},
};

constexpr Field kExceptionFields[] = {{"dwException", 12}, {"dwSendID", 16}, {"dwIndex", 20}};
constexpr Field kEventFields[] = {{"uGroupID", 12}, {"uEventID", 16}, {"dwData", 20}};
constexpr Field kSimobjectDataFields[] = {
    {"dwRequestID", 12}, {"dwObjectID", 16},    {"dwDefineID", 20},
    {"dwFlags", 24},     {"dwentrynumber", 28}, {"dwoutof", 32},
};

// The name up to its first NUL within the 256-byte field (all 256 bytes when
// there is none), decoded as strict UTF-8: undecodable bytes raise
// UnicodeDecodeError. The whole field must lie within the message, like every
// other property.
py::str application_name(const SIM_RECV_OPEN& record) {
    const size_t length = copy_length(&record);
    if (length < kApplicationNameOffset + kApplicationNameWidth) {
        throw_beyond_message("MsgOpen.szApplicationName", length);
    }
    const auto* field = reinterpret_cast<const char*>(copy_bytes(&record) + kApplicationNameOffset);
    const void* nul = std::memchr(field, '\0', kApplicationNameWidth);
    const size_t count =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                       : kApplicationNameWidth;
    return py::str(field, count);
}

// `count` value bytes from offset 40, in a new bytes object that does not keep
// the copy alive. The caller knows the width of its definition; asking for more
// than the message holds is refused rather than cut short.
py::bytes value_bytes(const SIM_RECV_SIMOBJECT_DATA& record, U64 count) {
    const size_t length = copy_length(&record);
    const size_t available = length > kSimobjectDataValueOffset ? length - kSimobjectDataValueOffset : 0;
    if (count.value > available) {
        throw py::value_error("MsgSimobjectData.get_bytes(" + std::to_string(count.value) +
                              ") asks for more than the " + std::to_string(available) +
                              " value bytes of the " + std::to_string(length) +
                              "-byte message");
    }
    if (count.value == 0) {
        return py::bytes();
    }
    return py::bytes(
        reinterpret_cast<const char*>(copy_bytes(&record) + kSimobjectDataValueOffset),
        static_cast<size_t>(count.value));
}

} // namespace

void register_message(py::module_& module) {
    // No constructors: views come only from Message.as_..., Messages only from
    // Sim.receive. No base classes: only Msg offers the header fields.
    View<SIM_RECV> msg(module, "Msg");
    add_u32_fields(msg, "Msg", kHeaderFields);

    View<SIM_RECV_OPEN> open(module, "MsgOpen");
    open.def_property_readonly("szApplicationName", &application_name);
    add_u32_fields(open, "MsgOpen", kOpenFields);

    View<SIM_RECV_EXCEPTION> exception(module, "MsgException");
    add_u32_fields(exception, "MsgException", kExceptionFields);

    View<SIM_RECV_EVENT> event(module, "MsgEvent");
    add_u32_fields(event, "MsgEvent", kEventFields);

    View<SIM_RECV_SIMOBJECT_DATA> data(module, "MsgSimobjectData");
    add_u32_fields(data, "MsgSimobjectData", kSimobjectDataFields);
    data.def("get_bytes", &value_bytes);

    py::class_<Message>(module, "Message")
        .def("as_base", &Message::as_base)
        .def("as_exception", &Message::as_exception)
        .def("as_open", &Message::as_open)
        .def("as_event", &Message::as_event)
        .def("as_simobject_data", &Message::as_simobject_data);
}

} // namespace simwire::module
