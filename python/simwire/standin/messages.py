"""Wire formats spoken by the stand-in: requests it reads, messages it sends.

Everything is little-endian and packed. Requests open with a 16-byte header
(size, version, packet id, send id); messages with a 12-byte header (dwSize,
dwVersion, dwID). The builders return whole messages as ``bytes``; pass
``size=`` to any of them to write a size field that lies about the length.
The numbers themselves live in ``simwire.protocol_tables``.
"""

import struct
from typing import List, NamedTuple, Optional, Sequence, Tuple, Union

from .._plural import counted
from ..protocol_tables import (
    MAX_REQUEST_SIZE,
    NO_GROUP,
    PROTOCOL_VERSION,
    REQUEST_HEADER_SIZE,
    REQUEST_SIZES,
    STRING_FIELD_SIZE,
    PacketId,
    RecvId,
)

Bytes = Union[bytes, bytearray, memoryview]
Version = Sequence[int]

REQUEST_HEADER = struct.Struct("<IIII")
MESSAGE_HEADER = struct.Struct("<III")
_SIZE_FIELD = struct.Struct("<I")

# The client's revision words at offsets 272 to 295 of every handshake.
HANDSHAKE_TRAILER = struct.pack("<IIIIII", 0, 0x004B4800, 11, 0, 62651, 3)


class Request(NamedTuple):
    """One request packet as received: header fields, body and all its bytes."""

    size: int
    version: int
    packet_id: int
    send_id: int
    body: bytes
    raw: bytes


def parse_request(packet: Bytes) -> Request:
    """Splits one whole request packet into its header fields and body."""
    size, version, packet_id, send_id = REQUEST_HEADER.unpack_from(packet)
    return Request(
        size, version, packet_id, send_id, bytes(packet[REQUEST_HEADER_SIZE:]), bytes(packet)
    )


def framing_fault(size: int) -> Optional[str]:
    """Why a request's size field cannot be a request, or None when it can."""
    if size < REQUEST_HEADER_SIZE:
        return "a size field of %s, below the %d-byte header" % (
            counted(size, "byte"),
            REQUEST_HEADER_SIZE,
        )
    if size > MAX_REQUEST_SIZE:
        return "a size field of %d bytes, above the largest request (%d bytes)" % (
            size,
            MAX_REQUEST_SIZE,
        )
    return None


def _cut(buffer: Bytes) -> Tuple[List[bytes], int, Optional[str]]:
    """The whole packets at the front of ``buffer``, the bytes they take, and
    the framing fault met after them (None if none)."""
    view = memoryview(buffer)
    packets: List[bytes] = []
    offset = 0
    while len(view) - offset >= _SIZE_FIELD.size:
        (size,) = _SIZE_FIELD.unpack_from(view, offset)
        fault = framing_fault(size)
        if fault is not None:
            return packets, offset, fault
        if len(view) - offset < size:
            break
        packets.append(bytes(view[offset : offset + size]))
        offset += size
    return packets, offset, None


def split_requests(buffer: Bytes) -> Tuple[List[bytes], bytes, Optional[str]]:
    """Cuts whole request packets off the front of ``buffer`` by their size field.

    Returns ``(packets, rest, fault)``: the whole packets, the bytes of an
    incomplete packet still to come, and why the stream cannot be cut further
    when a size field below the 16-byte header or above the largest request is
    met (everything from there on is left in ``rest``), else None.
    """
    packets, used, fault = _cut(buffer)
    return packets, bytes(buffer[used:]), fault


# Bytes kept after a framing fault, for a test to look at; the rest is dropped.
UNFRAMED_KEPT = 1 << 20


