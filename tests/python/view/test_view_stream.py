"""The WebSocket stream without a browser: what it tells, what it takes from
a client and what it refuses, and a client that never reads."""

import asyncio
import base64
import http.client
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import time

import pytest

from simwire import DATATYPE
from simwire.view.session import DatumChoice

from support.view import WAIT, next_message, wait_for

aiohttp = pytest.importorskip("aiohttp", reason="the view's tests need simwire[view] (aiohttp)")

CLOCK = DatumChoice("SIMULATION TIME", "seconds", DATATYPE.FLOAT64)


def connect(view, path="/stream", **options):
    """An aiohttp session and a WebSocket on the view (close both)."""

    async def open_socket():
        session = aiohttp.ClientSession()
        try:
            socket = await session.ws_connect(view.url(path), **options)
        except BaseException:
            await session.close()
            raise
        return session, socket

    return open_socket()


def test_the_stream_tells_the_layout_values_events_and_state(view_server, standin):
    simulator = standin()
    view = view_server(datums=[CLOCK, DatumChoice("TITLE", None, DATATYPE.STRING64)])

    async def scenario():
        session, ws = await connect(view)
        async with session:
            hello = await next_message(ws)
            assert hello["type"] == "hello" and hello["version"] == 1
            assert "FLOAT64" in hello["datatypes"] and hello["token_required"] is False
            state, _ = await wait_for(
                ws, lambda m: m["type"] == "state" and m["state"] == "connected", what="connected"
            )
            assert state["simulator"] == "SimWire stand-in 1.0.0.0"
            assert state["paused"] is None
            layout, _ = await wait_for(
                ws,
                lambda m: m["type"] == "layout" and all(d["status"] == "ok" for d in m["datums"]),
                what="a layout with every datum ok",
            )
            assert [
                (d["key"], d["name"], d["unit"], d["datatype"], d["numeric"])
                for d in layout["datums"]
            ] == [
                ("simulation_time", "SIMULATION TIME", "seconds", "FLOAT64", True),
                ("title", "TITLE", None, "STRING64", False),
            ]
            assert [e["name"] for e in layout["events"]] == ["Takeoff", "Leg"]
            # A values message holds what changed since the last one: the
            # clock in nearly every one, the title once.
            latest = {}

            def values_until(enough):
                def predicate(message):
                    if message["type"] != "values":
                        return False
                    latest.update(message["values"])
                    return enough()

                return predicate

            first, _ = await wait_for(
                ws, values_until(lambda: "simulation_time" in latest), what="the clock"
            )
            first_clock = latest["simulation_time"]
            later, _ = await wait_for(
                ws,
                values_until(lambda: latest["simulation_time"] > first_clock and "title" in latest),
                what="a later clock and the title",
            )
            assert later["time"] >= first["time"]
            assert latest["title"] == "Stand-in Trainer"

            simulator.fire_event("Takeoff", 3)
            event, _ = await wait_for(ws, lambda m: m["type"] == "event", what="the event")
            assert (event["name"], event["data"]) == ("Takeoff", 3)
            assert abs(event["time"] - time.time()) < 5
            simulator.fire_event("Second", 1)  # not asked for: not in the log

            simulator.pause()
            paused, _ = await wait_for(
                ws, lambda m: m["type"] == "state" and m["paused"] is True, what="paused"
            )
            simulator.resume()
            resumed, seen = await wait_for(
                ws, lambda m: m["type"] == "state" and m["paused"] is False, what="running"
            )
            assert all(m.get("name") != "Second" for m in seen)
            await ws.close()

    asyncio.run(scenario())


@pytest.mark.parametrize(
    "end, detail",
    [
        ("quit", "the simulator quit; reconnecting"),
        ("drop", "the connection was lost; reconnecting"),
        ("reset", "the connection was lost; reconnecting"),
    ],
)
def test_a_loss_shows_within_a_second_and_the_stream_resumes(view_server, standin, end, detail):
    simulator = standin()
    view = view_server(datums=[CLOCK])

    async def scenario():
        session, ws = await connect(view)
        async with session:
            await wait_for(ws, lambda m: m["type"] == "values", what="values")
            if end == "quit":
                simulator.close()
            else:
                simulator.inject(end)
            stopped = time.monotonic()
            lost, _ = await wait_for(
                ws, lambda m: m["type"] == "state" and m["state"] == "lost", what="the loss"
            )
            assert time.monotonic() - stopped < 1.0
            assert lost["detail"] == detail
            if end == "quit":
                standin()
            await wait_for(
                ws, lambda m: m["type"] == "state" and m["state"] == "connected", what="connected"
            )
            await wait_for(ws, lambda m: m["type"] == "values", what="values again")
            await ws.close()

    asyncio.run(scenario())


