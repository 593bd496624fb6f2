"""The commands as parts of a pipeline: ``record --out -`` writes its rows to
standard output, and a reader that goes away (``| head``) ends a command
quietly with exit code 0, while a broken pipe elsewhere is still a failure."""

import csv
import subprocess
import sys

import pytest

from simwire.cli import doctor, main
from simwire.cli.common import EXIT_FAILED

from support.cli import WAIT, run


def test_record_to_standard_output_writes_csv_rows_and_says_where(start_simulator):
    start_simulator()
    result = run("record", "--out", "-", "--seconds", "1", "--period", "SIM_FRAME", "ALTITUDE,feet")
    assert result.returncode == 0, result.stderr
    rows = list(csv.reader(result.stdout.splitlines()))
    assert rows[0] == ["time", "altitude"]
    assert len(rows) > 5 and all(len(row) == 2 and float(row[1]) > 0 for row in rows[1:])
    assert result.stderr.splitlines()[-1].startswith(
        "simwire record: %d rows in standard output" % (len(rows) - 1)
    )


@pytest.mark.parametrize(
    "arguments, simulator",
    [
        (["watch", "--period", "SIM_FRAME", "ALTITUDE,feet"], True),
        (["record", "--out", "-", "--period", "SIM_FRAME", "ALTITUDE,feet"], True),
        (["events", "Frame"], True),
        (["demo", "--plain", "--seconds", "4"], True),
        # The stand-in's output is a log: it serves on, saying nothing more.
        (["standin", "--no-commands", "--seconds", "2"], False),
    ],
    ids=["watch", "record", "events", "demo", "standin"],
)
def test_a_reader_that_goes_away_ends_the_command_quietly_with_success(
    start_simulator, arguments, simulator
):
    if simulator:
        start_simulator(frame_rate=100)
    command = subprocess.Popen(
        [sys.executable, "-m", "simwire"] + arguments,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        assert command.stdout.readline()  # as `head -1` does, then it leaves
        command.stdout.close()
        assert command.wait(WAIT) == 0
        err = command.stderr.read().decode("utf-8", "replace")
        assert "Traceback" not in err and "BrokenPipe" not in err and "Broken pipe" not in err, err
    finally:
        if command.poll() is None:
            command.kill()
            command.wait()


def test_a_broken_pipe_that_is_not_the_output_is_a_failure(monkeypatch, capsys, tmp_path):
    # The output is a file that can still be written: the broken pipe was a
    # peer's, so the run failed and says so.
    def broken(options):
        raise BrokenPipeError(32, "Broken pipe")

    monkeypatch.setattr(doctor, "run", broken)
    with open(str(tmp_path / "out"), "w") as output:
        monkeypatch.setattr(sys, "stdout", output)
        assert main(["doctor"]) == EXIT_FAILED
    assert "Broken pipe" in capsys.readouterr().err
