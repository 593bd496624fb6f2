// Compiled at configure time by cmake/protocol_numbers.cmake, never linked:
// the protocol's sizes and offsets, taken from the C++ records, land in the
// object file as text ("SIMWIRE_NUMBER:NAME=00041088"), which CMake reads back
// to write the Python package's copy. Compiling works when cross-compiling,
// where running a program would not.
#include <cstddef>
#include <cstdint>

#include "protocol/messages.h"
#include "protocol/request_layouts.h"
#include "protocol/requests.h"

// A named namespace, not an anonymous one: a table of a type with internal
// linkage has internal linkage too, and an unused one may be left out.
namespace simwire_protocol_numbers {

struct Entry {
    char text[80];
};

constexpr Entry entry(const char* name, uint32_t value) {
    Entry out{};
    const char prefix[] = "SIMWIRE_NUMBER:";
    size_t at = 0;
    for (size_t i = 0; prefix[i] != '\0'; ++i)
        out.text[at++] = prefix[i];
    for (size_t i = 0; name[i] != '\0' && at < 60; ++i)
        out.text[at++] = name[i];
    out.text[at++] = '=';
    uint32_t scale = 1000000000;
    for (int i = 0; i < 10; ++i, scale /= 10)
        out.text[at++] = static_cast<char>('0' + (value / scale) % 10);
    return out;
}

} // namespace simwire_protocol_numbers

using namespace simwire;
using simwire_protocol_numbers::entry;
using simwire_protocol_numbers::Entry;

extern const Entry kSimwireProtocolNumbers[];
// constexpr: the table is in the object as data, never built by code at start-up.
constexpr Entry kSimwireProtocolNumbers[] = {
    entry("REQUEST_HEADER_SIZE", sizeof(RequestHeader)),
    entry("MESSAGE_HEADER_SIZE", sizeof(SIM_RECV)),
    entry("STRING_FIELD_SIZE", kStringFieldSize),
    entry("OPEN_REPLY_SIZE", sizeof(SIM_RECV_OPEN)),
    entry("EXCEPTION_MESSAGE_SIZE", sizeof(SIM_RECV_EXCEPTION)),
    entry("EVENT_MESSAGE_SIZE", sizeof(SIM_RECV_EVENT)),
    entry("SIMOBJECT_DATA_VALUE_OFFSET", kObjectDataValueOffset),
    entry("MAX_MESSAGE_SIZE", kMaxMessageSize),
    entry("OPEN_REQUEST_SIZE", kOpenPacketSize),
    entry("ADD_TO_DATA_DEFINITION_SIZE", kAddToDataDefinitionSize),
    entry("REQUEST_DATA_ON_SIM_OBJECT_SIZE", kRequestDataOnSimObjectSize),
    entry("REQUEST_DATA_ON_SIM_OBJECT_TYPE_SIZE", kRequestDataOnSimObjectTypeSize),
    entry("SUBSCRIBE_TO_SYSTEM_EVENT_SIZE", kSubscribeToSystemEventSize),
    entry("UNSUBSCRIBE_FROM_SYSTEM_EVENT_SIZE", kUnsubscribeFromSystemEventSize),
    entry("WIDTH_INT32", datum_width(SIM_DATATYPE_INT32)),
    entry("WIDTH_INT64", datum_width(SIM_DATATYPE_INT64)),
    entry("WIDTH_FLOAT32", datum_width(SIM_DATATYPE_FLOAT32)),
    entry("WIDTH_FLOAT64", datum_width(SIM_DATATYPE_FLOAT64)),
    entry("WIDTH_STRING8", datum_width(SIM_DATATYPE_STRING8)),
    entry("WIDTH_STRING32", datum_width(SIM_DATATYPE_STRING32)),
    entry("WIDTH_STRING64", datum_width(SIM_DATATYPE_STRING64)),
    entry("WIDTH_STRING128", datum_width(SIM_DATATYPE_STRING128)),
    entry("WIDTH_STRING256", datum_width(SIM_DATATYPE_STRING256)),
    entry("WIDTH_STRING260", datum_width(SIM_DATATYPE_STRING260)),
};
