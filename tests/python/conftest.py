"""Fixtures for the module's tests: a private pipe folder and registry file for
every test, the stand-in simulator on each transport, and an open Sim.

No test may hang: every receive goes through ``support.receive()``, which calls
``interrupt_receive`` from a timer thread when its time is up, and every wait
on the stand-in has a time-out.
"""

import gc
import os
import signal

import pytest

import simwire
from simwire.standin import Simulator, StandIn

from support.wire import receive, settle

TRANSPORTS = ["pipe", "tcp4", "tcp6"]

# A shell starts a background job with Ctrl-C ignored, and programs inherit
# that: the tests that stop a child with SIGINT would then wait in vain. The
# child of a process that handles SIGINT starts with the default instead.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def private_locations(tmp_path, monkeypatch):
    """A pipe folder and a registry file of the test's own, so that no test
    finds another's stand-in or ports."""
    pipe_dir = tmp_path / "pipes"
    pipe_dir.mkdir(mode=0o700)
    os.chmod(str(pipe_dir), 0o700)
    registry = tmp_path / "registry.ini"
    monkeypatch.setenv("SIMWIRE_PIPE_DIR", str(pipe_dir))
    monkeypatch.setenv("SIMWIRE_REGISTRY", str(registry))
    monkeypatch.setenv("SIMWIRE_SHARED_DOCUMENTS", str(tmp_path / "shared-documents"))
    monkeypatch.setenv("XDG_DOCUMENTS_DIR", str(tmp_path / "documents"))
    return pipe_dir, registry


@pytest.fixture(params=TRANSPORTS)
def transport(request):
    return request.param


@pytest.fixture
def standin_options():
    """Keyword arguments for the StandIn; a test module may override it."""
    return {}


@pytest.fixture
def standin(private_locations, transport, standin_options):
    """The stand-in, reachable on `transport` only: the pipe, or TCP with only
    the IPv4 or only the IPv6 port published."""
    peer = StandIn(pipe=transport == "pipe", tcp=transport != "pipe", **standin_options)
    peer.start()
    try:
        if transport == "tcp6" and peer.ipv6_port is None:
            pytest.skip("no IPv6 loopback on this machine")
        if transport != "pipe":
            peer.publish_ports(ipv4=transport == "tcp4", ipv6=transport == "tcp6")
        yield peer
    finally:
        peer.close()


class Session:
    """An open Sim, its connection as the stand-in sees it, and the stand-in.
    The open reply has been taken and the Sim's event is unsignalled."""

    def __init__(self, sim, open_reply, connection, standin):
        self.sim = sim
        self.connection = connection
        self.standin = standin
        self.open_reply = open_reply

    def packets_after_handshake(self, count):
        return self.connection.wait_for_packets(1 + count)[1:]


@pytest.fixture
def session(standin, transport):
    sim = simwire.Sim("test client")
    connection = standin.wait_for_connection()
    assert connection.transport == transport
    connection.wait_for_packets(1)
    reply = receive(sim)
    assert not reply.interrupted, "no open reply"
    settle(sim)
    current = Session(sim, reply.message, connection, standin)
    del sim
    yield current
    current.sim = None  # frees the Sim: client_close
    gc.collect()


@pytest.fixture
def start_simulator(simwire_locations):
    """Starts Simulators in the test's private locations; stops them after."""
    started = []

    def start(**options):
        options.setdefault("warn", None)
        simulator = Simulator(**options).start()
        started.append(simulator)
        return simulator

    yield start
    for simulator in started:
        simulator.close()
