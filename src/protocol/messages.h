// Decoding the messages the simulator sends. One place knows where each field
// lies (offsetof on the packed records) and how long a record must be; the
// decoders check the size they are given and hand out plain structs, so a
// short or truncated message is a false return, never a read past its end.
// MessageReader cuts a byte stream into messages for a caller that runs its
// own I/O. No I/O, no locks, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/records.h"

namespace simwire {

// The largest message the client takes with its built-in settings, and the
// largest request it builds: every buffer limit of the protocol derives from
// this one figure.
constexpr uint32_t kMaxMessageSize = 41088;
// The smallest size field a message may carry: the size field itself.
constexpr uint32_t kMinMessageSize = sizeof(uint32_t);

// A named 32-bit field of a record at its offset, for readers that show
// fields by name.
struct RecordField {
    const char* name;
    size_t offset;
};

constexpr RecordField kHeaderFields[] = {
    {"dwSize", offsetof(SIM_RECV, dwSize)},
    {"dwVersion", offsetof(SIM_RECV, dwVersion)},
    {"dwID", offsetof(SIM_RECV, dwID)},
};
constexpr RecordField kOpenFields[] = {
    {"dwApplicationVersionMajor", offsetof(SIM_RECV_OPEN, dwApplicationVersionMajor)},
    {"dwApplicationVersionMinor", offsetof(SIM_RECV_OPEN, dwApplicationVersionMinor)},
    {"dwApplicationBuildMajor", offsetof(SIM_RECV_OPEN, dwApplicationBuildMajor)},
    {"dwApplicationBuildMinor", offsetof(SIM_RECV_OPEN, dwApplicationBuildMinor)},
    {"dwServerVersionMajor", offsetof(SIM_RECV_OPEN, dwServerVersionMajor)},
    {"dwServerVersionMinor", offsetof(SIM_RECV_OPEN, dwServerVersionMinor)},
    {"dwServerBuildMajor", offsetof(SIM_RECV_OPEN, dwServerBuildMajor)},
    {"dwServerBuildMinor", offsetof(SIM_RECV_OPEN, dwServerBuildMinor)},
};
constexpr RecordField kExceptionFields[] = {
    {"dwException", offsetof(SIM_RECV_EXCEPTION, dwException)},
    {"dwSendID", offsetof(SIM_RECV_EXCEPTION, dwSendID)},
    {"dwIndex", offsetof(SIM_RECV_EXCEPTION, dwIndex)},
};
constexpr RecordField kEventFields[] = {
    {"uGroupID", offsetof(SIM_RECV_EVENT, uGroupID)},
    {"uEventID", offsetof(SIM_RECV_EVENT, uEventID)},
    {"dwData", offsetof(SIM_RECV_EVENT, dwData)},
};
constexpr RecordField kSimobjectDataFields[] = {
    {"dwRequestID", offsetof(SIM_RECV_SIMOBJECT_DATA, dwRequestID)},
    {"dwObjectID", offsetof(SIM_RECV_SIMOBJECT_DATA, dwObjectID)},
    {"dwDefineID", offsetof(SIM_RECV_SIMOBJECT_DATA, dwDefineID)},
    {"dwFlags", offsetof(SIM_RECV_SIMOBJECT_DATA, dwFlags)},
    {"dwentrynumber", offsetof(SIM_RECV_SIMOBJECT_DATA, dwentrynumber)},
    {"dwoutof", offsetof(SIM_RECV_SIMOBJECT_DATA, dwoutof)},
};

// Where the application name lies in an open reply, and how wide it is.
constexpr size_t kOpenNameOffset = offsetof(SIM_RECV_OPEN, szApplicationName);
constexpr size_t kOpenNameWidth = sizeof(SIM_RECV_OPEN::szApplicationName);
// An open reply carries its versions; the host id after them may be missing.
constexpr size_t kOpenMinimumSize = offsetof(SIM_RECV_OPEN, dwHostID);
// The value bytes of an object-data message start here.
constexpr size_t kObjectDataValueOffset = offsetof(SIM_RECV_SIMOBJECT_DATA, dwData);
static_assert(kObjectDataValueOffset == kSimobjectDataValueOffset, "one value offset");

struct MessageHeader {
    uint32_t size = 0;
    uint32_t version = 0;
    uint32_t id = 0; // a SIM_RECV_ID
};

struct OpenMessage {
    std::string_view application_name;    // up to its first NUL, within the field
    uint32_t application_version[4] = {}; // major, minor, build major, build minor
    uint32_t server_version[4] = {};
    uint32_t host_id = 0; // 0 when the reply stops before it
};

struct ExceptionMessage {
    uint32_t exception = 0; // a SIM_EXCEPTION
    uint32_t send_id = 0;
    uint32_t index = 0;
};

struct EventMessage {
    uint32_t group_id = 0;
    uint32_t event_id = 0;
    uint32_t data = 0;
};

struct ObjectDataMessage {
    uint32_t request_id = 0;
    uint32_t object_id = 0;
    uint32_t define_id = 0;
    uint32_t flags = 0;
    uint32_t entry = 0;
    uint32_t count = 0;
    const uint8_t* values = nullptr; // into the message
    uint32_t value_size = 0;         // the bytes after the header
};

// The bytes a value of `type` takes in a data message; 0 for a type whose
// width is not fixed (STRINGV, the structures, numbers outside the
// enumeration).
constexpr uint32_t datum_width(uint32_t type) {
    switch (type) {
    case SIM_DATATYPE_INT32:
    case SIM_DATATYPE_FLOAT32:
        return 4;
    case SIM_DATATYPE_INT64:
    case SIM_DATATYPE_FLOAT64:
    case SIM_DATATYPE_STRING8:
        return 8;
    case SIM_DATATYPE_STRING32:
        return 32;
    case SIM_DATATYPE_STRING64:
        return 64;
    case SIM_DATATYPE_STRING128:
        return 128;
    case SIM_DATATYPE_STRING256:
        return 256;
    case SIM_DATATYPE_STRING260:
        return 260;
    default:
        return 0;
    }
}

// Each decoder reads `size` bytes at `message` and returns false, leaving
// `out` alone, when they are fewer than its record needs. The views in `out`
// point into `message`.
bool decode_header(const uint8_t* message, size_t size, MessageHeader& out);
bool decode_open(const uint8_t* message, size_t size, OpenMessage& out);
// The application name alone: needs only its field to lie within `size`.
bool decode_open_name(const uint8_t* message, size_t size, std::string_view& name);
bool decode_exception(const uint8_t* message, size_t size, ExceptionMessage& out);
bool decode_event(const uint8_t* message, size_t size, EventMessage& out);
bool decode_object_data(const uint8_t* message, size_t size, ObjectDataMessage& out);

// The 32-bit field at `offset` of `size` bytes; false when it does not lie
// wholly within them.
bool read_field(const uint8_t* message, size_t size, size_t offset, uint32_t& value);

// Cuts messages out of bytes that the caller feeds: each next() hands out one
// whole message (a view into the fed bytes, valid until the next feed), and
// stops at an incomplete one or at a size field that fails the stream.
class MessageReader {
public:
    enum class Status {
        kMessage,  // `message` holds one
        kNeedMore, // the rest is an incomplete message: feed more
        kTooLarge, // a size field above the limit: the stream is broken
        kTooSmall, // a size field below 4: the stream is broken
    };

    explicit MessageReader(uint32_t max_message_size = kMaxMessageSize)
        : max_size_(max_message_size < kMinMessageSize ? kMinMessageSize : max_message_size) {}

    // Gives the reader the next bytes of the stream. What next() has not
    // handed out of the previous bytes must still be in front of them: pass
    // the unread tail again (remaining()) followed by the new bytes.
    void feed(const uint8_t* bytes, size_t size) {
        bytes_ = bytes;
        size_ = size;
        read_ = 0;
    }
    Status next(std::string_view& message);
    // The fed bytes next() has not handed out.
    size_t remaining() const { return size_ - read_; }

private:
    uint32_t max_size_;
    const uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
    size_t read_ = 0;
};

} // namespace simwire
