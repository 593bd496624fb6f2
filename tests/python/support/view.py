"""What the view's tests share: the view's server in this process (on a
loop of its own, in a thread) or as the ``simwire view`` command, and reading
a WebSocket with a bound on every wait.

Every wait has a bound: a message that does not come fails the test.
"""

import asyncio
import json
import re
import selectors
import signal
import subprocess
import sys
import threading
import time

from simwire import DATATYPE, PERIOD
from simwire.view.session import DatumChoice

#: The longest any single wait of these tests may take.
WAIT = 10.0

DATUMS = [
    DatumChoice("ALTITUDE", "feet", DATATYPE.FLOAT64),
    DatumChoice("LATITUDE", "degrees", DATATYPE.FLOAT64),
    DatumChoice("LONGITUDE", "degrees", DATATYPE.FLOAT64),
    DatumChoice("HEADING", "degrees", DATATYPE.FLOAT64),
    DatumChoice("CIRCUIT LEG NAME", None, DATATYPE.STRING32),
]
EVENTS = ["Takeoff", "Leg"]


class RunningView:
    """A ViewServer on its own event loop in a thread."""

    def __init__(
        self, token=None, datums=DATUMS, events=EVENTS, period=PERIOD.SIM_FRAME, **options
    ):
        from simwire.view.server import ViewServer  # needs simwire[view]

        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="view-loop", daemon=True)
        self.thread.start()
        self.server = ViewServer("127.0.0.1", 0, token, datums, events, period, **options)
        self.port = self.call(self.server.start())
        self.token = token

    def call(self, coroutine, timeout=WAIT):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def on_loop(self, function, timeout=WAIT):
        """``function()`` run on the server's loop; its result."""

        async def call():
            return function()

        return self.call(call(), timeout)

    def url(self, path="/", token=None):
        url = "http://127.0.0.1:%d%s" % (self.port, path)
        return url + ("?token=%s" % token if token else "")

    def close(self):
        try:
            self.call(self.server.stop(), timeout=WAIT)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(WAIT)
            self.loop.close()


async def next_message(socket, timeout=WAIT):
    """The next message of a WebSocket as JSON; fails on anything else."""
    import aiohttp

    message = await asyncio.wait_for(socket.receive(), timeout)
    assert message.type == aiohttp.WSMsgType.TEXT, "not a text message: %r" % (message,)
    return json.loads(message.data)


async def wait_for(socket, predicate, timeout=WAIT, what="a message"):
    """Reads messages until one meets ``predicate``; it and those before it."""
    deadline = time.monotonic() + timeout
    seen = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(
                "no %s within %.1f s; saw types %s" % (what, timeout, [m["type"] for m in seen])
            )
        message = await next_message(socket, left)
        seen.append(message)
        if predicate(message):
            return message, seen


class ViewProcess:
    """``simwire view`` as a command, with the URL it printed."""

    def __init__(self, arguments, timeout=WAIT * 2, open_files=None):
        def limit():  # in the child, before it runs
            import resource

            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.process = subprocess.Popen(
            [sys.executable, "-m", "simwire", "view", "--no-browser", "--port", "0"] + arguments,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
            preexec_fn=limit if open_files else None,
        )
        self.url = None
        self.lines = []
        self.stderr_text = ""
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        try:
            while self.url is None:
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    self.stop()
                    raise AssertionError("simwire view printed no URL: %s" % self.stderr_text)
                line = self.process.stdout.readline()
                if not line:
                    self.stop()
                    raise AssertionError("simwire view ended: %s" % self.stderr_text)
                self.lines.append(line.rstrip("\n"))
                found = re.search(r"the page is at (http://\S+)", line)
                if found:
                    self.url = found.group(1)
        finally:
            selector.close()

    def stop(self, number=signal.SIGINT):
        """Stops it as Ctrl-C does; its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(number)
        try:
            self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(WAIT)
        out, err = self.process.communicate(timeout=WAIT)
        self.stderr_text = err
        return self.process.returncode
