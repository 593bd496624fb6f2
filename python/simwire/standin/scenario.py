"""Scenarios: where the stand-in's values come from.

A scenario is a set of simulation objects, each with named datums whose values
are constants, series or functions of the simulation time, and the events it
can fire. It is written as a mapping, the same in a JSON file and in a Python
module (where a datum may also be a function of ``t``)::

    {
      "name": "Climb test",
      "datums": {                                   # the user's object, id 1
        "TITLE": "Test aircraft",
        "ALTITUDE": {"unit": "feet", "series": [[0, 1000], [60, 3000]]},
        "HEADING": {"unit": "degrees", "expression": "(90 + 3 * t) % 360"},
        "ON GROUND": 0
      },
      "objects": [{"id": 2, "datums": {"TITLE": "Traffic"}}],
      "events": {"Beacon": {"every": 2.5},
                 "Touchdown": {"when": "ON GROUND", "becomes": 1}}
    }

Datum names and event names match without regard to case. Every object also
has the datums SIMULATION TIME (seconds) and FRAME NUMBER; every scenario has
the events Frame, Second, Pause, Paused and Unpaused.
"""

import bisect
import importlib
import importlib.util
import json
import math
import os
from types import ModuleType
from typing import Any, Callable, Dict, Iterable, List, Mapping, NamedTuple, Optional, Tuple, Union

from .. import _files
from .._error_root import Error
from . import circuit, values
from .expressions import ExpressionError, compile_expression
from .names import key


class Moment(NamedTuple):
    """A point of the simulation: its time in seconds and its frame number."""

    time: float
    frame: int


Value = Union[int, float, str]
Source = Callable[[Moment], Any]
Warn = Callable[[str], None]

USER_OBJECT_ID = 1

# Events that every scenario has: fired by the clock, not by a datum.
EVENT_FRAME = "frame"
EVENT_SECOND = "second"
EVENT_PAUSE = "pause"
EVENT_PAUSED = "paused"
EVENT_UNPAUSED = "unpaused"
BUILT_IN_EVENTS = {
    EVENT_FRAME: "Frame",
    EVENT_SECOND: "Second",
    EVENT_PAUSE: "Pause",
    EVENT_PAUSED: "Paused",
    EVENT_UNPAUSED: "Unpaused",
}


class ScenarioError(Error, ValueError):
    """A scenario that cannot be used; the text says where and why."""


class Datum:
    """One named value of an object: its kind (number or text), its unit (a
    canonical unit name or None) and its source, a function of a Moment."""

    def __init__(self, name: str, kind: str, unit: Optional[str], source: Source) -> None:
        self.name = name
        self.kind = kind
        self.unit = unit
        self._source = source
        self._failed = False

    def evaluate(self, moment: Moment, warn: Warn) -> Value:
        """The value at ``moment``. A source that fails is reported once and
        reads as 0 or empty text: one bad datum must not stop the stand-in."""
        try:
            value = self._source(moment)
            if values.kind_of_value(value) == self.kind:
                return value  # type: ignore[no-any-return]
            raise TypeError("gave %r where the datum holds %s" % (value, self.kind))
        except Exception as error:  # a user's function may raise anything
            if not self._failed:
                self._failed = True
                warn(
                    "datum %s failed at t=%.3f: %s: %s"
                    % (self.name, moment.time, type(error).__name__, error)
                )
            return "" if self.kind == values.TEXT else 0


class SimObject:
    """One simulation object: its id and its datums by key."""

    def __init__(self, object_id: int, datums: Dict[str, Datum]) -> None:
        self.object_id = object_id
        self.datums = datums  # key -> Datum


class EventRule:
    """An event of the scenario. ``every``: fires each time the simulation
    time passes a multiple of that many seconds (dwData counts them).
    ``when``: fires when a datum of ``object_id`` changes (to ``becomes``, if
    given); dwData is the new value as an unsigned 32-bit number. ``at``:
    fires as the simulation time passes each of these times (sorted; a
    replay's recorded events); dwData is 0."""

    def __init__(
        self,
        name: str,
        every: Optional[float] = None,
        when: Optional[str] = None,
        becomes: Optional[Value] = None,
        object_id: int = USER_OBJECT_ID,
        at: Optional[List[float]] = None,
    ) -> None:
        self.name = name
        self.at = sorted(at) if at is not None else None
        self.every = every
        self.when = when
        self.becomes = becomes
        self.object_id = object_id


