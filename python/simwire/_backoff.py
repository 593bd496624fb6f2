"""The pause between tries to reach a simulator: the first pause, doubling
after each failed try up to the longest."""

import logging
from typing import Optional, Tuple

from .errors import ConnectTimeout, NoSimulator

log = logging.getLogger("simwire")

#: The back-off ``connect`` uses unless told otherwise, in seconds.
DEFAULT = (0.5, 10.0)


class Backoff:
    """The pauses of one series of tries; ``reset`` starts a new series."""

    def __init__(self, pauses: Tuple[float, float] = DEFAULT) -> None:
        self.pauses = pauses
        self.first, self.longest = pauses
        self._next = self.first

    def reset(self) -> None:
        """The next pause is the first again."""
        self._next = self.first

    def pause(self) -> float:
        """The pause before the next try; each call doubles the one after it."""
        current = self._next
        self._next = min(current * 2, self.longest)
        return current


def summary(error: NoSimulator) -> str:
    """The first line of a failed open's message, without the list of what
    was tried that follows it."""
    line = str(error).split("\n")[0]
    return line[: -len(". Tried:")] if line.endswith(". Tried:") else line


class Tries:
    """The tries of a connect that waits for a simulator: how long the next
    may take, and the pause after each one that failed. Times are the
    caller's clock readings, so that it works on any clock."""

    def __init__(self, pauses: Tuple[float, float], timeout: Optional[float], now: float) -> None:
        self.timeout = timeout
        self.deadline = None if timeout is None else now + timeout
        self.backoff = Backoff(pauses)
        self.count = 0

    def start(self, now: float) -> Optional[float]:
        """Counts a new try and logs it; the seconds it may take (None: no limit)."""
        self.count += 1
        log.debug("connect attempt %d", self.count)
        return None if self.deadline is None else max(0.0, self.deadline - now)

    def failed(self, error: NoSimulator, now: float) -> float:
        """The pause before the next try; raises ``ConnectTimeout`` when the
        time is up."""
        last = summary(error)
        if self.deadline is not None and now >= self.deadline:
            raise ConnectTimeout(
                "no simulator answered within %g s (%d attempts; the last: %s)"
                % (self.timeout or 0.0, self.count, last),
                error.winerror,
                error.report,
            )
        pause = self.backoff.pause()
        if self.deadline is not None:
            pause = min(pause, self.deadline - now)
        log.debug("connect attempt %d failed (%s); next in %.3g s", self.count, last, pause)
        return pause
