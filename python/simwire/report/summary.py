"""The figures of a flight, from every row of the recording (drawing may
thin the rows out; the summary never does)."""

import math
from typing import List, NamedTuple, Optional, Sequence

from ..recordings import NUMBER, Column, Recording

#: The columns a summary takes for each quantity, the first found winning;
#: else the first number column whose field holds the word.
ALTITUDE_FIELDS = ("altitude", "plane_altitude", "indicated_altitude")
SPEED_FIELDS = ("ground_speed", "indicated_airspeed", "true_airspeed", "airspeed")
LATITUDE_FIELDS = ("latitude", "plane_latitude")
LONGITUDE_FIELDS = ("longitude", "plane_longitude")

#: Mean radius of the earth, metres.
EARTH_RADIUS = 6371008.8


class Summary(NamedTuple):
    duration: float
    distance: Optional[float]  # metres along the track, None without a position
    altitude: Optional[Column]
    highest: Optional[float]
    lowest: Optional[float]
    speed: Optional[Column]
    fastest: Optional[float]


def pick(
    recording: Recording, fields: Sequence[str], word: str, not_word: str = ""
) -> Optional[Column]:
    numbers = [c for c in recording.columns if c.kind == NUMBER]
    for field in fields:
        for column in numbers:
            if column.field == field:
                return column
    for column in numbers:
        if word in column.field and not (not_word and not_word in column.field):
            return column
    return None


def _finite(values: Sequence[float]) -> List[float]:
    return [v for v in values if not math.isnan(v)]


def distance(latitudes: Sequence[float], longitudes: Sequence[float]) -> float:
    """Metres along the great circles between successive positions."""
    total = 0.0
    previous = None
    for lat, lon in zip(latitudes, longitudes):
        if math.isnan(lat) or math.isnan(lon):
            continue
        if previous is not None:
            p1, p2 = math.radians(previous[0]), math.radians(lat)
            dp, dl = p2 - p1, math.radians(lon - previous[1])
            h = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
            total += 2 * EARTH_RADIUS * math.asin(min(1.0, math.sqrt(h)))
        previous = (lat, lon)
    return total


def summarise(recording: Recording) -> Summary:
    altitude = pick(recording, ALTITUDE_FIELDS, "altitude")
    speed = pick(recording, SPEED_FIELDS, "speed", not_word="vertical")
    latitude = pick(recording, LATITUDE_FIELDS, "latitude")
    longitude = pick(recording, LONGITUDE_FIELDS, "longitude")
    heights = _finite(altitude.values) if altitude else []  # type: ignore[arg-type]
    speeds = _finite(speed.values) if speed else []  # type: ignore[arg-type]
    travelled = (
        distance(latitude.values, longitude.values)  # type: ignore[arg-type]
        if latitude and longitude
        else None
    )
    return Summary(
        recording.duration,
        travelled,
        altitude,
        max(heights) if heights else None,
        min(heights) if heights else None,
        speed,
        max(speeds) if speeds else None,
    )
