"""``simwire bridge BROKER_URL [DATUM...]``: the simulator's values and
events published to an MQTT broker until Ctrl-C or SIGTERM."""

import argparse
import logging
import os
import signal
import sys
import urllib.parse
from types import FrameType
from typing import Any, Dict, List, NamedTuple, Optional

from simwire import PERIOD, _files
from simwire.bridge.discovery import DEFAULT_DISCOVERY_PREFIX

from .. import _ranges as numbers
from . import datums as datums_module
from .common import (
    EXIT_OK,
    Failure,
    Notes,
    Parser,
    UsageError,
    add_connection_options,
    object_id,
    period,
    positive_seconds,
    show_log,
)
from .datums import DatumArg


def add_parser(subparsers: "argparse._SubParsersAction[Parser]") -> None:
    parser = subparsers.add_parser(
        "bridge",
        help="publish values and events to an MQTT broker",
        description="Publishes the datums' values (each on a retained topic of its own and as "
        "one JSON message per sample) and the events to an MQTT broker, with the bridge's state "
        "on PREFIX/status, until Ctrl-C or SIGTERM. The simulator and the broker may go away "
        "and come back meanwhile. The broker's password comes from the environment variable "
        "SIMWIRE_MQTT_PASSWORD or from --password-file, never from the command line. With no "
        "datums and no events, the demo's data set and events are published. "
        "By default a datum's topic is published when its value changed (numbers: by more "
        "than --deadband, 0 by default, after rounding to the precision), at most "
        "%g times a second (--rate) and at least every %g s (--heartbeat); the JSON samples on "
        "PREFIX/data go out at the simulator's rate unless --rate is given. --every-frame "
        "publishes every value of every sample instead." % (DEFAULT_RATE, DEFAULT_HEARTBEAT),
    )
    parser.intermixed = True  # datums may follow options
    parser.add_argument(
        "broker",
        metavar="BROKER_URL",
        help="mqtt://[USER@]HOST[:PORT] (port 1883 by default) or mqtts://... for TLS (8883)",
    )
    parser.add_argument(
        "datums",
        nargs="*",
        metavar="DATUM[,UNIT[,TYPE[,PRECISION[,DEADBAND]]]]",
        help="a datum, its unit (may be empty), its type (FLOAT64 when left out; one of %s), "
        "the decimals its value is rounded to and its own deadband"
        % ", ".join(datums_module.TYPE_NAMES),
    )
    parser.add_argument(
        "--event", action="append", default=[], metavar="NAME", help="publish this event too"
    )
    parser.add_argument(
        "--prefix",
        metavar="P",
        help="the topics' prefix (default: simwire/ and the simulator's name, "
        "e.g. simwire/simwire-stand-in)",
    )
    parser.add_argument(
        "--rate",
        type=RATE,
        default=None,
        metavar="HZ",
        help="publish each datum at most HZ times a second, the latest value winning "
        "(default %g; when given, the JSON samples too; %s)" % (DEFAULT_RATE, RATE.range),
    )
    parser.add_argument(
        "--heartbeat",
        type=HEARTBEAT,
        default=None,
        metavar="S",
        help="publish an unchanged value again every S seconds (default %g; %s)"
        % (DEFAULT_HEARTBEAT, HEARTBEAT.range),
    )
    parser.add_argument(
        "--every-frame",
        action="store_true",
        help="publish every value of every sample, changed or not (no default rate, no heartbeat)",
    )
    parser.add_argument(
        "--changed",
        action="store_true",
        help="publish a datum only when its value changed (the default; kept for scripts)",
    )
    parser.add_argument(
        "--deadband",
        type=DEADBAND,
        default=None,
        metavar="X",
        help="a number counts as changed when it moved by more than X (default 0; %s)"
        % DEADBAND.range,
    )
    parser.add_argument(
        "--precision",
        type=PRECISION,
        default=None,
        metavar="N",
        help="round every number to N decimals before the change check (default: all; %s)"
        % PRECISION.range,
    )
    parser.add_argument(
        "--discovery",
        nargs="?",
        const=DEFAULT_DISCOVERY_PREFIX,
        default=None,
        metavar="PREFIX",
        help="announce the datums and events to home-automation hubs with retained config "
        "messages under PREFIX (%s when left out; write --discovery=PREFIX before datums)"
        % DEFAULT_DISCOVERY_PREFIX,
    )
    parser.add_argument(
        "--discovery-remove",
        action="store_true",
        help="remove the announcements of --discovery (empty retained messages) and stop",
    )
    parser.add_argument(
        "--keepalive",
        type=KEEPALIVE_SECONDS,
        default=None,
        metavar="S",
        help="seconds of silence after which the broker connection is checked "
        "(default 30; %s)" % KEEPALIVE_SECONDS.range,
    )
    parser.add_argument(
        "--qos", type=_qos, default=0, help="the QoS of values and events (0 or 1; 0 by default)"
    )
    parser.add_argument(
        "--object-id",
        type=object_id,
        action="append",
        default=None,
        metavar="ID",
        help="an object whose values to publish (repeatable; 0, the default: the user's)",
    )
    parser.add_argument(
        "--period",
        type=period,
        default=PERIOD.SIM_FRAME,
        metavar="PERIOD",
        help="how often the simulator sends values: SIM_FRAME (the default), VISUAL_FRAME "
        "or SECOND",
    )
    parser.add_argument(
        "--event-queue",
        type=_count,
        default=1000,
        metavar="N",
        help="events kept while the broker is away (1000); older ones are dropped and counted",
    )
    parser.add_argument("--username", metavar="NAME", help="the broker's user name")
    parser.add_argument(
        "--password-file",
        metavar="FILE",
        help="a file whose first line is the broker's password "
        "(else the environment variable SIMWIRE_MQTT_PASSWORD)",
    )
    parser.add_argument(
        "--ca-file",
        metavar="FILE",
        help="with mqtts://: the certificate authorities to trust (PEM; default: the system's)",
    )
    parser.add_argument(
        "--cert-file", metavar="FILE", help="with mqtts://: this client's certificate (PEM)"
    )
    parser.add_argument(
        "--key-file", metavar="FILE", help="with mqtts://: the key of --cert-file (PEM)"
    )
    parser.add_argument(
        "--standin",
        action="store_true",
        help="start the stand-in simulator in this process and bridge it",
    )
    parser.add_argument(
        "--seconds", type=positive_seconds, default=None, metavar="N", help="stop after N seconds"
    )
    add_connection_options(parser)
    parser.set_defaults(run=run)


