"""The demo's main job: find or start a simulator, ask it for data and
events, show what comes back until told to stop, then stop cleanly.

``Sim.receive`` blocks in native code, where a Ctrl-C cannot reach it, so a
receiver thread takes the messages while the main thread waits for Ctrl-C, the
time limit or the end of the connection, and then ends the receiver's wait
with ``interrupt_receive``.
"""

import os
import shutil
import signal
import tempfile
import threading
import time

import simwire
from simwire import EXCEPTION, PERIOD, RECV_ID
from simwire.protocol_tables import SIMOBJECT_DATA_VALUE_OFFSET

from . import dataset

APPLICATION_NAME = "simwire demo"
DEFINE_ID = 1
REQUEST_ID = 1
USER_OBJECT = 0
# A silent connection is probed after this long: a lost connection is only
# noticed by the next request that checks its result.
SILENCE = 3.0
# The demo's own stand-in starts two seconds before the lift-off.
STANDIN_START_TIME = 5.0


class _BackgroundStandIn:
    """The stand-in simulator in this process, in a private pipe folder and
    registry file (on POSIX), so that it meets no other program."""

    def __init__(self):
        from simwire.standin import Simulator
        self.folder = None
        if os.name != "nt":
            self.folder = tempfile.mkdtemp(prefix="simwire-demo-")
            os.chmod(self.folder, 0o700)
            os.environ["SIMWIRE_PIPE_DIR"] = os.path.join(self.folder, "pipes")
            os.environ["SIMWIRE_REGISTRY"] = os.path.join(self.folder, "registry.ini")
        self.simulator = Simulator(start_time=STANDIN_START_TIME, warn=None).start()

    def stop(self):
        self.simulator.close()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


def _describe_error(error):
    return str(error).split("] ", 1)[-1]


def _exception_name(code):
    return EXCEPTION(code).name if EXCEPTION(code).name != "???" else str(code)


