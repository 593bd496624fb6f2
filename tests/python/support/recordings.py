"""Recordings written the way ``simwire record`` writes them, for the
replay and report tests."""

import math
import os
import pathlib

import pytest

from simwire.cli.rows import open_rows
from simwire.recordings.parquet import available as parquet_available

NO_PYARROW = (
    "pyarrow cannot be installed for this interpreter (no wheel): "
    "the Parquet tests are skipped here"
)


def needs_parquet():
    """Skips the test where pyarrow is not installed."""
    if not parquet_available():
        pytest.skip(NO_PYARROW)


#: Seconds since 1970 of the first row.
START = 1_800_000_000.0
FIELDS = ["altitude", "on_ground", "circuit_leg_name", "latitude", "longitude", "event"]


def flight_rows(count=31, step=0.1):
    """(time, values) rows: a climb at 10 ft a row, ON GROUND 1 then 0, a
    leg name that changes, a track going north-east, a Takeoff event."""
    rows = []
    for i in range(count):
        rows.append(
            (
                START + i * step,
                [
                    1000.0 + 10 * i,
                    1 if i < 10 else 0,
                    "upwind" if i < 20 else "crosswind",
                    47.0 + i * 1e-4,
                    8.0 + i * 1e-4,
                    "Takeoff" if i == 10 else "",
                ],
            )
        )
    return rows


def write_text_recording(path, rows=None, fields=FIELDS):
    """A CSV or JSON Lines recording (by the extension) of ``rows``."""
    rows = flight_rows() if rows is None else rows
    out = open_rows(str(path), fields, append=False)
    out.begin()
    for moment, values in rows:
        out.write(moment, values)
    out.close()
    return path


#: The columns of ``write_parquet_recording``: (field, datum, unit, type).
PARQUET_DATUMS = [
    ("altitude", "ALTITUDE", "feet", "FLOAT64"),
    ("on_ground", "ON GROUND", None, "INT32"),
    ("circuit_leg_name", "CIRCUIT LEG NAME", None, "STRING32"),
    ("latitude", "LATITUDE", "degrees", "FLOAT64"),
    ("longitude", "LONGITUDE", "degrees", "FLOAT64"),
    ("event", "EVENT", None, "STRING32"),
]


def write_parquet_recording(path, rows=None, groups=None):
    """A Parquet recording of ``rows``; ``groups``, a list, gets the file's
    bytes and the rows written each time a row group has been added."""
    from simwire.recordings.parquet import ParquetRows

    rows = flight_rows() if rows is None else rows
    out = ParquetRows(str(path), PARQUET_DATUMS)
    out.begin()
    size = os.path.getsize(str(path))
    for count, (moment, values) in enumerate(rows, 1):
        out.write(moment, values)
        if groups is not None and os.path.getsize(str(path)) != size:
            size = os.path.getsize(str(path))
            groups.append((pathlib.Path(path).read_bytes(), count))
    out.close()
    return path


def close(a, b, tolerance=1e-6):
    return math.isclose(a, b, rel_tol=0, abs_tol=tolerance)
