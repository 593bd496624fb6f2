"""The broker side: one MQTT connection with its last will, its own
reconnects (with back-off), and what waits in the backlog while it is away.

Publishing happens on the caller's thread and the connection's callbacks on
the MQTT library's network thread; one lock orders them, so that a value
published while the broker comes back is sent after the backlog, never
before it.

On a link slower than the values come, the bytes waiting for the broker are
kept few: the library is handed at most a small window of messages not yet
written, the socket holds few unsent bytes, and the rest waits in the
outbox, bounded. A keep-alive ping then waits behind seconds of data at
most, never behind minutes of it, so the connection holds.
"""

import collections
import logging
import os
import socket
import ssl
import sys
import threading
import time
from typing import TYPE_CHECKING, Any, Deque, Hashable, Optional, Sequence, Tuple

from .._error_root import Error
from .backlog import Backlog, Message
from .outbox import Outbox
from .settings import BrokerSettings

#: A message of a burst: a retained value (key None), or a sample of ``key``.
Outgoing = Tuple[Optional[Hashable], str, bytes]

if TYPE_CHECKING:
    import paho.mqtt.client as mqtt

#: What a user without the MQTT library is told.
INSTALL_HINT = (
    "the bridge needs the MQTT client library, which is an optional part of "
    "simwire: pip install 'simwire[bridge]'"
)

#: Seconds between reconnect attempts: the first and the longest.
RECONNECT_FIRST = 1
RECONNECT_LIMIT = 30

#: Seconds of silence after which client and broker check the connection.
KEEPALIVE = 30

#: Bytes handed to the library and not yet written to the socket, at most:
#: what the link carries in WINDOW_SECONDS, measured as it goes, and never
#: less than WINDOW_BYTES nor more than WINDOW_BYTES_MOST. On a slow link it
#: is what a keep-alive ping may wait behind, with the socket's unsent bytes
#: (UNSENT_BYTES); on a fast one it leaves the library's network thread
#: enough to write while the bridge holds the interpreter.
WINDOW_SECONDS = 0.5
WINDOW_BYTES = 8192
WINDOW_BYTES_MOST = 1 << 20
WINDOW_MESSAGES = 20000
UNSENT_BYTES = 8192

#: At QoS 1: messages waiting in the outbox before publishing waits for room.
OUTBOX_LIMIT = 2000

#: Seconds between the first value that gave way in the outbox and a later
#: one, for the two to say a slow link rather than a burst.
SLOW_AFTER = 1.0

#: Seconds between two log lines about a slow link.
SLOW_NOTE_EVERY = 60.0

#: QoS 1 messages on their way at once, and queued behind them at most; past
#: that the MQTT library refuses a message instead of holding it.
INFLIGHT_LIMIT = 1000
QUEUED_LIMIT = 20000

#: CONNACK reason codes that mean the user name or password was not taken.
_CREDENTIAL_CODES = (0x86, 0x87)


class MissingExtra(Error, ImportError):
    """The MQTT client library is not installed."""


class BrokerError(Error):
    """The broker cannot be used: unreachable, refused the connection, or its
    certificate was not trusted. The message says which."""


def load_paho() -> Any:
    """The MQTT library's client module; MissingExtra when it is not there."""
    try:
        import paho.mqtt.client as mqtt_client
    except ImportError:
        raise MissingExtra(INSTALL_HINT)
    return mqtt_client


def new_client_id() -> str:
    """A client id of this run: the broker ends an older session of the same id."""
    return "simwire-bridge-" + os.urandom(6).hex()


