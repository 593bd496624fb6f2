"""Python-side figures, each next to its reference measured in the same run:
the wire-level loop (Sim.receive and the views) against a pure-Python socket
loop doing the same decode, the request-to-reply round trip against a raw
ping-pong of the same bytes, resident memory per idle connection, and CPU per
message at a realistic load. Figures only: nothing here passes or fails.

    python_bench.py [--smoke]    --smoke: small counts, a few seconds
"""

import functools
import gc
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

import simwire
from simwire.protocol_tables import (
    MESSAGE_HEADER_SIZE,
    SIMOBJECT_DATA_VALUE_OFFSET,
    PacketId,
    RecvId,
)
from simwire.standin import locations, messages

SMOKE = "--smoke" in sys.argv
HERE = os.path.dirname(os.path.abspath(__file__))
# Plain ints, as a loop written without the library would have them.
RECV_ID_SIMOBJECT_DATA = int(RecvId.SIMOBJECT_DATA)
HEADER_SIZE = MESSAGE_HEADER_SIZE
VALUE_OFFSET = SIMOBJECT_DATA_VALUE_OFFSET


class Peer:
    """bench_peer.py in its own process, listening on the pipe's socket."""

    def __init__(self, *arguments: str) -> None:
        self.path = locations.pipe_path()
        locations.make_private_dirs(os.path.dirname(self.path))
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "bench_peer.py"), self.path] + list(arguments),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        assert self.process.stdout is not None
        self.process.stdout.readline()  # "ready"

    def connect(self) -> socket.socket:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.connect(self.path)
        return connection

    def __enter__(self) -> "Peer":
        return self

    def __exit__(self, *_: object) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait()


def resident_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE") // 1024


def python_loop(connection: socket.socket, count: int) -> float:
    """What a user would write without the library: recv_into a buffer, cut
    the messages by their size, read the first FLOAT64 of each data message."""
    buffer = bytearray(256 * 1024)
    view = memoryview(buffer)
    unpack_from = struct.unpack_from
    have = at = taken = 0
    total = 0.0
    while taken < count:
        if at:
            buffer[: have - at] = buffer[at:have]
            have -= at
            at = 0
        received = connection.recv_into(view[have:])
        if not received:
            break
        have += received
        while have - at >= HEADER_SIZE:
            size, kind = unpack_from("<I4xI", buffer, at)
            if size > have - at:
                break
            if kind == RECV_ID_SIMOBJECT_DATA:
                total += unpack_from("<d", buffer, at + VALUE_OFFSET)[0]
                taken += 1
            at += size
    return total


def sim_loop(sim: simwire.Sim, count: int) -> float:
    """The wire-level loop: Sim.receive, the header view, the data view's value bytes."""
    unpack = struct.unpack
    taken = 0
    total = 0.0
    while taken < count:
        message = sim.receive()
        header = message.as_base()
        if header is None:
            continue
        if header.dwID == RECV_ID_SIMOBJECT_DATA:
            # A data message always has its view: no check on the measured path.
            view = message.as_simobject_data()
            total += unpack("<d", view.get_bytes(8))[0]  # type: ignore[union-attr]
            taken += 1
    return total


def timed(run: Callable[[], object]) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def line(what: str, value: str, reference_name: str, reference: str, ratio: "float | str") -> None:
    """One figure beside its reference from the same run, and their ratio (a
    number, or the words that stand in its place: a spread, a target)."""
    tail = "ratio %.3f" % ratio if isinstance(ratio, float) else ratio
    print("%-44s %22s | %-24s %18s | %s" % (what, value, reference_name, reference, tail))


def bench_receive_loops() -> None:
    count = 20000 if SMOKE else 3000000
    with Peer("stream", "48", str(count)) as peer:
        connection = peer.connect()
        python_seconds = timed(lambda: python_loop(connection, count))
        connection.close()
        sim = simwire.Sim("bench")
        sim_seconds = timed(functools.partial(sim_loop, sim, count))
        del sim
        gc.collect()
    line(
        "Sim.receive loop, 48-byte data messages",
        "%.0f msg/s" % (count / sim_seconds),
        "pure-Python loop",
        "%.0f msg/s" % (count / python_seconds),
        python_seconds / sim_seconds,
    )


