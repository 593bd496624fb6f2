"""Which values go out: at most ``rate`` publishes per key and second (the
latest value wins: one held back goes out when its turn comes), and with
``changed`` only values that differ from the last one published, numbers by
more than the key's deadband; with ``heartbeat`` an unchanged value goes out
again once that many seconds passed since it last did, so that a subscriber
that came late, or one that checks for stale values, still hears it."""

import math
from typing import Any, Dict, Generic, Hashable, List, Mapping, Optional, Tuple, TypeVar

#: What the caller publishes for a value (its topic and payload, or whatever
#: it needs); the filter only keeps it.
Item = TypeVar("Item")


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def differs(old: Any, new: Any, deadband: float) -> bool:
    """Whether ``new`` counts as a change from ``old``: numbers when they
    differ by more than ``deadband`` (a number that becomes undefined or
    infinite, or comes back, always does), tuples when any member does,
    anything else when it is not equal."""
    if isinstance(old, tuple) and isinstance(new, tuple) and len(old) == len(new):
        return any(differs(a, b, deadband) for a, b in zip(old, new))
    if _is_number(old) and _is_number(new):
        if old == new:
            return False
        if isinstance(old, float) and isinstance(new, float) and math.isnan(old):
            return not math.isnan(new)
        distance = abs(new - old)
        # An infinite or undefined distance is a change whatever the deadband.
        return not math.isfinite(distance) or distance > deadband
    return bool(old != new)


class PublishFilter(Generic[Item]):
    """Decides per key (a topic, or a data set and object) whether a value
    is published now, held back, or dropped."""

    def __init__(
        self,
        rate: Optional[float] = None,
        changed: bool = False,
        deadband: float = 0.0,
        heartbeat: Optional[float] = None,
        deadbands: Optional[Mapping[Hashable, float]] = None,
    ) -> None:
        if rate is not None and not (rate > 0 and math.isfinite(rate)):
            raise ValueError("the rate must be a number of publishes per second above 0")
        for band in [deadband] + list((deadbands or {}).values()):
            if not (band >= 0 and math.isfinite(band)):
                raise ValueError("the deadband must be a number of 0 or more")
        if (deadband or deadbands) and not changed:
            raise ValueError("a deadband needs changed=True")
        if heartbeat is not None and not (heartbeat > 0 and math.isfinite(heartbeat)):
            raise ValueError("the heartbeat must be a number of seconds above 0")
        self.interval = 0.0 if rate is None else 1.0 / rate
        self.changed = changed
        self.deadband = deadband
        self.heartbeat = heartbeat
        self.deadbands: Dict[Hashable, float] = dict(deadbands or {})
        self._sent_at: Dict[Hashable, float] = {}
        self._sent_value: Dict[Hashable, Any] = {}
        self._held: Dict[Hashable, Tuple[Any, Item]] = {}

    @property
    def passes_all(self) -> bool:
        """Every value goes out at once: the caller may skip the filter."""
        return not self.interval and not self.changed

    def offer(self, key: Hashable, value: Any, item: Item, now: float) -> bool:
        """True when ``item`` is to be published now (it counts as published);
        otherwise it is held until ``due`` gives it, or dropped because it did
        not change."""
        if self.changed and key in self._sent_value:
            band = self.deadbands.get(key, self.deadband)
            if not differs(self._sent_value[key], value, band):
                # Back within the deadband of what subscribers have: nothing
                # held back for this key is worth sending any more.
                self._held.pop(key, None)
                if self.heartbeat is None or now - self._sent_at[key] < self.heartbeat:
                    return False
        if self.interval:
            last = self._sent_at.get(key)
            if last is not None and now - last < self.interval:
                self._held[key] = (value, item)
                return False
        self._sent_at[key] = now
        self._sent_value[key] = value
        self._held.pop(key, None)
        return True

    def due(self, now: float) -> List[Item]:
        """The held items whose turn has come; they count as published."""
        if not self._held:
            return []
        ready: List[Item] = []
        for key in [k for k in self._held if now - self._sent_at[k] >= self.interval]:
            value, item = self._held.pop(key)
            self._sent_at[key] = now
            self._sent_value[key] = value
            ready.append(item)
        return ready

    def next_due(self) -> Optional[float]:
        """When the first held item's turn comes (None: nothing is held)."""
        if not self._held:
            return None
        return min(self._sent_at[key] for key in self._held) + self.interval

    @property
    def held(self) -> int:
        """How many keys have a value held back."""
        return len(self._held)
