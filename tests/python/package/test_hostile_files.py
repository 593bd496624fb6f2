"""Every file a user names or leaves in a known place is read only when it
is a regular file (within its cap, where it has one): a FIFO never blocks the reader, a device
never feeds it forever, and the refusal names the file and why."""

import os
import threading

import pytest

from simwire import _files, recordings
from simwire.bridge import SettingsError, read_password
from simwire.cli import bridge as bridge_command
from simwire.cli.common import UsageError
from simwire.standin import ScenarioError, locations, scenario

pytestmark = pytest.mark.skipif(os.name == "nt", reason="FIFOs and /dev/zero are POSIX")


def _fifo(folder, name):
    path = str(folder / name)
    os.mkfifo(path)
    return path


def _device(folder, name):
    path = str(folder / name)
    os.symlink("/dev/zero", path)
    return path


def _ends(call):
    """What ``call`` raised, failing if it did not end at once (a FIFO
    opened for reading would wait for a writer forever)."""
    outcome = []

    def run():
        try:
            call()
        except BaseException as problem:  # handed to the test, which judges it
            outcome.append(problem)
        else:
            outcome.append(None)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(10)
    assert outcome, "the read did not end: it blocked"
    return outcome[0]


@pytest.mark.parametrize("make, kind", [(_fifo, "a FIFO"), (_device, "a character device")])
@pytest.mark.parametrize(
    "name, call, error",
    [
        ("pw", lambda path: read_password({}, path, lambda text: None), SettingsError),
        ("s.json", lambda path: scenario.load(path), ScenarioError),
        ("s.py", lambda path: scenario.load(path), ScenarioError),
        ("registry.ini", lambda path: locations.publish_ports(ipv4=5000, path=path), OSError),
        ("ca.pem", lambda path: bridge_command._check_file(path, "--ca-file"), UsageError),
        ("flight.csv", recordings.read, recordings.RecordingError),
        ("flight.parquet", recordings.read, recordings.RecordingError),
        ("flight", recordings.read, recordings.RecordingError),
    ],
    ids=[
        "password",
        "scenario",
        "python scenario",
        "registry",
        "certificate",
        "csv",
        "parquet",
        "recording",
    ],
)
def test_what_is_no_regular_file_is_refused_at_once_by_name(
    tmp_path, make, kind, name, call, error
):
    path = make(tmp_path, name)
    problem = _ends(lambda: call(path))
    assert isinstance(problem, error), problem
    assert "it is %s, not a regular file" % kind in str(problem)


def test_the_caps_hold_and_a_folder_is_named(tmp_path):
    big = tmp_path / "big.ini"
    big.write_bytes(b";" * (_files.CONFIG_LIMIT + 1))
    with pytest.raises(_files.UnreadableFile, match="larger than the 1 MiB"):
        _files.read_bytes(str(big), _files.CONFIG_LIMIT)
    assert _files.read_bytes(str(big), _files.CONFIG_LIMIT + 1) == b";" * (_files.CONFIG_LIMIT + 1)
    with pytest.raises(_files.UnreadableFile, match="it is a folder, not a regular file"):
        _files.read_bytes(str(tmp_path), _files.CONFIG_LIMIT)
    with pytest.raises(FileNotFoundError):
        _files.read_bytes(str(tmp_path / "missing"), _files.CONFIG_LIMIT)
    pw = tmp_path / "pw"
    pw.write_bytes(b"x" * (_files.PASSWORD_LIMIT + 1))
    with pytest.raises(SettingsError, match="larger than the 64 KiB"):
        read_password({}, str(pw), lambda text: None)
