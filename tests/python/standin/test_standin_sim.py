"""The stand-in simulator against the module, end to end: values laid out by
datum type, periods, CHANGED, by-type answers, events, exceptions, QUIT, and
several clients at once. The clock is moved by hand where counts matter, so
that what a client is sent depends on frames, not on timing."""

import struct
import threading

import pytest

import simwire
from simwire import DATA_REQUEST_FLAG, DATATYPE, EXCEPTION, PERIOD, RECV_ID, status

from support.standin_client import (
    open_sim,
    sync,
    take,
    take_nothing_more,
    values_of,
    wait_for_failure,
)
from support.waiting import wait_until
from support.wire import receive_message

CONSTANTS = {
    "name": "constants",
    "datums": {
        "COUNT": 7,
        "NEGATIVE": -5,
        "BIG": 2**40,
        "RATIO": 0.1,
        "FLAG": True,
        "NAME": "Stand-in ✓",
        "LONG": "x" * 300,
        "HEIGHT": {"value": 1000, "unit": "feet"},
    },
    "objects": [{"id": 2, "datums": {"NAME": "second"}}],
}


def test_open_reply_carries_the_configured_name_and_versions(start_simulator):
    start_simulator(
        application_name="Test Sim", application_version=(2, 3, 4, 5), server_version=(6, 7, 8, 9)
    )
    _, reply = open_sim()
    opened = reply.as_open()
    assert reply.as_base().dwSize == 308
    assert opened.szApplicationName == "Test Sim"
    assert [
        opened.dwApplicationVersionMajor,
        opened.dwApplicationVersionMinor,
        opened.dwApplicationBuildMajor,
        opened.dwApplicationBuildMinor,
        opened.dwServerVersionMajor,
        opened.dwServerVersionMinor,
        opened.dwServerBuildMajor,
        opened.dwServerBuildMinor,
    ] == [2, 3, 4, 5, 6, 7, 8, 9]


VALUE_LAYOUTS = [
    # datum, unit, type, value bytes
    ("COUNT", "", DATATYPE.INT32, struct.pack("<i", 7)),
    ("NEGATIVE", "", DATATYPE.INT64, struct.pack("<q", -5)),
    ("BIG", "", DATATYPE.INT32, struct.pack("<i", 2**31 - 1)),  # held to the range
    ("BIG", "", DATATYPE.INT64, struct.pack("<q", 2**40)),
    ("RATIO", "", DATATYPE.INT32, struct.pack("<i", 0)),  # truncated
    ("RATIO", "", DATATYPE.FLOAT32, struct.pack("<f", 0.1)),
    ("RATIO", "", DATATYPE.FLOAT64, struct.pack("<d", 0.1)),
    ("FLAG", "", DATATYPE.INT32, struct.pack("<i", 1)),
    ("HEIGHT", "", DATATYPE.FLOAT64, struct.pack("<d", 1000.0)),
    ("HEIGHT", "meters", DATATYPE.FLOAT64, struct.pack("<d", 304.8)),
    ("NAME", "", DATATYPE.STRING8, b"Stand-i\0"),  # cut, NUL kept
    ("NAME", "", DATATYPE.STRING32, "Stand-in ✓".encode().ljust(32, b"\0")),
    ("LONG", "", DATATYPE.STRING64, b"x" * 63 + b"\0"),
    ("LONG", "", DATATYPE.STRING128, b"x" * 127 + b"\0"),
    ("LONG", "", DATATYPE.STRING256, b"x" * 255 + b"\0"),
    ("LONG", "", DATATYPE.STRING260, b"x" * 259 + b"\0"),
]


def test_values_are_laid_out_by_datum_type(start_simulator):
    start_simulator(scenario=CONSTANTS)
    sim, _ = open_sim()
    for datum, unit, datatype, _ in VALUE_LAYOUTS:
        sim.add_to_data_definition(3, datum, unit, datatype)
    sim.request_data_on_sim_object(8, 3, 0, PERIOD.ONCE, 0, 0, 0, 0)
    (message,) = take(sim, 1)
    expected = b"".join(layout for *_, layout in VALUE_LAYOUTS)
    header, data = message.as_base(), message.as_simobject_data()
    assert (header.dwID, header.dwSize) == (RECV_ID.SIMOBJECT_DATA, 40 + len(expected))
    assert (
        data.dwRequestID,
        data.dwObjectID,
        data.dwDefineID,
        data.dwFlags,
        data.dwentrynumber,
        data.dwoutof,
    ) == (8, 1, 3, 0, 1, 1)  # object 0: the user's, 1
    assert data.get_bytes(len(expected)) == expected