def test_datums_are_added_and_removed_and_a_refusal_shows_by_the_datum(view_server, standin):
    standin()
    view = view_server(datums=[CLOCK], events=["Takeoff", "NoSuchEvent"])

    def datum(layout, key):
        return next((d for d in layout["datums"] if d["key"] == key), None)

    async def scenario():
        session, ws = await connect(view)
        async with session:
            layout, _ = await wait_for(
                ws,
                lambda m: (
                    m["type"] == "layout" and any(e["status"] == "refused" for e in m["events"])
                ),
                what="the refused event",
            )
            assert layout["events"][1] == {
                "name": "NoSuchEvent",
                "status": "refused",
                "error": "refused by the simulator: NAME_UNRECOGNIZED",
            }
            await ws.send_str(json.dumps({"type": "add", "name": "NO SUCH DATUM"}))
            layout, _ = await wait_for(
                ws,
                lambda m: (
                    m["type"] == "layout"
                    and (datum(m, "no_such_datum") or {}).get("status") == "refused"
                ),
                what="the refusal",
            )
            assert datum(layout, "no_such_datum")["error"] == (
                "refused by the simulator: NAME_UNRECOGNIZED (the name)"
            )
            assert datum(layout, "simulation_time")["status"] == "ok"

            await ws.send_str(json.dumps({"type": "add", "name": "ALTITUDE", "unit": "parsecs"}))
            layout, _ = await wait_for(
                ws,
                lambda m: (
                    m["type"] == "layout"
                    and (datum(m, "altitude") or {}).get("status") == "refused"
                ),
                what="the unit's refusal",
            )
            assert datum(layout, "altitude")["error"].endswith("(the unit)")

            await ws.send_str(json.dumps({"type": "add", "name": "ALTITUDE", "unit": "meters"}))
            await wait_for(
                ws,
                lambda m: m["type"] == "values" and "altitude_2" in m["values"],
                what="the added datum's values",
            )
            await ws.send_str(json.dumps({"type": "add", "name": "altitude", "unit": "METERS"}))
            error, _ = await wait_for(ws, lambda m: m["type"] == "error", what="an error")
            assert error == {
                "type": "error",
                "error": "ALTITUDE (meters) is shown already (as 'altitude_2')",
                "request": "add",
            }
            await ws.send_str(json.dumps({"type": "remove", "key": "altitude_2"}))
            layout, _ = await wait_for(
                ws,
                lambda m: m["type"] == "layout" and datum(m, "altitude_2") is None,
                what="the layout without it",
            )
            # No values of a removed datum follow its removal.
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                message = await next_message(ws)
                if message["type"] == "values":
                    assert "altitude_2" not in message["values"]
            await ws.close()

    asyncio.run(scenario())


BAD_MESSAGES = [
    ("{not json", "not JSON"),
    ("[]", "a command is a JSON object"),
    ('{"type": "launch"}', "unknown command type 'launch'"),
    ('{"type": "add", "name": "X", "extra": 1}', "add: unknown field extra"),
    ('{"type": "add", "name": "X", "datatype": "BOGUS"}', "unknown datatype 'BOGUS'"),
    ('{"type": "remove", "key": "nothing"}', "remove: no datum has the key 'nothing'"),
    ('{"type": "add", "name": "%s"}' % ("Y" * 20000), "longer than the 4096 allowed"),
]


def test_bad_messages_get_an_error_and_the_socket_goes_on(view_server, standin):
    standin()
    view = view_server(datums=[CLOCK])

    async def scenario():
        session, ws = await connect(view)
        async with session:
            for text, expected in BAD_MESSAGES:
                await ws.send_str(text)
                error, _ = await wait_for(ws, lambda m: m["type"] == "error", what="an error")
                assert expected in error["error"], text[:60]
            await ws.send_bytes(b"\x00\x01")
            error, _ = await wait_for(ws, lambda m: m["type"] == "error", what="an error")
            assert "not binary messages" in error["error"]
            # Still served, and a good command still works.
            await ws.send_str(json.dumps({"type": "add", "name": "HEADING", "unit": "degrees"}))
            await wait_for(
                ws, lambda m: m["type"] == "values" and "heading" in m["values"], what="values"
            )
            # A message past what the server reads at all ends the socket,
            # with the reason; the server goes on.
            await ws.send_str("x" * (200 * 1024))
            closing = await asyncio.wait_for(ws.receive(), WAIT)
            while closing.type == aiohttp.WSMsgType.TEXT:
                closing = await asyncio.wait_for(ws.receive(), WAIT)
            assert closing.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
            assert ws.close_code == 1009
        session, ws = await connect(view)
        async with session:
            await wait_for(ws, lambda m: m["type"] == "values", what="values on a new socket")
            await ws.close()

    asyncio.run(scenario())


