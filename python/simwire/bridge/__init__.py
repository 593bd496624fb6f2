"""``simwire.bridge``: the simulator's values and events on an MQTT broker.

A program runs the bridge with data sets of its own::

    from simwire.bridge import Bridge, BrokerSettings

    bridge = Bridge(BrokerSettings.from_url("mqtt://127.0.0.1"), prefix="simwire/cockpit")
    bridge.data_set(altitude=("ALTITUDE", "feet"), heading=("HEADING", "degrees"))
    bridge.subscribe("Pause")
    bridge.run()  # until bridge.stop(), Ctrl-C or SIGTERM handled by the caller

Only ``Bridge.run`` needs the MQTT client library (``pip install
'simwire[bridge]'``); importing this package does not.
"""

from .backlog import Backlog
from .broker import INSTALL_HINT, KEEPALIVE, BrokerError, MissingExtra, load_paho
from .discovery import DEFAULT_DISCOVERY_PREFIX, Discovery
from .filters import PublishFilter, differs
from .payload import event_text, sample_json, value_text
from .runner import APPLICATION_NAME, Bridge, Stats
from .settings import PASSWORD_VARIABLE, BrokerSettings, SettingsError, read_password
from .topics import OFFLINE, ONLINE, Topics, default_prefix

__all__ = [
    "APPLICATION_NAME",
    "DEFAULT_DISCOVERY_PREFIX",
    "INSTALL_HINT",
    "KEEPALIVE",
    "OFFLINE",
    "ONLINE",
    "PASSWORD_VARIABLE",
    "Backlog",
    "Bridge",
    "BrokerError",
    "BrokerSettings",
    "Discovery",
    "MissingExtra",
    "PublishFilter",
    "SettingsError",
    "Stats",
    "Topics",
    "default_prefix",
    "differs",
    "event_text",
    "load_paho",
    "read_password",
    "sample_json",
    "value_text",
]
