"""``simwire view`` as a user runs it: its command line, its URL, the
stand-in it starts when asked, waiting for a simulator, and how it ends."""

import asyncio
import importlib
import logging
import signal
import socket
import sys

import pytest

from simwire.cli import main
from simwire.view.run import page_url

from support.view import WAIT, wait_for

aiohttp = pytest.importorskip("aiohttp", reason="the view's tests need simwire[view] (aiohttp)")


def run_view(capsys, *arguments):
    """``simwire view`` in this process: its exit code and what it wrote."""
    try:
        code = main(["view", "--no-browser"] + list(arguments))
    except SystemExit as stop:
        code = stop.code
    out, err = capsys.readouterr()
    return code, out, err


def test_without_the_web_server_it_says_how_to_install_it(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "aiohttp", None)  # as if not installed
    assert run_view(capsys) == (
        2,
        "",
        "simwire view: the view needs the optional web server: pip install 'simwire[view]' "
        "(CPython 3.7 or later; it brings aiohttp)\n",
    )


@pytest.mark.parametrize(
    "arguments, said",
    [
        (["--port", "70000"], "--port takes a port from 0 to 65535, not '70000'"),
        (["--port", "http"], "--port takes a port from 0 to 65535, not 'http'"),
        (["ALTITUDE,feet,DOUBLE"], "unknown type 'DOUBLE'"),
        (["A,B,C,D"], "is not a datum"),
        (["--period", "NEVER"], "unknown period 'NEVER'"),
        (["--event", " "], "an event name is empty"),
    ],
)
def test_a_bad_command_line_is_one_line_and_exit_code_2(capsys, arguments, said):
    code, out, err = run_view(capsys, *arguments)
    assert (code, out) == (2, ""), err
    assert said in err and err.count("\n") == 1, err


@pytest.fixture
def client_log_kept():
    """The command quiets the client's log for its run; put it back after."""
    logger = logging.getLogger("simwire")
    saved = logger.propagate, list(logger.handlers), logger.level
    yield
    logger.propagate, logger.handlers[:], level = saved[0], saved[1], saved[2]
    logger.setLevel(level)


def test_a_port_in_use_fails_with_what_to_do(capsys, simwire_locations, client_log_kept):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    try:
        port = taken.getsockname()[1]
        code, out, err = run_view(capsys, "--port", str(port), "--seconds", "5")
    finally:
        taken.close()
    assert (code, out) == (1, "")
    assert err == (
        "simwire view: cannot listen on 127.0.0.1 port %d: address already in use; "
        "--port 0 takes a free port\n" % port
    )


@pytest.mark.parametrize(
    "host, port, token, url",
    [
        ("127.0.0.1", 8730, None, "http://127.0.0.1:8730/"),
        ("::1", 8730, None, "http://[::1]:8730/"),
        ("192.168.1.5", 1, "abc", "http://192.168.1.5:1/?token=abc"),
    ],
)
def test_the_url_it_prints(host, port, token, url):
    assert page_url(host, port, token) == url


def _stream_url(view):
    return view.url.replace("http://", "ws://") + "stream"


def test_with_standin_and_no_simulator_it_starts_the_stand_in(view_command):
    view = view_command("--standin", "ALTITUDE,feet")
    assert view.url.startswith("http://127.0.0.1:")

    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(_stream_url(view)) as ws:
                await wait_for(
                    ws,
                    lambda m: m["type"] == "state" and m["state"] == "connected",
                    what="connected",
                )
                values, _ = await wait_for(ws, lambda m: m["type"] == "values", what="values")
                assert values["values"]["altitude"] > 0

    asyncio.run(scenario())
    assert view.stop(signal.SIGTERM) == 128 + signal.SIGTERM
    assert "started the stand-in simulator in the background" in view.stderr_text


def test_without_a_simulator_it_waits_for_one_and_stops_on_ctrl_c(view_command, standin):
    view = view_command("ALTITUDE,feet")

    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(_stream_url(view)) as ws:
                waiting, _ = await wait_for(
                    ws,
                    lambda m: m["type"] == "state" and "trying again" in m["detail"],
                    what="waiting",
                )
                assert waiting["state"] == "connecting"
                assert waiting["detail"].startswith("no simulator could be reached")
                standin()
                await wait_for(ws, lambda m: m["type"] == "values", WAIT * 2, "values")

    asyncio.run(scenario())
    assert view.stop(signal.SIGINT) == 130
    assert view.stderr_text == ""


def test_the_demo_shows_its_data_set_in_the_view(monkeypatch):
    from simwire.demo.__main__ import main as demo

    command_module = importlib.import_module("simwire.cli.main")  # the package's main is a function
    called = []
    monkeypatch.setattr(command_module, "main", lambda argv: called.append(argv) or 0)
    assert demo(["--view", "--seconds", "2.5", "--datum", "ALTITUDE,feet", "--event", "Pause"]) == 0
    assert called == [
        ["view", "--standin", "ALTITUDE,feet", "--event", "Pause", "--seconds", "2.5"]
    ]


@pytest.mark.parametrize(
    "platform, environment, opens",
    [
        ("linux", {}, False),  # a text browser would take the terminal
        ("linux", {"DISPLAY": ":0"}, True),
        ("linux", {"WAYLAND_DISPLAY": "wayland-0"}, True),
        ("linux", {"BROWSER": "firefox"}, True),  # the user's own choice
        ("win32", {}, True),
        ("darwin", {}, True),
    ],
)
def test_the_browser_opens_only_where_it_gets_a_window(monkeypatch, platform, environment, opens):
    from simwire.view import run as view_run

    for name in ("DISPLAY", "WAYLAND_DISPLAY", "BROWSER"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(view_run.sys, "platform", platform)
    assert view_run.can_open_browser() is opens
