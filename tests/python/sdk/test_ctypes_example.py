"""The documentation's ctypes binding (examples/ctypes/print_altitude.py,
included whole in docs/how-to/c-abi.md) runs as a program of its own against
the stand-in, through the shared library that SIMWIRE_C_LIBRARY names
(scripts/sdk-tests.sh builds and installs one and sets it); without it the
test is skipped."""

import os

import pytest

from simwire.standin import Simulator

from support.paths import ROOT
from support.process import Process

LIBRARY = os.environ.get("SIMWIRE_C_LIBRARY", "")
EXAMPLE = os.path.join(ROOT, "examples", "ctypes", "print_altitude.py")

pytestmark = pytest.mark.skipif(
    not os.path.isfile(LIBRARY),
    reason="SIMWIRE_C_LIBRARY names no built libsimwire shared library "
    "(scripts/sdk-tests.sh builds one and sets it)",
)


def test_the_ctypes_example_prints_three_altitudes(simwire_locations):
    with Simulator(warn=None):
        program = Process(EXAMPLE)
        assert program.finish(timeout=60) == 0, program.lines
    assert program.lines == ["altitude 1200 ft"] * 3


def test_the_ctypes_example_reports_no_simulator_with_the_library_message(simwire_locations):
    program = Process(EXAMPLE)
    assert program.finish(timeout=60) != 0
    assert any("no simulator could be reached" in line for line in program.lines), program.lines
