"""A flight from record to report, as a user does it: ``simwire record``
from the stand-in (twenty times as fast, so a few seconds hold a minute of
the circuit), ``simwire replay`` of that file into ``simwire watch`` and the
live view, and ``simwire report`` opened in headless Chromium, whose
drawing must not be blank."""

import os
import re
import signal
import time

import pytest

from simwire.recordings import read

from support.cli import LineReader, finish, run, spawn
from support.recordings import flight_rows, needs_parquet, write_text_recording
from support.waiting import wait_until

DATUMS = [
    "ALTITUDE,feet",
    "LATITUDE,degrees",
    "LONGITUDE,degrees",
    "INDICATED AIRSPEED,knots",
    "ON GROUND,,INT32",
    "CIRCUIT LEG NAME,,STRING32",
]


def record(path, seconds, *options):
    result = run(
        "record",
        "--out",
        str(path),
        "--seconds",
        str(seconds),
        "--period",
        "SIM_FRAME",
        *options,
        *DATUMS,
    )
    assert result.returncode == 0, result.stderr
    return read(str(path))


def test_record_replay_watch_view_and_report(tmp_path, start_simulator):
    pytest.importorskip("aiohttp", reason="the view needs simwire[view] (aiohttp)")
    pytest.importorskip("selenium", reason="the browser needs selenium (the test extra)")
    from support.browser import COUNT_PIXELS, start_browser, until
    from support.view import ViewProcess

    simulator = start_simulator(time_scale=20.0)
    recording = record(tmp_path / "circuit.csv", 3, "--event", "Leg", "--event", "Second")
    simulator.close()
    assert recording.rows > 50 and {c.field for c in recording.columns} >= {"altitude", "latitude"}
    assert {name for _, name in recording.events} >= {"Second"}

    replay = spawn("replay", str(tmp_path / "circuit.csv"), "--loop", "--no-commands")
    output = LineReader(replay.stdout)
    try:
        output.wait_for("replaying")
        watched = run("watch", "--seconds", "1.5", "ALTITUDE,feet", "CIRCUIT LEG NAME,,STRING32")
        assert watched.returncode == 0, watched.stderr
        altitudes = [float(m) for m in re.findall(r"ALTITUDE=(-?[0-9.]+)", watched.stdout)]
        assert altitudes, watched.stdout
        recorded = recording.column("altitude").values
        assert min(recorded) - 1 <= min(altitudes) and max(altitudes) <= max(recorded) + 1

        view = ViewProcess(["ALTITUDE,feet", "LATITUDE,degrees", "LONGITUDE,degrees"])
        browser = start_browser(str(tmp_path / "profile"))
        try:
            browser.get(view.url)
            chart = until(
                lambda: browser.find_elements("css selector", 'canvas[data-key="altitude"]'),
                10.0,
                "the altitude chart of the view",
            )[0]
            until(
                lambda: browser.execute_script(COUNT_PIXELS, chart, "line") > 10,
                10.0,
                "a line drawn from the replay",
            )

            page = tmp_path / "circuit.html"
            made = run("report", str(tmp_path / "circuit.csv"), "-o", str(page))
            assert made.returncode == 0, made.stderr
            browser.get("file://" + str(page))
            until(
                lambda: browser.execute_script("return document.body.dataset.drawn"),
                10.0,
                "the report drawn",
            )
            altitude = browser.find_element("id", "altitude")
            track = browser.find_element("id", "track")
            assert browser.execute_script(COUNT_PIXELS, altitude, "line") > 100
            assert browser.execute_script(COUNT_PIXELS, track, "aircraft") > 20
            charts = browser.find_elements("css selector", "#charts canvas")
            assert {c.get_attribute("data-field") for c in charts} >= {
                "altitude",
                "indicated_airspeed",
                "on_ground",
            }
            assert all(int(c.get_attribute("data-drawn")) > 10 for c in charts)
            shot = tmp_path / "report.png"
            assert browser.save_screenshot(str(shot)) and shot.stat().st_size > 10000
        finally:
            browser.quit()
            view.stop()
    finally:
        replay.send_signal(signal.SIGINT)
        code, _, err = finish(replay)
    assert code == 0, err
    assert "Traceback" not in err


