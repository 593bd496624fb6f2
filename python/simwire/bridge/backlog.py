"""What the bridge keeps for the broker, bounded whatever the simulator
sends: the latest payload of every retained topic (sent again on every
connect, so that a broker that lost its retained messages gets them back),
the latest sample of each data set while the broker is away, and a queue of
events of at most ``event_limit``, whose oldest entries give way to new ones
and are counted."""

import collections
from typing import Deque, Dict, Hashable, List, NamedTuple, Tuple

#: A message as the broker gets it: topic and payload.
Message = Tuple[str, bytes]


class Held(NamedTuple):
    """What waited for the broker: the latest samples, the queued events,
    and how many events gave way while it was away."""

    samples: List[Message]
    events: List[Message]
    dropped: int


class Backlog:
    """Latest values by topic, and events in a bounded queue."""

    def __init__(self, event_limit: int) -> None:
        if event_limit < 0:
            raise ValueError("the event queue's size must be 0 or more")
        self.event_limit = event_limit
        self.retained: Dict[str, bytes] = {}
        self._samples: Dict[Hashable, Message] = {}
        self._events: Deque[Message] = collections.deque()
        self._dropped = 0
        #: Events dropped since the bridge started.
        self.dropped_total = 0

    def keep(self, topic: str, payload: bytes) -> None:
        """The latest payload of a retained topic."""
        self.retained[topic] = payload

    def hold_sample(self, key: Hashable, topic: str, payload: bytes) -> None:
        """A sample the broker could not take; a later one of ``key`` replaces it."""
        self._samples[key] = (topic, payload)

    def queue_event(self, topic: str, payload: bytes) -> bool:
        """An event the broker could not take. True when the queue was full
        and its oldest event was dropped for this one."""
        self._events.append((topic, payload))
        if len(self._events) <= self.event_limit:
            return False
        self._events.popleft()
        self._dropped += 1
        self.dropped_total += 1
        return True

    def take_held(self) -> Held:
        """Everything that waited for the broker, oldest events first; the
        backlog is empty of it afterwards."""
        held = Held(list(self._samples.values()), list(self._events), self._dropped)
        self._samples.clear()
        self._events.clear()
        self._dropped = 0
        return held

    @property
    def held_events(self) -> int:
        return len(self._events)

    @property
    def held_samples(self) -> int:
        return len(self._samples)
