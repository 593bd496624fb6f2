// The request operations: reserve a packet in the send buffer, fill it at its
// byte offsets, commit it. None waits for an answer.
#include "protocol/requests.h"

#include "client/client.h"
#include "client/client_api.h"
#include "protocol/wire.h"

namespace simwire {

HRESULT copy_bounded_string(uint8_t* field, uint32_t capacity, const char* source) {
    if (!source)
        return kOk;
    for (uint32_t i = 0; i < capacity; ++i) {
        field[i] = static_cast<uint8_t>(source[i]);
        if (source[i] == '\0')
            return kOk;
    }
    field[capacity - 1] = 0;
    return kInsufficientBuffer;
}

void write_request_header(uint8_t* packet, uint32_t size, uint32_t packet_id) {
    wire::put_u32(packet + kHeaderSizeOffset, size);
    wire::put_u32(packet + kHeaderVersionOffset, kProtocolVersion);
    wire::put_u32(packet + kHeaderPacketIdOffset, packet_id);
}

HRESULT write_open_body(uint8_t* packet, const char* application_name) {
    if (copy_bounded_string(packet + 16, kStringFieldSize, application_name) != kOk)
        return kInsufficientBuffer;
    // The client's revision: tag, then version 11.0, build 62651.3.
    wire::put_u32(packet + 272, 0);
    wire::put_u32(packet + 276, 0x004B4800);
    wire::put_u32(packet + 280, 11);
    wire::put_u32(packet + 284, 0);
    wire::put_u32(packet + 288, 62651);
    wire::put_u32(packet + 292, 3);
    return kOk;
}

// Reserves and heads one request. kOk with the packet, or the result that the
// request returns as it stands.
static HRESULT begin_request(ClientClient* client, uint32_t size, uint32_t packet_id,
                             uint8_t** packet) {
    switch (reserve_packet(client, packet, size)) {
    case 0:
        write_request_header(*packet, size, packet_id);
        return kOk;
    case 2: {
        uint32_t system_error = 0, code = 0;
        last_client_error(client, &system_error, &code);
        return static_cast<HRESULT>(code);
    }
    default:
        return kFail;
    }
}

// Commits the request. A full send queue refuses it, and the request is lost;
// any other outcome counts as sent, as it always has.
static HRESULT finish_request(ClientHandle client) {
    return commit_packet(client) == kCommitQueueFull ? kSendQueueFull : kOk;
}

HRESULT client_add_to_data_definition(ClientHandle client, uint32_t define_id,
                                      const char* datum_name, const char* second_name,
                                      SIM_DATATYPE datum_type, float float_parameter,
                                      uint32_t word_parameter) {
    uint8_t* p = nullptr;
    HRESULT hr = begin_request(client, kAddToDataDefinitionSize, kPacketAddToDataDefinition, &p);
    if (hr != kOk)
        return hr;
    wire::put_u32(p + 16, define_id);
    if (copy_bounded_string(p + 20, kStringFieldSize, datum_name) != kOk ||
        copy_bounded_string(p + 276, kStringFieldSize, second_name) != kOk) {
        discard_packet(client, p, kAddToDataDefinitionSize);
        return kInsufficientBuffer;
    }
    wire::put_u32(p + 532, datum_type);
    wire::put_f32(p + 536, float_parameter);
    wire::put_u32(p + 540, word_parameter);
    return finish_request(client);
}

HRESULT client_request_data_on_sim_object(ClientHandle client, uint32_t request_id,
                                          uint32_t define_id, uint32_t object_id,
                                          SIM_PERIOD period, uint32_t flags,
                                          uint32_t extra_word_1, uint32_t extra_word_2,
                                          uint32_t extra_word_3) {
    uint8_t* p = nullptr;
    HRESULT hr =
        begin_request(client, kRequestDataOnSimObjectSize, kPacketRequestDataOnSimObject, &p);
    if (hr != kOk)
        return hr;
    const uint32_t words[] = {request_id, define_id,    object_id,    static_cast<uint32_t>(period),
                              flags,      extra_word_1, extra_word_2, extra_word_3};
    for (uint32_t i = 0; i < 8; ++i)
        wire::put_u32(p + 16 + 4 * i, words[i]);
    return finish_request(client);
}

HRESULT client_request_data_on_sim_object_type(ClientHandle client, uint32_t request_id,
                                               uint32_t define_id, uint32_t extra_word_1,
                                               uint32_t extra_word_2) {
    uint8_t* p = nullptr;
    HRESULT hr = begin_request(client, kRequestDataOnSimObjectTypeSize,
                               kPacketRequestDataOnSimObjectType, &p);
    if (hr != kOk)
        return hr;
    wire::put_u32(p + 16, request_id);
    wire::put_u32(p + 20, define_id);
    wire::put_u32(p + 24, extra_word_1);
    wire::put_u32(p + 28, extra_word_2);
    return finish_request(client);
}

HRESULT client_subscribe_to_system_event(ClientHandle client, uint32_t event_id,
                                         const char* event_name) {
    uint8_t* p = nullptr;
    HRESULT hr =
        begin_request(client, kSubscribeToSystemEventSize, kPacketSubscribeToSystemEvent, &p);
    if (hr != kOk)
        return hr;
    wire::put_u32(p + 16, event_id);
    if (copy_bounded_string(p + 20, kStringFieldSize, event_name) != kOk) {
        discard_packet(client, p, kSubscribeToSystemEventSize);
        return kInsufficientBuffer;
    }
    return finish_request(client);
}

HRESULT client_unsubscribe_from_system_event(ClientHandle client, uint32_t event_id) {
    uint8_t* p = nullptr;
    HRESULT hr = begin_request(client, kUnsubscribeFromSystemEventSize,
                               kPacketUnsubscribeFromSystemEvent, &p);
    if (hr != kOk)
        return hr;
    wire::put_u32(p + 16, event_id);
    return finish_request(client);
}

} // namespace simwire
