// The request encoders: each fills a reserved packet at the offsets of its
// layout (protocol/request_layouts.h), byte by byte and little-endian.
#include "protocol/requests.h"

#include "protocol/wire.h"

namespace simwire {

namespace {

// The client's own words of the handshake: a tag, then its revision as
// version 11.0, build 62651.3.
constexpr uint32_t kClientTag = 0x004B4800;
constexpr uint32_t kClientVersionMajor = 11;
constexpr uint32_t kClientVersionMinor = 0;
constexpr uint32_t kClientBuildMajor = 62651;
constexpr uint32_t kClientBuildMinor = 3;

} // namespace

// Copies up to and including the NUL, and leaves the bytes after it as they were. With capacity 4,
// "abc" fills the field exactly and gives kOk, while "abcd" ends as "abc" with
// kInsufficientBuffer. The capacity must be at least 1, since the cut case writes at capacity - 1.
HRESULT copy_bounded_string(uint8_t* field, uint32_t capacity, const char* source) {
    if (!source)
        return kOk;
    // The bound is tested before the source is read, so no more than `capacity` bytes of a long
    // string are touched.
    for (uint32_t i = 0; i < capacity; ++i) {
        field[i] = static_cast<uint8_t>(source[i]);
        if (source[i] == '\0')
            return kOk;
    }
    // Reached only when the first `capacity` bytes held no NUL: the last character copied gives
    // way to the terminator.
    field[capacity - 1] = 0;
    return kInsufficientBuffer;
}

void write_request_header(uint8_t* packet, uint32_t size, uint32_t packet_id) {
    wire::put_u32(packet + kHeaderSizeOffset, size);
    // The version is the same for every request: 5 goes out as the bytes 05 00 00 00.
    wire::put_u32(packet + kHeaderVersionOffset, kProtocolVersion);
    wire::put_u32(packet + kHeaderPacketIdOffset, packet_id);
}

// The name goes first, so one that is too long returns before any of the words below is written. A
// null name is accepted and leaves its field as it was.
HRESULT write_open_body(uint8_t* packet, const char* application_name) {
    if (copy_bounded_string(packet + offsetof(OpenRequest, application_name), kStringFieldSize,
                            application_name) != kOk)
        return kInsufficientBuffer;
    // Written out although a reserved packet is zeroed, so this word does not depend on that.
    wire::put_u32(packet + offsetof(OpenRequest, reserved), 0);
    wire::put_u32(packet + offsetof(OpenRequest, client_tag), kClientTag);
    wire::put_u32(packet + offsetof(OpenRequest, version_major), kClientVersionMajor);
    wire::put_u32(packet + offsetof(OpenRequest, version_minor), kClientVersionMinor);
    // 62651 is 0xF4BB, so the bytes are BB F4 00 00.
    wire::put_u32(packet + offsetof(OpenRequest, build_major), kClientBuildMajor);
    wire::put_u32(packet + offsetof(OpenRequest, build_minor), kClientBuildMinor);
    return kOk;
}

HRESULT write_add_to_data_definition(uint8_t* packet, uint32_t define_id, const char* datum_name,
                                     const char* second_name, SIM_DATATYPE datum_type,
                                     float float_parameter, uint32_t word_parameter) {
    using Layout = AddToDataDefinitionRequest;
    wire::put_u32(packet + offsetof(Layout, define_id), define_id);
    // The second name is not copied when the first one is cut. By then define_id is already in the
    // packet, but the type and parameter words are not.
    if (copy_bounded_string(packet + offsetof(Layout, datum_name), kStringFieldSize, datum_name) !=
            kOk ||
        copy_bounded_string(packet + offsetof(Layout, second_name), kStringFieldSize,
                            second_name) != kOk)
        return kInsufficientBuffer;
    wire::put_u32(packet + offsetof(Layout, datum_type), static_cast<uint32_t>(datum_type));
    // The float travels as its bit pattern, not converted to an integer: 1.0f is 0x3F800000, sent
    // as 00 00 80 3F.
    wire::put_f32(packet + offsetof(Layout, float_parameter), float_parameter);
    wire::put_u32(packet + offsetof(Layout, word_parameter), word_parameter);
    return kOk;
}

// Has no text to cut and so no failure to return; the values are stored as given, without a range
// check.
void write_request_data_on_sim_object(uint8_t* packet, uint32_t request_id, uint32_t define_id,
                                      uint32_t object_id, SIM_PERIOD period, uint32_t flags,
                                      uint32_t extra_word_1, uint32_t extra_word_2,
                                      uint32_t extra_word_3) {
    using Layout = RequestDataOnSimObjectRequest;
    wire::put_u32(packet + offsetof(Layout, request_id), request_id);
    wire::put_u32(packet + offsetof(Layout, define_id), define_id);
    wire::put_u32(packet + offsetof(Layout, object_id), object_id);
    // The cast fixes the field at four bytes, whatever type underlies the enum.
    wire::put_u32(packet + offsetof(Layout, period), static_cast<uint32_t>(period));
    wire::put_u32(packet + offsetof(Layout, flags), flags);
    wire::put_u32(packet + offsetof(Layout, extra_word_1), extra_word_1);
    wire::put_u32(packet + offsetof(Layout, extra_word_2), extra_word_2);
    wire::put_u32(packet + offsetof(Layout, extra_word_3), extra_word_3);
}

void write_request_data_on_sim_object_type(uint8_t* packet, uint32_t request_id, uint32_t define_id,
                                           uint32_t extra_word_1, uint32_t extra_word_2) {
    using Layout = RequestDataOnSimObjectTypeRequest;
    // The offsets come from this request's own layout; those of the by-object request above must
    // not be reused for fields of the same name.
    wire::put_u32(packet + offsetof(Layout, request_id), request_id);
    wire::put_u32(packet + offsetof(Layout, define_id), define_id);
    wire::put_u32(packet + offsetof(Layout, extra_word_1), extra_word_1);
    wire::put_u32(packet + offsetof(Layout, extra_word_2), extra_word_2);
}

HRESULT write_subscribe_to_system_event(uint8_t* packet, uint32_t event_id,
                                        const char* event_name) {
    using Layout = SubscribeToSystemEventRequest;
    wire::put_u32(packet + offsetof(Layout, event_id), event_id);
    // A cut name leaves event_id and the shortened text in the packet, so the caller has to look
    // at the result before using it.
    if (copy_bounded_string(packet + offsetof(Layout, event_name), kStringFieldSize, event_name) !=
        kOk)
        return kInsufficientBuffer;
    return kOk;
}

void write_unsubscribe_from_system_event(uint8_t* packet, uint32_t event_id) {
    wire::put_u32(packet + offsetof(UnsubscribeFromSystemEventRequest, event_id), event_id);
}

} // namespace simwire