def test_utf8_is_cut_at_a_character_boundary(start_simulator):
    start_simulator(scenario={"datums": {"NAME": "abcdef✓"}})  # ✓ is 3 bytes
    sim, _ = open_sim()
    sim.add_to_data_definition(1, "name", "", DATATYPE.STRING8)  # any case
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    assert take(sim, 1)[0].as_simobject_data().get_bytes(8) == b"abcdef\0\0"


def data_by_request(messages):
    found = {}
    for message in messages:
        if message.as_base().dwID == RECV_ID.SIMOBJECT_DATA:
            data = message.as_simobject_data()
            found.setdefault(data.dwRequestID, []).append(struct.unpack("<i", data.get_bytes(4))[0])
    return found


def test_each_period_answers_on_its_own_frames(start_simulator):
    # 10 frames per simulated second, a visual frame every second tick.
    simulator = start_simulator(
        scenario=CONSTANTS, run_clock=False, frame_rate=10, visual_frame_rate=5
    )
    sim, _ = open_sim()
    sim.add_to_data_definition(1, "FRAME NUMBER", "", DATATYPE.INT32)
    for request_id, period in [
        (1, PERIOD.ONCE),
        (2, PERIOD.SIM_FRAME),
        (3, PERIOD.VISUAL_FRAME),
        (4, PERIOD.SECOND),
    ]:
        sim.request_data_on_sim_object(request_id, 1, 0, period, 0, 0, 0, 0)
    first = data_by_request(sync(sim))
    assert first == {1: [0], 2: [0], 3: [0], 4: [0]}  # each is answered at once

    simulator.advance(25)
    later = data_by_request(sync(sim))
    assert later == {2: list(range(1, 26)), 3: list(range(2, 26, 2)), 4: [10, 20]}

    # Paused: no simulation frames, visual frames go on with the same values.
    simulator.pause()
    simulator.advance(4)
    assert data_by_request(sync(sim)) == {3: [25, 25]}
    simulator.resume()

    # NEVER stops request 2; a new request 3 replaces the visual one.
    sim.request_data_on_sim_object(2, 1, 0, PERIOD.NEVER, 0, 0, 0, 0)
    sim.request_data_on_sim_object(3, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    assert data_by_request(sync(sim)) == {3: [25]}
    simulator.advance(10)
    assert data_by_request(sync(sim)) == {4: [30]}


def test_changed_flag_sends_only_values_that_changed(start_simulator):
    scenario = {
        "datums": {"LEVEL": {"series": [[0, 1], [0.35, 2], [0.75, 3]], "interpolate": "step"}}
    }
    simulator = start_simulator(scenario=scenario, run_clock=False, frame_rate=10)
    sim, _ = open_sim()
    sim.add_to_data_definition(1, "LEVEL", "", DATATYPE.INT32)
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.SIM_FRAME, DATA_REQUEST_FLAG.CHANGED, 0, 0, 0)
    sim.request_data_on_sim_object(2, 1, 0, PERIOD.SIM_FRAME, 0, 0, 0, 0)
    answers = sync(sim)
    simulator.advance(10)
    answers = [m for m in answers + sync(sim) if m.as_simobject_data().dwRequestID == 1]
    assert [values_of(m, "<i")[0] for m in answers] == [1, 2, 3]
    assert {m.as_simobject_data().dwFlags for m in answers} == {DATA_REQUEST_FLAG.CHANGED}


