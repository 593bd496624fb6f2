"""Property tests of the stand-in's request parsing: whatever bytes a client
sends, cutting them into packets loses and invents nothing, and decoding a
packet gives its record or a RequestError, never another exception."""

import struct
from typing import Any, Callable, List

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from simwire.protocol_tables import PROTOCOL_VERSION, REQUEST_SIZES, PacketId
from simwire.standin import messages, requests

# A few seconds of processor time per property; no deadline or speed check, as
# a loaded machine must not fail them, and no example database left behind.
BOUNDED = settings(
    max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow]
)
LARGEST_REQUEST = max(REQUEST_SIZES.values())
KNOWN_IDS = sorted(REQUEST_SIZES)

u32 = st.integers(min_value=0, max_value=0xFFFFFFFF)


@st.composite
def packets(draw: Callable[..., Any], any_body: bool = True) -> bytes:
    """Packets as split_requests cuts them: a size field that tells the length,
    the other header fields anything, often those of a real request. The body
    is any bytes, or (cheaper to draw, for streams) a short pattern repeated."""
    packet_id = draw(st.one_of(st.sampled_from(KNOWN_IDS), u32))
    size = REQUEST_SIZES.get(packet_id, 16)
    size = draw(st.one_of(st.just(size), st.integers(min_value=16, max_value=LARGEST_REQUEST + 16)))
    version = draw(st.one_of(st.just(PROTOCOL_VERSION), u32))
    if any_body:
        body = draw(st.binary(min_size=size - 16, max_size=size - 16))
    else:
        body = (draw(st.binary(min_size=1, max_size=8)) * size)[: size - 16]
    return bytes(messages.REQUEST_HEADER.pack(size, version, packet_id, draw(u32)) + body)


@st.composite
def streams(draw: Callable[..., Any]) -> bytes:
    """Whole packets, sometimes followed by a torn or lying one."""
    parts = draw(st.lists(packets(any_body=False), max_size=6))
    tail = draw(
        st.one_of(
            st.just(b""),
            st.binary(max_size=40),
            st.builds(
                lambda size, rest: struct.pack("<I", size) + rest, u32, st.binary(max_size=40)
            ),
        )
    )
    return b"".join(parts) + bytes(tail)


@BOUNDED
@given(packets())
def test_decode_gives_a_record_or_a_request_error(packet: bytes) -> None:
    try:
        record = requests.decode(packet)
    except requests.RequestError as error:
        assert 0 <= error.index and error.reason
        return
    # Only whole requests of the right size and version are records.
    size, version, packet_id, send_id = messages.REQUEST_HEADER.unpack_from(packet)
    assert size == REQUEST_SIZES[packet_id] and version == PROTOCOL_VERSION
    assert record.send_id == send_id


@BOUNDED
@given(streams())
def test_split_requests_keeps_every_byte_in_order(stream: bytes) -> None:
    packets_found, rest, framing_error = messages.split_requests(stream)
    assert b"".join(packets_found) + rest == stream
    for packet in packets_found:
        (size,) = struct.unpack_from("<I", packet)
        assert size == len(packet) >= messages.REQUEST_HEADER.size
    if framing_error:
        (size,) = struct.unpack_from("<I", rest)
        assert size < messages.REQUEST_HEADER.size or size > LARGEST_REQUEST
    elif len(rest) >= 4:
        (size,) = struct.unpack_from("<I", rest)
        assert size > len(rest)


@BOUNDED
@given(streams(), st.lists(st.integers(min_value=1, max_value=300), min_size=1, max_size=10))
def test_split_requests_does_not_depend_on_how_the_bytes_arrive(
    stream: bytes, piece_sizes: List[int]
) -> None:
    # The stand-in's framer, fed the stream in pieces, cuts what one cut of the
    # whole stream cuts, keeps the same incomplete tail and meets the same fault.
    packets, rest, fault = messages.split_requests(stream)
    framer = messages.RequestFramer()
    found: List[bytes] = []
    at = 0
    pieces = piece_sizes * (len(stream) // sum(piece_sizes) + 1)
    for piece in pieces:
        if at >= len(stream):
            break
        found.extend(framer.feed(stream[at : at + piece]))
        at += piece
    assert found == packets
    assert framer.fault == fault
    if fault is None:
        assert framer.pending == len(rest)
    else:
        assert framer.unframed == rest[: messages.UNFRAMED_KEPT]


@BOUNDED
@given(
    st.sampled_from(KNOWN_IDS),
    u32,
    u32,
    st.text(alphabet=st.characters(min_codepoint=1, max_codepoint=0x7F), max_size=255),
)
def test_well_formed_requests_decode_to_their_fields(
    packet_id: int, send_id: int, number: int, name: str
) -> None:
    size = REQUEST_SIZES[packet_id]
    body = bytearray(size - 16)
    if packet_id == PacketId.OPEN:
        body[0:256] = messages.string_field(name)
    else:
        struct.pack_into("<I", body, 0, number)
        if packet_id in (PacketId.SUBSCRIBE_TO_SYSTEM_EVENT, PacketId.ADD_TO_DATA_DEFINITION):
            body[4:260] = messages.string_field(name)
    packet = messages.REQUEST_HEADER.pack(size, PROTOCOL_VERSION, packet_id, send_id) + bytes(body)
    record = requests.decode(packet)
    assert record.send_id == send_id
    if packet_id == PacketId.OPEN:
        assert record.application_name == name
    elif packet_id == PacketId.SUBSCRIBE_TO_SYSTEM_EVENT:
        assert (record.event_id, record.event_name) == (number, name)
    elif packet_id == PacketId.ADD_TO_DATA_DEFINITION:
        assert (record.define_id, record.datum_name) == (number, name)
    else:
        assert record[1] == number
