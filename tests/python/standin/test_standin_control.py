"""Run-time control of the stand-in: the commands of its control channel and
the Simulator methods underneath (pause, resume, fire an event, end a
client's connection)."""

import pytest

from simwire import RECV_ID, status
from simwire.standin.control import Controller

from support.standin_client import open_sim, sync, take_nothing_more, wait_for_failure

SCENARIO = {"datums": {"LEVEL": 1}, "events": {"Beacon": {"every": 100}}}


@pytest.fixture
def controlled(start_simulator):
    """A still clock, a client subscribed to the pause events and Beacon, and a
    controller of the simulator."""
    simulator = start_simulator(scenario=SCENARIO, run_clock=False, tcp4=False, tcp6=False)
    sim, _ = open_sim("controlled")
    for event_id, name in enumerate(["Pause", "Paused", "Unpaused", "Beacon"], 1):
        sim.subscribe_to_system_event(event_id, name)
    sync(sim)
    return simulator, sim, Controller(simulator)


def events(messages):
    return sorted(
        (m.as_event().uEventID, m.as_event().dwData)
        for m in messages
        if m.as_base().dwID == RECV_ID.EVENT
    )


def test_pause_and_resume_fire_the_pause_events_at_the_next_tick(controlled):
    simulator, sim, controller = controlled
    assert controller.execute("pause").text == "ok: paused"
    assert controller.execute("pause").text == "ok: already paused"
    simulator.advance(1)
    assert events(sync(sim)) == [(1, 1), (2, 0)]
    assert controller.execute("RESUME").text == "ok: running"
    simulator.advance(1)
    assert events(sync(sim)) == [(1, 0), (3, 0)]


@pytest.mark.parametrize(
    "command, fired",
    [
        ("event Beacon", [(4, 0)]),
        ("event beacon 4294967295", [(4, 0xFFFFFFFF)]),
        ("event Pause", [(1, 0)]),  # the pause state: running
        ("event 'Paused' 3", [(2, 3)]),
        ("event Frame", []),  # nobody subscribed
    ],
)
def test_any_known_event_fires_at_once_to_its_subscribers(controlled, command, fired):
    simulator, sim, controller = controlled
    reply = controller.execute(command)
    assert reply.text.startswith("ok: ") and not reply.quit
    assert events(sync(sim)) == fired


@pytest.mark.parametrize(
    "command, error",
    [
        ("event Nope", "no event 'Nope' (known: Beacon, Frame, Pause"),
        ("event Beacon -1", "DATA is a number from 0 to 4294967295"),
        ("event Beacon 4294967296", "DATA is a number from 0 to 4294967295"),
        ("event", "usage: event NAME [DATA]"),
        ("pause now", "usage: pause"),
        ("drop 9", "no client 9"),
        ("drop x", "the client is a number"),
        ("fault explode 1", "unknown fault 'explode'"),
        ("fault drop", "usage: fault ACTION N|all"),
        ("launch", "unknown command 'launch'"),
        ("event 'Beacon", "No closing quotation"),
    ],
)
def test_bad_commands_get_one_clear_error_and_change_nothing(controlled, command, error):
    simulator, sim, controller = controlled
    reply = controller.execute(command)
    assert reply.text.startswith("error: ") and error in reply.text
    assert not reply.quit and not simulator.paused
    take_nothing_more(sim, 0.2)
    assert len(simulator.sessions) == 1


@pytest.mark.parametrize("command", ["drop 1", "drop all", "fault drop 1", "fault reset all"])
def test_a_clients_connection_can_be_ended(controlled, command):
    simulator, sim, controller = controlled
    assert controller.execute(command).text.endswith("for 1 client")
    assert wait_for_failure(sim) == status.PIPE_BROKEN  # a pipe ends in order, even on reset


def test_clients_quit_help_and_blank_lines(controlled):
    simulator, sim, controller = controlled
    assert controller.execute("clients").text == 'ok: client 1 "controlled" (pipe)'
    assert controller.execute("   ") is None
    assert "fault ACTION N|all" in controller.execute("help").text
    assert controller.execute("quit").quit


def test_the_python_methods_refuse_what_they_cannot_do(controlled):
    simulator, sim, _ = controlled
    with pytest.raises(ValueError, match="no event 'Nope'"):
        simulator.fire_event("Nope")
    for target in (None, simulator.session(1)):
        with pytest.raises(ValueError, match="unknown fault 'explode'"):
            simulator.inject("explode", target)
    assert simulator.session(99) is None
    assert simulator.fire_event("Beacon", 5) == 1
    assert events(sync(sim)) == [(4, 5)]


def test_an_unknown_fault_is_refused_with_no_client_there(start_simulator):
    simulator = start_simulator(scenario=SCENARIO, run_clock=False)
    with pytest.raises(ValueError, match="unknown fault 'explode'"):
        simulator.inject("explode")
