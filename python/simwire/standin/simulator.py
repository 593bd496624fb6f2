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

import math
import sys
import threading
import time
from typing import Any, Callable, List, Optional, Sequence

from .._plural import counted
from . import messages
from . import scenario as scenarios
from .clock import Clock, Tick
from .connection import Connection
from .faults import ACTIONS as FAULT_ACTIONS
from .faults import Faults
from .frames import EventDetector, Snapshot
from .names import key
from .server import DEFAULT_TIMEOUT, StandIn
from .session import Session

Log = Callable[[str], None]


def _print_to_stderr(text: str) -> None:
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
    log: a function that takes one line per request received and per fault
        taken (None: quiet); warn: one that takes warnings (default: standard
        error).
    recording: a file ``simwire record`` wrote (CSV, JSON Lines, Parquet), or
        a read ``simwire.recordings.Recording``, served instead of a scenario:
        its datums, values at the recorded times, its events. ``speed`` (0.1 to
        100) scales its time, ``replay_start`` and ``replay_end`` (seconds of
        the recording) cut it, ``loop`` starts it again at the end;
        otherwise the simulation frames stop there and ``on_replay_end`` is
        called. A file that is no recording raises ``RecordingError``.
    """

    def __init__(
        self,
        scenario: Any = None,
        pipe: bool = True,
        tcp4: bool = True,
        tcp6: bool = True,
        ipv4_port: int = 0,
        ipv6_port: int = 0,
        frame_rate: float = 30.0,
        visual_frame_rate: Optional[float] = None,
        time_scale: float = 1.0,
        start_time: float = 0.0,
        run_clock: bool = True,
        application_name: str = "SimWire stand-in",
        application_version: Sequence[int] = (1, 0, 0, 0),
        server_version: Sequence[int] = (11, 0, 62651, 3),
        faults: Optional[Faults] = None,
        log: Optional[Log] = None,
        warn: Optional[Log] = _print_to_stderr,
        pipe_name: Optional[str] = None,
        pipe_directory: Optional[str] = None,
        registry: Optional[str] = None,
        publish: bool = True,
        recording: Any = None,
        speed: float = 1.0,
        loop: bool = False,
        replay_start: Optional[float] = None,
        replay_end: Optional[float] = None,
        on_replay_end: Optional[Callable[[], None]] = None,
    ) -> None:
        if not (pipe or tcp4 or tcp6):
            raise ValueError("the stand-in needs the pipe or TCP to listen on")
        self.recording = None
        if recording is not None:
            if scenario is not None:
                raise ValueError("give a scenario or a recording, not both")
            from . import replay  # reads files of the recordings package

            self.recording = replay.load(recording, replay_start, replay_end)
            scenario = replay.scenario(self.recording)
        self.scenario = scenarios.load(scenario)
        self.faults = faults.copy() if faults is not None else Faults()
        self.log = log
        self.warn: Log = warn or (lambda text: None)
        self.open_reply = messages.open_reply(application_name, application_version, server_version)
        if self.recording is not None:
            self._clock: Clock = replay.ReplayClock(
                self._on_tick,
                self.recording.times,
                frame_rate,
                speed,
                replay_start or 0.0,
                replay_end,
                loop,
                on_replay_end,
            )
        else:
            self._clock = Clock(
                self._on_tick, frame_rate, visual_frame_rate, time_scale, start_time
            )
        self._run_clock = run_clock
        self._detector = EventDetector(self.scenario)
        self.snapshot = Snapshot(self._clock.now(), self.warn)
        self._detector.prime(self.snapshot)
        self._server = StandIn(
            pipe=pipe,
            tcp=tcp4 or tcp6,
            ipv4=tcp4,
            ipv6=tcp6,
            ipv4_port=ipv4_port,
            ipv6_port=ipv6_port,
            pipe_name=pipe_name,
            pipe_directory=pipe_directory,
            handler_factory=self._new_session,
            record=False,
        )
        self._publish = (tcp4 or tcp6) and publish
        self._registry = registry
        self._sessions: List[Session] = []
        self._changed = threading.Condition()
        self._numbers = 0
        self._tick_lock = threading.Lock()
        self._running = False

    # -- life ---------------------------------------------------------------

    def start(self) -> "Simulator":
        """Starts listening and the clock; returns the simulator."""
        self._server.start()
        try:
            if self._publish:
                self._server.publish_ports(
                    ipv4=self.ipv4_port is not None,
                    ipv6=self.ipv6_port is not None,
                    path=self._registry,
                )
        except BaseException:
            self._server.close()
            raise
        self._running = True
        if self._run_clock:
            self._clock.start()
        return self

    def close(self, timeout: float = 2.0) -> None:
        """Stops: withdraws the ports and the pipe, so that no new client
        finds it, sends QUIT to every client, ends every connection in order
        and stops listening."""
        if not self._running:
            return
        self._running = False
        self._clock.stop()
        self._server.withdraw_ports()
        self._server.withdraw_pipe()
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

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- where it is ----------------------------------------------------------

    @property
    def pipe_path(self) -> Optional[str]:
        """Where the pipe listens, or None."""
        return self._server.pipe_path

    @property
    def ipv4_port(self) -> Optional[int]:
        """The TCP port on 127.0.0.1, or None."""
        return self._server.ipv4_port

    @property
    def ipv6_port(self) -> Optional[int]:
        """The TCP port on ::1, or None."""
        return self._server.ipv6_port

    # -- clients ---------------------------------------------------------------

    @property
    def sessions(self) -> List[Session]:
        """The clients connected now, in the order they came."""
        with self._changed:
            return list(self._sessions)

    def wait_for_sessions(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> List[Session]:
        """The sessions once ``count`` clients have sent their handshake."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                opened = [s for s in self._sessions if s.client_name is not None]
                if len(opened) >= count:
                    return opened
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        "%d of %s within %.1f s" % (len(opened), counted(count, "client"), timeout)
                    )
                self._changed.wait(min(left, 0.05))

    def session(self, number: int) -> Optional[Session]:
        """The connected client with that number (as the log counts them), or None."""
        for session in self.sessions:
            if session.number == number:
                return session
        return None

    def inject(self, action: str, session: Optional[Session] = None) -> None:
        """Takes a fault action (one of ``faults.ACTIONS``) on one session or
        on all, after the messages already on their way. ``drop`` ends a
        client's connection in order."""
        if action not in FAULT_ACTIONS:
            raise ValueError("unknown fault %r (known: %s)" % (action, ", ".join(FAULT_ACTIONS)))
        for target in [session] if session is not None else self.sessions:
            target.outbox.inject(action)

    def fire_event(self, name: str, data: Optional[int] = None) -> int:
        """Fires the event ``name`` now to every client subscribed to it, with
        ``data`` as dwData (default: Pause the pause state, Frame the frame,
        Second the second, others 0). Returns how many clients it went to;
        an event the stand-in does not know raises ValueError."""
        if not self.scenario.has_event(name):
            raise ValueError(
                "no event %r (known: %s)" % (name, ", ".join(self.scenario.event_names()))
            )
        event_key = key(name)
        if data is None:
            data = self._default_event_data(event_key)
        if not 0 <= data <= 0xFFFFFFFF:
            raise ValueError("event data is 0 to 4294967295, not %d" % data)
        return sum(1 for session in self.sessions if session.fire(event_key, data))

    def _default_event_data(self, event_key: str) -> int:
        tick = self.snapshot.tick
        if event_key == scenarios.EVENT_PAUSE:
            return int(self.paused)
        if event_key == scenarios.EVENT_FRAME:
            return tick.frame & 0xFFFFFFFF
        if event_key == scenarios.EVENT_SECOND:
            return int(math.floor(tick.time)) & 0xFFFFFFFF
        return 0

    # -- the simulation ---------------------------------------------------------

    def pause(self) -> None:
        """Stops the simulation time; visual frames go on. Subscribers of
        Pause get dwData 1 (and those of Paused an event) at the next tick."""
        self._clock.pause()

    def resume(self) -> None:
        """Lets the simulation time run again; subscribers of Pause get
        dwData 0 (and those of Unpaused an event) at the next tick."""
        self._clock.resume()

    @property
    def paused(self) -> bool:
        """Whether the simulation is paused."""
        return self._clock.paused

    @property
    def clock(self) -> Clock:
        """The clock that drives the frames."""
        return self._clock

    def advance(self, ticks: int = 1) -> None:
        """Moves a clock made with ``run_clock=False`` by ``ticks``."""
        for _ in range(ticks):
            self._clock.advance()

    def _on_tick(self, tick: Tick) -> None:
        with self._tick_lock:
            snapshot = Snapshot(tick, self.warn)
            fired = self._detector.fired(snapshot)
            self.snapshot = snapshot
            for session in self.sessions:
                try:
                    session.on_tick(snapshot, fired)
                except Exception as error:  # one client's trouble stops no clock
                    self.warn(
                        "client %d: frame %d failed: %s: %s"
                        % (session.number, tick.frame, type(error).__name__, error)
                    )

    def _new_session(self, connection: Connection) -> Session:
        with self._changed:
            self._numbers += 1
            session = Session(self, connection, self._numbers)
            self._sessions.append(session)
            self._changed.notify_all()
        if self.log is not None:
            self.log("client %d connected over %s" % (session.number, connection.transport))
        return session

    def remove_session(self, session: Session) -> None:
        """Forgets a client whose connection ended (its session calls it)."""
        with self._changed:
            if session in self._sessions:
                self._sessions.remove(session)
            self._changed.notify_all()
