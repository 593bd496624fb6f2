"""A hostile peer, seeded and reproducible, against a real client.

Each episode opens a ``Sim`` towards a peer that listens on the pipe or on
TCP, then sends it a random plan: valid messages of random kinds and sizes
(some as large as the client takes), junk messages of 4 to 11 bytes that the
client drops, in random pieces (whole, random splits, or one byte at a time),
sometimes all of it before the application reads a byte (a flood). The plan
ends in one way: the peer closes in order (sometimes in the middle of a
message), resets the connection, sends a size below 4 or above the limit, or
the application closes the Sim while messages still arrive.

Checked: no crash; no wait that outlives its interrupt by more than
``INTERRUPT_BOUND``; no receive that waits while a whole message is there;
every message delivered byte for byte and in order (all of them, or a prefix
after a reset, which discards what was in flight); after the end, the failure
code that the ending calls for.

Run alone: ``python tests/python/support/chaos.py --seconds 60 --seed 1``; a failed
episode prints the seed that repeats it (``--episode-seed``).
"""

import argparse
import os
import random
import socket
import struct
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import simwire
from simwire import status
from simwire.protocol_tables import (
    EVENT_MESSAGE_SIZE,
    MAX_MESSAGE_SIZE,
    MESSAGE_HEADER_SIZE,
    OPEN_REPLY_SIZE,
    PROTOCOL_VERSION,
    REQUEST_SIZES,
    SIMOBJECT_DATA_VALUE_OFFSET,
    PacketId,
    RecvId,
)
from simwire.standin import locations, messages

MAX_RECEIVE_SIZE = MAX_MESSAGE_SIZE  # what the client takes by default
INTERRUPT_BOUND = 1.0  # seconds from interrupt_receive to receive returning
EVENT_ID = int(RecvId.EVENT)
OPEN_ID = int(RecvId.OPEN)
DATA_ID = int(RecvId.SIMOBJECT_DATA)
HEADER = MESSAGE_HEADER_SIZE
VALUES = SIMOBJECT_DATA_VALUE_OFFSET

ENDINGS = ("close", "close-mid-message", "reset", "tiny-size", "huge-size", "client-close")
TRANSPORTS = ("pipe", "tcp4")

Decoded = Tuple[Any, ...]


class Plan(NamedTuple):
    """What the peer sends in one episode, and what the client must deliver."""

    stream: bytes  # every byte, in order, the ending's bytes included
    boundaries: List[int]  # stream offset at which each expected message is complete
    expected: List[Decoded]  # the valid messages, decoded as the checks read them
    ending: str
    pieces: str  # "whole", "split" or "drip"
    flood: bool


class EpisodeFailure(AssertionError):
    pass


def decode_bytes(raw: bytes) -> Decoded:
    """A message as the checks compare it: every field a view offers."""
    size, version, recv_id = struct.unpack_from("<3I", raw)
    if recv_id == EVENT_ID and size == EVENT_MESSAGE_SIZE:
        return (size, version, recv_id) + struct.unpack_from("<3I", raw, HEADER)
    if recv_id == OPEN_ID and size == OPEN_REPLY_SIZE:
        name = raw[HEADER:268].split(b"\0", 1)[0].decode("utf-8")
        return (size, version, recv_id, name) + struct.unpack_from("<8I", raw, 268)
    if recv_id == DATA_ID and size >= VALUES:
        # Bytes 36 to 39 are the one word no view reads.
        return (
            (size, version, recv_id) + struct.unpack_from("<6I", raw, HEADER) + (raw[VALUES:size],)
        )
    return (size, version, recv_id)


def decode_message(message: Any) -> Decoded:
    base = message.as_base()
    size, version, recv_id = base.dwSize, base.dwVersion, base.dwID
    if recv_id == EVENT_ID and size == EVENT_MESSAGE_SIZE:
        event = message.as_event()
        return (size, version, recv_id, event.uGroupID, event.uEventID, event.dwData)
    if recv_id == OPEN_ID and size == OPEN_REPLY_SIZE:
        reply = message.as_open()
        return (
            size,
            version,
            recv_id,
            reply.szApplicationName,
            reply.dwApplicationVersionMajor,
            reply.dwApplicationVersionMinor,
            reply.dwApplicationBuildMajor,
            reply.dwApplicationBuildMinor,
            reply.dwServerVersionMajor,
            reply.dwServerVersionMinor,
            reply.dwServerBuildMajor,
            reply.dwServerBuildMinor,
        )
    if recv_id == DATA_ID and size >= VALUES:
        data = message.as_simobject_data()
        return (
            size,
            version,
            recv_id,
            data.dwRequestID,
            data.dwObjectID,
            data.dwDefineID,
            data.dwFlags,
            data.dwentrynumber,
            data.dwoutof,
            data.get_bytes(size - VALUES),
        )
    return (size, version, recv_id)


