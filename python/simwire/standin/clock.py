"""The stand-in's clock: simulation frames and visual frames at set rates.

Each tick of the clock is one visual frame and, unless the simulation is
paused, one simulation frame that advances the simulation time by
``time_scale / frame_rate`` seconds. The simulation time is counted in
frames, not read from the wall clock, so a machine that falls behind slows the
simulation down instead of skipping frames, and what a client is sent depends
only on the frame count. Visual frames are counted at ``visual_frame_rate``,
taking every n-th tick.
"""

import math
import threading
import time
from typing import Callable, NamedTuple, Optional


class Tick(NamedTuple):
    """What one tick of the clock brought.

    frame: simulation frames so far; time: simulation time in seconds;
    sim_frame: a simulation frame happened (not paused); visual_frame: a visual
    frame happened; new_second: the simulation time passed a whole second;
    pause_changed: the new pause state when it changed since the last tick,
    else None; paused: the state.
    """

    frame: int
    time: float
    sim_frame: bool
    visual_frame: bool
    new_second: bool
    pause_changed: Optional[bool]
    paused: bool


# A tick this late (in seconds) gives up on catching up with the wall clock.
_GIVE_UP = 0.25


class Clock:
    """Ticks at the frame rate on a thread of its own, or when ``advance`` is called."""

    def __init__(
        self,
        on_tick: Callable[[Tick], None],
        frame_rate: float = 30.0,
        visual_frame_rate: Optional[float] = None,
        time_scale: float = 1.0,
        start_time: float = 0.0,
    ) -> None:
        if not frame_rate > 0 or not time_scale > 0:
            raise ValueError("the frame rate and the time scale must be above 0")
        visual = frame_rate if visual_frame_rate is None else visual_frame_rate
        if not visual > 0:
            raise ValueError("the visual frame rate must be above 0")
        self.frame_rate = float(frame_rate)
        self.time_scale = float(time_scale)
        self.start_time = float(start_time)
        # A visual frame every n-th tick; no faster than the ticks themselves.
        self.visual_every = max(1, int(round(self.frame_rate / visual)))
        self._on_tick = on_tick
        self._frame = 0
        self._ticks = 0
        self._paused = False
        self._reported_pause = False
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    @property
    def step(self) -> float:
        """Simulation seconds per simulation frame."""
        return self.time_scale / self.frame_rate

    def now(self) -> Tick:
        """The current tick (frame 0 before the first)."""
        with self._lock:
            return self._tick(False, False, False, None)

    def pause(self) -> None:
        """Stops the simulation frames from the next tick on."""
        with self._lock:
            self._paused = True

    def resume(self) -> None:
        """Lets the simulation frames go on from the next tick."""
        with self._lock:
            self._paused = False

    @property
    def paused(self) -> bool:
        """Whether the simulation is paused."""
        return self._paused

    def start(self) -> None:
        """Starts ticking on a thread of its own."""
        self._thread = threading.Thread(target=self._run, name="simwire-standin-clock", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """Stops the thread."""
        self._stop.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(5.0)
        self._thread = None

    def _time_of(self, frame: int) -> float:
        return self.start_time + frame * self.step

    def _tick(
        self, sim_frame: bool, visual_frame: bool, new_second: bool, pause_changed: Optional[bool]
    ) -> Tick:
        return Tick(
            self._frame,
            self._time_of(self._frame),
            sim_frame,
            visual_frame,
            new_second,
            pause_changed,
            self._paused,
        )

    def advance(self) -> Tick:
        """One tick; the clock's thread calls it, tests may too."""
        with self._lock:
            self._ticks += 1
            pause_changed: Optional[bool] = None
            if self._paused != self._reported_pause:
                self._reported_pause = pause_changed = self._paused
            sim_frame = not self._paused
            new_second = False
            if sim_frame:
                before = math.floor(self._time_of(self._frame))
                self._frame += 1
                new_second = math.floor(self._time_of(self._frame)) > before
            tick = self._tick(
                sim_frame, self._ticks % self.visual_every == 0, new_second, pause_changed
            )
        self._on_tick(tick)
        return tick

    def _run(self) -> None:
        period = 1.0 / self.frame_rate
        deadline = time.monotonic() + period
        while not self._stop.wait(max(deadline - time.monotonic(), 0.0)):
            self.advance()
            deadline += period
            if time.monotonic() - deadline > _GIVE_UP:
                deadline = time.monotonic() + period