def record_loop(
    connection: socket.socket,
    count: int,
    requests: Optional[Dict[int, Any]],
    record: Callable[[float], Any],
) -> float:
    """What a user would write without the library to get the high-level
    client's items: the pure-Python loop, and per data message the same
    items, the data set's named tuple inside a ``Data`` for its request
    (``requests`` by request id; None builds the named tuple alone)."""
    buffer = bytearray(256 * 1024)
    view = memoryview(buffer)
    unpack_from = struct.unpack_from
    data = simwire.Data
    have = at = taken = 0
    total = 0.0
    while taken < count:
        if at:
            buffer[: have - at] = buffer[at:have]
            have -= at
            at = 0
        received = connection.recv_into(view[have:])
        if not received:
            break
        have += received
        while have - at >= HEADER_SIZE:
            size, kind = unpack_from("<I4xI", buffer, at)
            if size > have - at:
                break
            if kind == RECV_ID_SIMOBJECT_DATA:
                request_id, object_id, entry, out_of, value = unpack_from(
                    "<II8xII4xd", buffer, at + HEADER_SIZE
                )
                values = record(value)
                if requests is not None:
                    values = data(requests[request_id], object_id, entry, out_of, values).values
                total += values.altitude
                taken += 1
            at += size
    return total


def item_loop(client: "simwire.Client", count: int) -> float:
    """The high-level client's item loop: iterate, keep the data items."""
    data = simwire.Data
    taken = 0
    total = 0.0
    for item in client:
        if type(item) is data:
            total += item.values.altitude
            taken += 1
            if taken == count:
                break
    return total


def high_level_item_loop(count: int) -> Tuple[float, float, float]:
    """The seconds of the high-level client's item loop, of the pure-Python
    loop building the same items and of that loop building the named tuple
    alone, each over ``count`` 48-byte data messages
    of the stream peer. The peer's messages answer request 1 of data
    definition 1: the first ids a new client assigns."""
    with Peer("stream", "48", str(count)) as peer:
        client = simwire.connect("bench", timeout=10)
        data_set = client.data_set(altitude=("PLANE ALTITUDE", "feet"))
        request = client.request(data_set, period=simwire.PERIOD.SECOND)
        assert (data_set.define_id, request.request_id) == (1, 1), "the peer answers ids 1"
        client_seconds = timed(functools.partial(item_loop, client, count))
        client.close()
        del client
        gc.collect()
        connection = peer.connect()
        python_seconds = timed(
            lambda: record_loop(connection, count, {1: request}, data_set.record)
        )
        connection.close()
        connection = peer.connect()
        record_seconds = timed(lambda: record_loop(connection, count, None, data_set.record))
        connection.close()
    return client_seconds, python_seconds, record_seconds