class RequestFramer:
    """Cuts a stream of requests into packets as its bytes arrive.

    The bytes of an incomplete packet are kept in one growing buffer, so the
    work is linear in what arrives; a size field that no request can have
    stops the framing at once, before its bytes come.
    """

    def __init__(self) -> None:
        self._buffer = bytearray()
        self._unframed = bytearray()
        self.fault: Optional[str] = None

    def feed(self, data: Bytes) -> List[bytes]:
        """The packets completed by ``data``. After a framing fault nothing is
        cut any more; the bytes from the faulty size field on go to
        ``unframed``, up to UNFRAMED_KEPT of them."""
        if self.fault is not None:
            self._unframed += data[: max(UNFRAMED_KEPT - len(self._unframed), 0)]
            return []
        self._buffer += data
        packets, used, fault = _cut(self._buffer)
        del self._buffer[:used]
        if fault is not None:
            self.fault = fault
            self._unframed = self._buffer[:UNFRAMED_KEPT]
            self._buffer = bytearray()
        return packets

    @property
    def unframed(self) -> bytes:
        """The bytes from a faulty size field on (the first UNFRAMED_KEPT)."""
        return bytes(self._unframed)

    @property
    def pending(self) -> int:
        """Bytes of an incomplete packet held."""
        return len(self._buffer)


def string_field(text: Union[str, bytes], width: int = STRING_FIELD_SIZE) -> bytes:
    """A fixed, zero-filled string field. ``text`` is str (UTF-8) or bytes and
    is not cut: a text of ``width`` bytes or more leaves no terminator, which
    is how a faulty peer's field looks."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return data[:width].ljust(width, b"\0")


def request_packet(
    packet_id: int,
    send_id: int,
    body: Bytes = b"",
    version: int = PROTOCOL_VERSION,
    size: Optional[int] = None,
) -> bytes:
    """A request as a client sends it, for peers that play the client.
    ``size`` overrides the size field."""
    if size is None:
        size = REQUEST_HEADER.size + len(body)
    return REQUEST_HEADER.pack(size & 0xFFFFFFFF, version, packet_id, send_id) + bytes(body)


def message(
    recv_id: int, body: Bytes = b"", version: int = PROTOCOL_VERSION, size: Optional[int] = None
) -> bytes:
    """A message with the 12-byte header. ``size`` overrides dwSize."""
    if size is None:
        size = MESSAGE_HEADER.size + len(body)
    return MESSAGE_HEADER.pack(size & 0xFFFFFFFF, version, recv_id) + bytes(body)


def open_reply(
    application_name: Union[str, bytes] = "SimWire stand-in",
    application_version: Version = (1, 0, 0, 0),
    server_version: Version = (11, 0, 62651, 3),
    host_id: int = 0,
    version: int = PROTOCOL_VERSION,
    size: Optional[int] = None,
) -> bytes:
    """The 308-byte answer to the handshake."""
    body = (
        string_field(application_name)
        + struct.pack("<4I", *application_version)
        + struct.pack("<4I", *server_version)
        + struct.pack("<II", host_id, 0)
    )
    return message(RecvId.OPEN, body, version, size)


def exception_message(
    exception: int,
    send_id: int,
    index: int = 0,
    version: int = PROTOCOL_VERSION,
    size: Optional[int] = None,
) -> bytes:
    """A 24-byte exception report naming the failed request's send id."""
    return message(RecvId.EXCEPTION, struct.pack("<III", exception, send_id, index), version, size)


def event_message(
    event_id: int,
    data: int = 0,
    group_id: int = NO_GROUP,
    version: int = PROTOCOL_VERSION,
    size: Optional[int] = None,
) -> bytes:
    """A 24-byte event notification for the client's ``event_id``."""
    return message(RecvId.EVENT, struct.pack("<III", group_id, event_id, data), version, size)


def simobject_data(
    request_id: int,
    object_id: int,
    define_id: int,
    values: Bytes = b"",
    flags: int = 0,
    entry_number: int = 1,
    out_of: int = 1,
    by_type: bool = False,
    version: int = PROTOCOL_VERSION,
    size: Optional[int] = None,
) -> bytes:
    """Object data: the 40 bytes before the values, then the packed ``values``."""
    body = struct.pack("<7I", request_id, object_id, define_id, flags, entry_number, out_of, 0)
    recv_id = RecvId.SIMOBJECT_DATA_BYTYPE if by_type else RecvId.SIMOBJECT_DATA
    return message(recv_id, body + bytes(values), version, size)


def is_handshake(packet: Bytes) -> bool:
    """Whether the packet is a well-formed handshake."""
    request = parse_request(packet)
    return request.packet_id == PacketId.OPEN and request.size == REQUEST_SIZES[PacketId.OPEN]