def random_bytes(rng: random.Random, count: int) -> bytes:
    """``count`` bytes from the episode's generator, so that a seed repeats them."""
    return rng.getrandbits(8 * count).to_bytes(count, "little") if count > 0 else b""


def random_message(rng: random.Random, sequence: int) -> bytes:
    version = PROTOCOL_VERSION if rng.random() < 0.9 else rng.getrandbits(32)
    kind = rng.random()
    if kind < 0.35:
        return bytes(
            messages.message(
                EVENT_ID,
                struct.pack("<3I", rng.getrandbits(32), sequence, rng.getrandbits(32)),
                version,
            )
        )
    if kind < 0.45:
        # A bare header, or a message of a kind no view reads in full.
        recv_id = rng.choice((0, 5, 9, 12, 0x7FFFFFFF))
        return bytes(messages.message(recv_id, random_bytes(rng, rng.randrange(0, 64)), version))
    if rng.random() < 0.03:
        values = rng.randrange(0, MAX_RECEIVE_SIZE - VALUES + 1)
    else:
        values = rng.randrange(0, 600)
    body = struct.pack("<7I", sequence, *(rng.getrandbits(32) for _ in range(6)))
    return bytes(messages.message(DATA_ID, body + random_bytes(rng, values), version))


def make_plan(rng: random.Random, transport: str, short_junk: bool) -> Plan:
    pieces = rng.choice(("whole", "split", "split", "drip"))
    flood = pieces != "drip" and rng.random() < 0.15
    endings = [e for e in ENDINGS if e != "reset" or transport != "pipe"]
    ending = rng.choice(endings)
    count = rng.randrange(200, 2000) if flood else rng.randrange(0, 40)

    parts: List[bytes] = [messages.open_reply()]
    boundaries = [len(parts[0])]
    expected = [decode_bytes(parts[0])]
    length = boundaries[0]
    for sequence in range(count):
        if short_junk and rng.random() < 0.1:
            junk_size = rng.randrange(4, 12)
            parts.append(struct.pack("<I", junk_size) + random_bytes(rng, junk_size - 4))
            length += junk_size
        raw = random_message(rng, sequence)
        if pieces == "drip" and len(raw) > 400:
            raw = messages.message(EVENT_ID, struct.pack("<3I", 0, sequence, 0))
        parts.append(raw)
        length += len(raw)
        boundaries.append(length)
        expected.append(decode_bytes(raw))

    if ending == "close-mid-message":
        raw = random_message(rng, count)
        parts.append(raw[: rng.randrange(1, len(raw))])
    elif ending == "tiny-size":
        parts.append(
            struct.pack("<I", rng.randrange(0, 4)) + random_bytes(rng, rng.randrange(0, 20))
        )
    elif ending == "huge-size":
        size = rng.choice(
            (
                MAX_RECEIVE_SIZE + 1,
                0x7FFFFFFF,
                0xFFFFFFFF,
                rng.randrange(MAX_RECEIVE_SIZE + 1, 1 << 32),
            )
        )
        parts.append(
            struct.pack("<3I", size, PROTOCOL_VERSION, DATA_ID)
            + random_bytes(rng, rng.randrange(0, 200))
        )
    return Plan(b"".join(parts), boundaries, expected, ending, pieces, flood)


def expected_code(ending: str, transport: str) -> Optional[int]:
    if ending in ("close", "close-mid-message"):
        # end of stream on a pipe, on a socket
        return status.PIPE_BROKEN if transport == "pipe" else status.LINK_FAILED
    if ending == "reset":
        return status.CONNECTION_RESET
    if ending in ("tiny-size", "huge-size"):
        return status.E_ABORT  # a message of invalid size
    return None


class Listener:
    """Where the client finds the peer: the default pipe or a published TCP port."""

    def __init__(self, transport: str, folder: str) -> None:
        self.transport = transport
        pipe_dir = os.path.join(folder, "pipes-" + transport)
        os.mkdir(pipe_dir, 0o700)
        os.environ["SIMWIRE_PIPE_DIR"] = pipe_dir
        os.environ["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry-" + transport + ".ini")
        if transport == "pipe":
            path = locations.pipe_path()
            locations.make_private_dirs(os.path.dirname(path))
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.socket.bind(path)
            locations.publish_ports(None, None)
        else:
            self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.socket.bind(("127.0.0.1", 0))
            locations.publish_ports(self.socket.getsockname()[1], None)
        self.socket.listen(4)
        self.socket.settimeout(10.0)

    def accept(self) -> socket.socket:
        connection, _ = self.socket.accept()
        connection.settimeout(30.0)
        if self.transport != "pipe":
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return connection

    def close(self) -> None:
        self.socket.close()


