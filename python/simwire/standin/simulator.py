"""The stand-in simulator: a server, a clock, a scenario and one session per
client, put together.

    from simwire.standin import Simulator

    with Simulator() as simulator:       # the pipe, TCP IPv4 and IPv6
        sim = simwire.Sim("my tool")     # finds it like the real one
        ...

It listens where the client looks (the pipe; TCP on loopback with the ports
published in the registry), answers the handshake, keeps every client's data
definitions, requests and subscriptions, answers from the scenario's values
frame by frame, and tells every client QUIT when it stops.
"""

import sys
import threading
import time

from . import messages, scenario as scenarios
from .clock import Clock
from .faults import Faults
from .frames import EventDetector, Snapshot
from .server import DEFAULT_TIMEOUT, StandIn
from .session import Session


def _print_to_stderr(text):
    print("standin: " + text, file=sys.stderr, flush=True)


class Simulator:
    """A stand-in simulator.

    scenario: None for the built-in circuit, a path of a .json or .py file, a
        module name, a mapping or a ``Scenario`` (see ``scenario``).
    pipe, tcp4, tcp6: where to listen; ipv4_port, ipv6_port: TCP ports (0:
        any free one). The ports are published in the registry (``registry``:
        the POSIX registry file, default the client's own) unless ``publish``
        is False.
    frame_rate: simulation frames per second; visual_frame_rate: visual
        frames per second (default the frame rate); time_scale: simulation
        seconds per real second; start_time: the simulation time at the start.
    run_clock: False leaves the clock still until ``advance`` moves it.
    application_name, application_version, server_version: the open reply.
    faults: a ``Faults`` for every new connection.
    log: a function that takes one line per request received (None: quiet);
    warn: one that takes warnings (default: standard error).
    """

    def __init__(self, scenario=None, pipe=True, tcp4=True, tcp6=True, ipv4_port=0,
                 ipv6_port=0, frame_rate=30.0, visual_frame_rate=None, time_scale=1.0,
                 start_time=0.0, run_clock=True, application_name="SimWire stand-in",
                 application_version=(1, 0, 0, 0), server_version=(11, 0, 62651, 3),
                 faults=None, log=None, warn=_print_to_stderr, pipe_name=None,
                 pipe_directory=None, registry=None, publish=True):
        if not (pipe or tcp4 or tcp6):
            raise ValueError("the stand-in needs the pipe or TCP to listen on")
        self.scenario = scenarios.load(scenario)
        self.faults = faults.copy() if faults is not None else Faults()
        self.log = log
        self.warn = warn or (lambda text: None)
        self.open_reply = messages.open_reply(application_name, application_version,
                                              server_version)
        self._clock = Clock(self._on_tick, frame_rate, visual_frame_rate, time_scale, start_time)
        self._run_clock = run_clock
        self._detector = EventDetector(self.scenario)
        self.snapshot = Snapshot(self._clock.now(), self.warn)
        self._detector.prime(self.snapshot)
        self._server = StandIn(pipe=pipe, tcp=tcp4 or tcp6, ipv4=tcp4, ipv6=tcp6,
                               ipv4_port=ipv4_port, ipv6_port=ipv6_port, pipe_name=pipe_name,
                               pipe_directory=pipe_directory, handler_factory=self._new_session,
                               record=False)
        self._publish = (tcp4 or tcp6) and publish
        self._registry = registry
        self._sessions = []
        self._changed = threading.Condition()
        self._numbers = 0
        self._tick_lock = threading.Lock()
        self._running = False

    # -- life ---------------------------------------------------------------

    def start(self):
        self._server.start()
        try:
            if self._publish:
                self._server.publish_ports(ipv4=self.ipv4_port is not None,
                                           ipv6=self.ipv6_port is not None, path=self._registry)
        except BaseException:
            self._server.close()
            raise
        self._running = True
        if self._run_clock:
            self._clock.start()
        return self

    def close(self, timeout=2.0):
        """Stops: withdraws the ports, sends QUIT to every client, ends every
        connection in order and stops listening."""
        if not self._running:
            return
        self._running = False
        self._clock.stop()
        self._server.withdraw_ports()
        sessions = self.sessions
        for session in sessions:
            session.quit()
        deadline = time.monotonic() + timeout
        for session in sessions:
            session.outbox.finish(max(deadline - time.monotonic(), 0.0))
            try:
                session.connection.close(max(deadline - time.monotonic(), 0.1))
            except TimeoutError:
                pass
        # A client closes its end when it sees ours end. Closing a socket
        # before that, with a request of the client's still unread, would turn
        # the client's end of stream into a reset.
        for session in sessions:
            if not session.connection.gone:
                session.connection.wait_client_closed(max(deadline - time.monotonic(), 0.0))
        self._server.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.close()

    # -- where it is ----------------------------------------------------------

    @property
    def pipe_path(self):
        return self._server.pipe_path

    @property
    def ipv4_port(self):
        return self._server.ipv4_port

    @property
    def ipv6_port(self):
        return self._server.ipv6_port

    # -- clients ---------------------------------------------------------------

    @property
    def sessions(self):
        """The clients connected now, in the order they came."""
        with self._changed:
            return list(self._sessions)

    def wait_for_sessions(self, count, timeout=DEFAULT_TIMEOUT):
        """The sessions once ``count`` clients have sent their handshake."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                opened = [s for s in self._sessions if s.client_name is not None]
                if len(opened) >= count:
                    return opened
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%d of %d clients within %.1f s"
                                       % (len(opened), count, timeout))
                self._changed.wait(min(left, 0.05))

    def inject(self, action, session=None):
        """Takes a fault action (see ``faults``) on one session or on all,
        after the messages already on their way."""
        for target in [session] if session is not None else self.sessions:
            target.outbox.inject(action)

    # -- the simulation ---------------------------------------------------------

    def pause(self):
        """Stops the simulation time; visual frames go on. Subscribers of
        Pause get dwData 1 at the next tick."""
        self._clock.pause()

    def resume(self):
        self._clock.resume()

    @property
    def paused(self):
        return self._clock.paused

    @property
    def clock(self):
        return self._clock

    def advance(self, ticks=1):
        """Moves a clock made with ``run_clock=False`` by ``ticks``."""
        for _ in range(ticks):
            self._clock.advance()

    def _on_tick(self, tick):
        with self._tick_lock:
            snapshot = Snapshot(tick, self.warn)
            fired = self._detector.fired(snapshot)
            self.snapshot = snapshot
            for session in self.sessions:
                try:
                    session.on_tick(snapshot, fired)
                except Exception as error:  # one client's trouble stops no clock
                    self.warn("client %d: frame %d failed: %s: %s" % (
                        session.number, tick.frame, type(error).__name__, error))

    def _new_session(self, connection):
        with self._changed:
            self._numbers += 1
            session = Session(self, connection, self._numbers)
            self._sessions.append(session)
            self._changed.notify_all()
        if self.log is not None:
            self.log("client %d connected over %s" % (session.number, connection.transport))
        return session

    def _forget(self, session):
        with self._changed:
            if session in self._sessions:
                self._sessions.remove(session)
            self._changed.notify_all()
