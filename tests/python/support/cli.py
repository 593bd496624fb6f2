"""Helpers for the tests of the ``simwire`` command: it runs as a child
process (``python -m simwire``) that inherits the test's private pipe folder,
registry file and documents folders through the environment."""

import queue
import subprocess
import sys
import threading
import time

# The longest a command may take before the test gives up on it.
WAIT = 30.0


def run(*arguments, cwd=None, timeout=WAIT):
    """Runs ``simwire ARGUMENTS`` to its end: a CompletedProcess with text."""
    return subprocess.run(
        [sys.executable, "-m", "simwire"] + list(arguments),
        cwd=cwd,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=timeout,
    )


def spawn(*arguments, cwd=None):
    """Starts ``simwire ARGUMENTS``; the caller ends it."""
    return subprocess.Popen(
        [sys.executable, "-m", "simwire"] + list(arguments),
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        encoding="utf-8",
    )


def finish(process, timeout=WAIT):
    """Waits for a spawned command: (exit code, stdout, stderr); kills it when
    it does not end in time."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError("the command did not end; stderr: %r" % err)
    return process.returncode, out, err


def one_line(text):
    """The text's only line; fails when there are more or none."""
    lines = text.splitlines()
    assert len(lines) == 1, "expected one line, got %r" % text
    return lines[0]


class LineReader:
    """The lines of a spawned command's stream as they come, on a thread."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, text, timeout=WAIT):
        """The next line that holds ``text``; fails after ``timeout``."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no line with %r; got %r" % (text, self.lines))
            if line is None:
                raise AssertionError("ended without a line with %r; got %r" % (text, self.lines))
            self.lines.append(line)
            if text in line:
                return line

    def rest(self):
        """Every line, once the stream has ended."""
        self._thread.join(WAIT)
        while not self._queue.empty():
            line = self._queue.get()
            if line is not None:
                self.lines.append(line)
        return self.lines
