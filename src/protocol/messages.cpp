/*
 * Turns raw message bytes into plain values in two separate stages. MessageReader::next finds
 * where each message ends from its leading size word, and the decoders then read fields from one
 * such message at fixed record offsets. Each decoder tests the length before its first read,
 * because the shared word reader has no bounds check. Nothing here compares the message id, so the
 * caller picks the decoder, normally after decode_header.
 */
#include "protocol/messages.h"

#include <cstring>

#include "protocol/wire.h"

namespace simwire {
namespace {

// Unchecked: the caller must already know that four bytes lie at `offset`.
uint32_t at(const uint8_t* message, size_t offset) { return wire::get_u32(message + offset); }

} // namespace

bool decode_header(const uint8_t* message, size_t size, MessageHeader& out) {
    if (size < sizeof(SIM_RECV))
        return false;
    out.size = at(message, offsetof(SIM_RECV, dwSize));
    out.version = at(message, offsetof(SIM_RECV, dwVersion));
    out.id = at(message, offsetof(SIM_RECV, dwID));
    return true;
}

bool decode_open_name(const uint8_t* message, size_t size, std::string_view& name) {
    if (size < kOpenNameOffset + kOpenNameWidth)
        return false;
    const auto* field = reinterpret_cast<const char*>(message + kOpenNameOffset);
    // A name that fills all 256 bytes has no NUL, so the search stops at the field's width and the
    // view then covers the whole field.
    const void* nul = std::memchr(field, 0, kOpenNameWidth);
    name = std::string_view(field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                                       : kOpenNameWidth);
    return true;
}

bool decode_open(const uint8_t* message, size_t size, OpenMessage& out) {
    if (size < kOpenMinimumSize)
        return false;
    // The result can be ignored: the name ends at byte 268 and at least 300 bytes are present.
    decode_open_name(message, size, out.application_name);
    for (size_t i = 0; i < 4; ++i) {
        out.application_version[i] =
            at(message, offsetof(SIM_RECV_OPEN, dwApplicationVersionMajor) + 4 * i);
        out.server_version[i] = at(message, offsetof(SIM_RECV_OPEN, dwServerVersionMajor) + 4 * i);
    }
    // 300 to 303 bytes still decode, with host id 0; from 304 the word is read.
    out.host_id = size >= offsetof(SIM_RECV_OPEN, dwHostID) + sizeof(uint32_t)
                      ? at(message, offsetof(SIM_RECV_OPEN, dwHostID))
                      : 0;
    return true;
}

bool decode_exception(const uint8_t* message, size_t size, ExceptionMessage& out) {
    if (size < sizeof(SIM_RECV_EXCEPTION))
        return false;
    out.exception = at(message, offsetof(SIM_RECV_EXCEPTION, dwException));
    out.send_id = at(message, offsetof(SIM_RECV_EXCEPTION, dwSendID));
    out.index = at(message, offsetof(SIM_RECV_EXCEPTION, dwIndex));
    return true;
}

bool decode_event(const uint8_t* message, size_t size, EventMessage& out) {
    if (size < sizeof(SIM_RECV_EVENT))
        return false;
    out.group_id = at(message, offsetof(SIM_RECV_EVENT, uGroupID));
    out.event_id = at(message, offsetof(SIM_RECV_EVENT, uEventID));
    out.data = at(message, offsetof(SIM_RECV_EVENT, dwData));
    return true;
}

bool decode_object_data(const uint8_t* message, size_t size, ObjectDataMessage& out) {
    if (size < kObjectDataValueOffset)
        return false;
    out.request_id = at(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwRequestID));
    out.object_id = at(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwObjectID));
    out.define_id = at(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwDefineID));
    out.flags = at(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwFlags));
    out.entry = at(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwentrynumber));
    out.count = at(message, offsetof(SIM_RECV_SIMOBJECT_DATA, dwoutof));
    out.values = message + kObjectDataValueOffset;
    // Exactly 40 bytes is valid and gives 0 value bytes.
    out.value_size = static_cast<uint32_t>(size - kObjectDataValueOffset);
    return true;
}

bool read_field(const uint8_t* message, size_t size, size_t offset, uint32_t& value) {
    // Subtracting from `size` avoids the wrap that `offset + 4` could have. With 44 bytes, offset
    // 40 passes and 41 fails.
    if (size < sizeof(uint32_t) || offset > size - sizeof(uint32_t))
        return false;
    value = at(message, offset);
    return true;
}

MessageReader::Status MessageReader::next(std::string_view& message) {
    const size_t left = size_ - read_;
    if (left < sizeof(uint32_t))
        return Status::kNeedMore;
    const uint32_t length = at(bytes_, read_);
    if (length < kMinMessageSize)
        return Status::kTooSmall;
    // Tested before completeness, so an oversized message is refused from its size word alone
    // instead of asking for more bytes. The failing returns leave `read_` in place, so calling
    // again gives the same status.
    if (length > max_size_)
        return Status::kTooLarge;
    if (length > left)
        return Status::kNeedMore;
    message = std::string_view(reinterpret_cast<const char*>(bytes_ + read_), length);
    read_ += length;
    return Status::kMessage;
}

} // namespace simwire
