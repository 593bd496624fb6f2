"""The stream's fan-out: one ``Hub`` holds what every client must know (the
state, the layout, the latest values, the recent events) and one
``Subscriber`` per client holds what that client has not been sent yet.

A subscriber never queues values: new values are merged into the ones it
has not taken, so a client that reads slowly gets the latest of each datum
at its own pace and its memory stays the size of one message; a new layout
replaces one not sent yet; state changes and events queue up to a bound, and
past it the oldest go (for events and for the replies to its own
messages the client is told how many).
Everything here runs on the event loop's thread.
"""

import asyncio
import collections
from typing import Any, Deque, Dict, List, Optional, Set

from . import messages
from .messages import Json

#: Events a subscriber keeps for its client before it drops the oldest.
EVENT_QUEUE = 256
#: Events a new client gets from before it came.
EVENT_HISTORY = 50
#: Answers to a client's own messages (errors) kept while it does not read.
REPLY_QUEUE = 32
#: State changes kept while a client does not read: every change counts (a
#: loss and the reconnect after it may come within one frame), the latest most.
STATE_QUEUE = 16


class _Values:
    """Values not sent yet: the merged values, their latest time and, while
    they are one message of the hub's, that message's text."""

    __slots__ = ("changed", "time", "text")

    def __init__(self, changed: Dict[str, Any], moment: float, text: Optional[str]) -> None:
        self.changed = changed
        self.time = moment
        self.text = text


class Subscriber:
    """What one client has not been sent yet."""

    def __init__(self, hub: "Hub") -> None:
        self._hub = hub
        self._wake = asyncio.Event()
        self._first: List[str] = []
        self._replies: Deque[str] = collections.deque()
        self._dropped_replies = 0
        self._states: Deque[str] = collections.deque(maxlen=STATE_QUEUE)
        self._layout: Optional[str] = None
        self._events: Deque[str] = collections.deque()
        self._dropped = 0
        self._values: Optional[_Values] = None
        self._closed = False

    # -- from the hub ------------------------------------------------------

    def _greet(self, texts: List[str]) -> None:
        self._first.extend(texts)
        self._wake.set()

    def _offer_state(self, text: str) -> None:
        self._states.append(text)
        self._wake.set()

    def _offer_layout(self, text: str, keys: Set[str]) -> None:
        self._layout = text
        pending = self._values
        if pending is not None and not keys.issuperset(pending.changed):
            kept = {k: v for k, v in pending.changed.items() if k in keys}
            self._values = _Values(kept, pending.time, None) if kept else None
        self._wake.set()

    def _offer_values(self, changed: Dict[str, Any], moment: float, text: str) -> None:
        pending = self._values
        if pending is None:
            self._values = _Values(changed, moment, text)
        else:
            merged = dict(pending.changed)
            merged.update(changed)
            self._values = _Values(merged, moment, None)
        self._wake.set()

    def _offer_event(self, text: str) -> None:
        if len(self._events) >= EVENT_QUEUE:
            self._events.popleft()
            self._dropped += 1
        self._events.append(text)
        self._wake.set()

    # -- for the client's sender -------------------------------------------

    def reply(self, message: Json) -> None:
        """A message for this client alone (an error about what it sent);
        past REPLY_QUEUE unsent ones the oldest go, counted in an overflow."""
        if len(self._replies) >= REPLY_QUEUE:
            self._replies.popleft()
            self._dropped_replies += 1
        self._replies.append(messages.encode(message))
        self._wake.set()

    @property
    def pending(self) -> int:
        """Messages waiting (values count as one): for tests and benchmarks."""
        return (
            len(self._first)
            + len(self._replies)
            + len(self._states)
            + (self._layout is not None)
            + (self._dropped > 0 or self._dropped_replies > 0)
            + len(self._events)
            + (self._values is not None)
        )

    def take(self) -> List[str]:
        """Every message not sent yet, in order: the greeting, the replies,
        the state changes, the layout, how many events and replies were dropped, the
        events, the values."""
        texts = self._first
        self._first = []
        texts.extend(self._replies)
        self._replies.clear()
        texts.extend(self._states)
        self._states.clear()
        if self._layout is not None:
            texts.append(self._layout)
            self._layout = None
        if self._dropped or self._dropped_replies:
            texts.append(messages.encode(messages.overflow(self._dropped, self._dropped_replies)))
            self._dropped = 0
            self._dropped_replies = 0
        texts.extend(self._events)
        self._events.clear()
        pending = self._values
        if pending is not None:
            self._values = None
            texts.append(
                pending.text
                if pending.text is not None
                else messages.encode(messages.values(pending.time, pending.changed))
            )
        self._wake.clear()
        return texts

    async def next_messages(self) -> List[str]:
        """Waits until there is something to send, then takes it all; an
        empty list once the subscriber is closed."""
        while True:
            if self._closed:
                return []
            texts = self.take()
            if texts:
                return texts
            await self._wake.wait()

    def close(self) -> None:
        """Stops taking part: the hub forgets it and ``next_messages`` ends."""
        self._closed = True
        self._hub._subscribers.discard(self)
        self._wake.set()


class Hub:
    """The latest of everything, handed to each subscriber as it changes."""

    def __init__(self, greeting: Json) -> None:
        self._greeting = messages.encode(greeting)
        self._subscribers: Set[Subscriber] = set()
        self._state: Optional[str] = None
        self._layout: Optional[str] = None
        self._keys: Set[str] = set()
        self._values: Dict[str, Any] = {}
        self._values_time = 0.0
        self._history: Deque[str] = collections.deque(maxlen=EVENT_HISTORY)

    @property
    def subscribers(self) -> int:
        return len(self._subscribers)

    def subscribe(self) -> Subscriber:
        """A new client: it gets the greeting, then everything known now."""
        subscriber = Subscriber(self)
        first = [self._greeting]
        if self._state is not None:
            first.append(self._state)
        if self._layout is not None:
            first.append(self._layout)
        if self._values:
            first.append(messages.encode(messages.values(self._values_time, dict(self._values))))
        first.extend(self._history)
        subscriber._greet(first)
        self._subscribers.add(subscriber)
        return subscriber

    def set_state(self, message: Json) -> None:
        self._state = messages.encode(message)
        for subscriber in self._subscribers:
            subscriber._offer_state(self._state)

    def set_layout(self, message: Json) -> None:
        self._layout = messages.encode(message)
        self._keys = {datum["key"] for datum in message["datums"]}
        for key in set(self._values) - self._keys:
            del self._values[key]
        for subscriber in self._subscribers:
            subscriber._offer_layout(self._layout, self._keys)

    def publish_values(self, moment: float, changed: Dict[str, Any]) -> None:
        """New values (by key): one message, encoded once for every client
        that is up to date."""
        changed = {k: messages.json_value(v) for k, v in changed.items() if k in self._keys}
        if not changed:
            return
        self._values.update(changed)
        self._values_time = moment
        text = messages.encode(messages.values(moment, changed))
        for subscriber in self._subscribers:
            subscriber._offer_values(changed, moment, text)

    def publish_event(self, moment: float, name: str, data: int) -> None:
        text = messages.encode(messages.event(moment, name, data))
        self._history.append(text)
        for subscriber in self._subscribers:
            subscriber._offer_event(text)

    def close(self) -> None:
        for subscriber in list(self._subscribers):
            subscriber.close()
