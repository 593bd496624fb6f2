"""Wire formats spoken by the stand-in: requests it reads, messages it sends.

Everything is little-endian and packed. Requests open with a 16-byte header
(size, version, packet id, send id); messages with a 12-byte header (dwSize,
dwVersion, dwID). The builders return whole messages as ``bytes``; pass
``size=`` to any of them to write a size field that lies about the length.
"""

import struct
from collections import namedtuple

PROTOCOL_VERSION = 5

# Request packet ids and their sizes.
PACKET_OPEN = 0xF0000001
PACKET_ADD_TO_DATA_DEFINITION = 0xF000000C
PACKET_REQUEST_DATA_ON_SIM_OBJECT = 0xF000000E
PACKET_REQUEST_DATA_ON_SIM_OBJECT_TYPE = 0xF000000F
PACKET_SUBSCRIBE_TO_SYSTEM_EVENT = 0xF0000017
PACKET_UNSUBSCRIBE_FROM_SYSTEM_EVENT = 0xF0000018

REQUEST_SIZES = {
    PACKET_OPEN: 296,
    PACKET_ADD_TO_DATA_DEFINITION: 544,
    PACKET_REQUEST_DATA_ON_SIM_OBJECT: 48,
    PACKET_REQUEST_DATA_ON_SIM_OBJECT_TYPE: 32,
    PACKET_SUBSCRIBE_TO_SYSTEM_EVENT: 276,
    PACKET_UNSUBSCRIBE_FROM_SYSTEM_EVENT: 20,
}

REQUEST_HEADER = struct.Struct("<IIII")
MESSAGE_HEADER = struct.Struct("<III")
STRING_FIELD = 256

# Message ids (dwID) of the records the stand-in builds.
RECV_ID_EXCEPTION = 1
RECV_ID_OPEN = 2
RECV_ID_QUIT = 3
RECV_ID_EVENT = 4
RECV_ID_SIMOBJECT_DATA = 8
RECV_ID_SIMOBJECT_DATA_BYTYPE = 9

OPEN_REPLY_SIZE = 308
SIMOBJECT_DATA_VALUE_OFFSET = 40

# The client's revision words at offsets 272 to 295 of every handshake.
HANDSHAKE_TRAILER = struct.pack("<IIIIII", 0, 0x004B4800, 11, 0, 62651, 3)

Request = namedtuple("Request", "size version packet_id send_id body raw")
Request.__doc__ = "One request packet as received: header fields, body and all its bytes."


def parse_request(packet):
    """Splits one whole request packet into its header fields and body."""
    size, version, packet_id, send_id = REQUEST_HEADER.unpack_from(packet)
    return Request(size, version, packet_id, send_id, bytes(packet[16:]), bytes(packet))


def split_requests(buffer):
    """Cuts whole request packets off the front of ``buffer`` by their size field.

    Returns ``(packets, rest, framing_error)``: the whole packets, the bytes of
    an incomplete packet still to come, and whether a size field below the
    16-byte header was met (everything from there on is left in ``rest``).
    """
    packets = []
    offset = 0
    while len(buffer) - offset >= 4:
        (size,) = struct.unpack_from("<I", buffer, offset)
        if size < REQUEST_HEADER.size:
            return packets, bytes(buffer[offset:]), True
        if len(buffer) - offset < size:
            break
        packets.append(bytes(buffer[offset:offset + size]))
        offset += size
    return packets, bytes(buffer[offset:]), False


def string_field(text, width=STRING_FIELD):
    """A fixed, zero-filled string field. ``text`` is str (UTF-8) or bytes and
    is not cut: a text of ``width`` bytes or more leaves no terminator, which
    is how a faulty peer's field looks."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    return bytes(text[:width]).ljust(width, b"\0")


def message(recv_id, body=b"", version=PROTOCOL_VERSION, size=None):
    """A message with the 12-byte header. ``size`` overrides dwSize."""
    if size is None:
        size = MESSAGE_HEADER.size + len(body)
    return MESSAGE_HEADER.pack(size & 0xFFFFFFFF, version, recv_id) + bytes(body)


def open_reply(application_name="SimWire stand-in", application_version=(1, 0, 0, 0),
               server_version=(11, 0, 62651, 3), host_id=0, version=PROTOCOL_VERSION,
               size=None):
    """The 308-byte answer to the handshake (dwID 2)."""
    body = (string_field(application_name)
            + struct.pack("<4I", *application_version)
            + struct.pack("<4I", *server_version)
            + struct.pack("<II", host_id, 0))
    return message(RECV_ID_OPEN, body, version, size)


def exception_message(exception, send_id, index=0, version=PROTOCOL_VERSION, size=None):
    """A 24-byte exception report naming the failed request's send id."""
    return message(RECV_ID_EXCEPTION, struct.pack("<III", exception, send_id, index),
                   version, size)


def event_message(event_id, data=0, group_id=0xFFFFFFFF, version=PROTOCOL_VERSION, size=None):
    """A 24-byte event notification for the client's ``event_id``."""
    return message(RECV_ID_EVENT, struct.pack("<III", group_id, event_id, data), version, size)


def simobject_data(request_id, object_id, define_id, values=b"", flags=0, entry_number=1,
                   out_of=1, by_type=False, version=PROTOCOL_VERSION, size=None):
    """Object data: the 40 bytes before the values, then the packed ``values``."""
    body = struct.pack("<7I", request_id, object_id, define_id, flags, entry_number, out_of, 0)
    recv_id = RECV_ID_SIMOBJECT_DATA_BYTYPE if by_type else RECV_ID_SIMOBJECT_DATA
    return message(recv_id, body + bytes(values), version, size)
