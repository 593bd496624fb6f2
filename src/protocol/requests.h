// Request packets: the 16-byte header, the field rules and the packet ids.
#pragma once

#include <cstdint>

#include "status/status_codes.h"

namespace simwire {

constexpr uint32_t kProtocolVersion = 5;
constexpr uint32_t kRequestHeaderSize = 16;

// Header field offsets.
constexpr uint32_t kHeaderSizeOffset = 0;
constexpr uint32_t kHeaderVersionOffset = 4;
constexpr uint32_t kHeaderPacketIdOffset = 8;
constexpr uint32_t kHeaderSendIdOffset = 12;

enum PacketId : uint32_t {
    kPacketOpen = 0xF0000001,
    kPacketAddToDataDefinition = 0xF000000C,
    kPacketRequestDataOnSimObject = 0xF000000E,
    kPacketRequestDataOnSimObjectType = 0xF000000F,
    kPacketSubscribeToSystemEvent = 0xF0000017,
    kPacketUnsubscribeFromSystemEvent = 0xF0000018,
};

constexpr uint32_t kOpenPacketSize = 296;
constexpr uint32_t kAddToDataDefinitionSize = 544;
constexpr uint32_t kRequestDataOnSimObjectSize = 48;
constexpr uint32_t kRequestDataOnSimObjectTypeSize = 32;
constexpr uint32_t kSubscribeToSystemEventSize = 276;
constexpr uint32_t kUnsubscribeFromSystemEventSize = 20;
constexpr uint32_t kStringFieldSize = 256;

// Copies a NUL-terminated string into a field of `capacity` bytes: at most
// capacity - 1 characters and a terminator. 0, or kInsufficientBuffer when the
// string was cut. A null source leaves the field untouched (all zero).
HRESULT copy_bounded_string(uint8_t* field, uint32_t capacity, const char* source);

// Writes size, version and packet id; the send id is already stamped.
void write_request_header(uint8_t* packet, uint32_t size, uint32_t packet_id);

// The handshake body after the header: name and the client's revision words.
HRESULT write_open_body(uint8_t* packet, const char* application_name);

} // namespace simwire
