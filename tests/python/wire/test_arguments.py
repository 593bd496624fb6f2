"""Arguments that the binding refuses before any client operation runs, and
the ones it takes."""

import struct
from decimal import Decimal
from fractions import Fraction

import pytest

import simwire
from simwire import DATA_REQUEST_FLAG, DATATYPE, PERIOD


@pytest.fixture
def transport():
    """Argument conversion happens before anything reaches a transport."""
    return "pipe"


# Each method with arguments that it accepts; the positions of its u32s.
METHODS = [
    ("add_to_data_definition", (1, "name", "unit", DATATYPE.FLOAT64), [0]),
    ("request_data_on_sim_object_type", (1, 2), [0, 1]),
    ("request_data_on_sim_object", (1, 2, 3, PERIOD.ONCE, 0, 0, 0, 0), [0, 1, 2, 4, 5, 6, 7]),
    ("subscribe_to_system_event", (1, "Pause"), [0]),
    ("unsubscribe_from_system_event", (1,), [0]),
]

NOT_U32 = [-1, 2**32, 1.0, 1.5, "1", b"1", None, Decimal(5), Fraction(7, 2), [1]]


def calls_with_bad_u32():
    for name, good, positions in METHODS:
        for position in positions:
            for bad in NOT_U32:
                arguments = list(good)
                arguments[position] = bad
                yield pytest.param(name, tuple(arguments), id="%s-arg%d-%r" % (name, position, bad))


@pytest.mark.parametrize("name, arguments", list(calls_with_bad_u32()))
def test_u32_arguments_refuse_what_is_not_an_integer_in_range(session, name, arguments):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(session.sim, name)(*arguments)
    assert session.sim.get_last_sent_packet_id() == 1  # nothing reserved


@pytest.mark.parametrize(
    "call",
    [
        lambda sim: sim.add_to_data_definition(1, "name", "unit", 4),
        lambda sim: sim.add_to_data_definition(1, "name", "unit", PERIOD.SECOND),
        lambda sim: sim.add_to_data_definition(1, "name", "unit", None),
        lambda sim: sim.request_data_on_sim_object(1, 2, 3, 4, 0, 0, 0, 0),
        lambda sim: sim.request_data_on_sim_object(1, 2, 3, DATATYPE.FLOAT64, 0, 0, 0, 0),
    ],
    ids=[
        "int-for-datatype",
        "period-for-datatype",
        "none-for-datatype",
        "int-for-period",
        "datatype-for-period",
    ],
)
def test_enumeration_arguments_take_only_their_own_members(session, call):
    with pytest.raises(TypeError):
        call(session.sim)
    assert session.sim.get_last_sent_packet_id() == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda sim: sim.subscribe_to_system_event(1, 5),
        lambda sim: sim.subscribe_to_system_event(1),
        lambda sim: sim.subscribe_to_system_event(1, "a", "b"),
        lambda sim: sim.subscribe_to_system_event(event_id=1, event_name="Pause"),
        lambda sim: sim.unsubscribe_from_system_event(arg0=1),
        lambda sim: sim.add_to_data_definition(1, ["name"], None, DATATYPE.INT32),
        lambda sim: sim.get_last_sent_packet_id(1),
        lambda sim: sim.receive(1),
    ],
    ids=[
        "int-for-str",
        "too-few",
        "too-many",
        "keywords",
        "default-name-as-keyword",
        "list-for-str",
        "argument-to-none",
        "argument-to-receive",
    ],
)
def test_wrong_argument_shapes_are_refused(session, call):
    with pytest.raises(TypeError):
        call(session.sim)
    assert session.sim.get_last_sent_packet_id() == 1


def test_u32_arguments_take_the_whole_range_and_what_converts_to_an_index(session):
    sim = session.sim
    flags = DATA_REQUEST_FLAG.CHANGED  # a member converts to the plain flags word
    sim.request_data_on_sim_object(0, 0xFFFFFFFF, True, PERIOD.SECOND, flags, 0, 0, 0)
    sim.request_data_on_sim_object(
        1, 1, 0, PERIOD.SECOND, DATA_REQUEST_FLAG.CHANGED | DATA_REQUEST_FLAG.TAGGED, 0, 0, 0
    )
    first, second = session.packets_after_handshake(2)
    # bool is an int: True goes out as 1.
    assert struct.unpack("<8I", first[16:]) == (0, 0xFFFFFFFF, 1, 4, 1, 0, 0, 0)
    assert struct.unpack("<I", second[32:36]) == (3,)


def test_signatures_name_no_arguments(session):
    doc = type(session.sim).request_data_on_sim_object.__doc__
    assert "arg0: int" in doc and "arg3: simwire._native.PERIOD" in doc
    assert "request_id" not in doc


# A str with a lone surrogate has no UTF-8 form: the error says so and names
# the argument, instead of the generic "incompatible function arguments".
@pytest.mark.parametrize(
    "call, argument",
    [
        (
            lambda sim: sim.add_to_data_definition(1, "name\ud800", "unit", DATATYPE.INT32),
            "datum_name",
        ),
        (
            lambda sim: sim.add_to_data_definition(1, "name", "\udfff", DATATYPE.INT32),
            "second_name",
        ),
        (lambda sim: sim.subscribe_to_system_event(1, "Pa\udc80use"), "event_name"),
    ],
    ids=["datum-name", "second-name", "event-name"],
)
def test_a_str_without_a_utf8_form_is_refused_naming_the_argument(session, call, argument):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed in " + argument):
        call(session.sim)
    assert session.sim.get_last_sent_packet_id() == 1  # nothing reserved


def test_an_application_name_without_a_utf8_form_is_refused_before_connecting(private_locations):
    with pytest.raises(UnicodeEncodeError, match="in the application name") as caught:
        simwire.Sim("sim \ud83d")
    assert isinstance(caught.value, ValueError)
    assert caught.value.start == 4 and caught.value.object == "sim \ud83d"
