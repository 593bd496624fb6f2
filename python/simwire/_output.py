"""Standard output whose reader may go away, as a filter's does
(``simwire watch ... | head``): the reader took what it wanted, so the
program ends or goes on quietly instead of failing with a traceback."""

import os
import select
import sys


def reader_gone() -> bool:
    """Whether standard output is a pipe whose reader has closed it (and not,
    say, a peer's socket that broke under a write)."""
    if not hasattr(select, "poll"):  # Windows: the output is what breaks there
        return True
    try:
        poller = select.poll()
        poller.register(sys.stdout.fileno(), select.POLLOUT)
        events = poller.poll(0)
    except (OSError, ValueError):  # an output with no file beneath
        return False
    return any(event & (select.POLLERR | select.POLLHUP) for _, event in events)


def discard_output() -> None:
    """Sends what is still written to standard output nowhere, so that
    nothing is left to fail when the interpreter flushes it at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)
