"""One run of ``simwire view``: the server on its address, the URL said
once, the browser opened, and a clean stop on Ctrl-C, SIGTERM or when the
``--seconds`` are up."""

import asyncio
import os
import signal
import sys
import threading
import webbrowser
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Sequence

import simwire
from simwire import PERIOD

from .security import TOKEN_PARAMETER, is_loopback, machine_names, new_token
from .session import APPLICATION_NAME, DatumChoice

if TYPE_CHECKING:  # the web server is imported only when it runs
    from .server import ViewServer

#: The port the page is on unless told otherwise.
DEFAULT_PORT = 8730
#: How long one attempt to connect may take when no --timeout is given.
CONNECT_TIMEOUT = 10.0


class Outcome:
    """How the run ended: the signal that stopped it, if one did."""

    def __init__(self) -> None:
        self.signal = 0


def page_url(host: str, port: int, token: Optional[str]) -> str:
    """The URL to open: a wildcard address becomes this machine's name."""
    if host in ("0.0.0.0", "::", ""):
        names = sorted(machine_names(), key=len)
        name = names[0] if names else "localhost"
    else:
        name = host
    if ":" in name:
        name = "[%s]" % name.strip("[]")
    url = "http://%s:%d/" % (name, port)
    return url + ("?%s=%s" % (TOKEN_PARAMETER, token) if token else "")


def can_open_browser() -> bool:
    """Whether a browser would open in a window: without a graphical session
    the standard launcher falls back to a text browser, which would take
    over the terminal the server prints to."""
    if sys.platform in ("win32", "darwin") or os.environ.get("BROWSER"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def _open_browser(url: str) -> None:
    # Some browsers' launchers wait for the browser: never hold up the server.
    threading.Thread(target=webbrowser.open, args=(url,), name="browser", daemon=True).start()


async def _serve(
    server: "ViewServer",
    say: Callable[[str], None],
    show_url: Callable[[str], None],
    open_browser: bool,
    seconds: Optional[float],
    outcome: Outcome,
) -> None:
    loop = asyncio.get_event_loop()
    stop = asyncio.Event()

    def on_signal(number: int) -> None:
        outcome.signal = outcome.signal or number
        stop.set()

    handled: List[int] = []
    for number in (signal.SIGINT, getattr(signal, "SIGTERM", None)):
        if number is None:
            continue
        try:
            loop.add_signal_handler(number, on_signal, number)
            handled.append(number)
        except (NotImplementedError, RuntimeError, ValueError):
            pass  # Windows, or not the main thread: Ctrl-C raises instead
    try:
        try:
            port = await server.start()
        except OSError as problem:
            raise OSError(
                "cannot listen on %s port %d: %s%s"
                % (
                    server.host,
                    server.requested_port,
                    os.strerror(problem.errno).lower() if problem.errno else problem,
                    "; --port 0 takes a free port" if server.requested_port else "",
                )
            )
        url = page_url(server.host, port, server.token)
        show_url(url)
        if open_browser:
            if can_open_browser():
                _open_browser(url)
            else:
                say("no graphical session here: open the page in a browser yourself")
        waiting = asyncio.ensure_future(stop.wait())
        try:
            # Waits in short steps, so that Ctrl-C reaches a loop without
            # signal handlers (Windows) too.
            deadline = None if seconds is None else loop.time() + seconds
            while not waiting.done():
                left = 0.5 if deadline is None else min(0.5, deadline - loop.time())
                if left <= 0:
                    break
                await asyncio.wait({waiting}, timeout=left)
        finally:
            waiting.cancel()
    finally:
        for number in handled:
            loop.remove_signal_handler(number)
        await server.stop()


def run(
    datums: Sequence[DatumChoice],
    events: Sequence[str],
    host: str,
    port: int,
    period: PERIOD,
    open_browser: bool,
    standin: bool,
    seconds: Optional[float],
    config_index: Optional[int],
    timeout: Optional[float],
    say: Callable[[str], None],
    show_url: Callable[[str], None],
) -> int:
    """Serves until stopped; the signal's exit code (128 + number), or 0."""
    from .server import ViewServer

    token: Optional[str] = None
    if not is_loopback(host):
        token = new_token()
        say(
            "WARNING: listening on %s, beyond this machine: whoever reaches it with the "
            "token of the URL below sees the values and can add datums; keep the URL private" % host
        )

    def opener() -> simwire.Client:
        return simwire.connect(
            APPLICATION_NAME,
            config_index=config_index,
            reconnect=True,
            timeout=timeout or CONNECT_TIMEOUT,
        )

    background: List[Any] = []

    def start_standin() -> None:
        from simwire.standin.background import BackgroundStandIn

        background.append(BackgroundStandIn())
        say("no simulator reachable; started the stand-in simulator in the background")

    server = ViewServer(
        host,
        port,
        token,
        datums,
        events,
        period,
        opener=opener,
        fallback=start_standin if standin else None,
        say=say,
    )
    outcome = Outcome()
    try:
        asyncio.run(_serve(server, say, show_url, open_browser, seconds, outcome))
    finally:
        for standin_process in background:
            standin_process.stop()
    return 128 + outcome.signal if outcome.signal else 0


def stdout_line(text: str) -> None:
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
