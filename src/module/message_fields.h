// Where each view's properties lie in a copied message, and the bounded reads
// of them. Free of the interpreter: the binding turns a refused read into its
// ValueError, and the fuzz harness drives the same reads directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simwire::module {

// A 32-bit field of a record at its wire offset (records are packed).
struct Field {
    const char* name;
    size_t offset;
};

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

// The 32-bit field at `offset` of a copy (module/message_copy.h) into `value`;
// false, leaving `value` alone, when the field does not lie wholly within it.
bool read_u32_within(const void* record, size_t offset, uint32_t* value);

// The application name of an open reply: the bytes up to the first NUL of the
// 256-byte field (all 256 when there is none). False when the whole field
// does not lie within the copy.
bool application_name_within(const void* record, const char** text, size_t* count);

// The first `count` value bytes of an object-data message. `available` is
// always set to how many value bytes the copy holds; false when `count` is more.
bool value_bytes_within(const void* record, uint64_t count, const uint8_t** bytes,
                        size_t* available);

} // namespace simwire::module