class Scenario:
    """The objects of a simulation (the user's among them) and its events."""

    def __init__(
        self,
        name: str,
        objects: Iterable[SimObject],
        events: Iterable[EventRule] = (),
        user_object_id: int = USER_OBJECT_ID,
    ) -> None:
        self.name = name
        self.objects = sorted(objects, key=lambda o: o.object_id)
        self.events = {key(rule.name): rule for rule in events}
        self._by_id = {o.object_id: o for o in self.objects}
        if user_object_id not in self._by_id:
            raise ScenarioError(
                "scenario %r has no object %d for the user" % (name, user_object_id)
            )
        self.user_object_id = user_object_id
        for o in self.objects:
            for name, datum in _built_in_datums().items():
                o.datums.setdefault(name, datum)

    def object(self, object_id: int) -> Optional[SimObject]:
        """The object that ``object_id`` names (0: the user's), or None."""
        return self._by_id.get(self.user_object_id if object_id == 0 else object_id)

    def datum(self, name: str) -> Optional[Datum]:
        """The datum ``name`` as the first object that has it defines it, or None."""
        wanted = key(name)
        for o in self.objects:
            if wanted in o.datums:
                return o.datums[wanted]
        return None

    def has_event(self, name: str) -> bool:
        """Whether the scenario fires an event of that name."""
        return key(name) in BUILT_IN_EVENTS or key(name) in self.events

    def event_name(self, event_key: str) -> str:
        """The name of the event with that key, as the scenario spells it."""
        if event_key in BUILT_IN_EVENTS:
            return BUILT_IN_EVENTS[event_key]
        return self.events[event_key].name

    def datum_names(self) -> List[str]:
        """The names of every object's datums, sorted."""
        names: Dict[str, str] = {}
        for o in self.objects:
            for k, d in o.datums.items():
                names.setdefault(k, d.name)
        return sorted(names.values())

    def event_names(self) -> List[str]:
        """The names of the events, built-in ones included, sorted."""
        return sorted(list(BUILT_IN_EVENTS.values()) + [r.name for r in self.events.values()])


def _built_in_datums() -> Dict[str, Datum]:
    return {
        key("SIMULATION TIME"): Datum(
            "SIMULATION TIME", values.NUMBER, "seconds", lambda moment: moment.time
        ),
        key("FRAME NUMBER"): Datum(
            "FRAME NUMBER", values.NUMBER, None, lambda moment: moment.frame
        ),
    }


# -- building a scenario from a mapping -------------------------------------


def from_mapping(mapping: Any, origin: str = "scenario") -> Scenario:
    """A Scenario from its mapping (see the module's text); raises
    ScenarioError naming the faulty entry."""
    if not isinstance(mapping, dict):
        raise ScenarioError(
            "%s: a scenario is a mapping, not %s" % (origin, type(mapping).__name__)
        )
    unknown = set(mapping) - {"name", "datums", "objects", "events", "user"}
    if unknown:
        raise ScenarioError(
            "%s: unknown entries %s" % (origin, ", ".join(sorted(map(str, unknown))))
        )
    name = mapping.get("name", os.path.basename(origin))
    objects: Dict[int, SimObject] = {}
    if "datums" in mapping:
        objects[USER_OBJECT_ID] = _object(USER_OBJECT_ID, mapping["datums"], origin + ": datums")
    entries = mapping.get("objects", [])
    if not isinstance(entries, list):
        raise ScenarioError('%s: objects is a list of {"id": ..., "datums": {...}}' % origin)
    for number, entry in enumerate(entries):
        where = "%s: objects[%d]" % (origin, number)
        if not isinstance(entry, dict) or not _is_id(entry.get("id")) or entry["id"] == 0:
            raise ScenarioError('%s: needs an "id" from 1 to 4294967295' % where)
        if entry["id"] in objects:
            raise ScenarioError("%s: object %d is defined twice" % (where, entry["id"]))
        objects[entry["id"]] = _object(entry["id"], entry.get("datums", {}), where + ".datums")
    if not objects:
        raise ScenarioError("%s: no datums and no objects" % origin)
    user = mapping.get("user", USER_OBJECT_ID if USER_OBJECT_ID in objects else min(objects))
    if user not in objects:
        raise ScenarioError("%s: user names object %r, which does not exist" % (origin, user))
    scenario = Scenario(name, objects.values(), user_object_id=user)
    events = mapping.get("events", {})
    if not isinstance(events, dict):
        raise ScenarioError('%s: events map names to {"every": ...} or {"when": ...}' % origin)
    for event_name, rule in events.items():
        scenario.events[key(event_name)] = _event(scenario, event_name, rule, origin)
    return scenario


