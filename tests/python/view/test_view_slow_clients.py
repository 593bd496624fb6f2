"""The view's server under clients that connect and then say nothing, or
too many of them: each waits a bounded time for its headers, the cap keeps
descriptors for the page, and running out of them is said once a minute."""

import asyncio
import errno
import http.client
import os
import socket
import time
import types

import pytest

from support.view import WAIT

pytest.importorskip("aiohttp")

PARTIAL = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"


def _half_open(port, count):
    """``count`` connections that each sent part of a request's headers."""
    held = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        sock.sendall(PARTIAL)
        held.append(sock)
    return held


def _page(port):
    """Fetches the page: (status, seconds it took)."""
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.request("GET", "/", headers={"Host": "127.0.0.1:%d" % port})
        response = connection.getresponse()
        response.read()
        return response.status, time.monotonic() - started
    finally:
        connection.close()


def _ended(sock):
    """What the server sent before it closed the connection."""
    sock.settimeout(WAIT)
    received = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return received
            received += chunk
    except ConnectionResetError:
        return received


def test_headers_that_do_not_come_in_time_end_the_connection(view_server, standin):
    standin()
    view = view_server(header_timeout=0.5)
    (slow,) = _half_open(view.port, 1)
    started = time.monotonic()
    answer = _ended(slow)
    assert answer.startswith(b"HTTP/1.1 408 ") and b"did not come within 0.5 s" in answer
    assert time.monotonic() - started < WAIT
    assert _page(view.port)[0] == 200
    assert view.on_loop(lambda: view.server.gate.timed_out) == 1


def test_at_the_cap_the_oldest_silent_connection_makes_room(view_server, standin):
    standin()
    view = view_server(max_connections=8)
    held = _half_open(view.port, 8)
    try:
        # The page still loads: the oldest silent one went for it.
        assert _page(view.port)[0] == 200
        assert _ended(held[0]) == b""
        assert view.on_loop(lambda: view.server.gate.evicted) >= 1
    finally:
        for sock in held:
            sock.close()


def test_when_every_connection_is_in_use_a_new_one_is_refused_in_words(view_server, standin):
    standin()
    view = view_server(max_connections=2)
    busy = []
    try:
        for _ in range(2):
            # Whole requests kept alive: in use, not silent.
            connection = http.client.HTTPConnection("127.0.0.1", view.port, timeout=WAIT)
            connection.request("GET", "/", headers={"Host": "127.0.0.1:%d" % view.port})
            connection.getresponse().read()
            busy.append(connection)
        refused = socket.create_connection(("127.0.0.1", view.port), timeout=WAIT)
        answer = _ended(refused)
        refused.close()
        assert answer.startswith(b"HTTP/1.1 503 ") and b"too many connections (2)" in answer
    finally:
        for connection in busy:
            connection.close()


@pytest.mark.skipif(os.name == "nt", reason="descriptor limits are POSIX")
def test_the_page_loads_while_1100_requests_hang_under_1024_descriptors(
    view_command, standin, capsys
):
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 1400
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip("this process may open %d files, fewer than the test holds" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    standin()
    view = view_command(open_files=1024)
    port = int(view.url.rsplit(":", 1)[1].strip("/"))
    held = []
    try:
        held = _half_open(port, 1100)
        timings = []
        for _ in range(3):
            status, seconds = _page(port)
            assert status == 200
            timings.append(seconds)
        with capsys.disabled():
            print(
                "\npage fetches with 1100 requests hanging: %s ms"
                % (", ".join("%.1f" % (t * 1000) for t in timings))
            )
    finally:
        for sock in held:
            sock.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert view.stop() in (0, 130)
    assert "Traceback" not in view.stderr_text
    assert view.stderr_text.count("Too many open files") <= 1


def test_running_out_of_descriptors_is_said_once_a_minute(monkeypatch):
    from simwire.view import connections

    said = []
    gate = connections.Gate(lambda: None, 4, said.append)
    loop = asyncio.new_event_loop()
    others = []
    monkeypatch.setattr(loop, "default_exception_handler", others.append)
    clock = [1000.0]
    monkeypatch.setattr(connections, "time", types.SimpleNamespace(monotonic=lambda: clock[0]))
    exhausted = {
        "message": "socket.accept() out of system resource",
        "exception": OSError(errno.EMFILE, "Too many open files"),
    }
    try:
        for _ in range(500):
            gate.loop_exception(loop, exhausted)
        clock[0] += connections.LOG_INTERVAL
        gate.loop_exception(loop, exhausted)
        gate.loop_exception(loop, {"message": "something else", "exception": ValueError()})
    finally:
        loop.close()
    assert said == [
        "cannot take more connections: too many open files (1 time since the last note; "
        "raise the limit of open files or close some clients)",
        "cannot take more connections: too many open files (500 times since the last note; "
        "raise the limit of open files or close some clients)",
    ]
    assert [context["message"] for context in others] == ["something else"]