def test_by_type_request_answers_each_object_as_one_numbered_entry(start_simulator):
    start_simulator()  # the built-in circuit: three aircraft
    sim, _ = open_sim()
    sim.add_to_data_definition(7, "CALLSIGN", "", DATATYPE.STRING8)
    sim.add_to_data_definition(7, "ON GROUND", "", DATATYPE.INT32)
    sim.request_data_on_sim_object_type(9, 7)
    entries = take(sim, 3)
    assert {m.as_base().dwID for m in entries} == {RECV_ID.SIMOBJECT_DATA_BYTYPE}
    found = [
        (
            d.dwRequestID,
            d.dwDefineID,
            d.dwObjectID,
            d.dwentrynumber,
            d.dwoutof,
            d.get_bytes(8).rstrip(b"\0"),
        )
        for d in (m.as_simobject_data() for m in entries)
    ]
    assert found == [
        (9, 7, 1, 1, 3, b"SW-001"),
        (9, 7, 2, 2, 3, b"SW-002"),
        (9, 7, 3, 3, 3, b"SW-003"),
    ]
    take_nothing_more(sim)


@pytest.mark.parametrize(
    "scenario, asked, reported",
    [
        (None, 0, 1),
        (None, 1, 1),
        (None, 3, 3),  # the circuit: 1 is the user's
        (
            {"objects": [{"id": 7, "datums": {"N": 1}}, {"id": 9, "datums": {"N": 2}}], "user": 9},
            0,
            9,
        ),
    ],
    ids=["zero-is-the-user", "the-user-by-id", "another", "another-user"],
)
def test_replies_carry_the_objects_own_id(start_simulator, scenario, asked, reported):
    start_simulator(scenario=scenario)
    sim, _ = open_sim()
    sim.add_to_data_definition(1, "FRAME NUMBER", "", DATATYPE.INT32)
    sim.request_data_on_sim_object(4, 1, asked, PERIOD.SECOND, 0, 0, 0, 0)
    (answer,) = take(sim, 1)
    assert (answer.as_simobject_data().dwRequestID, answer.as_simobject_data().dwObjectID) == (
        4,
        reported,
    )


def events_of(messages):
    return [
        (m.as_event().uEventID, m.as_event().dwData)
        for m in messages
        if m.as_base().dwID == RECV_ID.EVENT
    ]


def test_subscribed_events_fire_on_their_schedules_until_unsubscribed(start_simulator):
    scenario = {
        "datums": {"LEVEL": {"series": [[0, 1], [0.35, 2], [0.75, 3]], "interpolate": "step"}},
        "events": {
            "Beacon": {"every": 0.5},
            "Level": {"when": "LEVEL"},
            "Top": {"when": "LEVEL", "becomes": 3},
        },
    }
    simulator = start_simulator(scenario=scenario, run_clock=False, frame_rate=10)
    sim, _ = open_sim()
    for event_id, name in enumerate(["Frame", "second", "BEACON", "Level", "Top", "Pause"], 1):
        sim.subscribe_to_system_event(event_id, name)
    sync(sim)
    simulator.advance(10)
    fired = events_of(sync(sim))
    assert [data for event_id, data in fired if event_id == 1] == list(range(1, 11))
    assert [e for e in fired if e[0] != 1] == [(4, 2), (3, 1), (4, 3), (5, 3), (2, 1), (3, 2)]

    sim.unsubscribe_from_system_event(1)
    sync(sim)
    simulator.pause()
    simulator.advance(2)
    simulator.resume()
    simulator.advance(5)
    assert events_of(sync(sim)) == [(6, 1), (6, 0), (3, 3)]


