"""Recordings that ``simwire record`` writes (CSV, JSON Lines, Parquet), read
back whole for ``simwire replay`` and ``simwire report``.

    from simwire.recordings import read

    recording = read("flight.csv")
    recording.duration, [column.name for column in recording.columns]

A file that is no recording raises ``RecordingError``, whose text names the
file and the line (or the Parquet row group) at fault.
"""

from .model import EVENT_FIELD, NUMBER, TEXT, TIME_FIELD, Column, Recording, RecordingError
from .reading import FORMATS, format_of, read

__all__ = [
    "Column",
    "Recording",
    "RecordingError",
    "read",
    "format_of",
    "FORMATS",
    "NUMBER",
    "TEXT",
    "TIME_FIELD",
    "EVENT_FIELD",
]
