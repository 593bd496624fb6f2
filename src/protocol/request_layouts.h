// The request packets as the simulator reads them: packed, little-endian.
// Encoders never write through these structures (they fill bytes through
// protocol/wire.h); the structures give every field its offset by name and
// every packet its size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simwire {

constexpr uint32_t kStringFieldSize = 256;

#pragma pack(push, 1)

// At offset 0 of every request.
struct RequestHeader {
    uint32_t size;
    uint32_t version;
    uint32_t packet_id;
    uint32_t send_id; // stamped when the packet is reserved
};

// The handshake.
struct OpenRequest {
    RequestHeader header;
    char application_name[kStringFieldSize];
    uint32_t reserved;
    uint32_t client_tag;
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t build_major;
    uint32_t build_minor;
};

struct AddToDataDefinitionRequest {
    RequestHeader header;
    uint32_t define_id;
    char datum_name[kStringFieldSize];
    char second_name[kStringFieldSize];
    uint32_t datum_type;
    float float_parameter;
    uint32_t word_parameter;
};

struct RequestDataOnSimObjectRequest {
    RequestHeader header;
    uint32_t request_id;
    uint32_t define_id;
    uint32_t object_id;
    uint32_t period;
    uint32_t flags;
    uint32_t extra_word_1;
    uint32_t extra_word_2;
    uint32_t extra_word_3;
};

struct RequestDataOnSimObjectTypeRequest {
    RequestHeader header;
    uint32_t request_id;
    uint32_t define_id;
    uint32_t extra_word_1;
    uint32_t extra_word_2;
};

struct SubscribeToSystemEventRequest {
    RequestHeader header;
    uint32_t event_id;
    char event_name[kStringFieldSize];
};

struct UnsubscribeFromSystemEventRequest {
    RequestHeader header;
    uint32_t event_id;
};

#pragma pack(pop)

static_assert(sizeof(RequestHeader) == 16, "request header is 16 bytes");
static_assert(sizeof(OpenRequest) == 296, "handshake is 296 bytes");
static_assert(offsetof(OpenRequest, client_tag) == 276, "handshake layout");
static_assert(sizeof(AddToDataDefinitionRequest) == 544, "add-to-definition is 544 bytes");
static_assert(offsetof(AddToDataDefinitionRequest, second_name) == 276, "add-to-definition layout");
static_assert(offsetof(AddToDataDefinitionRequest, datum_type) == 532, "add-to-definition layout");
static_assert(sizeof(RequestDataOnSimObjectRequest) == 48, "data request is 48 bytes");
static_assert(sizeof(RequestDataOnSimObjectTypeRequest) == 32, "data-by-type request is 32 bytes");
static_assert(sizeof(SubscribeToSystemEventRequest) == 276, "subscribe is 276 bytes");
static_assert(sizeof(UnsubscribeFromSystemEventRequest) == 20, "unsubscribe is 20 bytes");

} // namespace simwire
