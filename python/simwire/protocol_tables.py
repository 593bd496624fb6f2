"""The protocol's numbers and record layouts, in pure Python.

One home for each fact that the pure-Python parts of the package share (the
stand-in simulator, the demo, the high-level client): the message ids, the
exception codes, the periods, the datum types with their widths in the value
bytes, the request flags, the request packet ids and sizes, and the fixed
offsets of the records. Nothing here needs the native module; the values
equal the wire values and the members of ``simwire.RECV_ID``, ``EXCEPTION``,
``PERIOD``, ``DATATYPE`` and ``DATA_REQUEST_FLAG``.

    from simwire.protocol_tables import DataType, RecvId, datum_width

    datum_width(DataType.FLOAT64)            # 8
    RecvId(8).name                           # 'SIMOBJECT_DATA'
"""

import enum
import struct
from typing import Dict, List, NamedTuple, Optional, Sequence, Type, Union

# Written by the build from the C++ records (cmake/protocol_numbers.cmake).
from ._protocol_numbers import ADD_TO_DATA_DEFINITION_SIZE as _ADD_TO_DATA_DEFINITION_SIZE
from ._protocol_numbers import EVENT_MESSAGE_SIZE as _EVENT_MESSAGE_SIZE
from ._protocol_numbers import EXCEPTION_MESSAGE_SIZE as _EXCEPTION_MESSAGE_SIZE
from ._protocol_numbers import MAX_MESSAGE_SIZE as _MAX_MESSAGE_SIZE
from ._protocol_numbers import MESSAGE_HEADER_SIZE as _MESSAGE_HEADER_SIZE
from ._protocol_numbers import OPEN_REPLY_SIZE as _OPEN_REPLY_SIZE
from ._protocol_numbers import OPEN_REQUEST_SIZE as _OPEN_REQUEST_SIZE
from ._protocol_numbers import REQUEST_DATA_ON_SIM_OBJECT_SIZE as _REQUEST_DATA_ON_SIM_OBJECT_SIZE
from ._protocol_numbers import (
    REQUEST_DATA_ON_SIM_OBJECT_TYPE_SIZE as _REQUEST_DATA_ON_SIM_OBJECT_TYPE_SIZE,
)
from ._protocol_numbers import REQUEST_HEADER_SIZE as _REQUEST_HEADER_SIZE
from ._protocol_numbers import SIMOBJECT_DATA_VALUE_OFFSET as _SIMOBJECT_DATA_VALUE_OFFSET
from ._protocol_numbers import STRING_FIELD_SIZE as _STRING_FIELD_SIZE
from ._protocol_numbers import SUBSCRIBE_TO_SYSTEM_EVENT_SIZE as _SUBSCRIBE_TO_SYSTEM_EVENT_SIZE
from ._protocol_numbers import (
    UNSUBSCRIBE_FROM_SYSTEM_EVENT_SIZE as _UNSUBSCRIBE_FROM_SYSTEM_EVENT_SIZE,
)
from ._protocol_numbers import WIDTH_FLOAT32 as _WIDTH_FLOAT32
from ._protocol_numbers import WIDTH_FLOAT64 as _WIDTH_FLOAT64
from ._protocol_numbers import WIDTH_INT32 as _WIDTH_INT32
from ._protocol_numbers import WIDTH_INT64 as _WIDTH_INT64
from ._protocol_numbers import WIDTH_STRING8 as _WIDTH_STRING8
from ._protocol_numbers import WIDTH_STRING32 as _WIDTH_STRING32
from ._protocol_numbers import WIDTH_STRING64 as _WIDTH_STRING64
from ._protocol_numbers import WIDTH_STRING128 as _WIDTH_STRING128
from ._protocol_numbers import WIDTH_STRING256 as _WIDTH_STRING256
from ._protocol_numbers import WIDTH_STRING260 as _WIDTH_STRING260

PROTOCOL_VERSION = 5

# Every request opens with size, version, packet id and send id; every message
# with dwSize, dwVersion and dwID.
REQUEST_HEADER_SIZE: int = _REQUEST_HEADER_SIZE
MESSAGE_HEADER_SIZE: int = _MESSAGE_HEADER_SIZE
# A fixed text field of the requests and of the open reply.
STRING_FIELD_SIZE: int = _STRING_FIELD_SIZE
OPEN_REPLY_SIZE: int = _OPEN_REPLY_SIZE
EXCEPTION_MESSAGE_SIZE: int = _EXCEPTION_MESSAGE_SIZE
EVENT_MESSAGE_SIZE: int = _EVENT_MESSAGE_SIZE
# The object-data record: header, request id, object id, define id, flags,
# entry number, out of, datum count; the values follow.
SIMOBJECT_DATA_VALUE_OFFSET: int = _SIMOBJECT_DATA_VALUE_OFFSET
# The largest message the client takes with its built-in settings.
MAX_MESSAGE_SIZE: int = _MAX_MESSAGE_SIZE
# The group id of an event that belongs to no group.
NO_GROUP = 0xFFFFFFFF


