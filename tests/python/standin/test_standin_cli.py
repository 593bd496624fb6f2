"""``python -m simwire.standin``: it listens where the client looks, publishes
its ports and withdraws them, logs each request with --verbose, and stops
cleanly on Ctrl-C with QUIT to its clients."""

import configparser
import os
import signal
import socket
import subprocess
import sys

import pytest

from simwire import RECV_ID, status
from simwire.standin import __main__ as standin_main
from simwire.standin import locations

from support.process import Process
from support.standin_client import open_sim, wait_for_failure
from support.wire import receive_message


def published(path):
    registry = configparser.ConfigParser(interpolation=None)
    registry.optionxform = str
    registry.read(path)
    return (
        dict(registry[locations.REGISTRY_KEY])
        if registry.has_section(locations.REGISTRY_KEY)
        else {}
    )


def test_serves_logs_and_stops_cleanly_on_ctrl_c(simwire_locations):
    standin = Process(
        "-m", "simwire.standin", "--verbose", "--frame-rate", "50", "--name", "CLI Sim"
    )
    try:
        banner = standin.wait_for("SimWire stand-in: scenario")
        assert "pipe %s" % locations.pipe_path() in banner
        standin.wait_for("Stop with Ctrl-C")
        ports = published(simwire_locations.registry)
        assert set(ports) == {locations.PORT_VALUE_IPV4, locations.PORT_VALUE_IPV6}
        assert "127.0.0.1:%s" % ports[locations.PORT_VALUE_IPV4] in banner

        sim, reply = open_sim("cli client")
        assert reply.as_open().szApplicationName == "CLI Sim"
        sim.subscribe_to_system_event(1, "Frame")
        sim.subscribe_to_system_event(2, "Nope")
        standin.wait_for(
            'client 1 "cli client" (pipe): send id 2: '
            'subscribe_to_system_event(1, "Frame") -> subscribed'
        )
        standin.wait_for(
            'send id 3: subscribe_to_system_event(2, "Nope") -> EXCEPTION NAME_UNRECOGNIZED index 2'
        )
        standin.process.send_signal(signal.SIGINT)
        assert standin.finish() == 0, standin.lines
    finally:
        if standin.process.poll() is None:
            standin.process.kill()
    assert "SimWire stand-in stopped; 1 client told to quit." in standin.lines
    while True:  # Frame events and the refusal of "Nope", then QUIT
        message = receive_message(sim)
        if message.as_base().dwID not in (RECV_ID.EVENT, RECV_ID.EXCEPTION):
            break
    assert message.as_base().dwID == RECV_ID.QUIT
    assert wait_for_failure(sim) == status.PIPE_BROKEN
    assert published(simwire_locations.registry) == {}
    assert not os.path.exists(simwire_locations.registry)  # nothing else was in it
    assert not os.path.exists(locations.pipe_path())


@pytest.mark.parametrize(
    "arguments, code, text",
    [
        (["--list"], 0, "Events: Frame, Landing, Leg, Pause, Paused, Second, Takeoff, Unpaused"),
        (["--scenario", "no-such-file.json"], 2, "standin: cannot read no-such-file.json"),
        (["--no-pipe", "--no-tcp4", "--no-tcp6"], 2, "needs the pipe or TCP"),
        (
            ["--frame-rate", "0"],
            2,
            "standin: --frame-rate takes a number of frames per second above 0 and at most 1000, "
            "not '0'",
        ),
        (["--fault", "explode"], 2, "invalid choice: 'explode'"),
        (["--app-version", "1.x"], 2, "--app-version takes a version of up to four numbers"),
        (["--no-tcp4", "--no-tcp6", "--seconds", "0.3"], 0, "stopped; 0 clients"),
    ],
)
def test_command_line_choices_and_mistakes(simwire_locations, arguments, code, text):
    run = subprocess.run(
        [sys.executable, "-m", "simwire.standin"] + arguments,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
        text=True,
        timeout=30,
    )
    assert run.returncode == code
    assert text in run.stdout
    if code == 2:  # one line in words, never a traceback or a usage block
        assert len(run.stdout.splitlines()) == 1, run.stdout


@pytest.mark.parametrize(
    "arguments, line",
    [
        (["--port4", "abc"], "--port4 takes a port from 0 to 65535, not 'abc'"),
        (["--port6", "70000"], "--port6 takes a port from 0 to 65535, not '70000'"),
        (["--app-version", "1.\u00b2"], "--app-version takes a version of up to four numbers"),
        # Endless numbers would stall the clock or every message.
        (["--delay", "inf"], "--delay takes a number of seconds from 0 to 3600, not 'inf'"),
        (
            ["--time-scale", "nan"],
            "--time-scale takes a number above 0 and at most 1000, not 'nan'",
        ),
        (
            ["--start-time=-inf"],
            "--start-time takes a number of seconds from -1000000000 to 1000000000, not '-inf'",
        ),
        (
            ["--fault-after", "-1"],
            "--fault-after takes a number of messages from 0 to 4294967295, not '-1'",
        ),
        (["--split", "1.5"], "--split takes a number of bytes from 0 to 1048576, not '1.5'"),
        (
            ["--seconds", "0"],
            "--seconds takes a number of seconds above 0 and at most 31536000, not '0'",
        ),
    ],
)
def test_argument_errors_are_one_line_in_words(capsys, arguments, line):
    with pytest.raises(SystemExit) as exit:
        standin_main.main(arguments)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("standin: " + line), err
    assert err.endswith("(see python -m simwire.standin --help)\n") and err.count("\n") == 1