class Demo:
    def __init__(self, display, datums, events, seconds=None, force_standin=False):
        self.display = display
        self.datums = datums
        self.events = events
        self.seconds = seconds
        self.force_standin = force_standin
        self.sim = None
        self.standin = None
        self.sent = {}   # send id -> what that request was
        self.counts = {"data": 0, "events": 0, "exceptions": 0}
        self._probes = set()
        self._last_message = time.monotonic()
        self._done = threading.Event()
        self._stopping = threading.Event()
        self._end_reason = None
        self._stop_signal = None
        self._lock = threading.Lock()

    # -- connecting ---------------------------------------------------------------

    def connect(self):
        if not self.force_standin:
            try:
                self.sim = simwire.Sim(APPLICATION_NAME)
                return "connected to the simulator"
            except OSError as error:
                reason = "no simulator reachable (%s)" % _describe_error(error)
        else:
            reason = "--standin given"
        self.standin = _BackgroundStandIn()
        self.sim = simwire.Sim(APPLICATION_NAME)
        return "%s; started the stand-in simulator in the background" % reason

    def _note(self, description):
        self.sent[self.sim.get_last_sent_packet_id()] = description

    def ask(self):
        """Subscribes to the events, defines the data set and asks for it
        every second. A request the simulator refuses comes back as an
        exception message naming its send id."""
        for event_id, name in enumerate(self.events, start=1):
            self.sim.subscribe_to_system_event(event_id, name)
            self._note('subscribe_to_system_event(%d, "%s")' % (event_id, name))
        for datum in self.datums:
            self.sim.add_to_data_definition(DEFINE_ID, datum.name, datum.unit, datum.datatype)
            self._note('add_to_data_definition(%d, "%s", "%s", %s)'
                       % (DEFINE_ID, datum.name, datum.unit, datum.datatype.name))
        self.sim.request_data_on_sim_object(REQUEST_ID, DEFINE_ID, USER_OBJECT, PERIOD.SECOND,
                                            0, 0, 0, 0)
        self._note("request_data_on_sim_object(%d, %d, %d, SECOND)"
                   % (REQUEST_ID, DEFINE_ID, USER_OBJECT))

    # -- receiving ---------------------------------------------------------------

    def _receive_all(self):
        while not self._stopping.is_set():
            message = self.sim.receive()
            header = message.as_base()
            if header is None:
                continue  # interrupted, or a signal left over: ask again
            self._last_message = time.monotonic()
            with self._lock:
                if self._show(header, message):
                    return

    def _show(self, header, message):
        """Shows one message; True when it ends the connection."""
        if header.dwID == RECV_ID.OPEN:
            opened = message.as_open()
            self.display.say('connected to "%s" %d.%d.%d.%d' % (
                opened.szApplicationName, opened.dwApplicationVersionMajor,
                opened.dwApplicationVersionMinor, opened.dwApplicationBuildMajor,
                opened.dwApplicationBuildMinor))
        elif header.dwID in (RECV_ID.SIMOBJECT_DATA, RECV_ID.SIMOBJECT_DATA_BYTYPE):
            data = message.as_simobject_data()
            if data.dwRequestID == REQUEST_ID and header.dwSize - SIMOBJECT_DATA_VALUE_OFFSET >= dataset.total_width(
                    self.datums):
                self.counts["data"] += 1
                raw = data.get_bytes(dataset.total_width(self.datums))
                self.display.data(self.counts["data"], dataset.decode(self.datums, raw))
        elif header.dwID == RECV_ID.EVENT:
            event = message.as_event()
            self.counts["events"] += 1
            name = (self.events[event.uEventID - 1] if 1 <= event.uEventID <= len(self.events)
                    else "event %d" % event.uEventID)
            self.display.event("%s (data %d)" % (name, event.dwData))
        elif header.dwID == RECV_ID.EXCEPTION:
            refused = message.as_exception()
            if refused.dwSendID in self._probes:
                return False
            self.counts["exceptions"] += 1
            self.display.exception("%s, index %d, for %s" % (
                _exception_name(refused.dwException), refused.dwIndex,
                self.sent.get(refused.dwSendID, "send id %d" % refused.dwSendID)))
        elif header.dwID == RECV_ID.QUIT:
            self._end_reason = "the simulator quit"
            self._done.set()
            return True
        return False

    def _probe(self):
        """Sends a harmless request to learn whether the connection still
        stands; the simulator's refusal of it is not shown."""
        try:
            self.sim.unsubscribe_from_system_event(0xFFFFFFFF)
        except OSError as error:
            self._end_reason = "connection lost (%s)" % _describe_error(error)
            self._done.set()
            return
        self._probes.add(self.sim.get_last_sent_packet_id())

    # -- the whole run ------------------------------------------------------------

    def run(self):
        started = time.monotonic()
        self.display.start("simwire demo: live values every second", self.datums)
        receiver = None
        restore = self._stop_on_signals()
        try:
            how = self.connect()
            self.display.say(how)
            self.ask()
            receiver = threading.Thread(target=self._receive_all, name="simwire-demo-receive",
                                        daemon=True)
            receiver.start()
            self._wait(started)
        except OSError as error:
            self._end_reason = "failed: %s" % _describe_error(error)
        finally:
            self._stopping.set()
            if self.sim is not None:
                self.sim.interrupt_receive()
            if receiver is not None:
                receiver.join(5.0)
            self.display.stop()
            self.sim = None  # closes the connection
            if self.standin is not None:
                self.standin.stop()
            restore()
        summary = "stopped after %.1f s (%s): %d data sets, %d events, %d exceptions" % (
            time.monotonic() - started, self._end_reason or "done", self.counts["data"],
            self.counts["events"], self.counts["exceptions"])
        self.display.say(summary)
        return 0 if self._end_reason is None or not self._end_reason.startswith("failed") else 1

    def _stop_on_signals(self):
        """Ctrl-C and SIGTERM end the wait instead of raising wherever the
        main thread is, so that the demo always stops the same clean way.
        Returns what puts the old handlers back."""
        if threading.current_thread() is not threading.main_thread():
            return lambda: None
        previous = {}

        def stop(number, frame):
            self._stop_signal = "Ctrl-C" if number == signal.SIGINT else "terminated"
            self._done.set()

        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            previous[signal.SIGINT] = signal.signal(signal.SIGINT, stop)
        if hasattr(signal, "SIGTERM"):
            previous[signal.SIGTERM] = signal.signal(signal.SIGTERM, stop)
        return lambda: [signal.signal(number, handler) for number, handler in previous.items()]

    def _wait(self, started):
        while not self._done.wait(0.1):
            now = time.monotonic()
            if self.seconds is not None and now - started >= self.seconds:
                self._end_reason = "time is up"
                return
            if now - self._last_message > SILENCE:
                self._last_message = now
                with self._lock:
                    self._probe()
        if self._stop_signal is not None:
            self._end_reason = self._stop_signal
