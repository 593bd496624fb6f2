// The request operations: reserve a packet in the send buffer, let the
// protocol's encoder fill it, commit it. None waits for an answer.
#include "protocol/requests.h"
#include "client/client.h"
#include "client/client_api.h"

namespace simwire {

namespace {

// Commits the request. A full send queue refuses it, and so does a lack of
// memory; the request is then lost, and the caller told. Any other outcome
// counts as sent, as it always has.
HRESULT finish_request(ClientHandle client) {
    switch (commit_packet(client)) {
    case CommitResult::kQueueFull:
        return kSendQueueFull;
    case CommitResult::kOutOfMemory:
        return kOutOfMemory;
    default:
        return kOk;
    }
}

// A name did not fit its field: the packet goes back unsent.
HRESULT refuse_request(ClientHandle client, uint8_t* packet, uint32_t size) {
    discard_packet(client, packet, size);
    return kInsufficientBuffer;
}

} // namespace

HRESULT client_add_to_data_definition(ClientHandle client, uint32_t define_id,
                                      const char* datum_name, const char* second_name,
                                      SIM_DATATYPE datum_type, float float_parameter,
                                      uint32_t word_parameter) {
    uint8_t* packet = nullptr;
    HRESULT hr =
        begin_request(client, kAddToDataDefinitionSize, kPacketAddToDataDefinition, &packet);
    if (hr != kOk)
        return hr;
    if (write_add_to_data_definition(packet, define_id, datum_name, second_name, datum_type,
                                     float_parameter, word_parameter) != kOk)
        return refuse_request(client, packet, kAddToDataDefinitionSize);
    return finish_request(client);
}

HRESULT client_request_data_on_sim_object(ClientHandle client, uint32_t request_id,
                                          uint32_t define_id, uint32_t object_id, SIM_PERIOD period,
                                          uint32_t flags, uint32_t extra_word_1,
                                          uint32_t extra_word_2, uint32_t extra_word_3) {
    uint8_t* packet = nullptr;
    HRESULT hr =
        begin_request(client, kRequestDataOnSimObjectSize, kPacketRequestDataOnSimObject, &packet);
    if (hr != kOk)
        return hr;
    write_request_data_on_sim_object(packet, request_id, define_id, object_id, period, flags,
                                     extra_word_1, extra_word_2, extra_word_3);
    return finish_request(client);
}

HRESULT client_request_data_on_sim_object_type(ClientHandle client, uint32_t request_id,
                                               uint32_t define_id, uint32_t extra_word_1,
                                               uint32_t extra_word_2) {
    uint8_t* packet = nullptr;
    HRESULT hr = begin_request(client, kRequestDataOnSimObjectTypeSize,
                               kPacketRequestDataOnSimObjectType, &packet);
    if (hr != kOk)
        return hr;
    write_request_data_on_sim_object_type(packet, request_id, define_id, extra_word_1,
                                          extra_word_2);
    return finish_request(client);
}

HRESULT client_subscribe_to_system_event(ClientHandle client, uint32_t event_id,
                                         const char* event_name) {
    uint8_t* packet = nullptr;
    HRESULT hr =
        begin_request(client, kSubscribeToSystemEventSize, kPacketSubscribeToSystemEvent, &packet);
    if (hr != kOk)
        return hr;
    if (write_subscribe_to_system_event(packet, event_id, event_name) != kOk)
        return refuse_request(client, packet, kSubscribeToSystemEventSize);
    return finish_request(client);
}

HRESULT client_unsubscribe_from_system_event(ClientHandle client, uint32_t event_id) {
    uint8_t* packet = nullptr;
    HRESULT hr = begin_request(client, kUnsubscribeFromSystemEventSize,
                               kPacketUnsubscribeFromSystemEvent, &packet);
    if (hr != kOk)
        return hr;
    write_unsubscribe_from_system_event(packet, event_id);
    return finish_request(client);
}

} // namespace simwire
