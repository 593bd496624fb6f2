"""The protocol's numbers, as the stand-in needs them without the native module.

The values equal the wire values and the members of ``simwire.RECV_ID``,
``EXCEPTION``, ``PERIOD``, ``DATATYPE`` and ``DATA_REQUEST_FLAG``.
"""

import enum


class RecvId(enum.IntEnum):
    NULL = 0
    EXCEPTION = 1
    OPEN = 2
    QUIT = 3
    EVENT = 4
    SIMOBJECT_DATA = 8
    SIMOBJECT_DATA_BYTYPE = 9


class ExceptionCode(enum.IntEnum):
    """The codes of exception messages."""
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
    NEVER = 0
    ONCE = 1
    VISUAL_FRAME = 2
    SIM_FRAME = 3
    SECOND = 4


class DataType(enum.IntEnum):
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
    DEFAULT = 0
    CHANGED = 1
    TAGGED = 2


def name_of(enumeration, value):
    """The member's name, or the bare number for a value without one."""
    try:
        return enumeration(value).name
    except ValueError:
        return str(value)