DEFAULT_RATE = 10.0
DEFAULT_HEARTBEAT = 60.0
RATE = numbers.Bounded("a number of publishes per second", 0.01, 10000)
HEARTBEAT = numbers.Bounded("a number of seconds", 1, 86400)
#: Any step a datum's value can take.
DEADBAND = numbers.Bounded("a number", 0, 1e300)
PRECISION = numbers.Bounded("a whole number of decimals", 0, 17, whole=True)
KEEPALIVE_SECONDS = numbers.Bounded("a whole number of seconds", 5, 65535, whole=True)
_count = numbers.Bounded("a number of events", 0, 10_000_000, whole=True)
_qos = numbers.Bounded("a QoS", 0, 1, whole=True)


#: The demo's datums that are on or off: asked for in the unit ``bool``, so
#: that discovery shows them to hubs as binary sensors.
_FLAGS = ("ON GROUND",)


class _Carried(NamedTuple):
    datums: List[DatumArg]
    precision: Dict[str, int]  # field -> decimals, where the datum has its own
    deadband: Dict[str, float]  # field -> deadband, where the datum has its own
    events: List[str]


def _what_to_carry(options: argparse.Namespace) -> _Carried:
    """The datums and events of the command line; with neither, the demo's
    (each number to the decimals the demo shows)."""
    if not (options.datums or options.event):
        from .defaults import DEFAULT_DATUMS, DEFAULT_EVENTS

        texts = [
            "%s,%s,%s" % (d.name, "bool" if d.name in _FLAGS else d.unit, d.datatype.name)
            for d in DEFAULT_DATUMS
        ]
        datums = datums_module.parse_all(texts)
        places = {
            datum.field: default.decimals
            for datum, default in zip(datums, DEFAULT_DATUMS)
            if default.decimals is not None and options.precision is None
        }
        return _Carried(datums, places, {}, list(DEFAULT_EVENTS))
    texts, places_given, bands_given = [], [], []
    for text in options.datums:
        parts = text.split(",")
        texts.append(",".join(parts[:3]))
        places_given.append(_datum_number(PRECISION, parts, 3, text))
        bands_given.append(_datum_number(DEADBAND, parts, 4, text))
        if len(parts) > 5:
            raise UsageError(
                "%r is not a datum: write NAME[,UNIT[,TYPE[,PRECISION[,DEADBAND]]]]" % text
            )
    datums = datums_module.parse_all(texts)
    places = {d.field: p for d, p in zip(datums, places_given) if p is not None}
    bands = {d.field: b for d, b in zip(datums, bands_given) if b is not None}
    return _Carried(datums, places, bands, list(options.event))


def _datum_number(kind: numbers.Bounded, parts: List[str], index: int, text: str) -> Any:
    if len(parts) <= index or not parts[index].strip():
        return None
    try:
        return kind(parts[index].strip())
    except argparse.ArgumentTypeError as error:
        name = "precision" if kind is PRECISION else "deadband"
        raise UsageError("the %s of %r: %s" % (name, text, error))


def _check_file(path: Optional[str], option: str) -> None:
    """A certificate or key file is read by the TLS library by its name:
    checked first, so that a FIFO there never blocks it."""
    if path is None:
        return
    try:
        _files.check_readable(path, _files.CERTIFICATE_LIMIT)
    except _files.UnreadableFile as error:
        raise UsageError("%s %r cannot be read: %s" % (option, path, error.reason))
    except OSError as error:
        raise UsageError("%s %r cannot be read: %s" % (option, path, error.strerror or error))


