"""Fixtures of the bridge's tests: Mosquitto brokers started per case and
stopped afterwards, certificates made once per run, and bridge processes
that never outlive their test."""

import pytest

from support.bridge import MOSQUITTO, Broker, make_certificates, spawn_bridge

try:
    import paho.mqtt.client  # noqa: F401

    HAVE_PAHO = True
except ImportError:
    HAVE_PAHO = False


def pytest_collection_modifyitems(config, items):
    """Cases marked ``paho`` need the MQTT library; those marked ``broker``
    need Mosquitto too."""
    paho_missing = None
    if not HAVE_PAHO:
        paho_missing = "the MQTT client library is not installed (pip install 'simwire[bridge]')"
    broker_missing = paho_missing
    if broker_missing is None and MOSQUITTO is None:
        broker_missing = "no mosquitto here (scripts/setup-tests.sh installs it)"
    for item in items:
        if broker_missing and item.get_closest_marker("broker"):
            item.add_marker(pytest.mark.skip(reason=broker_missing))
        elif paho_missing and item.get_closest_marker("paho"):
            item.add_marker(pytest.mark.skip(reason=paho_missing))


def pytest_configure(config):
    config.addinivalue_line("markers", "broker: needs Mosquitto and the MQTT library")
    config.addinivalue_line("markers", "paho: needs the MQTT library")


@pytest.fixture
def brokers(tmp_path):
    """Makes brokers: ``brokers(*config_lines)`` gives a started one."""
    made = []

    def start(*lines):
        folder = tmp_path / ("broker-%d" % len(made))
        folder.mkdir()
        broker = Broker(folder, lines)
        made.append(broker)
        return broker.start()

    yield start
    for broker in made:
        broker.stop()


@pytest.fixture
def broker(brokers):
    return brokers()


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certificates"))


@pytest.fixture
def bridges():
    """Starts ``simwire bridge`` processes; kills any still running at the end."""
    started = []

    def spawn(*arguments, env=None):
        process = spawn_bridge(*arguments, env=env)
        started.append(process)
        return process

    yield spawn
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait()
