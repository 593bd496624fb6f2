"""The built-in scenario: aircraft flying touch-and-go circuits over a runway.

The ground track is a rectangle with rounded corners, 3 km by 1.2 km, the
runway on its southern side running east. One lap takes three minutes; the
aircraft is slowest where it touches the runway and fastest on the downwind
leg, climbs to 1000 ft above the field after lift-off and descends on base
and final. Everything is a smooth function of the simulation time, so that
speeds, heading, vertical speed and position agree with each other. Object 1
is the user's aircraft; objects 2 and 3 fly the same circuit a third and two
thirds of a lap ahead.
"""

import math
from typing import Any, Callable, Dict, List, Optional, Tuple

Point = Tuple[float, float]
Piece = Tuple[float, Point, float, Optional[float]]

LAP_SECONDS = 180.0
WIDTH = 3000.0  # metres, east to west
HEIGHT = 1200.0  # metres, south to north
CORNER = 400.0  # radius of the turns, metres
FIELD_LATITUDE = 46.0
FIELD_LONGITUDE = 8.0
FIELD_ELEVATION = 1200.0  # feet
PATTERN_HEIGHT = 1000.0  # feet above the field
SPEED_SPREAD = 0.35  # share by which the speed swings about its average
GROUND_SHARE = 0.04  # half the share of a lap spent on the runway

LEGS = ["Runway", "Upwind", "Crosswind", "Downwind", "Base", "Final"]

_METRES_PER_DEGREE = 111320.0
_KNOT = 1852.0 / 3600.0
_STEP = 0.05  # seconds, for the rates of change


def _track() -> List[Piece]:
    """The circuit's pieces, starting at the runway's midpoint heading east:
    (length, start point, start heading in radians from north, turn radius or
    None for a straight)."""
    half_straight_x = WIDTH / 2 - CORNER
    straight_y = HEIGHT - 2 * CORNER
    arc = math.pi / 2 * CORNER
    pieces: List[Piece] = []
    point = (0.0, -HEIGHT / 2)
    heading = math.pi / 2
    track: List[Tuple[float, Optional[float]]] = [
        (half_straight_x, None),
        (arc, CORNER),
        (straight_y, None),
        (arc, CORNER),
        (2 * half_straight_x, None),
        (arc, CORNER),
        (straight_y, None),
        (arc, CORNER),
        (half_straight_x, None),
    ]
    for length, radius in track:
        pieces.append((length, point, heading, radius))
        point, heading = _advance(point, heading, radius, length)
    return pieces


def _advance(
    point: Point, heading: float, radius: Optional[float], distance: float
) -> Tuple[Point, float]:
    """Where a piece takes the aircraft after ``distance`` metres (turns are
    to the left, so the heading falls)."""
    x, y = point
    if radius is None:
        return (x + distance * math.sin(heading), y + distance * math.cos(heading)), heading
    turned = distance / radius
    centre = (x - radius * math.cos(heading), y + radius * math.sin(heading))
    end = heading - turned
    return (centre[0] + radius * math.cos(end), centre[1] - radius * math.sin(end)), end


_PIECES = _track()
_LENGTH = sum(piece[0] for piece in _PIECES)


def _position(distance: float) -> Tuple[Point, float]:
    distance %= _LENGTH
    for length, point, heading, radius in _PIECES:
        if distance <= length:
            return _advance(point, heading, radius, distance)
        distance -= length
    length, point, heading, radius = _PIECES[-1]
    return _advance(point, heading, radius, length)


def _lap_share(t: float) -> float:
    return (t / LAP_SECONDS) % 1.0


def _distance(t: float) -> float:
    """Metres flown along the circuit: the lap share bent so that the speed
    swings between (1 - SPEED_SPREAD) and (1 + SPEED_SPREAD) times its average,
    slowest at the runway's midpoint."""
    laps = t / LAP_SECONDS
    return _LENGTH * (laps - SPEED_SPREAD / (2 * math.pi) * math.sin(2 * math.pi * laps))


def _ease(share: float) -> float:
    return 0.5 - 0.5 * math.cos(math.pi * min(max(share, 0.0), 1.0))


def on_ground(t: float) -> bool:
    share = _lap_share(t)
    return share < GROUND_SHARE or share >= 1 - GROUND_SHARE


