"""The five enumerations as Python sees them."""

import pickle

import pytest

import simwire
from simwire import DATA_REQUEST_FLAG, DATATYPE, EXCEPTION, PERIOD, RECV_ID, _native

# Members in value order (0, 1, 2, ...): the wire values.
ENUMERATIONS = [
    (
        EXCEPTION,
        "Simulator exception",
        [
            "NONE",
            "ERROR",
            "SIZE_MISMATCH",
            "UNRECOGNIZED_ID",
            "UNOPENED",
            "VERSION_MISMATCH",
            "TOO_MANY_GROUPS",
            "NAME_UNRECOGNIZED",
            "TOO_MANY_EVENT_NAMES",
            "EVENT_ID_DUPLICATE",
            "TOO_MANY_MAPS",
            "TOO_MANY_OBJECTS",
            "TOO_MANY_REQUESTS",
            "WEATHER_INVALID_PORT",
            "WEATHER_INVALID_METAR",
            "WEATHER_UNABLE_TO_GET_OBSERVATION",
            "WEATHER_UNABLE_TO_CREATE_STATION",
            "WEATHER_UNABLE_TO_REMOVE_STATION",
            "INVALID_DATA_TYPE",
            "INVALID_DATA_SIZE",
            "DATA_ERROR",
            "INVALID_ARRAY",
            "CREATE_OBJECT_FAILED",
            "LOAD_FLIGHTPLAN_FAILED",
            "OPERATION_INVALID_FOR_OBJECT_TYPE",
            "ILLEGAL_OPERATION",
            "ALREADY_SUBSCRIBED",
            "INVALID_ENUM",
            "DEFINITION_ERROR",
            "DUPLICATE_ID",
            "DATUM_ID",
            "OUT_OF_BOUNDS",
            "ALREADY_CREATED",
            "OBJECT_OUTSIDE_REALITY_BUBBLE",
            "OBJECT_CONTAINER",
            "OBJECT_AI",
            "OBJECT_ATC",
            "OBJECT_SCHEDULE",
        ],
    ),
    (
        RECV_ID,
        "Message type ID",
        [
            "NULL",
            "EXCEPTION",
            "OPEN",
            "QUIT",
            "EVENT",
            "EVENT_OBJECT_ADDREMOVE",
            "EVENT_FILENAME",
            "EVENT_FRAME",
            "SIMOBJECT_DATA",
            "SIMOBJECT_DATA_BYTYPE",
            "WEATHER_OBSERVATION",
            "CLOUD_STATE",
            "ASSIGNED_OBJECT_ID",
            "RESERVED_KEY",
            "CUSTOM_ACTION",
            "SYSTEM_STATE",
            "CLIENT_DATA",
            "EVENT_WEATHER_MODE",
            "AIRPORT_LIST",
            "VOR_LIST",
            "NDB_LIST",
            "WAYPOINT_LIST",
            "EVENT_MULTIPLAYER_SERVER_STARTED",
            "EVENT_MULTIPLAYER_CLIENT_STARTED",
            "EVENT_MULTIPLAYER_SESSION_ENDED",
            "EVENT_RACE_END",
            "EVENT_RACE_LAP",
        ],
    ),
    (PERIOD, "Data request period", ["NEVER", "ONCE", "VISUAL_FRAME", "SIM_FRAME", "SECOND"]),
    (
        DATATYPE,
        "Data type",
        [
            "INVALID",
            "INT32",
            "INT64",
            "FLOAT32",
            "FLOAT64",
            "STRING8",
            "STRING32",
            "STRING64",
            "STRING128",
            "STRING256",
            "STRING260",
            "STRINGV",
            "INITPOSITION",
            "MARKERSTATE",
            "WAYPOINT",
            "LATLONALT",
            "XYZ",
        ],
    ),
    (DATA_REQUEST_FLAG, "Data request flag", ["DEFAULT", "CHANGED", "TAGGED"]),
]


@pytest.mark.parametrize(
    "enumeration, doc, names", ENUMERATIONS, ids=[e.__name__ for e, _, _ in ENUMERATIONS]
)
def test_members_carry_the_wire_values_in_order(enumeration, doc, names):
    members = enumeration.__members__
    assert list(members) == names
    assert [int(member) for member in members.values()] == list(range(len(names)))
    assert [enumeration(value).name for value in range(len(names))] == names
    assert enumeration.__doc__.startswith(doc)


def test_members_live_in_their_class_only():
    assert RECV_ID.EXCEPTION == 1 and EXCEPTION.NONE == 0
    assert _native.EXCEPTION is EXCEPTION
    for bare in ("OPEN", "NONE", "NEVER", "FLOAT64", "CHANGED", "EVENT"):
        assert not hasattr(_native, bare)
        assert not hasattr(simwire, bare)


def test_comparisons_and_arithmetic_by_integer_value():
    assert RECV_ID.OPEN == 2 and 2 == RECV_ID.OPEN
    assert RECV_ID.OPEN != None  # noqa: E711 - the comparison itself is tested
    assert not (RECV_ID.OPEN == None)  # noqa: E711
    assert RECV_ID.OPEN != 3
    assert RECV_ID(2) == RECV_ID.OPEN
    assert RECV_ID.EXCEPTION == EXCEPTION.ERROR  # across enumerations, by value
    assert PERIOD.ONCE < PERIOD.SECOND and PERIOD.SECOND >= 4
    combined = DATA_REQUEST_FLAG.CHANGED | DATA_REQUEST_FLAG.TAGGED
    assert combined == 3 and type(combined) is int
    assert 4 | DATA_REQUEST_FLAG.CHANGED == 5
    assert DATA_REQUEST_FLAG.TAGGED & 3 == 2
    assert DATA_REQUEST_FLAG.TAGGED ^ DATA_REQUEST_FLAG.TAGGED == 0
    assert type(~DATA_REQUEST_FLAG.DEFAULT) is int


def test_values_without_a_member_convert_and_keep_their_value():
    unknown = EXCEPTION(99)
    assert unknown.name == "???"
    assert int(unknown) == 99 and unknown == 99
    assert RECV_ID(-1).name == "???"  # any signed 32-bit integer
    assert int(RECV_ID(-(2**31))) == -(2**31)
    assert RECV_ID(2**31 - 1).name == "???"


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1, 1.5, "2", None])
def test_construction_refuses_what_is_no_signed_32_bit_integer(value):
    with pytest.raises(TypeError):
        RECV_ID(value)


def test_text_hash_and_pickling():
    assert str(RECV_ID.OPEN) == "RECV_ID.OPEN"
    assert repr(RECV_ID.OPEN) == "<RECV_ID.OPEN: 2>"
    assert hash(RECV_ID.OPEN) == hash(2)
    assert {RECV_ID.OPEN: "open"}[RECV_ID(2)] == "open"
    assert RECV_ID.OPEN.__getstate__() == 2
    restored = pickle.loads(pickle.dumps(PERIOD.SECOND))
    assert restored == PERIOD.SECOND and type(restored) is PERIOD
    blank = DATATYPE.__new__(DATATYPE)
    blank.__setstate__(4)
    assert blank == DATATYPE.FLOAT64
