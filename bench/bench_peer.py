"""The peer of the Python benchmarks, run as its own process so that it takes
no share of the measured interpreter: it listens on a Unix stream socket (the
pipe) and serves every connection in one of these ways.

    bench_peer.py PATH stream SIZE COUNT   an open reply, then COUNT data messages of SIZE
                                            bytes, as fast as read
    bench_peer.py PATH paced OBJECTS RATE SECONDS
                                            OBJECTS 48-byte data messages RATE times a second
    bench_peer.py PATH echo                one 48-byte data message for every request read
    bench_peer.py PATH timed COUNT GAP     COUNT 48-byte data messages GAP seconds apart, each
                                            holding the monotonic clock at its send
    bench_peer.py PATH hold                reads and drops whatever comes

It prints "ready" once it listens, and ends when its standard input closes.
"""

import functools
import os
import socket
import struct
import sys
import threading
import time
from typing import Callable, List

from simwire.protocol_tables import SIMOBJECT_DATA_VALUE_OFFSET
from simwire.standin import messages


def data_message(size: int, value: float) -> bytes:
    """An object-data message of ``size`` bytes whose first value is ``value``
    (request 1, the user's object, definition 1)."""
    values = struct.pack("<d", value)
    values += bytes(size - SIMOBJECT_DATA_VALUE_OFFSET - len(values))
    return messages.simobject_data(1, 0, 1, values)


def drain(connection: socket.socket) -> None:
    while connection.recv(65536):
        pass


def serve_stream(connection: socket.socket, size: int, count: int) -> None:
    # The answer to the handshake first, as a simulator gives it: the
    # high-level client's connect returns only once it is there. The other
    # readers skip what is no data message.
    connection.sendall(messages.open_reply("bench peer"))
    per_batch = max(1, 65536 // size)
    batch = data_message(size, 1.5) * per_batch
    sent = 0
    while sent < count:
        connection.sendall(
            batch if count - sent >= per_batch else data_message(size, 1.5) * (count - sent)
        )
        sent += per_batch
    drain(connection)


def serve_paced(connection: socket.socket, objects: int, rate: float, seconds: float) -> None:
    connection.sendall(messages.open_reply("bench peer"))  # as serve_stream does
    frame = data_message(48, 2.5) * objects
    start = time.monotonic()
    frames = int(rate * seconds)
    for n in range(frames):
        delay = start + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        connection.sendall(frame)
    drain(connection)


def serve_timed(connection: socket.socket, count: int, gap: float) -> None:
    # The monotonic clock is the system's, the same in every process here:
    # the reader's clock at arrival, less this, is the message's latency.
    connection.sendall(messages.open_reply("bench peer"))
    time.sleep(0.2)  # the client's connect returns and it starts waiting
    for _ in range(count):
        time.sleep(gap)
        connection.sendall(data_message(48, time.monotonic()))
    drain(connection)


def read_exactly(connection: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        more = connection.recv(size - len(data))
        if not more:
            raise EOFError
        data += more
    return data


def serve_echo(connection: socket.socket) -> None:
    reply = data_message(48, 3.5)
    try:
        while True:
            (size,) = struct.unpack("<I", read_exactly(connection, 4))
            read_exactly(connection, size - 4)
            connection.sendall(reply)
    except (EOFError, OSError):
        pass


def main(argv: List[str]) -> None:
    path, mode, arguments = argv[1], argv[2], argv[3:]
    serve: Callable[[socket.socket], None]
    if mode == "stream":
        serve = functools.partial(serve_stream, size=int(arguments[0]), count=int(arguments[1]))
    elif mode == "paced":
        serve = functools.partial(
            serve_paced,
            objects=int(arguments[0]),
            rate=float(arguments[1]),
            seconds=float(arguments[2]),
        )
    elif mode == "echo":
        serve = serve_echo
    elif mode == "timed":
        serve = functools.partial(serve_timed, count=int(arguments[0]), gap=float(arguments[1]))
    else:
        serve = drain
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4096)

    def run(connection: socket.socket) -> None:
        try:
            serve(connection)
        except OSError:
            pass
        finally:
            connection.close()

    def accept_forever() -> None:
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=run, args=(connection,), daemon=True).start()

    threading.Thread(target=accept_forever, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()  # ends when the benchmark closes our input


if __name__ == "__main__":
    threading.stack_size(256 * 1024)
    main(sys.argv)
