// The records that the simulator sends and the protocol's enumerations.
// Records are packed (alignment 1) and little-endian on the wire; readers use
// the offsets below through wire::get_u32, which is safe on any host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simwire {

#pragma pack(push, 1)

// The prefix shared by the records below, which repeat these three words at the same offsets. That
// is why decode_header can read any of them before the kind is known.
struct SIM_RECV {
    // Length of the whole message, this word included: MessageReader::next steps by it to reach
    // the next message.
    uint32_t dwSize;
    uint32_t dwVersion;
    uint32_t dwID;
};

// The name ends at 12 + 256 = 268, the eight version words run to 300, and the last two words
// bring the record to 308.
struct SIM_RECV_OPEN {
    uint32_t dwSize;
    uint32_t dwVersion;
    uint32_t dwID;
    char szApplicationName[256];
    // decode_open reaches these eight words as two runs of four, adding 4 * i to the first of each
    // run. Their order and adjacency therefore matter: the application run starts at 268, the
    // server run at 284.
    uint32_t dwApplicationVersionMajor;
    uint32_t dwApplicationVersionMinor;
    uint32_t dwApplicationBuildMajor;
    uint32_t dwApplicationBuildMinor;
    uint32_t dwServerVersionMajor;
    uint32_t dwServerVersionMinor;
    uint32_t dwServerBuildMajor;
    uint32_t dwServerBuildMinor;
    uint32_t dwHostID;   // key of the in-process host link; 0 when none is offered
    uint32_t dwReserved; // not read
};

// decode_exception wants all 24 bytes; extra bytes after them are ignored.
struct SIM_RECV_EXCEPTION {
    uint32_t dwSize;
    uint32_t dwVersion;
    uint32_t dwID;
    uint32_t dwException;
    uint32_t dwSendID;
    uint32_t dwIndex;
};

// The same length as SIM_RECV_EXCEPTION, so size cannot tell the two apart; only dwID can.
struct SIM_RECV_EVENT {
    uint32_t dwSize;
    uint32_t dwVersion;
    uint32_t dwID;
    uint32_t uGroupID;
    uint32_t uEventID;
    uint32_t dwData;
};

// A fixed 40-byte header followed by values of varying length. decode_object_data asks for the 40
// bytes only, not the full 44, so a message without values still decodes; one of 52 bytes carries
// 12 value bytes.
struct SIM_RECV_SIMOBJECT_DATA {
    uint32_t dwSize;
    uint32_t dwVersion;
    uint32_t dwID;
    uint32_t dwRequestID;
    uint32_t dwObjectID;
    uint32_t dwDefineID;
    uint32_t dwFlags;
    // Handed out with dwoutof as `entry` and `count`, without checking one against the other.
    uint32_t dwentrynumber;
    uint32_t dwoutof;
    uint32_t dwReserved; // not read
    uint32_t dwData;     // the first four value bytes
};

#pragma pack(pop)

// The decoders use these sizes as minimum lengths, so a changed field must fail the build here and
// not shift what is read from the wire.
static_assert(sizeof(SIM_RECV) == 12, "SIM_RECV is 12 bytes");
static_assert(sizeof(SIM_RECV_OPEN) == 308, "SIM_RECV_OPEN is 308 bytes");
static_assert(sizeof(SIM_RECV_EXCEPTION) == 24, "SIM_RECV_EXCEPTION is 24 bytes");
static_assert(sizeof(SIM_RECV_EVENT) == 24, "SIM_RECV_EVENT is 24 bytes");
static_assert(sizeof(SIM_RECV_SIMOBJECT_DATA) == 44, "SIM_RECV_SIMOBJECT_DATA is 44 bytes");
static_assert(offsetof(SIM_RECV_OPEN, dwServerBuildMinor) == 296, "open reply layout");
// Also the shortest open reply that decode_open accepts, through kOpenMinimumSize.
static_assert(offsetof(SIM_RECV_OPEN, dwHostID) == 300, "open reply layout");
// Ten words of four bytes come before the values.
static_assert(offsetof(SIM_RECV_SIMOBJECT_DATA, dwData) == 40, "object data layout");