class BrokerLink:
    """One broker connection: ``connect`` once, then publish from any thread
    until ``close``."""

    def __init__(
        self,
        settings: BrokerSettings,
        backlog: Backlog,
        log: logging.Logger,
        will: Optional[Message] = None,
        qos: int = 0,
        announce: bool = True,
        keepalive: int = KEEPALIVE,
    ) -> None:
        mqtt_client = load_paho()
        self.settings = settings
        self.qos = qos
        self.keepalive = keepalive
        self._backlog = backlog
        self._log = log
        self._announce = announce
        self._no_connection = mqtt_client.MQTT_ERR_NO_CONN
        self._queue_full = mqtt_client.MQTT_ERR_QUEUE_SIZE
        client: mqtt.Client = mqtt_client.Client(
            mqtt_client.CallbackAPIVersion.VERSION2,
            client_id=new_client_id(),
            protocol=mqtt_client.MQTTv311,
            clean_session=True,
        )
        self._client = client
        if settings.username is not None:
            client.username_pw_set(settings.username, settings.password)
        if will is not None:
            client.will_set(will[0], will[1], qos=1, retain=True)
        if settings.tls:
            try:
                client.tls_set(
                    ca_certs=settings.ca_file,
                    certfile=settings.cert_file,
                    keyfile=settings.key_file,
                    cert_reqs=ssl.CERT_REQUIRED,
                )
            except (OSError, ValueError) as error:  # ssl.SSLError is an OSError
                raise BrokerError("cannot use the TLS files: %s" % _reason(error))
        client.reconnect_delay_set(RECONNECT_FIRST, RECONNECT_LIMIT)
        client.max_inflight_messages_set(INFLIGHT_LIMIT)
        client.max_queued_messages_set(QUEUED_LIMIT)
        client.on_connect = self._on_connect
        client.on_disconnect = self._on_disconnect
        self._lock = threading.Lock()
        self._connected = False
        self._closing = False
        self._answered = threading.Event()
        self._refusal: Optional[str] = None
        self._lost_at: Optional[float] = None
        self._refusal_said = False
        self._overflow_said = False
        self._outbox = Outbox(qos == 0, OUTBOX_LIMIT, backlog.event_limit or 1)
        self._window: Deque[Tuple[Any, int]] = collections.deque()
        self._window_bytes = 0
        self._window_limit = WINDOW_BYTES
        self._written = 0
        self._written_since = time.monotonic()
        self._slow_noted_at: Optional[float] = None
        self._gave_way_at: Optional[float] = None
        self._released = False
        self._slow_noted = (0, 0, 0)
        #: At QoS 1: times publishing waited for the broker to take messages.
        self.waits = 0
        #: Messages handed to the broker connection so far.
        self.published = 0
        #: QoS 1 messages dropped because the broker took them slower than they came.
        self.overflowed = 0
        #: Times the connection came back after a loss.
        self.reconnects = 0

    @property
    def connected(self) -> bool:
        return self._connected

    # -- connecting --------------------------------------------------------

    def connect(self, timeout: float) -> None:
        """Connects and waits for the broker's answer; BrokerError saying
        why when it cannot. From then on the connection comes back by itself."""
        where = self.settings.address
        self._client.connect_timeout = timeout
        try:
            self._client.connect(self.settings.host, self.settings.port, self.keepalive)
        except ssl.SSLCertVerificationError as error:
            raise BrokerError(
                "the broker at %s showed a certificate that was not accepted (%s); "
                "--ca-file names the authority that signed it" % (where, error.verify_message)
            )
        except ssl.SSLError as error:
            raise BrokerError("TLS with the broker at %s failed: %s" % (where, _reason(error)))
        except ConnectionRefusedError:
            raise BrokerError(
                "nothing accepts connections at %s: is the broker running, on that port?" % where
            )
        except socket.gaierror as error:
            raise BrokerError(
                "the broker's host %r is not known: %s" % (self.settings.host, _reason(error))
            )
        except socket.timeout:
            raise BrokerError("the broker at %s did not answer within %g s" % (where, timeout))
        except OSError as error:
            raise BrokerError("cannot reach the broker at %s: %s" % (where, _reason(error)))
        self._client.loop_start()
        if not self._answered.wait(timeout):
            self._abandon()
            raise BrokerError(
                "the broker at %s took the connection but did not answer within %g s"
                % (where, timeout)
            )
        if self._refusal is not None:
            self._abandon()
            raise BrokerError(self._refusal)

    def _abandon(self) -> None:
        self._closing = True
        self._client.disconnect()
        self._client.loop_stop()

    def _on_connect(
        self, client: Any, userdata: Any, flags: Any, reason_code: Any, properties: Any
    ) -> None:
        try:
            if reason_code.is_failure:
                self._refused(_refusal_text(self.settings, reason_code))
                return
            _send_at_once(client)
            with self._lock:
                self._clear_window()
                self._connected = True
                self._refusal_said = False
                held = self._backlog.take_held()
                for topic, payload in list(self._backlog.retained.items()):
                    self._deliver(topic, topic, payload, True)
                for number, (topic, payload) in enumerate(held.samples):
                    self._deliver(("held", number), topic, payload, False)
                for topic, payload in held.events:
                    self._deliver(None, topic, payload, False)
                self._overflow_said = False
            self._connected_note(held.samples, held.events, held.dropped)
            self._answered.set()
        except Exception:  # the network thread must live on
            self._log.exception("handling the broker's answer failed")

    def _refused(self, text: str) -> None:
        if not self._answered.is_set():
            self._refusal = text
            self._answered.set()
        elif not self._refusal_said:
            self._refusal_said = True
            self._log.error("%s; trying again", text)

    def _connected_note(self, samples: Any, events: Any, dropped: int) -> None:
        if not self._answered.is_set():
            if not self._announce:
                return
            self._log.info(
                "connected to the broker at %s%s%s",
                self.settings.address,
                " with TLS" if self.settings.tls else "",
                " as %s" % self.settings.username if self.settings.username else "",
            )
            return
        self.reconnects += 1
        away = 0.0 if self._lost_at is None else time.monotonic() - self._lost_at
        self._log.warning(
            "the broker is back after %.1f s: sent %d retained values, %d samples and "
            "%d events that waited; %d events were dropped (the queue holds %d)",
            away,
            len(self._backlog.retained),
            len(samples),
            len(events),
            dropped,
            self._backlog.event_limit,
        )
        self._lost_at = None

    def _lost(self, reason: str) -> None:
        """Notes a loss once, whether the network thread or a publish saw it first."""
        if self._lost_at is None and not self._closing:
            self._lost_at = time.monotonic()
            self._log.warning(
                "lost the broker at %s (%s); reconnecting", self.settings.address, reason
            )

    def _on_disconnect(
        self, client: Any, userdata: Any, flags: Any, reason_code: Any, properties: Any
    ) -> None:
        try:
            with self._lock:
                was = self._connected
                self._connected = False
                self._to_backlog()
            if not self._answered.is_set():
                self._refusal = "the broker at %s closed the connection without answering (%s)" % (
                    self.settings.address,
                    reason_code,
                )
                if not self.settings.tls:
                    self._refusal += "; a TLS listener wants mqtts://"
                self._answered.set()
            elif was:
                self._lost(str(reason_code))
        except Exception:
            self._log.exception("handling the loss of the broker failed")

    # -- publishing --------------------------------------------------------

    def _send(self, topic: str, payload: bytes, retain: bool, qos: Optional[int] = None) -> bool:
        """Hands a message to the connection; False when it has just gone
        (the library drops a QoS 0 message then, and keeps a QoS 1 one)."""
        info = self._client.publish(topic, payload, self.qos if qos is None else qos, retain)
        return self._sent(info, topic, payload)

    def _sent(self, info: Any, topic: str, payload: bytes) -> bool:
        """What the library said to a message handed to it; as ``_send``."""
        if info.rc == self._no_connection:
            # Gone before the network thread told us: the rest waits from now on.
            self._connected = False
            self._lost("the connection closed")
            self._to_backlog()
            return self.qos != 0
        if info.rc == self._queue_full:
            self.overflowed += 1
            if self.overflowed == 1:
                self._log.warning(
                    "the broker takes messages slower than they come and %d wait for it: "
                    "further ones are dropped, and counted",
                    QUEUED_LIMIT,
                )
            return True
        self.published += 1
        size = len(payload) + len(topic) + 5
        self._window.append((info, size))
        self._window_bytes += size
        return True

    # -- the window and the outbox (all under the lock) ---------------------

    def _room(self) -> bool:
        """Whether the library may be handed another message now."""
        if self._window_bytes < self._window_limit and len(self._window) < WINDOW_MESSAGES:
            return True
        window = self._window
        written = 0
        while window and window[0][0].is_published():
            written += window.popleft()[1]
        self._window_bytes -= written
        self._written += written
        now = time.monotonic()
        if now - self._written_since >= 1.0:
            carried = self._written / (now - self._written_since) * WINDOW_SECONDS
            self._window_limit = int(min(WINDOW_BYTES_MOST, max(WINDOW_BYTES, carried)))
            self._written, self._written_since = 0, now
        return self._window_bytes < self._window_limit and len(window) < WINDOW_MESSAGES

    def _clear_window(self) -> None:
        # What the library had not written when the connection went, it drops
        # (QoS 0) or sends again itself (QoS 1): either way no longer ours to count.
        self._window.clear()
        self._window_bytes = 0

    def _deliver(self, key: Optional[Hashable], topic: str, payload: bytes, retain: bool) -> bool:
        """Sends now when the window has room and nothing waits, else lets it
        wait in the outbox; False when the connection turned out gone."""
        if not self._outbox and self._room():
            return self._send(topic, payload, retain)
        if self._outbox.put(key, topic, payload, retain):
            self._note_slow()
        self._pump()
        return True

    def _pump(self) -> None:
        outbox = self._outbox
        while outbox and self._connected and self._room():
            message = outbox.take()
            assert message is not None
            if not self._send(message[1], message[2], message[3]):
                self._hold(message)
                break

    def _to_backlog(self) -> None:
        """The connection went: what waited in the outbox waits for the next
        one as the backlog keeps things (retained values are kept there already)."""
        self._clear_window()
        for message in self._outbox.take_all():
            self._hold(message)

    def _hold(self, message: Any) -> None:
        key, topic, payload, retain = message
        if retain:
            return
        if key is None:
            self._backlog.queue_event(topic, payload)
        else:
            self._backlog.hold_sample(key, topic, payload)

    def _note_slow(self) -> None:
        """Says at once that the link is slow, then at most once a minute how
        many values gave way meanwhile."""
        now = time.monotonic()
        if self._slow_noted_at is not None and now - self._slow_noted_at < SLOW_NOTE_EVERY:
            return
        if self.qos == 0:
            first = self._gave_way_at
            if first is None or now - first > SLOW_NOTE_EVERY:
                self._gave_way_at = now
                return
            if now - first < SLOW_AFTER:
                return  # a burst (the retained values on connect): not a slow link
        counts = (self._outbox.replaced, self._outbox.events_dropped, self.waits)
        before = self._slow_noted
        self._slow_noted_at, self._slow_noted = now, counts
        if self.qos == 0:
            self._log.warning(
                "the broker link carries less than the values come: %d values were replaced "
                "by newer ones of their topic before they went out, %d events dropped%s",
                counts[0] - before[0],
                counts[1] - before[1],
                " (since the last note)" if before != (0, 0, 0) else "",
            )
        else:
            self._log.warning(
                "the broker link carries less than the values come: taking values from the "
                "simulator waited %d times for the broker%s",
                counts[2] - before[2],
                " (since the last note)" if before != (0, 0, 0) else "",
            )

    @property
    def waiting(self) -> int:
        """Messages in the outbox."""
        return len(self._outbox)

    @property
    def replaced(self) -> int:
        """QoS 0 values replaced by newer ones while the link was slow."""
        return self._outbox.replaced

    @property
    def slow_events_dropped(self) -> int:
        """QoS 0 events dropped while the link was slow."""
        return self._outbox.events_dropped

    def release(self) -> None:
        """Lets a publisher held back for room go on (the bridge is stopping:
        what it publishes now waits in the outbox, past its bound, or is
        dropped with the connection). From any thread."""
        self._released = True

    def pump(self) -> None:
        """Hands waiting messages to the connection as the window empties;
        the bridge calls it between values."""
        if self._outbox:
            with self._lock:
                self._pump()

    def _wait_for_room(self) -> None:
        """At QoS 1, with the outbox full: holds the caller (and so the
        simulator's values, which queue on its side) until the broker took
        some, or the connection went."""
        waited = False
        while True:
            with self._lock:
                self._pump()
                if not (self._connected and self._outbox.full) or self._closing or self._released:
                    return
                oldest = self._window[0][0] if self._window else None
                if not waited:
                    waited = True
                    self.waits += 1
                    self._note_slow()
            if oldest is None:
                time.sleep(0.01)
            else:
                try:
                    oldest.wait_for_publish(0.05)
                except (RuntimeError, ValueError):  # the connection went meanwhile
                    pass

    def publish_retained(self, topic: str, payload: bytes) -> None:
        """A retained value: kept as the topic's latest and sent when connected."""
        if self._outbox.full:
            self._wait_for_room()
        with self._lock:
            self._backlog.keep(topic, payload)
            if self._connected:
                self._deliver(topic, topic, payload, True)

    def publish_many(self, messages: Sequence[Outgoing]) -> None:
        """Values and samples in order, with one turn of the lock: a value
        (``key`` None) as ``publish_retained``, a sample as ``publish_sample``.
        What a pass of the bridge publishes goes to the library in one burst,
        so that its network thread wakes for the burst rather than for each
        message: that hand-off is what costs most per message."""
        done = 0
        while done < len(messages):
            if self._outbox.full:
                self._wait_for_room()
            with self._lock:
                done = self._publish_from(messages, done)

    def _publish_from(self, messages: Sequence[Outgoing], start: int) -> int:
        """``publish_many`` under the lock, from ``start`` until the end or
        until the outbox is full at QoS 1 (the caller waits for room, then
        goes on): the index it stopped at."""
        retained = self._backlog.retained
        if not self._connected:
            for key, topic, payload in messages[start:]:
                if key is None:
                    retained[topic] = payload
                else:
                    self._backlog.hold_sample(key, topic, payload)
            return len(messages)
        outbox = self._outbox
        window = self._window
        publish = self._client.publish
        qos = self.qos
        sent = 0
        index = start
        try:
            for index in range(start, len(messages)):
                key, topic, payload = messages[index]
                value = key is None
                if value:
                    retained[topic] = payload
                if (
                    outbox
                    or not self._connected
                    or (self._window_bytes >= self._window_limit and not self._room())
                ):
                    if self._connected:
                        if not self._deliver(topic if value else key, topic, payload, value):
                            if not value:
                                self._backlog.hold_sample(key, topic, payload)
                        elif outbox.full:
                            return index + 1
                    elif not value:
                        self._backlog.hold_sample(key, topic, payload)
                    continue
                info = publish(topic, payload, qos, value)
                if info.rc:  # gone, or the library's queue full: the slow path says which
                    if not self._sent(info, topic, payload) and not value:
                        self._backlog.hold_sample(key, topic, payload)
                    continue
                size = len(payload) + len(topic) + 5
                window.append((info, size))
                self._window_bytes += size
                sent += 1
            return len(messages)
        finally:
            self.published += sent

    def publish_sample(self, key: Hashable, topic: str, payload: bytes) -> None:
        """A sample: sent, or while the broker is away kept as ``key``'s latest."""
        if self._outbox.full:
            self._wait_for_room()
        with self._lock:
            if not (self._connected and self._deliver(key, topic, payload, False)):
                self._backlog.hold_sample(key, topic, payload)

    def publish_event(self, topic: str, payload: bytes) -> None:
        """An event: sent, or while the broker is away queued."""
        if self._outbox.full:
            self._wait_for_room()
        with self._lock:
            if self._connected and self._deliver(None, topic, payload, False):
                return
            if self._backlog.queue_event(topic, payload) and not self._overflow_said:
                self._overflow_said = True
                self._log.warning(
                    "the broker is away and %d events wait for it: the oldest are "
                    "dropped from now on, and counted",
                    self._backlog.event_limit,
                )

    def close(self, last: Optional[Message] = None, timeout: float = 2.0) -> None:
        """Publishes ``last`` (retained, QoS 1) when connected, waits up to
        ``timeout`` for the broker to take it, and disconnects."""
        give_up = time.monotonic() + timeout
        while self._outbox and self._connected and time.monotonic() < give_up:
            self.pump()
            time.sleep(0.01)
        self._closing = True
        info = None
        with self._lock:
            if last is not None:
                self._backlog.keep(*last)
                if self._connected:
                    info = self._client.publish(last[0], last[1], 1, True)
        if info is not None:
            try:
                info.wait_for_publish(timeout)
            except (RuntimeError, ValueError):  # the connection went meanwhile
                pass
        self._client.disconnect()
        self._client.loop_stop()


