"""Fixtures of the view's tests: the view's server in this process, the
``simwire view`` command, and stand-in simulators beside them, each in the
test's private pipe folder and registry file."""

import pytest

from support.browser import browser  # noqa: F401  (the browser tests' Chromium)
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
def standin(start_simulator):
    """Starts stand-in simulators in the test's private locations (the root
    conftest's factory, under the name the view's tests use)."""
    return start_simulator


@pytest.fixture
def view_command(simwire_locations):
    started = []

    def start(*arguments, **options):
        view = ViewProcess(list(arguments), **options)
        started.append(view)
        return view

    yield start
    for view in started:
        view.stop()