EXCEPTION_CASES = [
    # call, code, index
    (lambda sim: sim.subscribe_to_system_event(1, "No Such Event"), EXCEPTION.NAME_UNRECOGNIZED, 2),
    (lambda sim: sim.subscribe_to_system_event(2, "frame"), EXCEPTION.ALREADY_SUBSCRIBED, 1),
    (lambda sim: sim.subscribe_to_system_event(2, "Second"), EXCEPTION.EVENT_ID_DUPLICATE, 1),
    (lambda sim: sim.unsubscribe_from_system_event(77), EXCEPTION.UNRECOGNIZED_ID, 1),
    (
        lambda sim: sim.add_to_data_definition(1, "NO SUCH DATUM", "", DATATYPE.FLOAT64),
        EXCEPTION.NAME_UNRECOGNIZED,
        2,
    ),
    (
        lambda sim: sim.add_to_data_definition(1, "ALTITUDE", "parsecs", DATATYPE.FLOAT64),
        EXCEPTION.NAME_UNRECOGNIZED,
        3,
    ),
    (
        lambda sim: sim.add_to_data_definition(1, "ALTITUDE", "knots", DATATYPE.FLOAT64),
        EXCEPTION.NAME_UNRECOGNIZED,
        3,
    ),
    (
        lambda sim: sim.add_to_data_definition(1, "ALTITUDE", "", DATATYPE.STRINGV),
        EXCEPTION.INVALID_DATA_TYPE,
        4,
    ),
    (
        lambda sim: sim.add_to_data_definition(1, "ALTITUDE", "", DATATYPE.LATLONALT),
        EXCEPTION.INVALID_DATA_TYPE,
        4,
    ),
    (
        lambda sim: sim.add_to_data_definition(1, "ALTITUDE", "", DATATYPE(99)),
        EXCEPTION.INVALID_DATA_TYPE,
        4,
    ),
    (
        lambda sim: sim.add_to_data_definition(1, "ALTITUDE", "", DATATYPE.STRING32),
        EXCEPTION.INVALID_DATA_TYPE,
        4,
    ),
    (
        lambda sim: sim.add_to_data_definition(1, "TITLE", "", DATATYPE.FLOAT64),
        EXCEPTION.INVALID_DATA_TYPE,
        4,
    ),
    (
        lambda sim: sim.request_data_on_sim_object(1, 99, 0, PERIOD.ONCE, 0, 0, 0, 0),
        EXCEPTION.UNRECOGNIZED_ID,
        2,
    ),
    (
        lambda sim: sim.request_data_on_sim_object(1, 5, 42, PERIOD.ONCE, 0, 0, 0, 0),
        EXCEPTION.UNRECOGNIZED_ID,
        3,
    ),
    (
        lambda sim: sim.request_data_on_sim_object(1, 5, 0, PERIOD(7), 0, 0, 0, 0),
        EXCEPTION.INVALID_ENUM,
        4,
    ),
    (
        lambda sim: sim.request_data_on_sim_object(
            1, 5, 0, PERIOD.ONCE, DATA_REQUEST_FLAG.TAGGED, 0, 0, 0
        ),
        EXCEPTION.INVALID_ENUM,
        5,
    ),
    (
        lambda sim: sim.request_data_on_sim_object(1, 5, 0, PERIOD.ONCE, 4, 0, 0, 0),
        EXCEPTION.INVALID_ENUM,
        5,
    ),
    (lambda sim: sim.request_data_on_sim_object_type(1, 99), EXCEPTION.UNRECOGNIZED_ID, 2),
]


def test_what_cannot_be_honoured_is_refused_with_send_id_code_and_index(start_simulator):
    start_simulator()
    sim, _ = open_sim()
    sim.add_to_data_definition(5, "ALTITUDE", "", DATATYPE.FLOAT64)
    sim.subscribe_to_system_event(2, "Frame")
    sync(sim)
    wrong = []
    for number, (call, code, index) in enumerate(EXCEPTION_CASES):
        call(sim)
        send_id = sim.get_last_sent_packet_id()
        message = next(
            m for m in iter(lambda: receive_message(sim), None) if m.as_base().dwID != RECV_ID.EVENT
        )  # Frame events go on
        refused = message.as_exception()
        got = (message.as_base().dwID, refused.dwException, refused.dwSendID, refused.dwIndex)
        if got != (RECV_ID.EXCEPTION, code, send_id, index):
            wrong.append((number, got, (int(RECV_ID.EXCEPTION), int(code), send_id, index)))
    assert wrong == []


def test_a_definition_larger_than_the_client_takes_is_refused(start_simulator):
    start_simulator(scenario=CONSTANTS)
    sim, _ = open_sim()
    for _ in range(160):  # 40 + 160 * 256 = 41000 bytes: still taken
        sim.add_to_data_definition(1, "LONG", "", DATATYPE.STRING256)
    sim.add_to_data_definition(1, "LONG", "", DATATYPE.STRING260)
    (message,) = take(sim, 1)
    refused = message.as_exception()
    assert (refused.dwException, refused.dwSendID, refused.dwIndex) == (
        EXCEPTION.INVALID_DATA_SIZE,
        sim.get_last_sent_packet_id(),
        4,
    )
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    (data,) = take(sim, 1)
    assert data.as_base().dwSize == 41000