def altitude(t: float) -> float:
    """Feet above sea level: climb after lift-off, level from crosswind to
    the middle of downwind, descend to the touchdown."""
    share = _lap_share(t)
    if on_ground(t):
        return FIELD_ELEVATION
    climb_end, descent_start = 0.35, 0.62
    if share < climb_end:
        part = _ease((share - GROUND_SHARE) / (climb_end - GROUND_SHARE))
    elif share < descent_start:
        part = 1.0
    else:
        part = 1.0 - _ease((share - descent_start) / (1 - GROUND_SHARE - descent_start))
    return FIELD_ELEVATION + PATTERN_HEIGHT * part


def _rate(function: Callable[[float], float], t: float) -> float:
    return (function(t + _STEP) - function(t - _STEP)) / (2 * _STEP)


def ground_speed(t: float) -> float:
    """Knots along the track."""
    return _rate(_distance, t) / _KNOT


def indicated_airspeed(t: float) -> float:
    """Knots; no wind, and the indicated speed falls 2 % per 1000 ft of
    altitude against the true speed."""
    return ground_speed(t) / (1 + 0.02 * altitude(t) / 1000.0)


def vertical_speed(t: float) -> float:
    """Feet per minute."""
    return _rate(altitude, t) * 60.0


def heading(t: float) -> float:
    """Degrees true, 0 to 360, the direction of travel."""
    (x0, y0), _ = _position(_distance(t - _STEP))
    (x1, y1), _ = _position(_distance(t + _STEP))
    return math.degrees(math.atan2(x1 - x0, y1 - y0)) % 360.0


def latitude(t: float) -> float:
    (_, y), _ = _position(_distance(t))
    return FIELD_LATITUDE + y / _METRES_PER_DEGREE


def longitude(t: float) -> float:
    (x, _), _ = _position(_distance(t))
    return FIELD_LONGITUDE + x / (_METRES_PER_DEGREE * math.cos(math.radians(FIELD_LATITUDE)))


def leg(t: float) -> int:
    """1 Runway, 2 Upwind, 3 Crosswind, 4 Downwind, 5 Base, 6 Final."""
    if on_ground(t):
        return 1
    direction = heading(t)
    if 45 <= direction < 135:
        return 2 if _lap_share(t) < 0.5 else 6
    if direction < 45 or direction >= 315:
        return 3
    return 4 if direction >= 225 else 5


def _aircraft(title: str, callsign: str, lead: float) -> Dict[str, Any]:
    def at(function: Callable[[float], Any]) -> Callable[[float], Any]:
        return lambda t: function(t + lead)

    return {
        "TITLE": title,
        "CALLSIGN": callsign,
        "LATITUDE": {"unit": "degrees", "function": at(latitude)},
        "LONGITUDE": {"unit": "degrees", "function": at(longitude)},
        "ALTITUDE": {"unit": "feet", "function": at(altitude)},
        "INDICATED AIRSPEED": {"unit": "knots", "function": at(indicated_airspeed)},
        "GROUND SPEED": {"unit": "knots", "function": at(ground_speed)},
        "VERTICAL SPEED": {"unit": "feet per minute", "function": at(vertical_speed)},
        "HEADING": {"unit": "degrees", "function": at(heading)},
        "ON GROUND": {"function": at(lambda t: int(on_ground(t)))},
        "CIRCUIT LEG": {"function": at(leg)},
        "CIRCUIT LEG NAME": {"function": at(lambda t: LEGS[leg(t) - 1])},
    }


SCENARIO: Dict[str, Any] = {
    "name": "Touch-and-go circuits",
    "objects": [
        {"id": 1, "datums": _aircraft("Stand-in Trainer", "SW-001", 0.0)},
        {"id": 2, "datums": _aircraft("Stand-in Traffic A", "SW-002", LAP_SECONDS / 3)},
        {"id": 3, "datums": _aircraft("Stand-in Traffic B", "SW-003", 2 * LAP_SECONDS / 3)},
    ],
    "events": {
        "Takeoff": {"when": "ON GROUND", "becomes": 0},
        "Landing": {"when": "ON GROUND", "becomes": 1},
        "Leg": {"when": "CIRCUIT LEG"},
    },
}
