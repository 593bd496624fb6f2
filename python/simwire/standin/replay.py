"""The stand-in serving a recording: its datums under their recorded names
and units, the values at the recorded times (numbers moved toward the next
sample, text and 0/1 flags held until it), its events at their times.

The clock of a replay ticks at the recorded sample times, scaled by the
speed, so a client that asks for every frame gets its data when the
recording got it. Where samples are further apart than two frames, frames in
between fill the gap; where they come faster than four a frame (a high
speed), samples are skipped, so the stand-in never ticks faster than that.
"""

import bisect
import math
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from ..recordings import NUMBER, Recording, RecordingError
from ..recordings import read as read_recording
from . import values
from .clock import Clock, Tick
from .names import key
from .scenario import USER_OBJECT_ID, Datum, EventRule, Moment, Scenario, SimObject

#: The speeds a replay can run at.
SPEED_RANGE = (0.1, 100.0)


def load(recording: Any, start: Optional[float] = None, end: Optional[float] = None) -> Recording:
    """The recording (a path or a read ``Recording``), checked against the
    span asked for."""
    read = recording if isinstance(recording, Recording) else read_recording(recording)
    first = 0.0 if start is None else start
    last = read.duration if end is None else end
    if first < 0 or first > read.duration:
        raise RecordingError(
            "%s: the start %g s is outside the recording (0 to %.3f s)"
            % (read.path, first, read.duration)
        )
    if last <= first:
        raise RecordingError(
            "%s: the end %g s is not after the start %g s" % (read.path, last, first)
        )
    return read


def _source(times: List[float], samples: List[Any], stepped: bool) -> Callable[[Moment], Any]:
    def source(moment: Moment) -> Any:
        index = bisect.bisect_right(times, moment.time) - 1
        if index < 0:
            return samples[0]
        if stepped or index >= len(times) - 1:
            return samples[index]
        span = times[index + 1] - times[index]
        if span <= 0:
            return samples[index]
        share = (moment.time - times[index]) / span
        return samples[index] + share * (samples[index + 1] - samples[index])

    return source


def scenario(recording: Recording) -> Scenario:
    """The recording as a scenario: one object, the user's, with its datums;
    its events as events fired at their times."""
    datums = {}
    for column in recording.columns:
        times, samples = recording.samples(column)
        kind = values.NUMBER if column.kind == NUMBER else values.TEXT
        if not samples:
            samples, times = [0.0 if kind == values.NUMBER else ""], [0.0]
        unit = values.unit_name(column.unit) if column.unit else None
        datums[key(column.name)] = Datum(
            column.name, kind, unit, _source(times, samples, column.stepped)
        )
    result = Scenario("replay of %s" % recording.path, [SimObject(USER_OBJECT_ID, datums)])
    moments: Dict[str, Tuple[str, List[float]]] = {}
    for moment, name in recording.events:
        moments.setdefault(key(name), (name, []))[1].append(moment)
    for event_key, (name, times) in moments.items():
        if not result.has_event(name):
            result.events[event_key] = EventRule(name, at=times)
    return result


class ReplayClock(Clock):
    """Ticks at the recorded times from ``start`` to ``end`` (seconds of the
    recording) at ``speed``; at the end it goes back to ``start`` when
    ``loop``, else it stops the simulation frames and calls ``on_end``."""

    def __init__(
        self,
        on_tick: Callable[[Tick], None],
        times: Sequence[float],
        frame_rate: float = 30.0,
        speed: float = 1.0,
        start: float = 0.0,
        end: Optional[float] = None,
        loop: bool = False,
        on_end: Optional[Callable[[], None]] = None,
    ) -> None:
        low, high = SPEED_RANGE
        if not low <= speed <= high:
            raise ValueError("the speed is from %g to %g, not %g" % (low, high, speed))
        super().__init__(on_tick, frame_rate, None, speed, start)
        self.speed = float(speed)
        self.end = float(times[-1] if end is None else end)
        self.loop = loop
        self.on_end = on_end
        self.ended = False
        self._times = list(times)
        self._position = float(start)
        # In seconds of the recording: gaps filled, samples too close skipped.
        self._fill = 2.0 * speed / frame_rate
        self._step = speed / frame_rate
        self._closest = 0.25 * speed / frame_rate
        self._anchor_wall = 0.0
        self._anchor_position = self._position
        self._anchored = False

    def _tick(
        self, sim_frame: bool, visual_frame: bool, new_second: bool, pause_changed: Optional[bool]
    ) -> Tick:
        return Tick(
            self._frame,
            self._position,
            sim_frame,
            visual_frame,
            new_second,
            pause_changed,
            self._paused,
        )

    def _at_end(self, position: float) -> bool:
        """Closer to the end than two frames may be: a recorded time that
        only rounding keeps from the end counts as the end."""
        return position >= self.end - self._closest

    def _next(self) -> float:
        """The recording time of the next simulation frame."""
        position = self._position
        if self._at_end(position):
            return self.start_time if self.loop else position
        index = bisect.bisect_left(self._times, position + self._closest)
        following = self._times[index] if index < len(self._times) else math.inf
        following = min(following, self.end)
        if following - position > self._fill:
            return position + self._step
        return following

    def advance(self) -> Tick:
        ended = False
        with self._lock:
            self._ticks += 1
            pause_changed: Optional[bool] = None
            if self._paused != self._reported_pause:
                self._reported_pause = pause_changed = self._paused
                self._anchored = False
            # The tick that resumes holds the place: the schedule starts
            # again from it, so the next sample comes after its own interval.
            sim_frame = not self._paused and not self.ended and pause_changed is not False
            new_second = False
            if sim_frame:
                before = self._position
                if self._at_end(before) and not self.loop:
                    self.ended = ended = True
                    sim_frame = False
                else:
                    self._position = self._next()
                    self._frame += 1
                    if self._position < before:
                        self._anchored = False  # a loop: the schedule starts again
                    new_second = math.floor(self._position) != math.floor(before)
            tick = self._tick(
                sim_frame, self._ticks % self.visual_every == 0, new_second, pause_changed
            )
        self._on_tick(tick)
        if ended and self.on_end is not None:
            self.on_end()
        return tick

    def _due(self) -> float:
        """When (on the monotonic clock) the next tick is due."""
        with self._lock:
            if self._paused or self.ended:
                return time.monotonic() + 1.0 / self.frame_rate
            if not self._anchored:
                self._anchored = True
                self._anchor_wall = time.monotonic()
                self._anchor_position = self._position
            return self._anchor_wall + (self._next() - self._anchor_position) / self.speed

    def _run(self) -> None:
        while True:
            due = self._due()
            if self._stop.wait(max(due - time.monotonic(), 0.0)):
                return
            # The wait ends a little early at times; the rest is slept off.
            while time.monotonic() < due:
                time.sleep(max(due - time.monotonic(), 0.0) / 2)
            self.advance()
            if time.monotonic() - due > 0.25:
                with self._lock:
                    self._anchored = False  # fallen behind: no rush to catch up
