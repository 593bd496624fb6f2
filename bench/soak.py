"""Soak and scale figures for the client through the Python module.

Soak: open and close a Sim many times in one process, sampling the process's
descriptors, threads and resident memory as it goes; each sample is printed
next to the first one (taken after a warm-up) as a ratio.

Scale: open many Sims at once, have the peer feed each a few messages, take
them all, then close them all; prints the time to open, feed and close them
all next to the time of one open and close measured in the same run, and the
memory each idle connection costs.

The peer runs in a child process (this file with --serve), so that the
samples count the client alone. Figures only: nothing here passes or fails.

    python bench/soak.py [--cycles 10000] [--connections 1024] [--transport pipe|tcp4]
"""

import argparse
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional, Tuple


def raise_descriptor_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# -- the peer (child process) ------------------------------------------------


def serve(pipe_path: str, port_file: str, feed: int) -> None:
    """Accepts on the pipe and on TCP; answers each handshake with an open
    reply and `feed` events; reads and drops the rest; closes at end of stream."""
    from simwire.protocol_tables import REQUEST_SIZES, PacketId
    from simwire.standin import messages

    handshake_size = REQUEST_SIZES[PacketId.OPEN]  # what the client sends first
    raise_descriptor_limit()
    selector = selectors.DefaultSelector()
    pipe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    pipe.bind(pipe_path)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 0))
    for listener in (pipe, tcp):
        listener.listen(2048)
        listener.setblocking(False)
        selector.register(listener, selectors.EVENT_READ, None)
    with open(port_file + ".tmp", "w") as file:
        file.write(str(tcp.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    greeting = (
        messages.open_reply("soak peer", (0, 0, 0, 0), (0, 0, 0, 0))
        + messages.event_message(1) * feed
    )
    pending: Dict[socket.socket, int] = {}
    while True:
        for key, _ in selector.select():
            sock = key.fileobj
            assert isinstance(sock, socket.socket)
            if key.data is None:
                try:
                    connection, _ = sock.accept()
                except BlockingIOError:
                    continue
                connection.setblocking(True)
                pending[connection] = 0
                selector.register(connection, selectors.EVENT_READ, "connection")
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(sock)
                pending.pop(sock, None)
                sock.close()
                continue
            before = pending.get(sock, handshake_size)
            if before < handshake_size:
                pending[sock] = before + len(data)
                if pending[sock] >= handshake_size:
                    try:
                        sock.sendall(greeting)
                    except OSError:
                        pass  # the client is gone already: its end of stream follows


# -- the client (this process) -----------------------------------------------


def sample() -> Tuple[int, int, int]:
    """Descriptors, threads and resident KiB of this process."""
    descriptors = len(os.listdir("/proc/self/fd"))
    threads = len(os.listdir("/proc/self/task"))
    resident = 0
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                resident = int(line.split()[1])
    return descriptors, threads, resident


def take(sim: object, count: int, timeout: float = 10.0) -> int:
    """Takes `count` messages (the open reply included) within `timeout`
    seconds, after which a timer interrupts the wait; how many came."""
    import threading

    expired = threading.Event()

    def interrupt() -> None:
        expired.set()
        sim.interrupt_receive()  # type: ignore[attr-defined]

    timer = threading.Timer(timeout, interrupt)
    timer.daemon = True
    timer.start()
    taken = 0
    try:
        while taken < count and not expired.is_set():
            if sim.receive().as_base() is not None:  # type: ignore[attr-defined]
                taken += 1
    finally:
        timer.cancel()
        timer.join()
    return taken


def soak(simwire: object, cycles: int) -> float:
    """Open/close cycles with samples; the seconds of one cycle at the start."""
    print("soak: %d open/close cycles in one process" % cycles)
    print(
        "  %8s %12s %8s %13s %9s   %s"
        % (
            "cycle",
            "descriptors",
            "threads",
            "resident KiB",
            "ms/cycle",
            "ratios to the first sample",
        )
    )
    warm_up = min(100, max(cycles // 10, 1))
    step = max(cycles // 10, 1)
    first: Optional[Tuple[int, int, int, float]] = None
    started = time.monotonic()
    last_time, last_cycle = started, 0
    for cycle in range(1, cycles + 1):
        sim = simwire.Sim("soak")  # type: ignore[attr-defined]
        del sim
        if cycle == warm_up or cycle % step == 0 or cycle == cycles:
            now = time.monotonic()
            per_cycle = (now - last_time) / max(cycle - last_cycle, 1)
            last_time, last_cycle = now, cycle
            descriptors, threads, resident = sample()
            if first is None:
                first = (descriptors, threads, resident, per_cycle)
            print(
                "  %8d %12d %8d %13d %9.2f   fd x%.2f  threads x%.2f  rss x%.2f  time x%.2f"
                % (
                    cycle,
                    descriptors,
                    threads,
                    resident,
                    per_cycle * 1000,
                    descriptors / first[0],
                    threads / first[1],
                    resident / first[2],
                    per_cycle / first[3] if first[3] else 0.0,
                )
            )
    total = time.monotonic() - started
    print("  %d cycles in %.1f s" % (cycles, total))
    assert first is not None
    return first[3]


def scale(simwire: object, connections: int, feed: int, one_cycle: float) -> None:
    print("scale: %d concurrent connections, %d messages fed to each" % (connections, feed))
    descriptors0, threads0, resident0 = sample()
    started = time.monotonic()
    sims = [simwire.Sim("scale %d" % i) for i in range(connections)]  # type: ignore[attr-defined]
    opened = time.monotonic() - started
    taken = sum(take(sim, 1 + feed) for sim in sims)
    fed = time.monotonic() - started - opened
    descriptors1, threads1, resident1 = sample()
    started = time.monotonic()
    del sims
    closed = time.monotonic() - started
    descriptors2, threads2, resident2 = sample()
    print("  open all   %8.2f s   (%.2f ms each)" % (opened, opened / connections * 1000))
    print("  feed all   %8.2f s   %d of %d messages taken" % (fed, taken, connections * (1 + feed)))
    print("  close all  %8.2f s   (%.2f ms each)" % (closed, closed / connections * 1000))
    print(
        "  reference: one open and close in the soak %.2f ms; close all / (%d x that) = x%.2f"
        % (one_cycle * 1000, connections, closed / (connections * one_cycle) if one_cycle else 0.0)
    )
    print(
        "  open:  descriptors %d -> %d, threads %d -> %d, resident %d -> %d KiB "
        "(%.1f KiB per connection)"
        % (
            descriptors0,
            descriptors1,
            threads0,
            threads1,
            resident0,
            resident1,
            (resident1 - resident0) / connections,
        )
    )
    print(
        "  after close: descriptors %d (x%.2f of before open), threads %d (x%.2f), "
        "resident %d KiB (x%.2f)"
        % (
            descriptors2,
            descriptors2 / descriptors0,
            threads2,
            threads2 / threads0,
            resident2,
            resident2 / resident0,
        )
    )
    # Freed memory that the C allocator keeps for reuse, told apart from
    # memory still held: glibc gives back what it can on request.
    try:
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (AttributeError, OSError):
        return
    resident3 = sample()[2]
    print(
        "  after the allocator gave back its free memory: resident %d KiB (x%.2f of before open)"
        % (resident3, resident3 / resident0)
    )


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Soak and scale figures for the client.")
    parser.add_argument("--cycles", type=int, default=10000)
    parser.add_argument("--connections", type=int, default=1024)
    parser.add_argument(
        "--feed", type=int, default=10, help="messages the peer sends each connection"
    )
    parser.add_argument("--transport", choices=("pipe", "tcp4"), default="pipe")
    parser.add_argument(
        "--serve", nargs=2, metavar=("PIPE_PATH", "PORT_FILE"), help=argparse.SUPPRESS
    )
    options = parser.parse_args(argv)
    if options.serve:
        serve(options.serve[0], options.serve[1], options.feed)
        return 0

    raise_descriptor_limit()
    with tempfile.TemporaryDirectory(prefix="soak-") as folder:
        pipe_dir = os.path.join(folder, "pipes")
        os.mkdir(pipe_dir, 0o700)
        os.environ["SIMWIRE_PIPE_DIR"] = pipe_dir
        os.environ["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry.ini")
        from simwire.standin import locations

        pipe_path = locations.pipe_path()
        locations.make_private_dirs(os.path.dirname(pipe_path))
        port_file = os.path.join(folder, "port")
        peer = subprocess.Popen(
            [
                sys.executable,
                os.path.abspath(__file__),
                "--feed",
                str(options.feed),
                "--serve",
                pipe_path,
                port_file,
            ]
        )
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(port_file):
                if time.monotonic() > deadline or peer.poll() is not None:
                    print("soak: the peer did not start")
                    return 1
                time.sleep(0.05)
            if options.transport == "tcp4":
                with open(port_file) as file:
                    locations.publish_ports(int(file.read()), None)
                os.environ["SIMWIRE_PIPE_DIR"] = os.path.join(folder, "no-pipes")
            import simwire

            print("soak and scale over the %s" % options.transport)
            one_cycle = soak(simwire, options.cycles)
            scale(simwire, options.connections, options.feed, one_cycle)
        finally:
            peer.kill()
            peer.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