#: The socket option that bounds a TCP socket's unsent bytes, where there is one.
_NOTSENT_LOWAT = getattr(
    socket, "TCP_NOTSENT_LOWAT", 25 if sys.platform.startswith("linux") else None
)


def _send_at_once(client: Any) -> None:
    """Turns off Nagle's algorithm on the connection's socket: the bridge
    sends many small messages, and with it each could wait for the broker's
    delayed acknowledgement of the one before (tens of milliseconds). And
    keeps the socket's unsent bytes few, so that on a slow link what waits
    waits in the outbox, where a newer value replaces an older one, rather
    than in the socket, ahead of the next keep-alive ping."""
    try:
        sock = client.socket()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if _NOTSENT_LOWAT is not None:
            sock.setsockopt(socket.IPPROTO_TCP, _NOTSENT_LOWAT, UNSENT_BYTES)
    except (AttributeError, OSError):  # no socket any more, or not TCP
        pass


def _reason(error: BaseException) -> str:
    reason = getattr(error, "reason", None) or getattr(error, "strerror", None)
    return str(reason or error)


def _refusal_text(settings: BrokerSettings, reason_code: Any) -> str:
    text = "the broker at %s refused the connection: %s" % (settings.address, reason_code)
    if int(reason_code.value) in _CREDENTIAL_CODES:
        if settings.username is None:
            text += " (it wants a user name and password: mqtt://USER@HOST, with the password "
            text += "in the environment or a file)"
        else:
            text += " (check the user name and the password)"
    return text


def check_broker(settings: BrokerSettings, timeout: float, log: logging.Logger) -> None:
    """Connects and disconnects at once: BrokerError when the broker cannot be
    used, before anything else is waited for."""
    link = BrokerLink(settings, Backlog(0), log, announce=False)
    link.connect(timeout)
    link.close()
