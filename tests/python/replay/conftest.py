"""Fixtures of the replay tests: a recording in each format there is here."""

import pytest

from support.recordings import needs_parquet, write_parquet_recording, write_text_recording

FORMATS = ["csv", "jsonl", "parquet"]


@pytest.fixture(params=FORMATS)
def flight(request, tmp_path):
    """A short flight recorded in CSV, JSON Lines and Parquet."""
    path = tmp_path / ("flight." + request.param)
    if request.param == "parquet":
        needs_parquet()
        return write_parquet_recording(path)
    return write_text_recording(path)