def _is_id(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 0xFFFFFFFF


def _object(object_id: int, datums: Any, where: str) -> SimObject:
    if not isinstance(datums, dict):
        raise ScenarioError("%s: datums map names to values" % where)
    built: Dict[str, Datum] = {}
    for name, form_or_value in datums.items():
        if not isinstance(name, str) or not name.strip():
            raise ScenarioError("%s: datum names are non-empty strings, not %r" % (where, name))
        if key(name) in built:
            raise ScenarioError("%s: datum %r is given twice" % (where, name))
        built[key(name)] = _datum(name.strip(), form_or_value, "%s.%s" % (where, name))
    return SimObject(object_id, built)


def _datum(name: str, form_or_value: Any, where: str) -> Datum:
    unit: Optional[str] = None
    if isinstance(form_or_value, dict):
        form_or_value = dict(form_or_value)
        given_unit = form_or_value.pop("unit", None)
        if given_unit is not None:
            unit = values.unit_name(str(given_unit))
            if unit is None:
                raise ScenarioError(
                    "%s: unknown unit %r (known: %s)"
                    % (where, given_unit, ", ".join(values.known_units()))
                )
        forms = [
            form for form in ("value", "series", "expression", "function") if form in form_or_value
        ]
        if len(forms) != 1:
            raise ScenarioError(
                "%s: give exactly one of value, series, expression, function" % where
            )
        form = forms[0]
        body = form_or_value.pop(form)
        options = form_or_value
        if form == "series":
            source, kind = _series(body, options, where)
        elif options:
            raise ScenarioError("%s: unknown entries %s" % (where, ", ".join(sorted(options))))
        elif form == "value":
            source, kind = _constant(body, where)
        elif form == "expression":
            try:
                function = compile_expression(body)
            except ExpressionError as error:
                raise ScenarioError("%s: %s" % (where, error))
            source, kind = (lambda moment: function(moment.time)), values.NUMBER
        else:
            source, kind = _function(body, where)
    elif callable(form_or_value):
        source, kind = _function(form_or_value, where)
    else:
        source, kind = _constant(form_or_value, where)
    return Datum(name, kind, unit, source)


def _constant(value: Any, where: str) -> Tuple[Source, str]:
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, (int, float)):
        if not math.isfinite(value):
            raise ScenarioError("%s: %r is not a finite number" % (where, value))
        return (lambda moment: value), values.NUMBER
    if isinstance(value, str):
        return (lambda moment: value), values.TEXT
    raise ScenarioError("%s: a value is a number, true/false or text, not %r" % (where, value))


def _function(function: Any, where: str) -> Tuple[Source, str]:
    if not callable(function):
        raise ScenarioError("%s: function must be callable" % where)
    try:
        probe = function(0.0)
    except Exception as error:
        raise ScenarioError(
            "%s: the function fails at t=0: %s: %s" % (where, type(error).__name__, error)
        )
    if isinstance(probe, bool):
        kind = values.NUMBER
    elif isinstance(probe, (int, float, str)):
        kind = values.kind_of_value(probe)
    else:
        raise ScenarioError("%s: the function gives %r, not a number or text" % (where, probe))
    return (lambda moment: _plain(function(moment.time))), kind


def _plain(value: Any) -> Any:
    return int(value) if isinstance(value, bool) else value


def _series(points: Any, options: Mapping[str, Any], where: str) -> Tuple[Source, str]:
    unknown = set(options) - {"repeat", "interpolate"}
    if unknown:
        raise ScenarioError("%s: unknown entries %s" % (where, ", ".join(sorted(unknown))))
    if (
        not isinstance(points, list)
        or not points
        or not all(isinstance(p, (list, tuple)) and len(p) == 2 for p in points)
    ):
        raise ScenarioError("%s: a series is a list of [time, value] pairs" % where)
    times: List[float] = []
    for time, _ in points:
        if isinstance(time, bool) or not isinstance(time, (int, float)) or not math.isfinite(time):
            raise ScenarioError("%s: the time %r is not a number" % (where, time))
        if times and time <= times[-1]:
            raise ScenarioError("%s: times must increase (%r after %r)" % (where, time, times[-1]))
        times.append(float(time))
    kinds = set()
    for _, value in points:
        _constant(value, where)  # checks the value
        kinds.add(values.kind_of_value(value))
    if len(kinds) != 1:
        raise ScenarioError("%s: a series holds numbers or text, not both" % where)
    kind = kinds.pop()
    samples = [int(v) if isinstance(v, bool) else v for _, v in points]
    interpolate = options.get("interpolate", "linear" if kind == values.NUMBER else "step")
    if interpolate not in ("linear", "step") or (kind == values.TEXT and interpolate != "step"):
        raise ScenarioError('%s: interpolate is "linear" or "step" (text: step only)' % where)
    repeat = options.get("repeat", False)
    if not isinstance(repeat, bool):
        raise ScenarioError("%s: repeat is true or false" % where)
    span = times[-1] - times[0]
    if repeat and span <= 0:
        raise ScenarioError("%s: a repeated series needs two points or more" % where)

    def source(moment: Moment) -> Any:
        time = moment.time
        if repeat:
            time = times[0] + (time - times[0]) % span
        index = bisect.bisect_right(times, time) - 1
        if index < 0:
            return samples[0]
        if index >= len(times) - 1 or interpolate == "step":
            return samples[index]
        share = (time - times[index]) / (times[index + 1] - times[index])
        return samples[index] + share * (samples[index + 1] - samples[index])

    return source, kind