def spread(values: List[float]) -> str:
    """The median of the values with their range, for a ratio over rounds."""
    ordered = sorted(values)
    return "%.3f (%.3f-%.3f)" % (ordered[len(ordered) // 2], ordered[0], ordered[-1])


def median(values: List[float]) -> float:
    return sorted(values)[len(values) // 2]


def bench_item_loop() -> None:
    count = 20000 if SMOKE else 1000000
    rounds = [high_level_item_loop(count) for _ in range(1 if SMOKE else 3)]
    seconds = median([r[0] for r in rounds])
    python_seconds = median([r[1] for r in rounds])
    record_seconds = median([r[2] for r in rounds])
    line(
        "high-level item loop, 48-byte data messages",
        "%.0f msg/s" % (count / seconds),
        "pure-Python, same items",
        "%.0f msg/s" % (count / python_seconds),
        "ratio " + spread([python / client for client, python, _ in rounds]),
    )
    print(
        "%-44s %22s | (the pure-Python loop building the named tuple alone: %.0f msg/s,"
        " ratio %.3f)" % ("", "", count / record_seconds, record_seconds / seconds)
    )


def item_load_round(objects: int, rate: float, seconds: float) -> Tuple[float, float]:
    """CPU per message of the high-level item loop and of the pure-Python
    loop building the same items, each on its own paced stream."""
    arguments = ("paced", str(objects), str(rate), str(seconds))
    with Peer(*arguments) as peer:
        client = simwire.connect("bench", timeout=10)
        data_set = client.data_set(altitude=("PLANE ALTITUDE", "feet"))
        request = client.request(data_set, period=simwire.PERIOD.SECOND)
        client_cpu = cpu_per_message(functools.partial(item_loop, client), objects, rate, seconds)
        client.close()
        connection = peer.connect()
        python_cpu = cpu_per_message(
            lambda n: record_loop(connection, n, {1: request}, data_set.record),
            objects,
            rate,
            seconds,
        )
        connection.close()
        del client
        gc.collect()
    return client_cpu, python_cpu


def bench_item_load() -> None:
    objects, rate, seconds = 200, 60.0, (0.5 if SMOKE else 4.0)
    rounds = [item_load_round(objects, rate, seconds) for _ in range(1 if SMOKE else 3)]
    line(
        "item loop CPU per message, %d x %.0f/s" % (objects, rate),
        "%.2f us" % (median([r[0] for r in rounds]) * 1e6),
        "pure-Python, same items",
        "%.2f us" % (median([r[1] for r in rounds]) * 1e6),
        "ratio " + spread([client / python for client, python in rounds]),
    )


def request_packet(send_id: int) -> bytes:
    """A data request (request 1, definition 1, the user's object, every second)."""
    return messages.request_packet(
        PacketId.REQUEST_DATA_ON_SIM_OBJECT, send_id, struct.pack("<8I", 1, 1, 0, 4, 0, 0, 0, 0)
    )


def bench_round_trip() -> None:
    """Blocks of raw rounds and library rounds take turns on two connections
    to the same peer, so that both see the same state of a noisy machine."""
    blocks = 2 if SMOKE else 20
    rounds = 150 if SMOKE else 1000
    with Peer("echo") as peer:
        connection = peer.connect()
        sim = simwire.Sim("bench")
        while sim.receive().as_base() is None:  # the reply to the handshake
            pass

        def raw() -> None:
            for n in range(rounds):
                connection.sendall(request_packet(n + 2))
                got = 0
                while got < 48:
                    got += len(connection.recv(48 - got))

        def library(sim: simwire.Sim = sim) -> None:
            for _ in range(rounds):
                sim.request_data_on_sim_object(1, 1, 0, simwire.PERIOD.SECOND, 0, 0, 0, 0)
                while sim.receive().as_base() is None:
                    pass

        raw_seconds = library_seconds = 0.0
        for _ in range(blocks):
            raw_seconds += timed(raw)
            library_seconds += timed(library)
        connection.close()
        del sim
        gc.collect()
    line(
        "round trip request to reply, through Sim",
        "%.1f us" % (library_seconds / (blocks * rounds) * 1e6),
        "raw ping-pong",
        "%.1f us" % (raw_seconds / (blocks * rounds) * 1e6),
        library_seconds / raw_seconds,
    )


def bench_idle_memory() -> None:
    count = 64 if SMOKE else 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count + 256)), hard))
    with Peer("hold") as peer:
        gc.collect()
        before = resident_kib()
        raw: List[socket.socket] = [peer.connect() for _ in range(count)]
        raw_kib = (resident_kib() - before) / count
        for connection in raw:
            connection.close()
        del raw
        gc.collect()
        before = resident_kib()
        sims = [simwire.Sim("idle %d" % n) for n in range(count)]
        time.sleep(0.5)  # every handshake written, every first read posted
        sim_kib = (resident_kib() - before) / count
        del sims
        gc.collect()
    line(
        "resident memory per idle connection (%d)" % count,
        "%.1f KiB" % sim_kib,
        "goal",
        "64 KiB",
        sim_kib / 64,
    )
    print("%-44s %22s | (a raw Python socket to the same peer: %.1f KiB)" % ("", "", raw_kib))


def cpu_per_message(
    consume: Callable[[int], object], objects: int, rate: float, seconds: float
) -> float:
    count = int(objects * int(rate * seconds))
    start = time.process_time()
    consume(count)
    return (time.process_time() - start) / count


def bench_realistic_load() -> None:
    objects, rate, seconds = 200, 60.0, (1.0 if SMOKE else 10.0)
    arguments = ("paced", str(objects), str(rate), str(seconds))
    with Peer(*arguments) as peer:
        connection = peer.connect()
        python_cpu = cpu_per_message(lambda n: python_loop(connection, n), objects, rate, seconds)
        connection.close()
    with Peer(*arguments):
        sim = simwire.Sim("bench")
        sim_cpu = cpu_per_message(functools.partial(sim_loop, sim), objects, rate, seconds)
        del sim
        gc.collect()
    line(
        "CPU per message, %d objects x %.0f/s" % (objects, rate),
        "%.2f us" % (sim_cpu * 1e6),
        "pure-Python loop",
        "%.2f us" % (python_cpu * 1e6),
        sim_cpu / python_cpu,
    )


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        pipes = os.path.join(folder, "pipes")
        os.mkdir(pipes, 0o700)
        os.environ["SIMWIRE_PIPE_DIR"] = pipes
        os.environ["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry.ini")
        print("== Python (CPython %d.%d)" % sys.version_info[:2])
        bench_receive_loops()
        bench_item_loop()
        bench_round_trip()
        bench_idle_memory()
        bench_realistic_load()
        bench_item_load()


if __name__ == "__main__":
    main()
