"""What waits while the broker is connected but takes messages slower than
they come (a slow link): bounded whatever the simulator sends.

At QoS 0 a value waits in its topic's place, and a newer one of the same
topic replaces it there (the latest value wins, the replaced one is counted);
events wait in a queue of their own whose oldest give way. At QoS 1 nothing
is replaced: messages wait in order, and the caller is told when the queue
is full so that it stops taking from the simulator until there is room.
"""

import collections
from typing import Deque, Hashable, Optional, Tuple

#: One waiting message: its key (None for an event), topic, payload and
#: whether the broker retains it.
Waiting = Tuple[Optional[Hashable], str, bytes, bool]


class Outbox:
    def __init__(self, latest_wins: bool, limit: int, event_limit: int) -> None:
        self.latest_wins = latest_wins
        self.limit = max(1, limit)
        self.event_limit = max(1, event_limit)
        self._values: collections.OrderedDict[Hashable, Waiting] = collections.OrderedDict()
        self._queue: Deque[Waiting] = collections.deque()
        #: QoS 0 values replaced by a newer one of their topic before they went out.
        self.replaced = 0
        #: QoS 0 events dropped from a full queue.
        self.events_dropped = 0

    def __len__(self) -> int:
        return len(self._values) + len(self._queue)

    @property
    def full(self) -> bool:
        """At QoS 1: no room for another message (the caller waits)."""
        return not self.latest_wins and len(self._queue) >= self.limit

    def put(self, key: Optional[Hashable], topic: str, payload: bytes, retain: bool) -> bool:
        """Keeps a message; True when one waiting was replaced or dropped for it."""
        message = (key, topic, payload, retain)
        if not self.latest_wins:
            self._queue.append(message)
            return False
        if key is None:
            self._queue.append(message)
            if len(self._queue) <= self.event_limit:
                return False
            self._queue.popleft()
            self.events_dropped += 1
            return True
        # A replaced value keeps its place in the line: under a steady flood
        # every topic still gets its turn.
        replaced = key in self._values
        self._values[key] = message
        if replaced:
            self.replaced += 1
        return replaced

    def take(self) -> Optional[Waiting]:
        """The next message to go, oldest first (events before values at QoS 0)."""
        if self._queue:
            return self._queue.popleft()
        if self._values:
            return self._values.popitem(last=False)[1]
        return None

    def put_back(self, message: Waiting) -> None:
        """A message taken that could not go: first in line again."""
        if message[0] is None or not self.latest_wins:
            self._queue.appendleft(message)
        elif message[0] not in self._values:
            self._values[message[0]] = message
            self._values.move_to_end(message[0], last=False)

    def take_all(self) -> Tuple[Waiting, ...]:
        """Everything waiting, in order; the outbox is empty afterwards."""
        waiting = tuple(self._queue) + tuple(self._values.values())
        self._queue.clear()
        self._values.clear()
        return waiting
