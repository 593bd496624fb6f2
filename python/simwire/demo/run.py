"""The demo's main job: find or start a simulator, ask it for data and
events, show what comes back until told to stop, then stop cleanly.

It uses the high-level client: ``receive`` waits with a time-out, Ctrl-C
raises ``KeyboardInterrupt`` inside it, and a lost connection raises
``ConnectionLost``, so one loop in the main thread does it all.
"""

import logging
import signal
import threading
import time
from types import FrameType
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Sequence

import simwire
from simwire import PERIOD, status
from simwire._plural import counted

from . import dataset
from .display import Display

if TYPE_CHECKING:
    from simwire.standin.background import BackgroundStandIn

APPLICATION_NAME = "simwire demo"
CONNECT_TIMEOUT = 10.0
# The demo's own stand-in starts two seconds before the lift-off.
STANDIN_START_TIME = 5.0


def _version(numbers: Sequence[int]) -> str:
    return ".".join(str(number) for number in numbers)


class Demo:
    """One run of the demo: connect, ask, show, stop."""

    def __init__(
        self,
        display: Display,
        datums: Sequence[dataset.Datum],
        events: Sequence[str],
        seconds: Optional[float] = None,
        force_standin: bool = False,
    ) -> None:
        self.display = display
        self.datums = list(datums)
        self.events = list(events)
        self.seconds = seconds
        self.force_standin = force_standin
        self.client: Optional[simwire.Client] = None
        self.standin: Optional[BackgroundStandIn] = None
        self.counts: Dict[str, int] = {"data": 0, "events": 0, "exceptions": 0}
        self._end_reason: Optional[str] = None
        self._terminated = False

    def connect(self) -> str:
        """Connects to a simulator, else starts the stand-in and connects to
        it; says which."""
        if not self.force_standin:
            try:
                self.client = simwire.connect(APPLICATION_NAME, timeout=CONNECT_TIMEOUT)
                return "connected to the simulator"
            except simwire.NoSimulator as error:
                reason = "no simulator reachable: %s" % status.describe(error.winerror)
        else:
            reason = "--standin given"
        # Loaded only when the demo needs its own simulator.
        from simwire.standin.background import BackgroundStandIn

        self.standin = BackgroundStandIn(start_time=STANDIN_START_TIME)
        self.client = simwire.connect(APPLICATION_NAME, timeout=CONNECT_TIMEOUT)
        return "%s; started the stand-in simulator in the background" % reason

    def ask(self, client: simwire.Client) -> "simwire.Request[Any]":
        """Subscribes to the events, declares the data set and asks for it
        every second. What the simulator refuses comes back as a Refused
        item naming the call."""
        for name in self.events:
            client.subscribe(name)
        fields = {
            "f%d" % number: (datum.name, datum.unit, datum.datatype)
            for number, datum in enumerate(self.datums)
        }
        return client.request(client.data_set(**fields), period=PERIOD.SECOND)

    def _show(self, item: simwire.Item) -> bool:
        """Shows one item; True when it ends the run."""
        if isinstance(item, simwire.Opened):
            self.display.say(
                'connected to "%s" %s' % (item.application_name, _version(item.application_version))
            )
        elif isinstance(item, simwire.Data):
            self.counts["data"] += 1
            self.display.data(self.counts["data"], list(item.values))
        elif isinstance(item, simwire.Event):
            self.counts["events"] += 1
            self.display.event("%s (data %d)" % (item.name, item.data))
        elif isinstance(item, simwire.Refused):
            self.counts["exceptions"] += 1
            self.display.exception(item.reason)
        elif isinstance(item, simwire.Quit):
            self._end_reason = "the simulator quit"
            return True
        return False

    def _take(self, client: simwire.Client, started: float) -> None:
        while True:
            left = None if self.seconds is None else self.seconds - (time.monotonic() - started)
            if left is not None and left <= 0:
                self._end_reason = "time is up"
                return
            item = client.receive(timeout=left)
            if item is None:
                if self._terminated:
                    self._end_reason = "terminated"
                    return
                continue
            if self._show(item):
                return

    def run(self) -> int:
        """Runs until the time is up, Ctrl-C, SIGTERM or the end of the
        connection; prints a summary and gives the exit status."""
        started = time.monotonic()
        self.display.start("simwire demo: live values every second", self.datums)
        restore = self._interrupt_on_sigterm()
        # The display is the demo's only output: the client's log stays quiet.
        logging.getLogger("simwire").addHandler(logging.NullHandler())
        try:
            self.display.say(self.connect())
            assert self.client is not None
            self.ask(self.client)
            self._take(self.client, started)
        except KeyboardInterrupt:
            self._end_reason = "Ctrl-C"
        except simwire.ConnectionLost as error:
            self._end_reason = "connection lost: %s" % status.describe(error.winerror)
        except OSError as error:
            self._end_reason = "failed: %s" % error
        finally:
            if self.client is not None:
                self.client.close()
            self.display.stop()
            if self.standin is not None:
                self.standin.stop()
            restore()
        summary = "stopped after %.1f s (%s): %s, %s, %s" % (
            time.monotonic() - started,
            self._end_reason or "done",
            counted(self.counts["data"], "data set"),
            counted(self.counts["events"], "event"),
            counted(self.counts["exceptions"], "exception"),
        )
        self.display.say(summary)
        return 0 if self._end_reason is None or not self._end_reason.startswith("failed") else 1

    def _interrupt_on_sigterm(self) -> Callable[[], None]:
        """SIGTERM ends the wait like Ctrl-C does; gives what puts the old
        handler back."""
        if threading.current_thread() is not threading.main_thread() or not hasattr(
            signal, "SIGTERM"
        ):
            return lambda: None

        def stop(number: int, frame: Optional[FrameType]) -> None:
            self._terminated = True
            if self.client is not None:
                self.client.interrupt()

        previous = signal.signal(signal.SIGTERM, stop)
        return lambda: None if signal.signal(signal.SIGTERM, previous) else None