class Peer(threading.Thread):
    """Serves one plan on one accepted connection."""

    def __init__(self, listener: Listener, plan: Plan, rng: random.Random) -> None:
        super().__init__(daemon=True)
        self.listener = listener
        self.plan = plan
        self.rng = rng
        self.sent = 0  # stream bytes handed to the transport
        self.finished = threading.Event()  # the whole plan, ending included, is done
        self.error: Optional[BaseException] = None

    def run(self) -> None:
        try:
            connection = self.listener.accept()
            try:
                self._serve(connection)
            finally:
                connection.close()
        except BaseException as error:  # reported by the episode
            self.error = error
        finally:
            self.finished.set()

    def _serve(self, connection: socket.socket) -> None:
        # The handshake is read whole, so that closing later sends an orderly
        # end rather than a reset for unread bytes.
        wanted = REQUEST_SIZES[PacketId.OPEN]
        got = b""
        while len(got) < wanted:
            chunk = connection.recv(wanted - len(got))
            if not chunk:
                return
            got += chunk
        stream = self.plan.stream
        while self.sent < len(stream):
            if self.plan.pieces == "whole":
                n = len(stream)
            elif self.plan.pieces == "drip":
                n = 1
            else:
                n = self.rng.choice((1, 2, 3, 7, 13, 100, 1000, 4096, 65536))
            try:
                connection.sendall(stream[self.sent : self.sent + n])
            except OSError:
                return  # the client closed or dropped the connection: its choice
            self.sent = min(len(stream), self.sent + n)
        if self.plan.ending == "reset":
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif self.plan.ending == "client-close":
            time.sleep(0.05)
            return
        # Every other ending: an orderly end of stream after the bytes above.


def may_have_reset(plan: Plan, peer: Peer) -> bool:
    return plan.ending == "reset" and peer.sent == len(plan.stream)


class Received(NamedTuple):
    message: Any
    interrupted_by_us: bool
    interrupt_to_return: float  # seconds from our interrupt to the return; 0 when none


def bounded_receive(sim: Any, timeout: float) -> Received:
    """receive(), interrupted after ``timeout`` seconds from a timer thread."""
    fired_at: List[float] = []

    def interrupt() -> None:
        fired_at.append(time.monotonic())
        sim.interrupt_receive()

    timer = threading.Timer(timeout, interrupt)
    timer.daemon = True
    timer.start()
    try:
        message = sim.receive()
    finally:
        timer.cancel()
        timer.join()
    returned = time.monotonic()
    return Received(message, bool(fired_at), returned - fired_at[0] if fired_at else 0.0)


def run_episode(
    seed: int, transport: str, listener: Listener, short_junk: bool, stall_timeout: float
) -> Dict[str, int]:
    """One connection; raises EpisodeFailure naming the seed when a check fails."""
    rng = random.Random(seed)
    plan = make_plan(rng, transport, short_junk)
    peer = Peer(listener, plan, random.Random(rng.getrandbits(64)))
    peer.start()

    def fail(what: str) -> None:
        raise EpisodeFailure(
            "episode seed %d (%s, %d messages, %s pieces%s, ending %s): %s"
            % (
                seed,
                transport,
                len(plan.expected),
                plan.pieces,
                ", flood" if plan.flood else "",
                plan.ending,
                what,
            )
        )

    sim = simwire.Sim("chaos")
    delivered: List[Decoded] = []
    try:
        if plan.flood:
            # The application takes nothing while the peer sends (or is held back).
            peer.finished.wait(5.0)
        stop_after = (
            rng.randrange(0, len(plan.expected) + 1) if plan.ending == "client-close" else None
        )
        while True:
            if stop_after is not None and len(delivered) >= stop_after:
                break
            # A reset discards what the client had not read yet: once the
            # peer may have reset, a missing message is no stall.
            complete_before = sum(1 for end in plan.boundaries if end <= peer.sent)
            owed = len(delivered) < complete_before and not may_have_reset(plan, peer)
            # A message that is owed gets the whole stall time to come; once
            # the peer is done and nothing is owed, a short wait ends the loop.
            wait = stall_timeout if owed or not peer.finished.is_set() else 0.3
            got = bounded_receive(sim, wait)
            if got.interrupted_by_us and got.interrupt_to_return > INTERRUPT_BOUND:
                fail("receive returned %.2f s after interrupt_receive" % got.interrupt_to_return)
            if got.interrupted_by_us and owed and not may_have_reset(plan, peer):
                # Only our interrupt ended the wait, though a whole message
                # had been sent before it began.
                fail(
                    "receive waited %.1f s with %d whole messages sent and %d delivered"
                    % (wait, complete_before, len(delivered))
                )
            if got.message.as_base() is not None:
                if len(delivered) >= len(plan.expected):
                    fail("a message beyond those sent: %r" % (decode_message(got.message),))
                delivered.append(decode_message(got.message))
                if delivered[-1] != plan.expected[len(delivered) - 1]:
                    fail(
                        "message %d differs: got %r, sent %r"
                        % (len(delivered) - 1, delivered[-1], plan.expected[len(delivered) - 1])
                    )
                continue
            if not got.interrupted_by_us:
                continue  # a wake without a message: ask again
            # Our interrupt ended a wait with nothing delivered.
            if not peer.finished.is_set():
                continue
            complete = sum(1 for end in plan.boundaries if end <= peer.sent)
            if plan.ending != "reset" and len(delivered) < complete:
                fail("%d of %d messages delivered before the end" % (len(delivered), complete))
            break
        if peer.error is not None:
            fail("the peer failed: %r" % (peer.error,))

        code = expected_code(plan.ending, transport)
        if code is not None:
            try:
                sim.unsubscribe_from_system_event(1)
            except OSError as error:
                got_code = getattr(error, "winerror", None)
                if got_code != code:
                    fail("failure code %r, expected %d (%s)" % (got_code, code, error))
            else:
                fail("a request succeeded after the connection ended")
    finally:
        sim = None
        peer.join(10.0)
        if peer.is_alive():
            fail("the peer did not finish")
    return {
        "episodes": 1,
        "messages": len(delivered),
        "bytes": peer.sent,
        "flood": int(plan.flood),
        "drip": int(plan.pieces == "drip"),
    }