@pytest.mark.parametrize(
    "transport, lost", [("pipe", status.PIPE_BROKEN), ("tcp4", status.LINK_FAILED)]
)
def test_every_client_is_told_quit_when_the_stand_in_stops(start_simulator, transport, lost):
    simulator = start_simulator(pipe=transport == "pipe", tcp6=False)
    sims = [open_sim("client %d" % n)[0] for n in range(2)]
    assert [s.client_name for s in simulator.wait_for_sessions(2)] == ["client 0", "client 1"]
    simulator.close()
    for sim in sims:
        quit_message = receive_message(sim).as_base()
        assert (quit_message.dwSize, quit_message.dwID) == (12, RECV_ID.QUIT)
        assert wait_for_failure(sim) == lost


def test_two_clients_keep_their_own_definitions_and_subscriptions(start_simulator):
    simulator = start_simulator(scenario=CONSTANTS, run_clock=False)
    first, _ = open_sim("first")
    second, _ = open_sim("second")
    first.add_to_data_definition(1, "COUNT", "", DATATYPE.INT32)
    second.add_to_data_definition(1, "NAME", "", DATATYPE.STRING8)
    second.add_to_data_definition(1, "COUNT", "", DATATYPE.INT32)
    first.subscribe_to_system_event(1, "Frame")
    second.subscribe_to_system_event(1, "Second")  # the same id, its own table
    for sim in (first, second):
        sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    (answer,) = sync(first)
    assert answer.as_simobject_data().get_bytes(4) == struct.pack("<i", 7)
    (answer,) = sync(second)
    assert answer.as_simobject_data().get_bytes(12) == b"Stand-i\0" + struct.pack("<i", 7)

    del first  # one client leaving takes nothing from the other
    simulator.advance(30)
    assert events_of(sync(second)) == [(1, 1)]
    # The stand-in sees the first one's end on its own thread.
    wait_until(
        lambda: [s.client_name for s in simulator.sessions] == ["second"],
        what="the first client gone",
    )


def test_clients_on_several_threads_at_once(start_simulator):
    start_simulator(scenario=CONSTANTS, frame_rate=200)
    failures = []

    def client(number):
        try:
            sim, _ = open_sim("thread %d" % number)
            sim.add_to_data_definition(number, "COUNT", "", DATATYPE.INT32)
            sim.request_data_on_sim_object(number, number, 0, PERIOD.SIM_FRAME, 0, 0, 0, 0)
            for message in take(sim, 20):
                data = message.as_simobject_data()
                assert (data.dwRequestID, data.get_bytes(4)) == (number, struct.pack("<i", 7))
        except Exception as error:  # reported by the main thread
            failures.append((number, error))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(1, 5)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert failures == []


def test_a_client_that_goes_away_mid_stream_leaves_the_stand_in_serving(start_simulator):
    simulator = start_simulator(scenario=CONSTANTS, frame_rate=200)
    sim, _ = open_sim("leaving")
    sim.add_to_data_definition(1, "LONG", "", DATATYPE.STRING256)
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.SIM_FRAME, 0, 0, 0, 0)
    take(sim, 3)
    del sim
    staying, _ = open_sim("staying")
    staying.subscribe_to_system_event(1, "Frame")
    assert receive_message(staying).as_event().uEventID == 1
    assert [s.client_name for s in simulator.wait_for_sessions(1)] == ["staying"]


def test_sims_from_the_module_find_it_over_tcp_when_there_is_no_pipe(start_simulator):
    simulator = start_simulator(pipe=False, scenario=CONSTANTS)
    assert simulator.pipe_path is None and simulator.ipv4_port is not None
    sim, reply = open_sim()
    assert simulator.wait_for_sessions(1)[0].transport in ("tcp4", "tcp6")
    assert simwire.RECV_ID.OPEN == reply.as_base().dwID


@pytest.mark.parametrize(
    "theirs, ours",
    [
        (simwire.RECV_ID, "RecvId"),
        (simwire.EXCEPTION, "ExceptionCode"),
        (simwire.PERIOD, "Period"),
        (simwire.DATATYPE, "DataType"),
        (simwire.DATA_REQUEST_FLAG, "RequestFlag"),
    ],
)
def test_the_pure_python_tables_are_the_modules(theirs, ours):
    from simwire import protocol_tables

    mine = getattr(protocol_tables, ours)
    assert {name: int(member) for name, member in theirs.__members__.items()} == {
        name: int(member) for name, member in mine.__members__.items()
    }
