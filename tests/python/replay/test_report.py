"""``simwire report``: the summary from every row, the drawing from a
thinned copy that keeps the extremes, and a page that holds everything it
needs, whatever the recording's names say."""

import json
import math
import re

import pytest

from simwire.recordings import read
from simwire.report import page, summarise
from simwire.report.page import BUCKETS, thinned

from support.cli import run
from support.recordings import START, write_text_recording

FIELDS = ["altitude", "ground_speed", "latitude", "longitude", "event"]


def long_flight(path, count=20000, spike_at=12345):
    """Level at 3000 ft but for one row at 9000 ft, 100 kt but for one row at
    250 kt, flying north 1e-5 degrees a row; an event whose name is markup."""
    rows = []
    for i in range(count):
        rows.append(
            (
                START + i * 0.05,
                [
                    9000.0 if i == spike_at else 3000.0,
                    250.0 if i == spike_at + 1 else 100.0,
                    10.0 + i * 1e-5,
                    20.0,
                    "</script><script>alert(1)</script>" if i == 100 else "",
                ],
            )
        )
    return write_text_recording(path, rows, FIELDS)


def test_the_summary_counts_every_row(tmp_path):
    recording = read(str(long_flight(tmp_path / "long.csv")))
    summary = summarise(recording)
    assert summary.duration == pytest.approx(19999 * 0.05)
    assert (summary.highest, summary.lowest, summary.fastest) == (9000.0, 3000.0, 250.0)
    # 0.19999 degrees of latitude northward along a meridian.
    assert summary.distance == pytest.approx(math.radians(0.19999) * 6371008.8, rel=1e-6)
    text = page(recording)
    assert "9000.0" in text and "250.0" in text and "22.24 km" in text


def test_drawing_is_thinned_but_keeps_the_extremes(tmp_path):
    recording = read(str(long_flight(tmp_path / "long.csv")))
    drawn = thinned(recording.times, recording.column("altitude").values)
    assert len(drawn["v"]) <= 2 * BUCKETS
    assert max(drawn["v"]) == 9000.0 and min(drawn["v"]) == 3000.0
    assert drawn["t"] == sorted(drawn["t"])


def test_a_page_is_self_contained_and_markup_in_names_stays_text(tmp_path):
    path = long_flight(tmp_path / "<b>flight<i>.csv", count=500)
    text = page(read(str(path)))
    assert not re.search(r"""(src|href)=(?!["']?data:)""", text), "a reference out of the page"
    assert "http://" not in text and "https://" not in text
    assert "<b>flight<i>" not in text and "&lt;b&gt;flight&lt;i&gt;" in text
    assert "</script><script>alert" not in text
    data = re.search(r'<script type="application/json" id="data">(.*?)</script>', text, re.S)
    assert json.loads(data.group(1))["events"] == [[5.0, "</script><script>alert(1)</script>"]]


def test_the_command_writes_beside_the_recording_by_default(tmp_path):
    path = long_flight(tmp_path / "flight.csv", count=200)
    result = run("report", str(path))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "flight.html").read_text(encoding="utf-8").startswith("<!doctype html>")
    again = run("report", str(path), "-o", str(path))
    assert again.returncode == 2 and "would replace the recording" in again.stderr
    assert path.read_text(encoding="utf-8").startswith("time,")