def test_record_writes_parquet_by_extension_or_option(tmp_path, start_simulator):
    needs_parquet()
    start_simulator(time_scale=20.0)
    by_name = record(tmp_path / "circuit.parquet", 1)
    by_option = record(tmp_path / "circuit.data", 1, "--format", "parquet")
    for recording in (by_name, by_option):
        assert recording.format == "parquet" and recording.rows > 10
        altitude = recording.column("altitude")
        assert (altitude.name, altitude.unit) == ("ALTITUDE", "feet")
        assert recording.column("circuit_leg_name").kind == "text"


def test_a_stopped_parquet_recorder_leaves_every_row_readable(tmp_path, start_simulator):
    needs_parquet()
    start_simulator(time_scale=20.0)
    path = tmp_path / "circuit.parquet"
    recorder = spawn("record", "--out", str(path), "--period", "SIM_FRAME", *DATUMS)
    # The writer opens the file once connected; rows follow.
    wait_until(lambda: path.exists() and path.stat().st_size > 0, timeout=20, what="the file begun")
    time.sleep(1.0)
    recorder.send_signal(signal.SIGTERM)
    code, _, err = finish(recorder)
    found = re.search(r"(\d+) rows? in", err)
    assert found, err
    rows = int(found.group(1))
    assert rows > 10 and read(str(path)).rows == rows


def flushed(path):
    """The rows of the row groups a whole file lists; 0 while it is being
    written or has no footer yet."""
    import pyarrow.parquet as pq

    try:
        return pq.read_metadata(str(path)).num_rows
    except (OSError, ValueError):
        return 0


def test_a_killed_parquet_recorder_leaves_every_written_group_readable(tmp_path, start_simulator):
    needs_parquet()
    import pyarrow.parquet as pq

    simulator = start_simulator(time_scale=20.0)
    path = tmp_path / "circuit.parquet"
    recorder = spawn(
        "record", "--out", str(path), "--period", "SIM_FRAME", "--group-seconds", "0.2", *DATUMS
    )
    try:
        seen = []

        def two_groups():
            rows = flushed(path)
            if rows:
                seen.append((pq.read_metadata(str(path)).num_row_groups, rows))
            return seen and seen[-1][0] >= 2

        wait_until(two_groups, timeout=20, what="two row groups written")
    finally:
        recorder.kill()  # SIGKILL; TerminateProcess on Windows
        finish(recorder)
        simulator.close()
    assert recorder.returncode != 0
    recording = read(str(path))
    assert recording.rows >= seen[-1][1]
    assert recording.column("altitude").unit == "feet"
    assert recording.column("circuit_leg_name").kind == "text"
    if recording.note is None:
        # Killed between two groups: any reader opens the file.
        assert pq.read_table(str(path)).num_rows == recording.rows
    else:
        assert "its recorder was stopped while it wrote a row group" in recording.note

    replayed = run("replay", str(path), "--speed", "100", "--no-commands")
    assert replayed.returncode == 0, replayed.stderr
    assert "replaying %s (%d rows" % (path, recording.rows) in replayed.stdout
    assert "The recording has ended." in replayed.stdout
    assert (recording.note or "") in replayed.stderr and "Traceback" not in replayed.stderr


@pytest.mark.parametrize(
    "arguments,words",
    [
        (["--out", "x.parquet", "--append"], "--append takes CSV and JSON Lines"),
        (["--out", "x.csv", "--group-seconds", "1"], "--group-seconds takes Parquet files"),
        (["--out", "x.jsonl", "--group-seconds", "1"], "--group-seconds takes Parquet files"),
    ],
)
def test_options_of_the_other_formats_are_refused(tmp_path, arguments, words):
    result = run("record", *arguments, "ALTITUDE", cwd=str(tmp_path))
    assert result.returncode == 2 and words in result.stderr, result.stderr
    assert os.listdir(str(tmp_path)) == []


def test_replay_ends_with_the_recording(tmp_path, simwire_locations):
    path = write_text_recording(tmp_path / "short.csv", flight_rows(count=6))
    started = time.monotonic()
    result = run("replay", str(path), "--speed", "2", "--no-commands")
    assert result.returncode == 0, result.stderr
    assert "The recording has ended." in result.stdout
    assert 0.2 <= time.monotonic() - started < 10
