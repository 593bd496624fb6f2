"""pytest fixtures for testing code that uses simwire, with no simulator at hand.

Installed with simwire (a pytest plugin), so that a test needs one line::

    def test_reads_the_altitude(simwire_simulator):
        assert my_tool.read_altitude() == 1200.0

``simwire_simulator`` starts the stand-in simulator (``simwire.standin.Simulator``)
for the test and stops it afterwards. On POSIX it listens in a pipe folder and
publishes its ports in a registry file of the test's own (through
SIMWIRE_PIPE_DIR and SIMWIRE_REGISTRY), so tests never meet a real simulator
or each other. On Windows it takes the real pipe name and registry values.
The Simulator's keyword arguments come from a marker::

    @pytest.mark.simwire_standin(scenario="tests/flight.json", frame_rate=100)
    def test_fast(simwire_simulator):
        ...

``simwire_locations`` alone gives the private folder and file without a
stand-in (for tests that bring their own peer).
"""

import os
import pathlib
import shutil
import tempfile
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any, Dict, Iterator

import pytest

if TYPE_CHECKING:
    from simwire.standin import Simulator

MARKER = "simwire_standin"


def pytest_configure(config: "pytest.Config") -> None:
    config.addinivalue_line(
        "markers",
        MARKER + "(**options): keyword arguments of simwire.standin.Simulator "
        "for the simwire_simulator fixture",
    )


@pytest.fixture
def simwire_locations(
    tmp_path: pathlib.Path, monkeypatch: "pytest.MonkeyPatch"
) -> Iterator[SimpleNamespace]:
    """A private pipe folder and registry file, set in the environment."""
    # A short folder: a Unix socket path holds about 100 bytes.
    pipe_dir = tempfile.mkdtemp(prefix="simwire-")
    os.chmod(pipe_dir, 0o700)
    registry = str(tmp_path / "registry.ini")
    monkeypatch.setenv("SIMWIRE_PIPE_DIR", pipe_dir)
    monkeypatch.setenv("SIMWIRE_REGISTRY", registry)
    monkeypatch.setenv("SIMWIRE_SHARED_DOCUMENTS", str(tmp_path / "shared-documents"))
    monkeypatch.setenv("XDG_DOCUMENTS_DIR", str(tmp_path / "documents"))
    try:
        yield SimpleNamespace(pipe_dir=pipe_dir, registry=registry)
    finally:
        shutil.rmtree(pipe_dir, ignore_errors=True)


@pytest.fixture
def simwire_simulator(
    request: "pytest.FixtureRequest", simwire_locations: SimpleNamespace
) -> Iterator["Simulator"]:
    """A running stand-in simulator (``simwire.standin.Simulator``)."""
    from simwire.standin import Simulator

    marker = request.node.get_closest_marker(MARKER)
    options: Dict[str, Any] = dict(marker.kwargs) if marker is not None else {}
    simulator = Simulator(**options).start()
    try:
        yield simulator
    finally:
        simulator.close()