@pytest.mark.parametrize("family", ["IPv4", "IPv6"])
def test_a_busy_port_is_named_with_its_transport_and_address(
    simwire_locations, capsys, monkeypatch, family
):
    # Were the port taken after all, the stand-in would serve in this process
    # for its --seconds: it must not take the test run's Ctrl-C with it.
    monkeypatch.setattr(standin_main, "_stop_on_signals", lambda stop: None)
    address = "127.0.0.1" if family == "IPv4" else "::1"
    with socket.socket(socket.AF_INET if family == "IPv4" else socket.AF_INET6) as taken:
        try:
            taken.bind((address, 0))
        except OSError:
            pytest.skip("no %s loopback on this machine" % family)
        taken.listen(1)
        port = taken.getsockname()[1]
        option = "--port4" if family == "IPv4" else "--port6"
        code = standin_main.main(
            ["--no-pipe", option, str(port), "--seconds", "1", "--no-commands"]
        )
    shown = address if family == "IPv4" else "[::1]"
    out, err = capsys.readouterr()
    assert code == 1, out
    assert err == "standin: cannot listen on TCP %s:%d (%s): address already in use\n" % (
        shown,
        port,
        family,
    )


def test_a_second_stand_in_on_the_command_line_says_the_pipe_is_taken(simwire_locations):
    from simwire.standin import Simulator

    with Simulator(tcp4=False, tcp6=False, warn=None):
        run = subprocess.run(
            [sys.executable, "-m", "simwire.standin", "--no-tcp4", "--no-tcp6"],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            text=True,
            timeout=30,
        )
    assert run.returncode == 1
    assert "another simulator already listens on" in run.stdout


def test_commands_on_standard_input_drive_it_and_verbose_names_the_fault(simwire_locations):
    # Half a minute into the lap: no take-off or landing of its own for two minutes.
    standin = Process(
        "-m",
        "simwire.standin",
        "--verbose",
        "--no-tcp4",
        "--no-tcp6",
        "--start-time",
        "30",
        commands=True,
    )
    try:
        standin.wait_for("Commands on standard input")
        sim, _ = open_sim("driven")
        for event_id, name in enumerate(["Pause", "Paused", "Unpaused", "Takeoff"], 1):
            sim.subscribe_to_system_event(event_id, name)
        standin.wait_for('subscribe_to_system_event(4, "Takeoff") -> subscribed')
        for command, answer, event in [
            ("pause", "ok: paused", [(1, 1), (2, 0)]),
            ("resume", "ok: running", [(1, 0), (3, 0)]),
            ("event Takeoff 7", "ok: Takeoff fired to 1 client", [(4, 7)]),
        ]:
            standin.command(command)
            standin.wait_for(answer)
            got = [receive_message(sim).as_event() for _ in event]
            assert sorted((e.uEventID, e.dwData) for e in got) == event, command
        standin.command("event Nope")
        assert "no event 'Nope'" in standin.wait_for("error:")
        standin.command("clients")
        standin.wait_for('ok: client 1 "driven" (pipe)')
        standin.command("fault drop 1")
        standin.wait_for("ok: drop for 1 client")
        standin.wait_for(
            'client 1 "driven" (pipe): fault drop on demand: closed the stand-in\'s end'
        )
        assert wait_for_failure(sim) == status.PIPE_BROKEN
        standin.command("quit")
        standin.wait_for("ok: stopping")
        assert standin.finish() == 0, standin.lines
    finally:
        if standin.process.poll() is None:
            standin.process.kill()
    assert any("SimWire stand-in stopped" in line for line in standin.lines)


def test_verbose_names_a_fault_of_the_command_line_when_it_is_taken(simwire_locations):
    standin = Process(
        "-m",
        "simwire.standin",
        "-v",
        "--no-tcp4",
        "--no-tcp6",
        "--fault",
        "undersize",
        "--fault-after",
        "2",
        "--seconds",
        "20",
    )
    try:
        standin.wait_for("Stopping after")
        sim, _ = open_sim("victim")
        sim.subscribe_to_system_event(1, "Frame")
        standin.wait_for(
            'client 1 "victim" (pipe): fault undersize after 2 messages: '
            "sent a message with the size field 2"
        )
        assert wait_for_failure(sim) == status.E_ABORT
    finally:
        standin.process.send_signal(signal.SIGINT)
        standin.finish()
