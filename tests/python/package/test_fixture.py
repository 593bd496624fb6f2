"""The pytest fixture that ships with simwire: a stand-in simulator for the
user's own tests, in one line."""

import os
import subprocess
import sys
import textwrap

import pytest

import simwire
from simwire import DATATYPE, PERIOD

from support.standin_client import open_sim, take


def test_a_test_gets_a_running_stand_in_in_private_locations(simwire_simulator):
    assert simwire_simulator.pipe_path.startswith(os.environ["SIMWIRE_PIPE_DIR"])
    assert os.path.exists(os.environ["SIMWIRE_REGISTRY"])  # the ports are published
    sim, reply = open_sim()
    assert reply.as_open().szApplicationName == "SimWire stand-in"
    assert [s.client_name for s in simwire_simulator.wait_for_sessions(1)] == ["test client"]


@pytest.mark.simwire_standin(
    scenario={"datums": {"ALTITUDE": 1234.5}}, tcp4=False, tcp6=False, application_name="Marked"
)
def test_a_marker_passes_the_simulators_options(simwire_simulator):
    assert simwire_simulator.ipv4_port is None
    sim, reply = open_sim()
    assert reply.as_open().szApplicationName == "Marked"
    sim.add_to_data_definition(1, "ALTITUDE", "", DATATYPE.FLOAT32)
    sim.request_data_on_sim_object(1, 1, 0, PERIOD.ONCE, 0, 0, 0, 0)
    assert take(sim, 1)[0].as_simobject_data().get_bytes(4) == b"\x00\x50\x9a\x44"


USER_TEST = """
import struct
import simwire

def read_altitude():
    sim = simwire.Sim("user tool")
    sim.add_to_data_definition(1, "ALTITUDE", "feet", simwire.DATATYPE.FLOAT64)
    sim.request_data_on_sim_object(1, 1, 0, simwire.PERIOD.ONCE, 0, 0, 0, 0)
    while True:
        message = sim.receive()
        header = message.as_base()
        if header is not None and header.dwID == simwire.RECV_ID.SIMOBJECT_DATA:
            return struct.unpack("<d", message.as_simobject_data().get_bytes(8))[0]

def test_my_tool(simwire_simulator):
    assert read_altitude() == 1200.0
"""


def test_the_plugin_is_found_by_a_users_own_test_run(tmp_path):
    (tmp_path / "test_user.py").write_text(textwrap.dedent(USER_TEST))
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            str(tmp_path / "test_user.py"),
        ],
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0, run.stdout
    assert "1 passed" in run.stdout


def test_the_private_locations_alone(simwire_locations):
    assert oct(os.stat(simwire_locations.pipe_dir).st_mode & 0o777) == "0o700"
    with pytest.raises(OSError):
        simwire.Sim("nobody listens")
