"""Python-side figures, each next to its reference measured in the same run:
the wire-level loop (Sim.receive and the views) against a pure-Python socket
loop doing the same decode, the request-to-reply round trip against a raw
ping-pong of the same bytes, resident memory per idle connection, and CPU per
message at a realistic load. Figures only: nothing here passes or fails.

    python_bench.py [--smoke]    --smoke: small counts, a few seconds
"""

import gc
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time
from typing import Callable, List, Optional, Tuple

import simwire
from simwire.standin import locations

SMOKE = "--smoke" in sys.argv
HERE = os.path.dirname(os.path.abspath(__file__))
RECV_ID_SIMOBJECT_DATA = 8
REQUEST_DATA_ON_SIM_OBJECT = 0xF000000E


class Peer:
    """bench_peer.py in its own process, listening on the pipe's socket."""

    def __init__(self, *arguments: str) -> None:
        self.path = locations.pipe_path()
        locations.make_private_dirs(os.path.dirname(self.path))
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "bench_peer.py"), self.path] + list(arguments),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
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
            buffer[:have - at] = buffer[at:have]
            have -= at
            at = 0
        received = connection.recv_into(view[have:])
        if not received:
            break
        have += received
        while have - at >= 12:
            size, kind = unpack_from("<I4xI", buffer, at)
            if size > have - at:
                break
            if kind == RECV_ID_SIMOBJECT_DATA:
                total += unpack_from("<d", buffer, at + 40)[0]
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
            total += unpack("<d", message.as_simobject_data().get_bytes(8))[0]
            taken += 1
    return total


def timed(run: Callable[[], object]) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def line(what: str, value: str, reference_name: str, reference: str, ratio: float) -> None:
    print("%-44s %22s | %-24s %18s | ratio %.3f" % (what, value, reference_name, reference, ratio))


def bench_receive_loops() -> None:
    count = 20000 if SMOKE else 3000000
    with Peer("stream", "48", str(count)) as peer:
        connection = peer.connect()
        python_seconds = timed(lambda: python_loop(connection, count))
        connection.close()
        sim = simwire.Sim("bench")
        sim_seconds = timed(lambda: sim_loop(sim, count))
        del sim
        gc.collect()
    line("Sim.receive loop, 48-byte data messages", "%.0f msg/s" % (count / sim_seconds),
         "pure-Python loop", "%.0f msg/s" % (count / python_seconds),
         python_seconds / sim_seconds)


def high_level_item_loop(count: int) -> Optional[float]:
    """SLOT for the high-level client's item loop (simwire.connect): decodes each
    data message into its record and gives the seconds for ``count`` messages
    from a peer started with ("stream", "48", str(count)). Runs only when
    simwire.connect exists; to be completed with that client's API."""
    if not hasattr(simwire, "connect"):
        return None
    return None  # to be completed once simwire.connect is merged


def bench_item_loop() -> None:
    count = 20000 if SMOKE else 3000000
    seconds = high_level_item_loop(count)
    if seconds is None:
        print("high-level item loop: skipped (simwire.connect is not there, or its slot is not filled in)")
        return
    with Peer("stream", "48", str(count)) as peer:
        connection = peer.connect()
        python_seconds = timed(lambda: python_loop(connection, count))
        connection.close()
    line("high-level item loop, 48-byte data messages", "%.0f msg/s" % (count / seconds),
         "pure-Python loop", "%.0f msg/s" % (count / python_seconds), python_seconds / seconds)


def request_packet(send_id: int) -> bytes:
    return struct.pack("<4I8I", 48, 5, REQUEST_DATA_ON_SIM_OBJECT, send_id, 1, 1, 0, 4, 0, 0, 0, 0)


def bench_round_trip() -> None:
    rounds = 300 if SMOKE else 20000
    with Peer("echo") as peer:
        connection = peer.connect()

        def raw() -> None:
            for n in range(rounds):
                connection.sendall(request_packet(n + 2))
                got = 0
                while got < 48:
                    got += len(connection.recv(48 - got))

        raw_seconds = timed(raw)
        connection.close()
        sim = simwire.Sim("bench")
        while sim.receive().as_base() is None:  # the reply to the handshake
            pass

        def library() -> None:
            for _ in range(rounds):
                sim.request_data_on_sim_object(1, 1, 0, simwire.PERIOD.SECOND, 0, 0, 0, 0)
                while sim.receive().as_base() is None:
                    pass

        library_seconds = timed(library)
        del sim
        gc.collect()
    line("round trip request to reply, through Sim", "%.1f us" % (library_seconds / rounds * 1e6),
         "raw ping-pong", "%.1f us" % (raw_seconds / rounds * 1e6), library_seconds / raw_seconds)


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
    line("resident memory per idle connection (%d)" % count, "%.1f KiB" % sim_kib,
         "goal", "64 KiB", sim_kib / 64)
    print("%-44s %22s | (a raw Python socket to the same peer: %.1f KiB)" % ("", "", raw_kib))


def cpu_per_message(consume: Callable[[int], object], objects: int, rate: float,
                    seconds: float) -> float:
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
        sim_cpu = cpu_per_message(lambda n: sim_loop(sim, n), objects, rate, seconds)
        del sim
        gc.collect()
    line("CPU per message, %d objects x %.0f/s" % (objects, rate), "%.2f us" % (sim_cpu * 1e6),
         "pure-Python loop", "%.2f us" % (python_cpu * 1e6), sim_cpu / python_cpu)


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


if __name__ == "__main__":
    main()