// Byte offset of the value bytes in an object-data message.
constexpr uint32_t kSimobjectDataValueOffset = offsetof(SIM_RECV_SIMOBJECT_DATA, dwData);
// The full 308 bytes, reserved word included; decoding needs only kOpenMinimumSize, which is 300.
constexpr uint32_t kOpenReplySize = sizeof(SIM_RECV_OPEN);
constexpr uint32_t kOpenReplyHostIdOffset = offsetof(SIM_RECV_OPEN, dwHostID);

// Values follow from position, starting at 0, so SIM_RECV_ID_OPEN is 2 and
// SIM_RECV_ID_EVENT_RACE_LAP is 26. Inserting or removing a member in the middle renumbers those
// after it and puts them out of step with the wire and with kRecvIdNames.
enum SIM_RECV_ID : int32_t {
    SIM_RECV_ID_NULL,
    SIM_RECV_ID_EXCEPTION,
    SIM_RECV_ID_OPEN,
    SIM_RECV_ID_QUIT,
    SIM_RECV_ID_EVENT,
    SIM_RECV_ID_EVENT_OBJECT_ADDREMOVE,
    SIM_RECV_ID_EVENT_FILENAME,
    SIM_RECV_ID_EVENT_FRAME,
    SIM_RECV_ID_SIMOBJECT_DATA,
    SIM_RECV_ID_SIMOBJECT_DATA_BYTYPE,
    SIM_RECV_ID_WEATHER_OBSERVATION,
    SIM_RECV_ID_CLOUD_STATE,
    SIM_RECV_ID_ASSIGNED_OBJECT_ID,
    SIM_RECV_ID_RESERVED_KEY,
    SIM_RECV_ID_CUSTOM_ACTION,
    SIM_RECV_ID_SYSTEM_STATE,
    SIM_RECV_ID_CLIENT_DATA,
    SIM_RECV_ID_EVENT_WEATHER_MODE,
    SIM_RECV_ID_AIRPORT_LIST,
    SIM_RECV_ID_VOR_LIST,
    SIM_RECV_ID_NDB_LIST,
    SIM_RECV_ID_WAYPOINT_LIST,
    SIM_RECV_ID_EVENT_MULTIPLAYER_SERVER_STARTED,
    SIM_RECV_ID_EVENT_MULTIPLAYER_CLIENT_STARTED,
    SIM_RECV_ID_EVENT_MULTIPLAYER_SESSION_ENDED,
    SIM_RECV_ID_EVENT_RACE_END,
    SIM_RECV_ID_EVENT_RACE_LAP,
};

