"""A child Python whose output lines can be awaited: the stand-in's command
line, the demo and the README's programs run as one in the tests."""

import queue
import subprocess
import sys
import threading

from support.wire import WAIT


class Process:
    """A child Python whose output lines can be awaited."""

    def __init__(self, *arguments, commands=False):
        # Without commands its input is empty, never the terminal of the test run.
        self.process = subprocess.Popen(
            [sys.executable] + list(arguments),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.PIPE if commands else subprocess.DEVNULL,
            universal_newlines=True,
            encoding="utf-8",
        )
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def command(self, line):
        """Writes one command line to its standard input."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait_for(self, text, timeout=WAIT):
        """The first line (from here on) that holds ``text``."""
        while True:
            try:
                line = self._queue.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("no line with %r; got %r" % (text, self.lines))
            if line is None:
                raise AssertionError("ended without a line with %r; got %r" % (text, self.lines))
            self.lines.append(line)
            if text in line:
                return line

    def finish(self, timeout=WAIT):
        try:
            code = self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        while True:
            try:
                line = self._queue.get(timeout=timeout)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        return code
