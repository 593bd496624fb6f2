"""What the subcommands share: their errors and exit codes, the connection
options, stopping on Ctrl-C or after ``--seconds``, and logging."""

import argparse
import logging
import re
import signal
import sys
import time
from types import FrameType
from typing import Any, Callable, List, NoReturn, Optional, Sequence, Tuple

import simwire
from simwire import PERIOD
from simwire._help import HelpFormatter

from .. import _ranges as numbers

#: Exit codes: the run ended as asked; it failed (no simulator, a lost
#: connection, a refusal); the command line was wrong. Ctrl-C gives 128 plus
#: the signal's number (130), as shells report it.
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 128 + signal.SIGINT

#: How often a waiting loop looks up from ``receive`` (for ``--seconds`` and
#: status lines); Ctrl-C itself wakes it at once.
TICK = 0.25


class UsageError(simwire.Error):
    """A bad argument: one line on stderr and exit code 2."""


class Failure(simwire.Error):
    """The run cannot go on: one line on stderr and exit code 1."""


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on stderr, exit code 2,
    and whose help keeps the examples of its epilog as written.

    With ``intermixed`` set, positional arguments may stand after options
    (``URL --prefix P DATUM``), as a subcommand whose positionals may be
    left out needs."""

    intermixed = False
    _parsing = False

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(*args, **kwargs)

    def parse_known_args(  # type: ignore[override]
        self, args: Optional[Sequence[str]] = None, namespace: Optional[argparse.Namespace] = None
    ) -> Tuple[argparse.Namespace, List[str]]:
        if not self.intermixed or self._parsing:
            return super().parse_known_args(args, namespace)
        # The intermixed parse calls this method again on some versions.
        self._parsing = True
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self._parsing = False

    def error(self, message: str) -> NoReturn:
        # A type's complaint says what the option takes: the option leads.
        message = re.sub(r"^argument (\S+): takes ", r"\1 takes ", message)
        sys.stderr.write("%s: %s (see %s --help)\n" % (self.prog, message, self.prog))
        sys.exit(EXIT_USAGE)


#: argparse types of the options below (numbers.py holds their ranges);
#: the names stay for the subcommands that take them.
positive_seconds = numbers.RUN_SECONDS
timeout_seconds = numbers.TIMEOUT
config_index = numbers.CONFIG_INDEX
object_id = numbers.OBJECT_ID


PERIODS = [name for name in PERIOD.__members__ if name not in ("NEVER", "ONCE")]


def period(text: str) -> PERIOD:
    """An argparse type: a PERIOD by name, in any case."""
    member = PERIOD.__members__.get(text.upper())
    if member is None or member.name not in PERIODS:
        raise argparse.ArgumentTypeError(
            "unknown period %r (one of %s)" % (text, ", ".join(PERIODS))
        )
    return member


def add_connection_options(parser: argparse.ArgumentParser) -> None:
    """--config-index, --timeout, -v."""
    parser.add_argument(
        "--config-index",
        type=config_index,
        default=None,
        metavar="N",
        help="read section N of the configuration file (0: [SimWire]); "
        "by default the built-in settings are used",
    )
    parser.add_argument(
        "--timeout",
        type=timeout_seconds,
        default=None,
        metavar="S",
        help="give up connecting after S seconds",
    )
    parser.add_argument(
        "-v", "--verbose", action="store_true", help="log each connection attempt and reconnect"
    )


def add_run_options(parser: argparse.ArgumentParser, reconnect: bool = True) -> None:
    """--seconds and, for the long-running subcommands, --reconnect."""
    parser.add_argument(
        "--seconds", type=positive_seconds, default=None, metavar="N", help="stop after N seconds"
    )
    if reconnect:
        parser.add_argument(
            "--reconnect",
            action="store_true",
            help="when the simulator goes away, wait for it and go on",
        )


def add_request_options(parser: argparse.ArgumentParser) -> None:
    """--object-id, --period, --changed."""
    parser.add_argument(
        "--object-id",
        type=object_id,
        default=0,
        metavar="ID",
        help="the object whose values to ask for (0, the default: the user's)",
    )
    parser.add_argument(
        "--period",
        type=period,
        default=PERIOD.SECOND,
        metavar="PERIOD",
        help="how often the values come: %s (SECOND by default)" % ", ".join(PERIODS),
    )
    parser.add_argument("--changed", action="store_true", help="send values only when they changed")


class Notes:
    """Lines of this command on stderr: ``simwire record: reconnected``."""

    def __init__(self, command: str, before: Callable[[], None] = lambda: None) -> None:
        self.prefix = "simwire " + command
        self.before = before  # clears a status line first

    def say(self, text: str) -> None:
        self.before()
        sys.stderr.write("%s: %s\n" % (self.prefix, text))
        sys.stderr.flush()


class LogLines(logging.Handler):
    """Shows the client's log records as notes of this command."""

    def __init__(self, say: Callable[[str], None]) -> None:
        super().__init__()
        self.say = say

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.say(record.getMessage())
        except Exception:  # a log line must never end the run
            self.handleError(record)


def show_log(say: Callable[[str], None], verbose: bool) -> None:
    """With ``verbose``, the client's log (attempts, losses, reconnects) as
    notes; without, none of it: the command says what matters itself."""
    logger = logging.getLogger("simwire")
    logger.propagate = False
    if verbose:
        logger.addHandler(LogLines(say))
        logger.setLevel(logging.DEBUG)
    else:
        logger.addHandler(logging.NullHandler())


