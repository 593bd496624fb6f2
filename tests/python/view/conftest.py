"""Fixtures of the view's tests: the view's server in this process, the
``simwire view`` command, and stand-in simulators beside them, each in the
test's private pipe folder and registry file."""

import pytest

from support.view import RunningView, ViewProcess


@pytest.fixture
def view_server(simwire_locations):
    """Starts views in this process, in the test's private locations."""
    started = []

    def start(**options):
        view = RunningView(**options)
        started.append(view)
        return view

    yield start
    for view in started:
        view.close()


@pytest.fixture
def standin(simwire_locations):
    """Starts stand-in simulators in the test's private locations."""
    from simwire.standin import Simulator

    started = []

    def start(**options):
        options.setdefault("warn", None)
        simulator = Simulator(**options).start()
        started.append(simulator)
        return simulator

    yield start
    for simulator in started:
        simulator.close()


@pytest.fixture
def view_command(simwire_locations):
    started = []

    def start(*arguments):
        view = ViewProcess(list(arguments))
        started.append(view)
        return view

    yield start
    for view in started:
        view.stop()
