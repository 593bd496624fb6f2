"""Opening and closing a Sim give the interpreter lock up while they wait on
the connection, so that other Python threads run meanwhile; and a daemon thread
caught closing by the interpreter's shutdown does not abort the process.

The peers here are plain sockets served by a Python thread of the test: with
the lock held through the wait, that thread could not run, and the wait would
end the way the comments say."""

import socket
import subprocess
import sys
import threading
import time

import simwire
from simwire.protocol_tables import REQUEST_SIZES, PacketId

HANDSHAKE_SIZE = REQUEST_SIZES[PacketId.OPEN]
SUBSCRIBE_SIZE = REQUEST_SIZES[PacketId.SUBSCRIBE_TO_SYSTEM_EVENT]


def listen_on_default_pipe(pipe_dir, backlog):
    """A Unix-domain listener where the default pipe name leads."""
    folder = pipe_dir / "Simulator"
    folder.mkdir(mode=0o700)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(folder / "SimWire"))
    listener.listen(backlog)
    listener.settimeout(10)
    return listener


def test_opening_lets_other_threads_run_while_it_waits_for_a_busy_pipe(private_locations):
    pipe_dir, _ = private_locations
    listener = listen_on_default_pipe(pipe_dir, 0)
    # Takes the only waiting place, so that the pipe is busy: the open waits
    # up to 5 s for it to free up.
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    filler.connect(listener.getsockname())
    outcome = {}

    def open_sim():
        try:
            outcome["sim"] = simwire.Sim("waiting")
        except OSError as error:
            outcome["error"] = error

    opener = threading.Thread(target=open_sim)
    opener.start()
    try:
        time.sleep(0.5)  # the opener is waiting for the busy pipe by now
        # This thread frees the pipe while the opener still waits; holding the
        # lock, the opener would have given up first.
        taken, _ = listener.accept()
        taken.close()
        opener.join(10)
        assert not opener.is_alive()
        assert "error" not in outcome, outcome
        connection, _ = listener.accept()
        connection.settimeout(10)
        assert len(connection.recv(HANDSHAKE_SIZE, socket.MSG_WAITALL)) == HANDSHAKE_SIZE
        connection.close()
    finally:
        opener.join(10)
        outcome.clear()
        filler.close()
        listener.close()


def test_closing_lets_other_threads_run_while_the_last_writes_go_out(private_locations):
    pipe_dir, _ = private_locations
    listener = listen_on_default_pipe(pipe_dir, 8)
    sim = simwire.Sim("closing")
    connection, _ = listener.accept()
    connection.settimeout(10)
    # The peer reads nothing yet: the socket buffers fill up, and requests
    # wait in the client's queue with a write in flight.
    requests = 2500
    for event_id in range(requests):
        sim.subscribe_to_system_event(event_id, "Pause")
    received = []
    closing = threading.Event()

    def read_all():
        closing.wait(10)
        while True:
            chunk = connection.recv(1 << 16)
            if not chunk:
                break
            received.append(len(chunk))

    reader = threading.Thread(target=read_all)
    reader.start()
    closing.set()
    # The close waits for the last write to complete, which takes the reader
    # thread; holding the lock, it would cut the queued requests off.
    del sim
    reader.join(10)
    connection.close()
    listener.close()
    assert not reader.is_alive()
    assert sum(received) == HANDSHAKE_SIZE + requests * SUBSCRIBE_SIZE


# Daemon threads that keep giving the interpreter lock up and asking for it
# back while the main thread exits, each one way in; all run at once.
SHUTDOWN_PROGRAM = """
import sys, threading, time
import simwire
from simwire import Sim
from simwire.standin import StandIn

peer = StandIn(pipe=True, tcp=False)
peer.start()

def sim_open_request_close():
    while True:
        sim = Sim("churn")
        sim.subscribe_to_system_event(1, "Pause")
        del sim

def sim_waiting_in_receive():
    sim = Sim("waiter")
    while True:
        sim.receive()

def client_open_subscribe_close():
    while True:
        with simwire.connect("churn") as client:
            client.subscribe("Pause")

def client_waiting_in_receive():
    client = simwire.connect("waiter")
    while True:
        client.receive(timeout=0.001)

for churn in (sim_open_request_close, sim_waiting_in_receive,
              client_open_subscribe_close, client_waiting_in_receive):
    for _ in range(2):
        threading.Thread(target=churn, daemon=True).start()
time.sleep(0.2)
sys.exit(0)
"""


def test_daemon_threads_waiting_on_the_library_do_not_abort_the_interpreter_at_exit(
    private_locations,
):
    for _ in range(8):
        done = subprocess.run(
            [sys.executable, "-c", SHUTDOWN_PROGRAM], stderr=subprocess.PIPE, timeout=60
        )
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        assert b"Traceback" not in done.stderr, done.stderr.decode(errors="replace")
