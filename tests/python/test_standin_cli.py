"""``python -m simwire.standin``: it listens where the client looks, publishes
its ports and withdraws them, logs each request with --verbose, and stops
cleanly on Ctrl-C with QUIT to its clients."""

import configparser
import os
import queue
import signal
import subprocess
import sys
import threading

import pytest

from simwire import RECV_ID
from simwire.standin import locations
from standin_client import open_sim, wait_for_failure
from support import WAIT, receive_message

PIPE_BROKEN = -1073741493


class Process:
    """A child Python whose output lines can be awaited."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            [sys.executable] + list(arguments), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, universal_newlines=True, encoding="utf-8")
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, text, timeout=WAIT):
        """The first line (from here on) that holds ``text``."""
        while True:
            try:
                line = self._queue.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("no line with %r; got %r" % (text, self.lines))
            if line is None:
                raise AssertionError("ended without a line with %r; got %r" % (text, self.lines))
            self.lines.append(line)
            if text in line:
                return line

    def finish(self, timeout=WAIT):
        try:
            code = self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        while True:
            try:
                line = self._queue.get(timeout=timeout)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        return code


def published(path):
    registry = configparser.ConfigParser(interpolation=None)
    registry.optionxform = str
    registry.read(path)
    return dict(registry[locations.REGISTRY_KEY]) if registry.has_section(
        locations.REGISTRY_KEY) else {}


def test_serves_logs_and_stops_cleanly_on_ctrl_c(simwire_locations):
    standin = Process("-m", "simwire.standin", "--verbose", "--frame-rate", "50",
                      "--name", "CLI Sim")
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
        standin.wait_for('client 1 "cli client" (pipe): send id 2: '
                         'subscribe_to_system_event(1, "Frame") -> subscribed')
        standin.wait_for('send id 3: subscribe_to_system_event(2, "Nope") -> '
                         'EXCEPTION NAME_UNRECOGNIZED index 2')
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
    assert wait_for_failure(sim) == PIPE_BROKEN
    assert published(simwire_locations.registry) == {}
    assert not os.path.exists(locations.pipe_path())


@pytest.mark.parametrize("arguments, code, text", [
    (["--list"], 0, "Events: Frame, Landing, Leg, Pause, Second, Takeoff"),
    (["--scenario", "no-such-file.json"], 2, "standin: cannot read no-such-file.json"),
    (["--no-pipe", "--no-tcp4", "--no-tcp6"], 2, "needs the pipe or TCP"),
    (["--frame-rate", "0"], 2, "must be above 0"),
    (["--fault", "explode"], 2, "invalid choice: 'explode'"),
    (["--app-version", "1.x"], 2, "a version is up to four numbers"),
    (["--no-tcp4", "--no-tcp6", "--seconds", "0.3"], 0, "stopped; 0 clients"),
])
def test_command_line_choices_and_mistakes(simwire_locations, arguments, code, text):
    run = subprocess.run([sys.executable, "-m", "simwire.standin"] + arguments,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, timeout=30)
    assert run.returncode == code
    assert text in run.stdout


def test_a_second_stand_in_on_the_command_line_says_the_pipe_is_taken(simwire_locations):
    from simwire.standin import Simulator
    with Simulator(tcp4=False, tcp6=False, warn=None):
        run = subprocess.run([sys.executable, "-m", "simwire.standin", "--no-tcp4", "--no-tcp6"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True, timeout=30)
    assert run.returncode == 1
    assert "another simulator already listens on" in run.stdout