def run(
    seconds: float,
    seed: int,
    transports: Sequence[str] = TRANSPORTS,
    short_junk: bool = True,
    stall_timeout: float = 2.0,
    report: Optional[Callable[[str], None]] = None,
    episode_seed: Optional[int] = None,
) -> Dict[str, int]:
    """Episodes on each transport in turn until ``seconds`` have passed (at
    least one each); the totals. Raises EpisodeFailure at the first failure."""
    totals: Dict[str, int] = {}
    with tempfile.TemporaryDirectory(prefix="chaos-") as folder:
        saved = {name: os.environ.get(name) for name in ("SIMWIRE_PIPE_DIR", "SIMWIRE_REGISTRY")}
        try:
            for index, transport in enumerate(transports):
                listener = Listener(transport, folder)
                try:
                    deadline = time.monotonic() + seconds / len(transports)
                    episode = 0
                    while episode == 0 or (episode_seed is None and time.monotonic() < deadline):
                        this_seed = (
                            episode_seed
                            if episode_seed is not None
                            else (seed * 1000003 + index) * 1000003 + episode
                        )
                        result = run_episode(
                            this_seed, transport, listener, short_junk, stall_timeout
                        )
                        for key, value in result.items():
                            totals[transport + " " + key] = (
                                totals.get(transport + " " + key, 0) + value
                            )
                        episode += 1
                finally:
                    listener.close()
                if report is not None:
                    report(
                        "%s: %d episodes, %d messages delivered intact, %d bytes"
                        % (
                            transport,
                            totals.get(transport + " episodes", 0),
                            totals.get(transport + " messages", 0),
                            totals.get(transport + " bytes", 0),
                        )
                    )
        finally:
            for name, saved_value in saved.items():
                if saved_value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = saved_value
    return totals


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument(
        "--episode-seed",
        type=int,
        default=None,
        help="repeat one episode (the seed a failure printed)",
    )
    parser.add_argument("--transports", default=",".join(TRANSPORTS))
    parser.add_argument(
        "--no-short-junk",
        action="store_true",
        help="leave out the 4 to 11 byte messages that the client drops",
    )
    parser.add_argument(
        "--stall-timeout",
        type=float,
        default=2.0,
        help="how long a receive may wait with a whole message there",
    )
    options = parser.parse_args(argv)
    started = time.monotonic()
    try:
        totals = run(
            options.seconds,
            options.seed,
            options.transports.split(","),
            not options.no_short_junk,
            options.stall_timeout,
            report=lambda line: print("chaos: " + line, flush=True),
            episode_seed=options.episode_seed,
        )
    except EpisodeFailure as failure:
        print("chaos: FAILED: %s" % failure, flush=True)
        return 1
    episodes = sum(v for k, v in totals.items() if k.endswith(" episodes"))
    print(
        "chaos: passed: %d episodes in %.0f s (seed %d)"
        % (episodes, time.monotonic() - started, options.seed),
        flush=True,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