def _event(scenario: Scenario, name: str, rule: Any, origin: str) -> EventRule:
    where = "%s: events.%s" % (origin, name)
    if key(name) in BUILT_IN_EVENTS:
        raise ScenarioError("%s: %s is a built-in event" % (where, BUILT_IN_EVENTS[key(name)]))
    if not isinstance(rule, dict) or len({"every", "when"} & set(rule)) != 1:
        raise ScenarioError('%s: give {"every": seconds} or {"when": datum}' % where)
    unknown = set(rule) - {"every", "when", "becomes", "object"}
    if unknown:
        raise ScenarioError("%s: unknown entries %s" % (where, ", ".join(sorted(unknown))))
    if "every" in rule:
        every = rule["every"]
        if isinstance(every, bool) or not isinstance(every, (int, float)) or not every > 0:
            raise ScenarioError("%s: every is a number of seconds above 0" % where)
        return EventRule(name, every=float(every))
    object_id = rule.get("object", scenario.user_object_id)
    target = scenario.object(object_id) if _is_id(object_id) else None
    if target is None:
        raise ScenarioError("%s: object %r does not exist" % (where, object_id))
    when = rule["when"]
    if not isinstance(when, str) or key(when) not in target.datums:
        raise ScenarioError("%s: object %d has no datum %r" % (where, object_id, when))
    becomes = rule.get("becomes")
    if becomes is not None:
        _constant(becomes, where)
        becomes = int(becomes) if isinstance(becomes, bool) else becomes
    return EventRule(name, when=key(when), becomes=becomes, object_id=target.object_id)


# -- loading ---------------------------------------------------------------


def load(source: Any = None) -> Scenario:
    """The scenario that ``source`` names: None or "circuit" for the built-in
    one, a ``.json`` file, a ``.py`` file, a module name, or a mapping. A
    Python module provides its mapping as ``SCENARIO`` (or a function
    ``scenario()`` that returns one)."""
    if source is None or source == "circuit":
        return from_mapping(circuit.SCENARIO, "circuit")
    if isinstance(source, Scenario):
        return source
    if isinstance(source, dict):
        return from_mapping(source)
    source = os.fspath(source)
    if source.endswith(".json"):
        try:
            mapping = json.loads(_files.read_bytes(source, _files.SCENARIO_LIMIT).decode("utf-8"))
        except _files.UnreadableFile as error:
            raise ScenarioError("cannot read %s" % error)
        except OSError as error:
            raise ScenarioError("cannot read %s: %s" % (source, error.strerror or error))
        except (ValueError, RecursionError) as error:
            raise ScenarioError("%s is not valid JSON: %s" % (source, error))
        return from_mapping(mapping, source)
    module = _import(source)
    mapping = getattr(module, "SCENARIO", None)
    if mapping is None and callable(getattr(module, "scenario", None)):
        mapping = module.scenario()
    if mapping is None:
        raise ScenarioError("%s defines neither SCENARIO nor scenario()" % source)
    if isinstance(mapping, Scenario):
        return mapping
    return from_mapping(mapping, source)


def _import(source: str) -> ModuleType:
    if source.endswith(".py"):
        try:
            _files.check_readable(source, _files.SCENARIO_LIMIT)
        except FileNotFoundError:
            raise ScenarioError("no scenario file %s" % source)
        except _files.UnreadableFile as error:
            raise ScenarioError("cannot read %s" % error)
        except OSError as error:
            raise ScenarioError("cannot read %s: %s" % (source, error.strerror or error))
        name = "simwire_scenario_" + os.path.splitext(os.path.basename(source))[0]
        module_spec = importlib.util.spec_from_file_location(name, source)
        if module_spec is None or module_spec.loader is None:
            raise ScenarioError("%s cannot be loaded as a Python module" % source)
        module = importlib.util.module_from_spec(module_spec)
        try:
            module_spec.loader.exec_module(module)
        except Exception as error:
            raise ScenarioError("%s fails to load: %s: %s" % (source, type(error).__name__, error))
        return module
    try:
        return importlib.import_module(source)
    except ImportError as error:
        raise ScenarioError("%r is neither a .json or .py file nor a module: %s" % (source, error))
    except Exception as error:
        raise ScenarioError("%s fails to load: %s: %s" % (source, type(error).__name__, error))
