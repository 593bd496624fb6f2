// Request packets: the header, the field rules, the packet ids, and one
// encoder per request that fills a packet the caller reserved (zeroed, of the
// request's size, its send id already stamped).
#pragma once

#include <cstdint>

#include "protocol/records.h"
#include "protocol/request_layouts.h"
#include "status/status_codes.h"

namespace simwire {

constexpr uint32_t kProtocolVersion = 5;
constexpr uint32_t kRequestHeaderSize = sizeof(RequestHeader);

// Header field offsets.
constexpr uint32_t kHeaderSizeOffset = offsetof(RequestHeader, size);
constexpr uint32_t kHeaderVersionOffset = offsetof(RequestHeader, version);
constexpr uint32_t kHeaderPacketIdOffset = offsetof(RequestHeader, packet_id);
constexpr uint32_t kHeaderSendIdOffset = offsetof(RequestHeader, send_id);

enum PacketId : uint32_t {
    kPacketOpen = 0xF0000001,
    kPacketAddToDataDefinition = 0xF000000C,
    kPacketRequestDataOnSimObject = 0xF000000E,
    kPacketRequestDataOnSimObjectType = 0xF000000F,
    kPacketSubscribeToSystemEvent = 0xF0000017,
    kPacketUnsubscribeFromSystemEvent = 0xF0000018,
};

constexpr uint32_t kOpenPacketSize = sizeof(OpenRequest);
constexpr uint32_t kAddToDataDefinitionSize = sizeof(AddToDataDefinitionRequest);
constexpr uint32_t kRequestDataOnSimObjectSize = sizeof(RequestDataOnSimObjectRequest);
constexpr uint32_t kRequestDataOnSimObjectTypeSize = sizeof(RequestDataOnSimObjectTypeRequest);
constexpr uint32_t kSubscribeToSystemEventSize = sizeof(SubscribeToSystemEventRequest);
constexpr uint32_t kUnsubscribeFromSystemEventSize = sizeof(UnsubscribeFromSystemEventRequest);

// Copies a NUL-terminated string into a field of `capacity` bytes: at most
// capacity - 1 characters and a terminator. 0, or kInsufficientBuffer when the
// string was cut. A null source leaves the field untouched (all zero).
HRESULT copy_bounded_string(uint8_t* field, uint32_t capacity, const char* source);

// Writes size, version and packet id; the send id is already stamped.
void write_request_header(uint8_t* packet, uint32_t size, uint32_t packet_id);

// The handshake body after the header: name and the client's revision words.
HRESULT write_open_body(uint8_t* packet, const char* application_name);

// The bodies after the header. Those with names give kInsufficientBuffer when
// a name does not fit its field (the packet is then only partly filled).
HRESULT write_add_to_data_definition(uint8_t* packet, uint32_t define_id, const char* datum_name,
                                     const char* second_name, SIM_DATATYPE datum_type,
                                     float float_parameter, uint32_t word_parameter);
void write_request_data_on_sim_object(uint8_t* packet, uint32_t request_id, uint32_t define_id,
                                      uint32_t object_id, SIM_PERIOD period, uint32_t flags,
                                      uint32_t extra_word_1, uint32_t extra_word_2,
                                      uint32_t extra_word_3);
void write_request_data_on_sim_object_type(uint8_t* packet, uint32_t request_id, uint32_t define_id,
                                           uint32_t extra_word_1, uint32_t extra_word_2);
HRESULT write_subscribe_to_system_event(uint8_t* packet, uint32_t event_id, const char* event_name);
void write_unsubscribe_from_system_event(uint8_t* packet, uint32_t event_id);

} // namespace simwire
