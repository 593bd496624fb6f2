"""Replaying and reporting a recording.

Replay timing: a recording of 30 rows a second with the jitter of real
arrival times is replayed at speed 1 by the stand-in, as its own process; a
client takes every frame and compares when each recorded row arrived with
when it was recorded (after the one offset that best fits them all): the
median and 99th percentile of the difference. The reference is the
stand-in's own circuit, measured the same way against its frame times.

Report: a recording of one hour at 60 rows a second with 20 datums (CSV),
turned into the page: seconds and size, and the seconds of reading it (by
pyarrow where it is installed, then by Python alone, then a row at a time as
a file with a fault is read to name its line). The reference is reading the
same file with the csv module alone (no numbers made, nothing drawn).

Figures only: nothing here passes or fails.

    replay_bench.py [--smoke]    --smoke: 5 s of replay, 2 minutes of report
"""

import csv
import datetime
import math
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from typing import List, Optional, Tuple

import simwire

SMOKE = "--smoke" in sys.argv
REPLAY_SECONDS = 5.0 if SMOKE else 60.0
REPORT_SECONDS = 120 if SMOKE else 3600
ROWS_PER_SECOND = 30
REPORT_RATE = 60
REPORT_DATUMS = 20
START = 1_800_000_000.0


def stamp(moment: float) -> str:
    when = datetime.datetime.fromtimestamp(moment, datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def replay_recording(path: str) -> List[float]:
    """Rows 1/30 s apart, each moved by up to 3 ms as arrival times are; the
    column ``sample`` numbers them. Returns the recorded times."""
    generator = random.Random(7)
    times = []
    with open(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["time", "sample", "altitude"])
        for index in range(int(REPLAY_SECONDS * ROWS_PER_SECOND) + 1):
            moment = index / ROWS_PER_SECOND + generator.uniform(-0.003, 0.003)
            times.append(moment)
            writer.writerow([stamp(START + moment), index, 1000 + index])
    return [t - times[0] for t in times]


def start_standin(arguments: List[str]) -> "subprocess.Popen[str]":
    process = subprocess.Popen(
        [sys.executable, "-m", "simwire.standin", "--no-commands", "--no-tcp4", "--no-tcp6"]
        + arguments,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert process.stdout is not None
    process.stdout.readline()  # where it listens: it is up
    return process


def stop(process: "subprocess.Popen[str]") -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def arrivals(
    datum: Tuple[str, Optional[str], simwire.DATATYPE], seconds: float
) -> List[Tuple[float, float]]:
    """(value, arrival on the monotonic clock) of each frame for ``seconds``."""
    got: List[Tuple[float, float]] = []
    with simwire.connect("replay bench", timeout=10) as client:
        data_set = client.data_set(value=datum)
        client.request(data_set, period=simwire.PERIOD.SIM_FRAME)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            item = client.receive(timeout=0.5)
            if isinstance(item, simwire.Data):
                got.append((float(item.values.value), time.monotonic()))
    return got


def deviations(pairs: List[Tuple[float, float]]) -> List[float]:
    """Milliseconds between each arrival and its planned time, after the
    offset (the median) that fits them all."""
    offsets = [arrived - planned for planned, arrived in pairs]
    middle = statistics.median(offsets)
    return sorted(abs(o - middle) * 1000 for o in offsets)


def percentile(values: List[float], share: float) -> float:
    return values[min(len(values) - 1, int(math.ceil(share * len(values))) - 1)]


def measure_replay(folder: str) -> None:
    path = os.path.join(folder, "replay.csv")
    recorded = replay_recording(path)
    standin = start_standin(["--replay", path])
    try:
        got = arrivals(("SAMPLE", None, simwire.DATATYPE.FLOAT64), REPLAY_SECONDS - 1)
    finally:
        stop(standin)
    pairs = [(recorded[int(v)], at) for v, at in got if v == int(v) and 0 <= v < len(recorded)]
    replayed = deviations(pairs)

    standin = start_standin(["--frame-rate", str(ROWS_PER_SECOND)])
    try:
        got = arrivals(("FRAME NUMBER", None, simwire.DATATYPE.FLOAT64), REPLAY_SECONDS - 1)
    finally:
        stop(standin)
    circuit = deviations([(v / ROWS_PER_SECOND, at) for v, at in got])
    print(
        "replay timing, speed 1, %d rows over %.0f s: median %.3f ms, p99 %.3f ms | "
        "the stand-in's own frames: median %.3f ms, p99 %.3f ms | ratio (median) %.2f "
        "(target: median within 2 ms)"
        % (
            len(replayed),
            REPLAY_SECONDS - 1,
            statistics.median(replayed),
            percentile(replayed, 0.99),
            statistics.median(circuit),
            percentile(circuit, 0.99),
            statistics.median(replayed) / max(statistics.median(circuit), 1e-9),
        )
    )


def report_recording(path: str) -> int:
    """One row every 1/60 s for the length asked, 20 datums: a track, an
    altitude, speeds and slowly moving numbers."""
    rows = REPORT_SECONDS * REPORT_RATE
    fields = ["latitude", "longitude", "altitude", "ground_speed", "on_ground"] + [
        "value_%d" % n for n in range(REPORT_DATUMS - 5)
    ]
    with open(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["time"] + fields)
        for index in range(rows):
            t = index / REPORT_RATE
            writer.writerow(
                [
                    stamp(START + t),
                    47 + 0.01 * math.sin(t / 300),
                    8 + 0.01 * math.cos(t / 300),
                    3000 + 1000 * math.sin(t / 600),
                    100 + 20 * math.sin(t / 60),
                    int(t < 60),
                ]
                + ["%.4f" % math.sin(t / (10 + n)) for n in range(REPORT_DATUMS - 5)]
            )
    return rows


def measure_report(folder: str) -> None:
    from simwire import recordings
    from simwire.recordings import columns, reading
    from simwire.report import page

    path = os.path.join(folder, "hour.csv")
    rows = report_recording(path)
    began = time.perf_counter()
    with open(path, newline="") as file:
        for _ in csv.reader(file):
            pass
    reference = time.perf_counter() - began
    began = time.perf_counter()
    recording = recordings.read(path)
    read_seconds = time.perf_counter() - began
    text = page(recording)
    total = time.perf_counter() - began
    size = len(text.encode("utf-8"))
    by_pyarrow = columns._has_pyarrow()
    # The other readers, on the same file in the same run.
    has_pyarrow = columns._has_pyarrow
    columns._has_pyarrow = lambda: False
    try:
        began = time.perf_counter()
        recordings.read(path)
        python_seconds = time.perf_counter() - began
        by_columns = reading._read_by_columns
        reading._read_by_columns = lambda path: None
        try:
            began = time.perf_counter()
            recordings.read(path)
            rows_seconds = time.perf_counter() - began
        finally:
            reading._read_by_columns = by_columns
    finally:
        columns._has_pyarrow = has_pyarrow
    print(
        "report of %d s at %d rows/s x %d datums (%d rows, CSV %.1f MB): %.2f s "
        "(reading %.2f s%s), page %.2f MB | csv module alone %.2f s | ratio %.1f "
        "(targets: under 10 s, under 5 MB)"
        % (
            REPORT_SECONDS,
            REPORT_RATE,
            REPORT_DATUMS,
            rows,
            os.path.getsize(path) / 1e6,
            total,
            read_seconds,
            " by pyarrow" if by_pyarrow else " without pyarrow",
            size / 1e6,
            reference,
            total / max(reference, 1e-9),
        )
    )
    print(
        "reading the same file: by Python alone %.2f s (ratio %.1f), a row at a time %.2f s "
        "(ratio %.1f) | csv module alone %.2f s"
        % (
            python_seconds,
            python_seconds / max(reference, 1e-9),
            rows_seconds,
            rows_seconds / max(reference, 1e-9),
            reference,
        )
    )


def main() -> None:
    folder = tempfile.mkdtemp(prefix="simwire-replay-bench-")
    os.chmod(folder, 0o700)
    os.environ["SIMWIRE_PIPE_DIR"] = os.path.join(folder, "pipes")
    os.environ["SIMWIRE_REGISTRY"] = os.path.join(folder, "registry.ini")
    try:
        print("== replay and report%s" % (" (smoke)" if SMOKE else ""))
        measure_replay(folder)
        measure_report(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
