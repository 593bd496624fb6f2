"""What the simulation looks like at one tick: the values of the datums and
the events that fire.

A ``Snapshot`` evaluates each datum of each object at most once per tick,
however many clients and requests ask for it. ``EventDetector`` remembers
what it saw at the previous simulation frame, to tell when a scenario's
``every`` event is due and when a ``when`` datum changed.
"""

import bisect
import math
from typing import Any, Callable, Dict, List, Optional, Tuple

from .clock import Tick
from .scenario import (
    EVENT_FRAME,
    EVENT_PAUSE,
    EVENT_PAUSED,
    EVENT_SECOND,
    EVENT_UNPAUSED,
    EventRule,
    Moment,
    Scenario,
    SimObject,
)


class Snapshot:
    """The datums' values at one tick, each computed once."""

    def __init__(self, tick: Tick, warn: Callable[[str], None]) -> None:
        self.tick = tick
        self.moment = Moment(tick.time, tick.frame)
        self._warn = warn
        self._values: Dict[Tuple[int, str], Any] = {}

    def value(self, sim_object: SimObject, datum_key: str) -> Any:
        """The datum's value on the object, or None when the object lacks it."""
        slot = (sim_object.object_id, datum_key)
        if slot not in self._values:
            datum = sim_object.datums.get(datum_key)
            self._values[slot] = (
                None
                if datum is None
                else datum.evaluate(
                    self.moment,
                    lambda text: self._warn("object %d: %s" % (sim_object.object_id, text)),
                )
            )
        return self._values[slot]


def as_word(value: object) -> int:
    """An event's dwData for a datum value: numbers as unsigned 32-bit words
    (truncated toward zero, negatives wrapped), text as 0."""
    if isinstance(value, (int, float)) and math.isfinite(value):
        return int(value) & 0xFFFFFFFF
    return 0


def _passed(times: List[float], before: Optional[float], now: float) -> bool:
    """Whether one of the sorted ``times`` lies in (before, now]; all up to
    now when the time went back (a replay that loops)."""
    if before is None:
        return False
    if now < before:
        return bisect.bisect_right(times, now) > 0
    return bisect.bisect_right(times, now) > bisect.bisect_right(times, before)


class EventDetector:
    """Tells which events a tick fires."""

    def __init__(self, scenario: Scenario) -> None:
        self._scenario = scenario
        self._previous_time: Optional[float] = None
        self._previous_values: Dict[str, Any] = {}

    def prime(self, snapshot: Snapshot) -> None:
        """Takes the starting state, so that the first frame fires nothing
        that has not changed."""
        self._previous_time = snapshot.tick.time
        for event_key, rule in self._scenario.events.items():
            if rule.when is not None:
                self._previous_values[event_key] = self._watched(snapshot, rule)

    def _watched(self, snapshot: Snapshot, rule: EventRule) -> Any:
        """The value of the datum a ``when`` event watches (the scenario
        loader made sure that its object has it)."""
        sim_object = self._scenario.object(rule.object_id)
        if sim_object is None or rule.when is None:
            return None
        return snapshot.value(sim_object, rule.when)

    def fired(self, snapshot: Snapshot) -> Dict[str, int]:
        """The events of this tick: event key -> dwData."""
        tick = snapshot.tick
        fired: Dict[str, int] = {}
        if tick.pause_changed is not None:
            fired[EVENT_PAUSE] = int(tick.pause_changed)
            fired[EVENT_PAUSED if tick.pause_changed else EVENT_UNPAUSED] = 0
        if not tick.sim_frame:
            return fired
        fired[EVENT_FRAME] = tick.frame & 0xFFFFFFFF
        if tick.new_second:
            fired[EVENT_SECOND] = int(math.floor(tick.time)) & 0xFFFFFFFF
        previous_time, self._previous_time = self._previous_time, tick.time
        for event_key, rule in self._scenario.events.items():
            if rule.at is not None:
                if _passed(rule.at, previous_time, tick.time):
                    fired[event_key] = 0
                continue
            if rule.every is not None:
                count = math.floor(tick.time / rule.every)
                if previous_time is not None and count > math.floor(previous_time / rule.every):
                    fired[event_key] = int(count) & 0xFFFFFFFF
                continue
            value = self._watched(snapshot, rule)
            before = self._previous_values.get(event_key)
            self._previous_values[event_key] = value
            if (
                before is not None
                and value != before
                and (rule.becomes is None or value == rule.becomes)
            ):
                fired[event_key] = as_word(value)
        return fired