def _long_text_scenario(path, count):
    """A scenario whose datums are long texts: big messages, fast."""
    datums = {"TEXT %d" % number: "%02d" % number + "x" * 240 for number in range(count)}
    path.write_text(json.dumps({"name": "Long texts", "datums": datums}))
    return str(path)


def _stalled_client(port):
    """A WebSocket client that reads the handshake's answer and nothing more."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.settimeout(WAIT)
    client.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    client.sendall(
        (
            "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (port, key)
        ).encode()
    )
    answer = client.recv(12)
    assert answer.startswith(b"HTTP/1.1 101"), answer
    return client


def test_a_client_that_never_reads_holds_bounded_memory_and_slows_no_one(
    view_server, standin, tmp_path
):
    count = 20
    standin(scenario=_long_text_scenario(tmp_path / "texts.json", count), frame_rate=60)
    view = view_server(
        datums=[DatumChoice("TEXT %d" % n, None, DATATYPE.STRING256) for n in range(count)],
        events=[],
    )

    async def rate(ws, seconds):
        """Values messages a second on ``ws``."""
        end = time.monotonic() + seconds
        received = 0
        while time.monotonic() < end:
            message = await next_message(ws)
            received += message["type"] == "values"
        return received / seconds

    async def scenario():
        session, ws = await connect(view)
        async with session:
            await wait_for(ws, lambda m: m["type"] == "values", what="values")
            alone = await rate(ws, 1.5)
            stalled = _stalled_client(view.port)
            try:
                # Until the stalled client's share is stuck in the server.
                deadline = time.monotonic() + WAIT
                largest = 0
                while True:
                    await next_message(ws)
                    backlogs = view.on_loop(view.server.backlogs)
                    assert len(backlogs) == 2
                    largest = max(largest, max(b for _, b in backlogs))
                    if largest > 0:
                        break
                    assert time.monotonic() < deadline, "the stalled client never fell behind"
                beside = await rate(ws, 1.5)
                samples = []
                for _ in range(5):
                    await asyncio.sleep(0.2)
                    samples.append(view.on_loop(view.server.backlogs))
            finally:
                stalled.close()
            await ws.close()
        return alone, beside, samples

    alone, beside, samples = asyncio.run(scenario())
    assert alone > 20  # a 60 Hz stream: most frames make a message
    assert beside > 0.6 * alone, (alone, beside)
    for backlogs in samples:
        for pending, buffered in backlogs:
            # One values message at most waits in the hub; the transport
            # holds what passes its limit once (64 KiB) plus one message.
            assert pending <= 2
            assert buffered <= 256 * 1024


def _request(view, path, host=None, headers=(), method="GET"):
    connection = http.client.HTTPConnection("127.0.0.1", view.port, timeout=WAIT)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", "127.0.0.1:%d" % view.port if host is None else host)
        for name, value in headers:
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        connection.close()


def _upgrade(origin=None, cookie=None):
    headers = [
        ("Upgrade", "websocket"),
        ("Connection", "Upgrade"),
        ("Sec-WebSocket-Key", base64.b64encode(os.urandom(16)).decode()),
        ("Sec-WebSocket-Version", "13"),
    ]
    if origin:
        headers.append(("Origin", origin))
    if cookie:
        headers.append(("Cookie", cookie))
    return headers


def test_on_loopback_the_host_and_the_origin_are_checked(view_server, standin):
    standin()
    view = view_server()
    own = "127.0.0.1:%d" % view.port
    cases = [
        # path, Host, headers: status, what the body says
        ("/", own, [], 200, "<title>simwire view</title>"),
        ("/", "localhost:%d" % view.port, [], 200, "<title>simwire view</title>"),
        ("/view.js", own, [], 200, "/stream"),
        ("/", "attacker.example:%d" % view.port, [], 421, "does not name this server"),
        ("/", "127.0.0.1:1", [], 421, "this server is on port %d" % view.port),
        ("/", "", [], 421, "is not a host"),
        ("/stream", own, _upgrade("http://" + own), 101, ""),
        ("/stream", own, _upgrade(), 101, ""),  # a program: no Origin
        ("/stream", own, _upgrade("http://attacker.example"), 403, "is not this server's page"),
        ("/stream", own, _upgrade("null"), 403, "is not this server's page"),
        (
            "/stream",
            "attacker.example:%d" % view.port,
            _upgrade("http://attacker.example:%d" % view.port),
            421,
            "Host",
        ),
        ("/stream", own, [], 400, "connect with a WebSocket"),
        # A second Origin or Host behind the server's own is not looked past.
        (
            "/stream",
            own,
            _upgrade("http://" + own) + [("Origin", "http://attacker.example")],
            400,
            "2 Origin headers; one at most",
        ),
        ("/", own, [("Host", "attacker.example:%d" % view.port)], 400, ""),
        ("/../../etc/passwd", own, [], 404, ""),
        ("/static/../server.py", own, [], 404, ""),
    ]
    for path, host, headers, status, said in cases:
        got, response_headers, body = _request(view, path, host, headers)
        assert (got, said in body) == (status, True), (path, host, headers, body[:200])
        if status == 200:
            assert "default-src 'self'" in response_headers["Content-Security-Policy"]
            assert response_headers["Referrer-Policy"] == "no-referrer"
    assert _request(view, "/", method="POST")[0] == 405


def test_with_a_token_every_request_and_socket_needs_it(view_server, standin):
    standin()
    token = "a-test-token-of-some-length"
    view = view_server(token=token)
    cookie_name = "simwire_view_%d" % view.port
    cases = [
        ("/", [], 401, "needs the token"),
        ("/?token=wrong", [], 403, "wrong token"),
        ("/view.js", [], 401, "needs the token"),
        ("/view.js", [("Cookie", "%s=wrong" % cookie_name)], 403, "wrong token"),
        ("/view.js", [("Cookie", "%s=%s" % (cookie_name, token))], 200, "/stream"),
        ("/stream", _upgrade("http://127.0.0.1:%d" % view.port), 401, "needs the token"),
        ("/stream?token=nope", _upgrade(), 403, "wrong token"),
        ("/stream?token=" + token, _upgrade(), 101, ""),
        ("/stream", _upgrade(cookie="%s=%s" % (cookie_name, token)), 101, ""),
    ]
    for path, headers, status, said in cases:
        got, _, body = _request(view, path, headers=headers)
        assert (got, said in body) == (status, True), (path, headers, body[:200])
    status, headers, body = _request(view, "/?token=" + token)
    assert status == 200
    cookie = headers["Set-Cookie"]
    assert cookie.startswith("%s=%s;" % (cookie_name, token))
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie

    async def scenario():
        # Without the token no socket opens, so its one action (add) cannot come.
        with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
            session, ws = await connect(view)
            await session.close()
        assert refused.value.status == 401
        session, ws = await connect(view, "/stream?token=" + token)
        async with session:
            hello = await next_message(ws)
            assert hello["token_required"] is True
            await ws.send_str(json.dumps({"type": "add", "name": "HEADING"}))
            await wait_for(
                ws, lambda m: m["type"] == "values" and "heading" in m["values"], what="values"
            )
            await ws.close()

    asyncio.run(scenario())


def test_the_example_client_of_the_docs_runs(view_server, standin, tmp_path):
    standin()
    view = view_server(datums=[CLOCK, DatumChoice("NO SUCH DATUM", None, DATATYPE.INT32)])
    docs = pathlib.Path(__file__).resolve().parents[3] / "docs" / "reference" / "stream.md"
    example = re.findall(r"```python\n(.*?)```", docs.read_text(encoding="utf-8"), re.S)[0]
    program = tmp_path / "stream_client.py"
    program.write_text(example)
    run = subprocess.run(
        [sys.executable, str(program), view.url("/stream").replace("http:", "ws:"), "3"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=WAIT * 2,
    )
    assert run.returncode == 0, run.stdout
    lines = run.stdout.splitlines()
    assert "state: connected (connected to SimWire stand-in 1.0.0.0)" in lines
    assert "refused: NO SUCH DATUM: refused by the simulator: NAME_UNRECOGNIZED (the name)" in lines
    values = [line for line in lines if line.startswith("values: ")]
    assert len(values) == 3
    assert re.match(r"values: SIMULATION TIME=[\d.]+ seconds$", values[-1]), values


def test_a_stopping_view_tells_its_clients_and_leaves_nothing_pending(view_server, standin):
    standin()
    view = view_server(datums=[CLOCK])

    def pending_on_the_view():
        return [
            task
            for task in asyncio.all_tasks(view.loop)
            if task is not asyncio.current_task(view.loop) and not task.done()
        ]

    async def scenario():
        session, ws = await connect(view)
        async with session:
            await wait_for(ws, lambda m: m["type"] == "values", what="values")
            loop = asyncio.get_event_loop()
            stopping = loop.run_in_executor(None, view.call, view.server.stop())
            while True:
                message = await asyncio.wait_for(ws.receive(), WAIT)
                if message.type != aiohttp.WSMsgType.TEXT:
                    break
            await stopping
            assert (message.type, message.data, message.extra) == (
                aiohttp.WSMsgType.CLOSE,
                aiohttp.WSCloseCode.GOING_AWAY,
                "the view is stopping",
            )

    asyncio.run(scenario())
    # What is left would be destroyed with the loop, pending, and its
    # clean-up would run on a closed loop.
    assert view.on_loop(pending_on_the_view) == []
