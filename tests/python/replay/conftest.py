"""Fixtures of the replay tests: a recording in each format there is here."""

import pytest

from simwire.recordings.parquet import available as parquet_available

from support.recordings import write_parquet_recording, write_text_recording

FORMATS = ["csv", "jsonl", "parquet"]
NO_PYARROW = (
    "pyarrow cannot be installed for this interpreter (no wheel): "
    "the Parquet tests are skipped here"
)


def needs_parquet():
    if not parquet_available():
        pytest.skip(NO_PYARROW)


@pytest.fixture(params=FORMATS)
def flight(request, tmp_path):
    """A short flight recorded in CSV, JSON Lines and Parquet."""
    path = tmp_path / ("flight." + request.param)
    if request.param == "parquet":
        needs_parquet()
        return write_parquet_recording(path)
    return write_text_recording(path)