// Numbered by position from 0 to 37, so the order is part of the protocol here too.
// decode_exception passes the word on as a plain uint32_t, and a number beyond the last member can
// reach the caller.
enum SIM_EXCEPTION : int32_t {
    SIM_EXCEPTION_NONE,
    SIM_EXCEPTION_ERROR,
    SIM_EXCEPTION_SIZE_MISMATCH,
    SIM_EXCEPTION_UNRECOGNIZED_ID,
    SIM_EXCEPTION_UNOPENED,
    SIM_EXCEPTION_VERSION_MISMATCH,
    SIM_EXCEPTION_TOO_MANY_GROUPS,
    SIM_EXCEPTION_NAME_UNRECOGNIZED,
    SIM_EXCEPTION_TOO_MANY_EVENT_NAMES,
    SIM_EXCEPTION_EVENT_ID_DUPLICATE,
    SIM_EXCEPTION_TOO_MANY_MAPS,
    SIM_EXCEPTION_TOO_MANY_OBJECTS,
    SIM_EXCEPTION_TOO_MANY_REQUESTS,
    SIM_EXCEPTION_WEATHER_INVALID_PORT,
    SIM_EXCEPTION_WEATHER_INVALID_METAR,
    SIM_EXCEPTION_WEATHER_UNABLE_TO_GET_OBSERVATION,
    SIM_EXCEPTION_WEATHER_UNABLE_TO_CREATE_STATION,
    SIM_EXCEPTION_WEATHER_UNABLE_TO_REMOVE_STATION,
    SIM_EXCEPTION_INVALID_DATA_TYPE,
    SIM_EXCEPTION_INVALID_DATA_SIZE,
    SIM_EXCEPTION_DATA_ERROR,
    SIM_EXCEPTION_INVALID_ARRAY,
    SIM_EXCEPTION_CREATE_OBJECT_FAILED,
    SIM_EXCEPTION_LOAD_FLIGHTPLAN_FAILED,
    SIM_EXCEPTION_OPERATION_INVALID_FOR_OBJECT_TYPE,
    SIM_EXCEPTION_ILLEGAL_OPERATION,
    SIM_EXCEPTION_ALREADY_SUBSCRIBED,
    SIM_EXCEPTION_INVALID_ENUM,
    SIM_EXCEPTION_DEFINITION_ERROR,
    SIM_EXCEPTION_DUPLICATE_ID,
    SIM_EXCEPTION_DATUM_ID,
    SIM_EXCEPTION_OUT_OF_BOUNDS,
    SIM_EXCEPTION_ALREADY_CREATED,
    SIM_EXCEPTION_OBJECT_OUTSIDE_REALITY_BUBBLE,
    SIM_EXCEPTION_OBJECT_CONTAINER,
    SIM_EXCEPTION_OBJECT_AI,
    SIM_EXCEPTION_OBJECT_ATC,
    SIM_EXCEPTION_OBJECT_SCHEDULE,
};

// Positions 0 to 4, matching the five entries of kPeriodNames.
enum SIM_PERIOD : int32_t {
    SIM_PERIOD_NEVER,
    SIM_PERIOD_ONCE,
    SIM_PERIOD_VISUAL_FRAME,
    SIM_PERIOD_SIM_FRAME,
    SIM_PERIOD_SECOND,
};

// datum_width maps these to byte counts. Members 1 to 10 have a fixed width; SIM_DATATYPE_INVALID
// and those from SIM_DATATYPE_STRINGV on give 0, so a caller must not take 0 as the size of an
// empty value.
enum SIM_DATATYPE : int32_t {
    SIM_DATATYPE_INVALID,
    SIM_DATATYPE_INT32,
    SIM_DATATYPE_INT64,
    SIM_DATATYPE_FLOAT32,
    SIM_DATATYPE_FLOAT64,
    SIM_DATATYPE_STRING8,
    SIM_DATATYPE_STRING32,
    SIM_DATATYPE_STRING64,
    SIM_DATATYPE_STRING128,
    SIM_DATATYPE_STRING256,
    SIM_DATATYPE_STRING260,
    SIM_DATATYPE_STRINGV,
    SIM_DATATYPE_INITPOSITION,
    SIM_DATATYPE_MARKERSTATE,
    SIM_DATATYPE_WAYPOINT,
    SIM_DATATYPE_LATLONALT,
    SIM_DATATYPE_XYZ,
};

// The module's own flag enumeration: bits of a data request's flags word.
enum DataRequestFlag : int32_t {
    // No bit at all, so it cannot be tested with a mask. The other two are separate bits and
    // combine: changed and tagged together make 3.
    DATA_REQUEST_FLAG_DEFAULT = 0,
    DATA_REQUEST_FLAG_CHANGED = 1,
    DATA_REQUEST_FLAG_TAGGED = 2,
};

// Member names in value order (0, 1, 2, ...), for whoever lists them.
extern const char* const kRecvIdNames[27];
// The bounds of these arrays equal the member counts of their enumerations, so a new member needs
// a new name and a larger bound. Check a number from the wire against the bound before using it as
// an index.
extern const char* const kExceptionNames[38];
extern const char* const kPeriodNames[5];
extern const char* const kDatatypeNames[17];
// Index and flag value agree only because the values are 0, 1 and 2; a further single bit would be
// 4 while its name stood at index 3.
extern const char* const kDataRequestFlagNames[3];

} // namespace simwire
