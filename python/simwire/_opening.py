"""Opening a connection until the simulator has answered the handshake.

The open runs on a worker thread, so that a time-out and Ctrl-C bound the
wait even while a connect blocks inside the library; then the caller's
thread takes messages until the open reply is among them. Both clients
open through here: the asyncio client on a worker thread of its own.
"""

import logging
import threading
import time
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

import simwire._connection as _connection
import simwire.status as status

from .errors import ConnectTimeout, NoConfigurationSection, NoSimulator

log = logging.getLogger("simwire")

#: How long the simulator may take to answer the handshake when ``connect``
#: got no time-out.
ANSWER_WAIT = 10.0


class Attempt(NamedTuple):
    """One step of the open's fallback chain."""

    transport: str  # "pipe", "TCP IPv6" or "TCP IPv4"
    target: str  # the pipe path (and its socket), or "ADDRESS port PORT"
    result: int  # 0 when it connected, else a failing code
    reason: str  # why it failed, when known; else ""


class OpenReport(NamedTuple):
    """What an open tried: configuration files, published ports, attempts."""

    config_read: Tuple[str, ...]
    config_missing: Tuple[str, ...]
    registry: str
    registry_found: bool
    attempts: Tuple[Attempt, ...]

    def describe(self) -> str:
        """The report as lines of text, as ``NoSimulator`` shows it."""
        lines = []
        for attempt in self.attempts:
            reason = attempt.reason or ("connected" if attempt.result == 0 else "nothing answered")
            lines.append("  %s %s: %s" % (attempt.transport, attempt.target, reason))
        if not self.attempts:
            lines.append("  nothing: the configuration names no transport")
        if self.config_read or self.config_missing:
            config = "configuration files read: %s" % (", ".join(self.config_read) or "none")
            if self.config_missing:
                config += "; not found: %s" % ", ".join(self.config_missing)
        else:
            config = "configuration: the built-in settings (no file read)"
        lines.append(config)
        if self.registry:
            lines.append(
                "published ports read from %s: %s"
                % (self.registry, "found" if self.registry_found else "none there")
            )
        return "\n".join(lines)


class Opening(NamedTuple):
    """An open connection whose simulator answered: the connection, what the
    open tried, and the records taken up to and with the open reply."""

    connection: "_connection.Connection"
    report: OpenReport
    records: List[Any]


def _text(data: bytes) -> str:
    return data.decode("utf-8", "replace")


def _report(raw: Any) -> OpenReport:
    return OpenReport(
        tuple(_text(p) for p in raw.config_read),
        tuple(_text(p) for p in raw.config_missing),
        _text(raw.registry),
        bool(raw.registry_found),
        tuple(
            Attempt(a.transport, _text(a.target), a.result, _text(a.reason)) for a in raw.attempts
        ),
    )


def _seconds(value: float) -> str:
    return "%g s" % value


def _connect(
    name: bytes, config_index: int, timeout: Optional[float], release: threading.Event
) -> Tuple["_connection.Connection", OpenReport]:
    """The native open on a worker thread; a connection that opens after the
    caller gave up is closed. The worker stays until ``release`` is set: on
    Windows the open's first read is the worker's, and a system that cancels
    a thread's reads when it ends (Wine does) would otherwise lose it."""
    lock = threading.Lock()
    box: Dict[str, Any] = {}
    done = threading.Event()

    def work() -> None:
        try:
            outcome: Any = _connection.Connection.open(name, config_index)
        except BaseException as error:  # handed to the waiting thread
            outcome = error
        with lock:
            box["outcome"] = outcome
            abandoned = box.get("abandoned", False)
        done.set()
        if abandoned and isinstance(outcome, _connection.Opened) and outcome.connection:
            outcome.connection.close()
        elif not abandoned:
            release.wait()

    worker = threading.Thread(target=work, name="simwire-open", daemon=True)
    worker.start()
    finished = False
    try:
        finished = done.wait(timeout)
    finally:
        if not finished:
            with lock:
                box["abandoned"] = "outcome" not in box
                finished = not box["abandoned"]
    if not finished:
        log.debug("connecting gave up after %s", _seconds(timeout or 0.0))
        raise ConnectTimeout(
            "no simulator answered within %s" % _seconds(timeout or 0.0), status.E_FAIL
        )
    outcome = box["outcome"]
    if isinstance(outcome, BaseException):
        raise outcome
    report = _report(outcome.report)
    for attempt in report.attempts:
        log.debug(
            "open: %s %s: %s",
            attempt.transport,
            attempt.target,
            "connected" if attempt.result == 0 else (attempt.reason or "failed"),
        )
    connection = outcome.connection
    if connection is None:
        if outcome.result == status.E_INVALIDARG:
            raise NoConfigurationSection(
                "configuration index %d: no configuration file has its section" % config_index
            )
        raise NoSimulator(
            "no simulator could be reached: %s. Tried:\n%s"
            % (status.describe(outcome.result), report.describe()),
            outcome.result,
            report,
        )
    return connection, report


def _await_answer(
    connection: "_connection.Connection",
    report: OpenReport,
    deadline: float,
    timeout: Optional[float],
) -> List[Any]:
    """Takes messages until the open reply is among them."""
    records: List[Any] = []
    while True:
        # One message at a time: what follows the open reply is left for the
        # caller's requests to decode, as they are declared only afterwards.
        taken = connection.take(1, max(0.0, deadline - time.monotonic()))
        records.extend(taken.items)
        if any(type(record) is _connection.OpenReply for record in taken.items):
            return records
        if taken.end == _connection.TAKE_FAILED:
            failure = connection.state().failure
            raise NoSimulator(
                "the simulator accepted the connection but closed it before answering "
                "the handshake: %s" % status.describe(failure),
                failure,
                report,
            )
        if taken.end == _connection.TAKE_TIMED_OUT:
            waited = ANSWER_WAIT if timeout is None else timeout
            raise ConnectTimeout(
                "the simulator accepted the connection but did not answer the handshake "
                "within %s" % _seconds(waited),
                status.E_FAIL,
                report,
            )
        # An interrupt has nobody to interrupt yet: go on waiting.


def open_answered(name: bytes, config_index: int, timeout: Optional[float]) -> Opening:
    """Opens and waits for the simulator's answer, both within ``timeout``
    seconds (None: the open as long as it takes, the answer ``ANSWER_WAIT``).
    Raises ``NoSimulator`` (``ConnectTimeout`` when the time ran out) or
    ``NoConfigurationSection``; a connection that does not answer is closed."""
    started = time.monotonic()
    release = threading.Event()
    try:
        connection, report = _connect(name, config_index, timeout, release)
        deadline = (started + timeout) if timeout is not None else time.monotonic() + ANSWER_WAIT
        try:
            records = _await_answer(connection, report, deadline, timeout)
        except BaseException:
            connection.close()
            raise
    finally:
        release.set()
    return Opening(connection, report, records)