class RecvId(enum.IntEnum):
    """The kinds of message (dwID)."""

    NULL = 0
    EXCEPTION = 1
    OPEN = 2
    QUIT = 3
    EVENT = 4
    EVENT_OBJECT_ADDREMOVE = 5
    EVENT_FILENAME = 6
    EVENT_FRAME = 7
    SIMOBJECT_DATA = 8
    SIMOBJECT_DATA_BYTYPE = 9
    WEATHER_OBSERVATION = 10
    CLOUD_STATE = 11
    ASSIGNED_OBJECT_ID = 12
    RESERVED_KEY = 13
    CUSTOM_ACTION = 14
    SYSTEM_STATE = 15
    CLIENT_DATA = 16
    EVENT_WEATHER_MODE = 17
    AIRPORT_LIST = 18
    VOR_LIST = 19
    NDB_LIST = 20
    WAYPOINT_LIST = 21
    EVENT_MULTIPLAYER_SERVER_STARTED = 22
    EVENT_MULTIPLAYER_CLIENT_STARTED = 23
    EVENT_MULTIPLAYER_SESSION_ENDED = 24
    EVENT_RACE_END = 25
    EVENT_RACE_LAP = 26


class ExceptionCode(enum.IntEnum):
    """Why a request was refused (dwException of an exception message)."""

    NONE = 0
    ERROR = 1
    SIZE_MISMATCH = 2
    UNRECOGNIZED_ID = 3
    UNOPENED = 4
    VERSION_MISMATCH = 5
    TOO_MANY_GROUPS = 6
    NAME_UNRECOGNIZED = 7
    TOO_MANY_EVENT_NAMES = 8
    EVENT_ID_DUPLICATE = 9
    TOO_MANY_MAPS = 10
    TOO_MANY_OBJECTS = 11
    TOO_MANY_REQUESTS = 12
    WEATHER_INVALID_PORT = 13
    WEATHER_INVALID_METAR = 14
    WEATHER_UNABLE_TO_GET_OBSERVATION = 15
    WEATHER_UNABLE_TO_CREATE_STATION = 16
    WEATHER_UNABLE_TO_REMOVE_STATION = 17
    INVALID_DATA_TYPE = 18
    INVALID_DATA_SIZE = 19
    DATA_ERROR = 20
    INVALID_ARRAY = 21
    CREATE_OBJECT_FAILED = 22
    LOAD_FLIGHTPLAN_FAILED = 23
    OPERATION_INVALID_FOR_OBJECT_TYPE = 24
    ILLEGAL_OPERATION = 25
    ALREADY_SUBSCRIBED = 26
    INVALID_ENUM = 27
    DEFINITION_ERROR = 28
    DUPLICATE_ID = 29
    DATUM_ID = 30
    OUT_OF_BOUNDS = 31
    ALREADY_CREATED = 32
    OBJECT_OUTSIDE_REALITY_BUBBLE = 33
    OBJECT_CONTAINER = 34
    OBJECT_AI = 35
    OBJECT_ATC = 36
    OBJECT_SCHEDULE = 37


class Period(enum.IntEnum):
    """How often a data request is answered."""

    NEVER = 0
    ONCE = 1
    VISUAL_FRAME = 2
    SIM_FRAME = 3
    SECOND = 4


class DataType(enum.IntEnum):
    """The type of a datum in a data definition."""

    INVALID = 0
    INT32 = 1
    INT64 = 2
    FLOAT32 = 3
    FLOAT64 = 4
    STRING8 = 5
    STRING32 = 6
    STRING64 = 7
    STRING128 = 8
    STRING256 = 9
    STRING260 = 10
    STRINGV = 11
    INITPOSITION = 12
    MARKERSTATE = 13
    WAYPOINT = 14
    LATLONALT = 15
    XYZ = 16


class RequestFlag(enum.IntFlag):
    """Bits of a data request's flags."""

    DEFAULT = 0
    CHANGED = 1
    TAGGED = 2


class PacketId(enum.IntEnum):
    """The request packets that the stand-in serves (the packet id word)."""

    OPEN = 0xF0000001
    ADD_TO_DATA_DEFINITION = 0xF000000C
    REQUEST_DATA_ON_SIM_OBJECT = 0xF000000E
    REQUEST_DATA_ON_SIM_OBJECT_TYPE = 0xF000000F
    SUBSCRIBE_TO_SYSTEM_EVENT = 0xF0000017
    UNSUBSCRIBE_FROM_SYSTEM_EVENT = 0xF0000018


