"""The stand-in runs from a source tree where nothing was built: a C++ or C
developer starts it with Python alone (``PYTHONPATH=python python3 -m
simwire.standin``), with no compiler and no extension module anywhere."""

import os
import shutil
import signal

import simwire

from support.paths import ROOT
from support.process import Process
from support.wire import WAIT

# The documented command, run as that developer's interpreter would: no site
# packages (where a built simwire may be installed), only the source folder.
RUN_FROM = (
    "import runpy, sys; sys.path.insert(0, sys.argv.pop(1)); "
    "runpy.run_module('simwire.standin', run_name='__main__', alter_sys=True)"
)


def test_the_stand_in_runs_and_serves_from_sources_with_nothing_compiled(
    simwire_locations, tmp_path
):
    source = tmp_path / "python"
    shutil.copytree(
        os.path.join(ROOT, "python", "simwire"),
        str(source / "simwire"),
        ignore=shutil.ignore_patterns("*.so", "*.pyd", "_peer_names.py", "__pycache__"),
    )
    standin = Process("-S", "-E", "-c", RUN_FROM, str(source), "--name", "Unbuilt Sim")
    try:
        standin.wait_for("Stop with Ctrl-C")
        with simwire.connect("from the sources", timeout=WAIT) as client:
            opened = client.receive(timeout=WAIT)
            assert isinstance(opened, simwire.Opened), opened
            assert opened.application_name == "Unbuilt Sim"
        standin.process.send_signal(signal.SIGINT)
        assert standin.finish() == 0, standin.lines
    finally:
        if standin.process.poll() is None:
            standin.process.kill()
            standin.process.wait()


def test_the_package_loads_its_compiled_names_only_when_asked():
    # Already imported by the suite: what matters is that each public name
    # resolves, and that an unknown one is an AttributeError, not an ImportError.
    for name in simwire.__all__:
        assert getattr(simwire, name) is not None, name
    assert set(simwire.__all__) <= set(dir(simwire))
    try:
        simwire.no_such_name  # noqa: B018
    except AttributeError as error:
        assert "no_such_name" in str(error)
    else:
        raise AssertionError("simwire.no_such_name did not raise AttributeError")
