"""The report's HTML: the summary as a table, the rest drawn in the browser
by the live view's chart code from thinned-out copies of the columns."""

import datetime
import html
import json
import math
import pathlib
import re
from array import array
from typing import Any, Dict, List, Optional, Sequence

from ..recordings import NUMBER, Column, Recording
from .summary import LATITUDE_FIELDS, LONGITUDE_FIELDS, Summary, pick, summarise

#: A chart gets at most this many buckets (a lowest and a highest point
#: each): more than its pixels across, so thinning out shows no difference.
BUCKETS = 1000
#: The track gets at most this many positions.
TRACK_POINTS = 4000
#: At most this many events are drawn and listed.
EVENTS_SHOWN = 2000

HERE = pathlib.Path(__file__).resolve().parent
CHARTS = HERE.parent / "view" / "static" / "charts.js"


def _rounded(value: float) -> Optional[float]:
    return None if math.isnan(value) else float("%.6g" % value)


def thinned(
    times: Sequence[float], values: "array[float]", buckets: int = BUCKETS
) -> Dict[str, Any]:
    """The column's lowest and highest value in each of ``buckets`` runs of
    rows, in the order of time: the shape of the line as drawn, extremes
    kept."""
    count = len(values)
    if count <= 2 * buckets:
        return {"t": [round(t, 3) for t in times], "v": [_rounded(v) for v in values]}
    clean = not math.isnan(math.fsum(values)) if count else True
    out_t: List[float] = []
    out_v: List[Optional[float]] = []
    for bucket in range(buckets):
        a, b = count * bucket // buckets, count * (bucket + 1) // buckets
        segment = values[a:b]
        if not clean:
            kept = [i for i, v in enumerate(segment) if not math.isnan(v)]
            if not kept:
                out_t.append(round(times[a], 3))
                out_v.append(None)
                continue
            low_at = min(kept, key=segment.__getitem__)
            high_at = max(kept, key=segment.__getitem__)
        else:
            low_at = segment.index(min(segment))
            high_at = segment.index(max(segment))
        for at in sorted({low_at, high_at}):
            out_t.append(round(times[a + at], 3))
            out_v.append(_rounded(segment[at]))
    return {"t": out_t, "v": out_v}


def _track(recording: Recording) -> Optional[Dict[str, List[float]]]:
    latitude = pick(recording, LATITUDE_FIELDS, "latitude")
    longitude = pick(recording, LONGITUDE_FIELDS, "longitude")
    if latitude is None or longitude is None:
        return None
    points = [
        (lat, lon)
        for lat, lon in zip(latitude.values, longitude.values)
        if not (math.isnan(lat) or math.isnan(lon))  # type: ignore[arg-type]
    ]
    if not points:
        return None
    stride = max(1, math.ceil(len(points) / TRACK_POINTS))
    kept = points[::stride]
    if kept[-1] != points[-1]:
        kept.append(points[-1])
    return {
        "lat": [round(p[0], 6) for p in kept],  # type: ignore[arg-type]
        "lon": [round(p[1], 6) for p in kept],  # type: ignore[arg-type]
    }


def clock_text(seconds: float) -> str:
    """``1:02:03`` or ``2:03.4``."""
    whole = int(seconds)
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    if hours:
        return "%d:%02d:%02d" % (hours, minutes, secs)
    return "%d:%04.1f" % (minutes, secs + seconds - whole)


def _amount(value: Optional[float], column: Optional[Column]) -> str:
    if value is None or column is None:
        return "not recorded"
    unit = " %s" % column.unit if column.unit else ""
    return '%s%s <span class="from">(%s)</span>' % (
        html.escape("%.1f" % value + unit),
        "",
        html.escape(column.name),
    )


def _summary_rows(summary: Summary) -> List[List[str]]:
    distance = (
        "not recorded"
        if summary.distance is None
        else "%.2f km (%.2f NM)" % (summary.distance / 1000, summary.distance / 1852)
    )
    return [
        ["Duration", html.escape(clock_text(summary.duration))],
        ["Distance", html.escape(distance)],
        ["Highest altitude", _amount(summary.highest, summary.altitude)],
        ["Lowest altitude", _amount(summary.lowest, summary.altitude)],
        ["Highest speed", _amount(summary.fastest, summary.speed)],
    ]


def _chart_data(recording: Recording, column: Column) -> Dict[str, Any]:
    data = thinned(recording.times, column.values)  # type: ignore[arg-type]
    data.update(field=column.field, label=column.label)
    return data


def _script_json(data: Any) -> str:
    """JSON that cannot end the script element it sits in."""
    text = json.dumps(data, separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def page(recording: Recording) -> str:
    """The report of ``recording`` as one HTML document."""
    summary = summarise(recording)
    numbers = [c for c in recording.columns if c.kind == NUMBER]
    data = {
        "duration": recording.duration,
        "track": _track(recording),
        "altitude": _chart_data(recording, summary.altitude) if summary.altitude else None,
        "speed": _chart_data(recording, summary.speed) if summary.speed else None,
        "charts": [_chart_data(recording, c) for c in numbers],
        "events": [[round(t, 3), name] for t, name in recording.events[:EVENTS_SHOWN]],
    }
    started = datetime.datetime.fromtimestamp(recording.start, datetime.timezone.utc)
    rows = "\n".join(
        "<tr><th>%s</th><td>%s</td></tr>" % (name, value) for name, value in _summary_rows(summary)
    )
    texts = [c for c in recording.columns if c.kind != NUMBER]
    more = len(recording.events) - EVENTS_SHOWN
    replacements = {
        "TITLE": html.escape(pathlib.Path(recording.path).name),
        "STARTED": html.escape(started.strftime("%Y-%m-%d %H:%M:%S UTC")),
        "ROWS": "%d rows, %d datums (%s)"
        % (
            recording.rows,
            len(recording.columns),
            html.escape(recording.format),
        ),
        "SUMMARY": rows,
        "TEXTS": html.escape(", ".join(c.label for c in texts)) if texts else "none",
        "MORE_EVENTS": ""
        if more <= 0
        else " (the first %d of %d)" % (EVENTS_SHOWN, len(recording.events)),
        "STYLE": (HERE / "report.css").read_text(encoding="utf-8"),
        "CHARTS_JS": CHARTS.read_text(encoding="utf-8"),
        "REPORT_JS": (HERE / "report.js").read_text(encoding="utf-8"),
        "DATA": _script_json(data),
    }
    template = (HERE / "report.html").read_text(encoding="utf-8")
    # One pass: what a value brings in (a file name) is never read as a slot.
    return re.sub(r"\{\{([A-Z_]+)\}\}", lambda m: replacements[m.group(1)], template)