# The whole size of each request packet, header included.
REQUEST_SIZES: Dict[PacketId, int] = {
    PacketId.OPEN: _OPEN_REQUEST_SIZE,
    PacketId.ADD_TO_DATA_DEFINITION: _ADD_TO_DATA_DEFINITION_SIZE,
    PacketId.REQUEST_DATA_ON_SIM_OBJECT: _REQUEST_DATA_ON_SIM_OBJECT_SIZE,
    PacketId.REQUEST_DATA_ON_SIM_OBJECT_TYPE: _REQUEST_DATA_ON_SIM_OBJECT_TYPE_SIZE,
    PacketId.SUBSCRIBE_TO_SYSTEM_EVENT: _SUBSCRIBE_TO_SYSTEM_EVENT_SIZE,
    PacketId.UNSUBSCRIBE_FROM_SYSTEM_EVENT: _UNSUBSCRIBE_FROM_SYSTEM_EVENT_SIZE,
}
# No request is longer than the client's send buffer, in which every request
# is built.
MAX_REQUEST_SIZE: int = _MAX_MESSAGE_SIZE

# -- datum types -------------------------------------------------------------

NUMBER = "number"
TEXT = "text"


class DatumLayout(NamedTuple):
    """How a datum type lies in the value bytes: its width, whether it holds
    a number or text, and the struct format of a number (None for text)."""

    width: int
    kind: str
    struct_format: Optional[str]


# The datum types with a fixed layout; the others (INVALID, STRINGV and the
# structures) have none.
LAYOUTS: Dict[int, DatumLayout] = {
    DataType.INT32: DatumLayout(_WIDTH_INT32, NUMBER, "<i"),
    DataType.INT64: DatumLayout(_WIDTH_INT64, NUMBER, "<q"),
    DataType.FLOAT32: DatumLayout(_WIDTH_FLOAT32, NUMBER, "<f"),
    DataType.FLOAT64: DatumLayout(_WIDTH_FLOAT64, NUMBER, "<d"),
    DataType.STRING8: DatumLayout(_WIDTH_STRING8, TEXT, None),
    DataType.STRING32: DatumLayout(_WIDTH_STRING32, TEXT, None),
    DataType.STRING64: DatumLayout(_WIDTH_STRING64, TEXT, None),
    DataType.STRING128: DatumLayout(_WIDTH_STRING128, TEXT, None),
    DataType.STRING256: DatumLayout(_WIDTH_STRING256, TEXT, None),
    DataType.STRING260: DatumLayout(_WIDTH_STRING260, TEXT, None),
}

# The names of the types with a fixed layout, for command lines and messages.
FIXED_TYPE_NAMES = sorted(DataType(member).name for member in LAYOUTS)

DatumValue = Union[int, float, str]


def has_layout(datum_type: int) -> bool:
    """Whether the datum type has a fixed width in the value bytes."""
    return datum_type in LAYOUTS


def layout_of(datum_type: int) -> DatumLayout:
    """The layout of a fixed datum type; KeyError naming it for the others."""
    try:
        return LAYOUTS[datum_type]
    except KeyError:
        raise KeyError(
            "datum type %s has no fixed layout" % name_of(DataType, datum_type)
        ) from None


def datum_width(datum_type: int) -> int:
    """Bytes that a datum of this type takes in the value bytes."""
    return layout_of(datum_type).width


def values_width(datum_types: Sequence[int]) -> int:
    """Bytes of the values of a definition with these datum types."""
    return sum(datum_width(datum_type) for datum_type in datum_types)


def decode_datum(datum_type: int, piece: bytes) -> DatumValue:
    """One datum's value from its bytes: a number, or text up to its first NUL
    (UTF-8, undecodable bytes replaced). ``piece`` must be the type's width."""
    layout = layout_of(datum_type)
    if len(piece) != layout.width:
        raise ValueError(
            "%s takes %d bytes, not %d" % (name_of(DataType, datum_type), layout.width, len(piece))
        )
    if layout.struct_format is None:
        return bytes(piece).split(b"\0", 1)[0].decode("utf-8", errors="replace")
    value: DatumValue = struct.unpack(layout.struct_format, piece)[0]
    return value


def decode_values(datum_types: Sequence[int], data: bytes) -> List[DatumValue]:
    """The values of one data set, in the order of its datum types. ``data``
    must hold at least their widths together."""
    found: List[DatumValue] = []
    offset = 0
    for datum_type in datum_types:
        width = datum_width(datum_type)
        if offset + width > len(data):
            raise ValueError(
                "the values end after %d bytes; the definition needs %d"
                % (len(data), values_width(datum_types))
            )
        found.append(decode_datum(datum_type, bytes(data[offset : offset + width])))
        offset += width
    return found


def name_of(enumeration: Type[enum.Enum], value: int) -> str:
    """The member's name, or the bare number for a value without one."""
    try:
        return enumeration(value).name
    except ValueError:
        return str(value)
