"""Reading the requests that a client sends: one typed record per packet.

``decode`` checks what every packet must meet (its size for its kind, the
protocol version) and raises ``RequestError`` with the exception code and
index that the stand-in answers with. Whether the values make sense (a known
event, a defined definition) is the session's business.
"""

import struct
from collections import namedtuple

from . import messages
from .codes import ExceptionCode

Open = namedtuple("Open", "send_id application_name")
AddToDataDefinition = namedtuple(
    "AddToDataDefinition",
    "send_id define_id datum_name second_name datum_type float_parameter word_parameter")
RequestData = namedtuple(
    "RequestData",
    "send_id request_id define_id object_id period flags extra_1 extra_2 extra_3")
RequestDataByType = namedtuple("RequestDataByType", "send_id request_id define_id extra_1 extra_2")
Subscribe = namedtuple("Subscribe", "send_id event_id event_name")
Unsubscribe = namedtuple("Unsubscribe", "send_id event_id")


class RequestError(Exception):
    """A request the stand-in answers with an exception message.

    ``index`` names the faulty field by its position among the request's
    arguments, counted from 1 in the order of the ``Sim`` method's arguments;
    0 stands for the request as a whole.
    """

    def __init__(self, code, index, reason):
        super().__init__(reason)
        self.code = ExceptionCode(code)
        self.index = index
        self.reason = reason


def text(field):
    """A fixed string field as str: the bytes up to the first NUL, UTF-8,
    with undecodable bytes replaced rather than refused."""
    end = field.find(b"\0")
    if end >= 0:
        field = field[:end]
    return field.decode("utf-8", errors="replace")


def _open(send_id, body):
    return Open(send_id, text(body[0:256]))


def _add(send_id, body):
    define_id, = struct.unpack_from("<I", body, 0)
    datum_type, float_parameter, word_parameter = struct.unpack_from("<IfI", body, 516)
    return AddToDataDefinition(send_id, define_id, text(body[4:260]), text(body[260:516]),
                               datum_type, float_parameter, word_parameter)


def _request(send_id, body):
    return RequestData(send_id, *struct.unpack_from("<8I", body, 0))


def _by_type(send_id, body):
    return RequestDataByType(send_id, *struct.unpack_from("<4I", body, 0))


def _subscribe(send_id, body):
    event_id, = struct.unpack_from("<I", body, 0)
    return Subscribe(send_id, event_id, text(body[4:260]))


def _unsubscribe(send_id, body):
    return Unsubscribe(send_id, *struct.unpack_from("<I", body, 0))


_DECODERS = {
    messages.PACKET_OPEN: _open,
    messages.PACKET_ADD_TO_DATA_DEFINITION: _add,
    messages.PACKET_REQUEST_DATA_ON_SIM_OBJECT: _request,
    messages.PACKET_REQUEST_DATA_ON_SIM_OBJECT_TYPE: _by_type,
    messages.PACKET_SUBSCRIBE_TO_SYSTEM_EVENT: _subscribe,
    messages.PACKET_UNSUBSCRIBE_FROM_SYSTEM_EVENT: _unsubscribe,
}


def send_id_of(packet):
    """The send id of any packet of at least a header's length."""
    return messages.parse_request(packet).send_id


def decode(packet):
    """One whole request packet (as cut by its size field) as its record."""
    request = messages.parse_request(packet)
    decoder = _DECODERS.get(request.packet_id)
    if decoder is None:
        raise RequestError(ExceptionCode.UNRECOGNIZED_ID, 0,
                           "packet id 0x%08X is not a request the stand-in serves"
                           % request.packet_id)
    expected = messages.REQUEST_SIZES[request.packet_id]
    if request.size != expected:
        raise RequestError(ExceptionCode.SIZE_MISMATCH, 0,
                           "packet 0x%08X of %d bytes, expected %d"
                           % (request.packet_id, request.size, expected))
    if request.version != messages.PROTOCOL_VERSION:
        raise RequestError(ExceptionCode.VERSION_MISMATCH, 0,
                           "protocol version %d, expected %d"
                           % (request.version, messages.PROTOCOL_VERSION))
    return decoder(request.send_id, request.body)