class LinkWatch:
    """Tells when a reconnecting client loses its connection, once a loss."""

    def __init__(self, client: simwire.Client, say: Callable[[str], None]) -> None:
        self.client = client
        self.say = say
        self._up = True

    def check(self) -> None:
        up = self.client.connected or self.client.closed
        if self._up and not up:
            self.say("the connection was lost; waiting for the simulator")
        self._up = up

    def quit(self) -> None:
        """The simulator quit; the client waits for it to come back."""
        if self._up:
            self.say("the simulator quit; waiting for it to come back")
        self._up = False

    def reconnected(self) -> None:
        self._up = True
        self.say("reconnected")


class _Stopped(BaseException):
    """A stop came while connecting: raised by the signal handler to end the
    wait for a simulator."""


def connect(
    name: str,
    options: argparse.Namespace,
    stop: "Stop",
    say: Callable[[str], None],
    reconnect: bool = False,
) -> Optional[simwire.Client]:
    """Opens the connection; a ``Failure`` that says what to do when it cannot.
    With ``reconnect`` it waits for a simulator instead (``connect(wait=True)``,
    with the client's back-off), until ``stop`` (then None)."""
    timeout = options.timeout
    if reconnect and stop.time_left() is not None:
        left = stop.time_left()
        timeout = left if timeout is None else min(timeout, left)
    started = time.monotonic()

    def attempt(wait: bool) -> Optional[simwire.Client]:
        left = timeout if timeout is None else max(0.0, timeout - (time.monotonic() - started))
        stop.connecting = True
        try:
            if stop.stopped:
                return None
            return simwire.connect(
                name,
                config_index=options.config_index,
                reconnect=reconnect,
                timeout=left,
                wait=wait,
            )
        finally:
            stop.connecting = False

    try:
        try:
            return attempt(False)
        except simwire.NoSimulator:
            if not reconnect:
                raise
        say("no simulator yet; waiting for one")
        return attempt(True)
    except _Stopped:  # also when it came as the wait ended
        return None
    except simwire.ConnectTimeout as error:
        if reconnect and stop.stopped:
            return None  # --seconds ran out while waiting
        if str(error).startswith("the simulator accepted"):
            raise Failure(str(error))
        raise Failure(
            "no simulator answered within %g s; `simwire doctor` shows what was tried" % timeout
        )
    except simwire.NoSimulator:
        raise Failure("no simulator could be reached; `simwire doctor` shows what was tried")
    except simwire.NoConfigurationSection as error:
        raise Failure(str(error))


def run_connected(
    name: str,
    options: argparse.Namespace,
    say: Callable[[str], None],
    body: Callable[[simwire.Client, "Stop"], int],
) -> int:
    """Connects (with --reconnect, waiting for a simulator first) and runs
    ``body`` with the client until it returns or a stop comes; the exit code."""
    with Stop(options.seconds) as stop:
        client = connect(name, options, stop, say, reconnect=options.reconnect)
        if client is None:
            return stop.exit_code
        with client:
            stop.watch(client)
            return body(client, stop)


class Stop:
    """Ends a run on Ctrl-C (or SIGTERM) or when its ``--seconds`` are up.

    The signal handler only notes the signal and interrupts the client's
    receive, so that a row being written is always finished first.
    """

    def __init__(self, seconds: Optional[float]) -> None:
        self.deadline = None if seconds is None else time.monotonic() + seconds
        self.signal = 0
        #: True while connecting: a stop then ends the wait for a simulator.
        self.connecting = False
        self._clients: List[simwire.Client] = []
        self._previous: List[Any] = []

    def __enter__(self) -> "Stop":
        for number in self._signals():
            self._previous.append((number, signal.signal(number, self._handle)))
        return self

    def __exit__(self, *exc: Any) -> None:
        for number, handler in self._previous:
            signal.signal(number, handler)
        self._previous = []

    @staticmethod
    def _signals() -> List[int]:
        numbers: List[int] = [signal.SIGINT]
        if hasattr(signal, "SIGTERM") and sys.platform != "win32":
            numbers.append(signal.SIGTERM)
        return numbers

    def _handle(self, number: int, frame: Optional[FrameType]) -> None:
        self.signal = self.signal or number
        for client in self._clients:
            client.interrupt()
        if self.connecting:
            self.connecting = False
            raise _Stopped()

    def watch(self, client: simwire.Client) -> None:
        """Interrupts ``client``'s receive when a stop comes."""
        self._clients.append(client)
        if self.signal:
            client.interrupt()

    @property
    def stopped(self) -> bool:
        """A signal came or the time is up."""
        return bool(self.signal) or self.time_left() == 0.0

    def time_left(self) -> Optional[float]:
        """Seconds until ``--seconds`` are up (0 when they are); None without them."""
        if self.deadline is None:
            return None
        return max(0.0, self.deadline - time.monotonic())

    def wait_for(self, tick: float = TICK) -> float:
        """How long the next receive may wait."""
        left = self.time_left()
        return tick if left is None else min(tick, left)

    def sleep(self, seconds: float) -> None:
        """Sleeps, cut short by a stop."""
        end = time.monotonic() + seconds
        while not self.stopped:
            now = time.monotonic()
            if now >= end:
                return
            time.sleep(min(self.wait_for(), end - now))

    @property
    def exit_code(self) -> int:
        """128 plus the signal's number after a signal, else 0."""
        return 128 + self.signal if self.signal else EXIT_OK


def refused_text(item: simwire.Refused) -> str:
    """A refusal in words: its ``reason``."""
    return item.reason


def clock(moment: Optional[float] = None) -> str:
    """The local time of day with milliseconds."""
    now = time.time() if moment is None else moment
    return time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (int(now * 1000) % 1000)
