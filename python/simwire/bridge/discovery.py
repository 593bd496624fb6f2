"""Announcing the bridge's values to home-automation hubs in their MQTT
discovery format: one retained config message per datum and per event, under
``<discovery prefix>/<component>/<node id>/<object id>/config``.

Ids are stable across restarts (they come from the topic prefix and the
field names, never from a run) and safe as topic levels: a name made of
letters, digits, ``_`` and ``-`` is used as it is; any other gets those
characters only, and a short digest of the name so that two names that
differ only in the characters left out still get ids of their own.
"""

import hashlib
import json
import math
import re
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from .topics import OFFLINE, ONLINE, check_prefix

#: The discovery prefix that hubs listen on unless told otherwise.
DEFAULT_DISCOVERY_PREFIX = "homeassistant"

#: Our unit names (and the simulator's usual spellings) -> the hub's unit text.
UNITS = {
    "feet": "ft",
    "foot": "ft",
    "ft": "ft",
    "meters": "m",
    "meter": "m",
    "metres": "m",
    "m": "m",
    "kilometers": "km",
    "km": "km",
    "nautical miles": "nmi",
    "statute miles": "mi",
    "miles": "mi",
    "knots": "kn",
    "knot": "kn",
    "kts": "kn",
    "kt": "kn",
    "meters per second": "m/s",
    "m/s": "m/s",
    "kilometers per hour": "km/h",
    "km/h": "km/h",
    "miles per hour": "mph",
    "mph": "mph",
    "feet per minute": "ft/min",
    "ft/min": "ft/min",
    "fpm": "ft/min",
    "feet per second": "ft/s",
    "degrees": "°",
    "degree": "°",
    "deg": "°",
    "radians": "rad",
    "seconds": "s",
    "second": "s",
    "minutes": "min",
    "hours": "h",
    "percent": "%",
    "celsius": "°C",
    "fahrenheit": "°F",
    "kelvin": "K",
    "pounds": "lb",
    "kilograms": "kg",
    "gallons": "gal",
    "liters": "L",
    "rpm": "rpm",
    "inhg": "inHg",
    "millibars": "mbar",
    "hectopascals": "hPa",
    "volts": "V",
    "amperes": "A",
}

#: Units that mark a datum as on/off: it becomes a binary sensor.
BINARY_UNITS = ("bool", "boolean")

_SAFE = re.compile(r"[^A-Za-z0-9_-]+")


def safe_id(text: str) -> str:
    """``text`` as an id that any topic level and any hub takes (see above)."""
    if text and not _SAFE.search(text):
        return text
    digest = hashlib.sha1(text.encode("utf-8", "surrogatepass")).hexdigest()[:8]
    kept = _SAFE.sub("_", text).strip("_")
    return "%s_%s" % (kept, digest) if kept else digest


def hub_unit(unit: Optional[str]) -> Optional[str]:
    """The hub's spelling of one of our units; an unknown one as it is."""
    if not unit:
        return None
    return UNITS.get(" ".join(unit.lower().split()), unit)


def is_binary(unit: Optional[str]) -> bool:
    return bool(unit) and " ".join(str(unit).lower().split()) in BINARY_UNITS


class Announced(NamedTuple):
    """One thing to announce: a datum's topic, or an event's."""

    key: str  # the field (object id included) or event name the ids come from
    name: str  # what the hub shows
    topic: str  # where its values are
    unit: Optional[str]  # ours; None for text and events
    numeric: bool
    event: bool = False


class Discovery:
    """The config messages of one bridge."""

    def __init__(
        self,
        prefix: str = DEFAULT_DISCOVERY_PREFIX,
        *,
        topic_prefix: str,
        status_topic: str,
        heartbeat: Optional[float],
        device_name: str,
    ) -> None:
        self.prefix = check_prefix(prefix)
        self.node_id = safe_id(topic_prefix)
        self.status_topic = status_topic
        self.heartbeat = heartbeat
        self.device = {
            "identifiers": ["simwire_" + self.node_id],
            "name": device_name,
            "manufacturer": "simwire",
            "model": "simwire bridge",
        }

    def config_topic(self, component: str, key: str) -> str:
        return "%s/%s/%s/%s/config" % (self.prefix, component, self.node_id, safe_id(key))

    def message(self, item: Announced) -> Tuple[str, bytes]:
        """The retained config message of one datum or event."""
        object_id = safe_id(item.key)
        config: Dict[str, Any] = {
            "name": item.name,
            "unique_id": "simwire_%s_%s" % (self.node_id, object_id),
            "object_id": "%s_%s" % (self.node_id, object_id),
            "state_topic": item.topic,
            "availability_topic": self.status_topic,
            "payload_available": ONLINE,
            "payload_not_available": OFFLINE,
            "device": self.device,
        }
        if item.event:
            component = "event"
            # Our event payload is its number; the hub wants a type by name.
            config["event_types"] = ["fired"]
            config["value_template"] = '{"event_type": "fired", "data": {{ value }}}'
        elif is_binary(item.unit):
            component = "binary_sensor"
            config["payload_on"] = "1"
            config["payload_off"] = "0"
        else:
            component = "sensor"
            unit = hub_unit(item.unit) if item.numeric else None
            if unit is not None:
                config["unit_of_measurement"] = unit
            if item.numeric:
                config["state_class"] = "measurement"
        if not item.event and self.heartbeat is not None:
            # Two heartbeats missed: the value is stale and the hub says so.
            config["expire_after"] = int(math.ceil(2 * self.heartbeat)) + 1
        payload = json.dumps(config, ensure_ascii=False, sort_keys=True).encode("utf-8")
        return self.config_topic(component, item.key), payload

    def messages(self, items: Sequence[Announced]) -> List[Tuple[str, bytes]]:
        return [self.message(item) for item in items]

    def removals(self, items: Sequence[Announced]) -> List[Tuple[str, bytes]]:
        """Empty retained messages on every config topic: the hub forgets them."""
        return [(topic, b"") for topic, _ in self.messages(items)]