def _check_user_for(options: argparse.Namespace) -> None:
    """A password from the environment with no user name to go with it is
    most likely left over from another broker: say so rather than guess."""
    from simwire.bridge import PASSWORD_VARIABLE

    if options.username or urllib.parse.urlsplit(options.broker).username:
        return
    raise UsageError(
        "%s is set but no user name is given: write mqtt://USER@HOST or --username "
        "(or unset %s for a broker without passwords)" % (PASSWORD_VARIABLE, PASSWORD_VARIABLE)
    )


def run(options: argparse.Namespace) -> int:
    # Imported here: the rest of the command works without the MQTT library.
    from simwire import bridge

    try:
        bridge.load_paho()
    except bridge.MissingExtra as error:
        raise UsageError(str(error))
    notes = Notes("bridge")
    if options.every_frame:
        for given, option in (
            (options.changed, "--changed"),
            (options.deadband is not None, "--deadband"),
            (options.heartbeat is not None, "--heartbeat"),
        ):
            if given:
                raise UsageError("%s does not go with --every-frame" % option)
    if options.discovery is not None and "," in options.discovery:
        # Most likely a datum that followed --discovery without a prefix.
        raise UsageError(
            "--discovery took %r for its prefix: put --discovery after the datums, "
            "or write --discovery=PREFIX" % options.discovery
        )
    if options.discovery_remove and options.discovery is None:
        options.discovery = DEFAULT_DISCOVERY_PREFIX
    carried = _what_to_carry(options)
    if carried.deadband and options.every_frame:
        raise UsageError("a datum's deadband does not go with --every-frame")
    datums, events = carried.datums, carried.events
    for option, path in (
        ("--ca-file", options.ca_file),
        ("--cert-file", options.cert_file),
        ("--key-file", options.key_file),
    ):
        _check_file(path, option)
    try:
        password = bridge.read_password(os.environ, options.password_file, notes.say)
        if password is not None and options.password_file is None:
            _check_user_for(options)
        settings = bridge.BrokerSettings.from_url(
            options.broker,
            username=options.username,
            password=password,
            ca_file=options.ca_file,
            cert_file=options.cert_file,
            key_file=options.key_file,
        )
        runner = bridge.Bridge(
            settings,
            prefix=options.prefix,
            qos=options.qos,
            rate=options.rate if options.every_frame else (options.rate or DEFAULT_RATE),
            changed=not options.every_frame,
            deadband=options.deadband or 0.0,
            heartbeat=None if options.every_frame else (options.heartbeat or DEFAULT_HEARTBEAT),
            sample_rate=options.rate,
            precision=options.precision,
            discovery=options.discovery,
            keepalive=options.keepalive,
            event_queue=options.event_queue,
            config_index=options.config_index,
            timeout=options.timeout or 10.0,
        )
        if datums:
            runner.data_set(
                **{d.field: (d.name, d.unit, d.type) for d in datums},
                object_ids=options.object_id or [0],
                period=options.period,
                precision=carried.precision,
                deadband=carried.deadband,
            )
        runner.subscribe(*events)
    except (TypeError, ValueError) as error:  # SettingsError is a ValueError
        raise UsageError(str(error))
    if password is not None and not settings.tls and not settings.loopback:
        notes.say("warning: without TLS (mqtts://) the password crosses the network in the clear")
    _show_log(notes, options.verbose)
    return _run(runner, options, notes)


def _show_log(notes: Notes, verbose: bool) -> None:
    """The bridge's own lines always; the client's with -v."""
    show_log(notes.say, verbose)
    logger = logging.getLogger("simwire.bridge")
    logger.propagate = False
    handler = _Lines(notes)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG if verbose else logging.INFO)


class _Lines(logging.Handler):
    def __init__(self, notes: Notes) -> None:
        super().__init__()
        self.notes = notes

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.notes.say(record.getMessage())
        except Exception:  # a log line must never end the run
            self.handleError(record)


def _start_standin() -> Any:
    from simwire.standin.background import BackgroundStandIn

    try:
        return BackgroundStandIn()
    except Exception as error:  # its folder, its pipe or its ports
        raise Failure("the stand-in simulator could not start: %s" % error)


def _run(runner: Any, options: argparse.Namespace, notes: Notes) -> int:
    from simwire.bridge import BrokerError

    caught: List[int] = []

    def handle(number: int, frame: Optional[FrameType]) -> None:
        caught.append(number)
        runner.stop()

    numbers = [signal.SIGINT]
    if sys.platform != "win32":
        numbers.append(signal.SIGTERM)
    previous = [(number, signal.signal(number, handle)) for number in numbers]
    standin = None
    try:
        if options.standin:
            standin = _start_standin()
            notes.say("started the stand-in simulator in this process")
        if options.discovery_remove:
            runner.remove_discovery(options.seconds)
        else:
            runner.run(options.seconds)
    except BrokerError as error:
        raise Failure(str(error))
    except (OSError, ValueError) as error:  # a configuration index that no file has
        raise Failure(str(error))
    finally:
        if standin is not None:
            standin.stop()
        for number, handler in previous:
            signal.signal(number, handler)
    return 128 + caught[0] if caught else EXIT_OK
