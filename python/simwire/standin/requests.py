"""Reading the requests that a client sends: one typed record per packet.

``decode`` checks what every packet must meet (its size for its kind, the
protocol version) and raises ``RequestError`` with the exception code and
index that the stand-in answers with. Whether the values make sense (a known
event, a defined definition) is the session's business.
"""

import struct
from typing import Callable, Dict, NamedTuple, Union

from .._error_root import Error
from ..protocol_tables import (
    PROTOCOL_VERSION,
    REQUEST_SIZES,
    STRING_FIELD_SIZE,
    ExceptionCode,
    PacketId,
)
from . import messages


class Open(NamedTuple):
    send_id: int
    application_name: str


class AddToDataDefinition(NamedTuple):
    send_id: int
    define_id: int
    datum_name: str
    second_name: str
    datum_type: int
    float_parameter: float
    word_parameter: int


class RequestData(NamedTuple):
    send_id: int
    request_id: int
    define_id: int
    object_id: int
    period: int
    flags: int
    extra_1: int
    extra_2: int
    extra_3: int


class RequestDataByType(NamedTuple):
    send_id: int
    request_id: int
    define_id: int
    extra_1: int
    extra_2: int


class Subscribe(NamedTuple):
    send_id: int
    event_id: int
    event_name: str


class Unsubscribe(NamedTuple):
    send_id: int
    event_id: int


AnyRequest = Union[
    Open, AddToDataDefinition, RequestData, RequestDataByType, Subscribe, Unsubscribe
]


class RequestError(Error):
    """A request the stand-in answers with an exception message.

    ``index`` names the faulty field by its position among the request's
    arguments, counted from 1 in the order of the ``Sim`` method's arguments;
    0 stands for the request as a whole.
    """

    def __init__(self, code: int, index: int, reason: str) -> None:
        super().__init__(reason)
        self.code = ExceptionCode(code)
        self.index = index
        self.reason = reason


def text(field: bytes) -> str:
    """A fixed string field as str: the bytes up to the first NUL, UTF-8,
    with undecodable bytes replaced rather than refused."""
    end = field.find(b"\0")
    if end >= 0:
        field = field[:end]
    return field.decode("utf-8", errors="replace")


_FIELD = STRING_FIELD_SIZE


def _open(send_id: int, body: bytes) -> AnyRequest:
    return Open(send_id, text(body[0:_FIELD]))


def _add(send_id: int, body: bytes) -> AnyRequest:
    (define_id,) = struct.unpack_from("<I", body, 0)
    datum_type, float_parameter, word_parameter = struct.unpack_from("<IfI", body, 4 + 2 * _FIELD)
    return AddToDataDefinition(
        send_id,
        define_id,
        text(body[4 : 4 + _FIELD]),
        text(body[4 + _FIELD : 4 + 2 * _FIELD]),
        datum_type,
        float_parameter,
        word_parameter,
    )


def _request(send_id: int, body: bytes) -> AnyRequest:
    return RequestData(send_id, *struct.unpack_from("<8I", body, 0))


def _by_type(send_id: int, body: bytes) -> AnyRequest:
    return RequestDataByType(send_id, *struct.unpack_from("<4I", body, 0))


def _subscribe(send_id: int, body: bytes) -> AnyRequest:
    (event_id,) = struct.unpack_from("<I", body, 0)
    return Subscribe(send_id, event_id, text(body[4 : 4 + _FIELD]))


def _unsubscribe(send_id: int, body: bytes) -> AnyRequest:
    return Unsubscribe(send_id, *struct.unpack_from("<I", body, 0))


_DECODERS: Dict[int, Callable[[int, bytes], AnyRequest]] = {
    PacketId.OPEN: _open,
    PacketId.ADD_TO_DATA_DEFINITION: _add,
    PacketId.REQUEST_DATA_ON_SIM_OBJECT: _request,
    PacketId.REQUEST_DATA_ON_SIM_OBJECT_TYPE: _by_type,
    PacketId.SUBSCRIBE_TO_SYSTEM_EVENT: _subscribe,
    PacketId.UNSUBSCRIBE_FROM_SYSTEM_EVENT: _unsubscribe,
}


def send_id_of(packet: bytes) -> int:
    """The send id of any packet of at least a header's length."""
    return messages.parse_request(packet).send_id


def decode(packet: bytes) -> AnyRequest:
    """One whole request packet (as cut by its size field) as its record."""
    request = messages.parse_request(packet)
    decoder = _DECODERS.get(request.packet_id)
    if decoder is None:
        raise RequestError(
            ExceptionCode.UNRECOGNIZED_ID,
            0,
            "packet id 0x%08X is not a request the stand-in serves" % request.packet_id,
        )
    expected = REQUEST_SIZES[PacketId(request.packet_id)]
    if request.size != expected:
        raise RequestError(
            ExceptionCode.SIZE_MISMATCH,
            0,
            "packet 0x%08X of %d bytes, expected %d" % (request.packet_id, request.size, expected),
        )
    if request.version != PROTOCOL_VERSION:
        raise RequestError(
            ExceptionCode.VERSION_MISMATCH,
            0,
            "protocol version %d, expected %d" % (request.version, PROTOCOL_VERSION),
        )
    return decoder(request.send_id, request.body)
