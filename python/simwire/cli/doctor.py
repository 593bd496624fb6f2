"""``simwire doctor``: where the client looks for the simulator, what it
finds there, each step of the way it connects, and what to fix."""

import argparse
from typing import List, Optional, Tuple

import simwire
from simwire import Attempt, OpenReport

from . import places as places_module
from . import settings
from .common import EXIT_FAILED, EXIT_OK, Parser, add_connection_options
from .places import Places

#: How long doctor waits for a connection and for the handshake's answer,
#: unless --timeout says otherwise.
CONNECT_TIMEOUT = 15.0
ANSWER_TIMEOUT = 5.0

# A pipe attempt whose reason starts so found nothing there; any other reason
# names something in the way (a folder others may write to, a file in the
# pipe's place). A TCP attempt that fails finds nothing there.
_NOTHING_THERE = "nothing"

# The TCP addresses from which the client falls back to the local pipe.
_LOOPBACKS = ("127.0.0.1", "::1")


EXAMPLES = """
examples:
  simwire doctor                      # the built-in settings, as a program with none uses
  simwire doctor --config-index 0     # what section [SimWire] of the configuration gives
  simwire doctor --config-index 2 --timeout 30

Exit code 0 when a simulator answered, 1 when none did (the last line says
what to fix), 2 for a bad command line.
"""


def add_parser(subparsers: "argparse._SubParsersAction[Parser]") -> None:
    parser = subparsers.add_parser(
        "doctor",
        help="show where the client looks for the simulator and why it connects or not",
        description="Shows the configuration files, the published ports and the pipe, tries "
        "each step of the way the client connects, and says what to fix.",
        epilog=EXAMPLES,
    )
    add_connection_options(parser)
    parser.set_defaults(run=run)


class Outcome:
    """What the attempt to connect gave."""

    def __init__(self) -> None:
        self.report: Optional[OpenReport] = None
        self.opened: Optional[simwire.Opened] = None
        self.missing_section = ""  # the error when no file has the section
        self.timed_out = False
        self.lost = ""  # the connection failed before the answer came


def _try(options: argparse.Namespace) -> Outcome:
    outcome = Outcome()
    timeout = options.timeout or CONNECT_TIMEOUT
    try:
        client = simwire.connect(
            "simwire doctor", config_index=options.config_index, timeout=timeout
        )
    except simwire.ConnectTimeout:
        outcome.timed_out = True
        return outcome
    except simwire.NoSimulator as error:
        outcome.report = error.report
        return outcome
    except ValueError as error:
        outcome.missing_section = str(error)
        return outcome
    with client:
        outcome.report = client.report
        try:
            item = client.receive(timeout=options.timeout or ANSWER_TIMEOUT)
        except simwire.ConnectionLost as error:
            outcome.lost = str(error)
        else:
            if isinstance(item, simwire.Opened):
                outcome.opened = item
    return outcome


def _in_the_way(attempt: Attempt) -> bool:
    """True when a failed attempt met an obstacle rather than nothing."""
    return (
        attempt.transport == "pipe"
        and bool(attempt.reason)
        and not attempt.reason.startswith(_NOTHING_THERE)
    )


def _configured(places: Places, options: argparse.Namespace) -> bool:
    """True when the configuration steers the client away from the defaults."""
    return options.config_index is not None and (
        places.protocol != places_module.PROTOCOL_PIPE
        or places.address not in ("", ".")
        or places.port != ""
    )


def _configured_where(places: Places) -> str:
    keys = [
        key for key in ("Protocol", "Address", "Port") if places_module.setting_source(places, key)
    ]
    files = sorted(set(filter(None, (places_module.setting_source(places, key) for key in keys))))
    return "%s in section [%s] of %s" % ("/".join(keys), places.section, ", ".join(files))


def _unusable_port(places: Places) -> Optional[str]:
    """The setting that hands TCP a value that is no port, in words, when the
    client's TCP attempt takes it: it then skips that attempt."""
    if not settings.uses_tcp(places) or not places.port or settings.is_tcp_port(places.port):
        return None
    source = places_module.setting_source(places, "Port")
    if source:
        return "Port=%s in section [%s] of %s" % (places.port, places.section, source)
    # No Port key: Protocol took the port that the registry publishes.
    published = places.ports[0 if places.protocol == places_module.PROTOCOL_IPV4 else 1]
    return "%s=%s in %s" % (published.name, places.port, places.registry)


_NO_PORT = "is no TCP port (a number from 1 to %d)" % settings.LARGEST_PORT


def _target(attempt: Attempt) -> str:
    return "%s %s" % (attempt.transport, attempt.target)


def _unreadable(places: Places) -> str:
    """The configuration files that are there but not read, in words."""
    return "; ".join("%s: %s" % (c.path, c.problem) for c in places.files if c.problem)


def verdict(places: Places, outcome: Outcome, options: argparse.Namespace) -> Tuple[int, str]:
    """The exit code and the one sentence that says what to fix."""
    attempts = outcome.report.attempts if outcome.report else ()
    unreadable = _unreadable(places)
    answered = [a for a in attempts if a.result == 0] if outcome.opened is not None else []
    # Without --config-index no file is read: then it only matters once the
    # simulator answers, and a simulator that does not is the news.
    if unreadable and (answered or options.config_index is not None):
        return EXIT_OK if answered else EXIT_FAILED, (
            "%sThe client does not read a configuration file that is there (%s), so its "
            "settings are ignored: make it a regular file of at most 1 MiB, or remove it."
            % (
                "The simulator answers on %s. " % _target(answered[0]) if answered else "",
                unreadable,
            )
        )
    if outcome.missing_section:
        return EXIT_FAILED, (
            "No configuration file has a section [%s] with a key in it: add one to a file "
            "listed above, or leave out --config-index to use the built-in settings."
            % places.section
        )
    if outcome.timed_out:
        return EXIT_FAILED, (
            "Connecting took longer than %g s: check the Address and Port of the configuration, "
            "or give more time with --timeout." % (options.timeout or CONNECT_TIMEOUT)
        )
    connected = [a for a in attempts if a.result == 0]
    failed = [a for a in attempts if a.result != 0]
    if connected and outcome.opened is None:
        if outcome.lost:
            return EXIT_FAILED, (
                "Something at %s took the connection and then dropped it: make sure the simulator "
                "runs there and accepts clients." % _target(connected[0])
            )
        return EXIT_FAILED, (
            "Something at %s takes connections but did not answer the handshake within %g s: "
            "make sure it is the simulator."
            % (_target(connected[0]), options.timeout or ANSWER_TIMEOUT)
        )
    unusable = _unusable_port(places) if options.config_index is not None else None
    if connected:
        if failed and unusable:
            return EXIT_OK, (
                "The simulator answers, but only after a fallback to %s: %s %s, so the "
                "client skips TCP there; correct it." % (_target(connected[0]), unusable, _NO_PORT)
            )
        if failed and _configured(places, options):
            return EXIT_OK, (
                "The simulator answers, but only after a fallback to %s: the configured %s does "
                "not answer, so correct %s."
                % (_target(connected[0]), _target(failed[0]), _configured_where(places))
            )
        return EXIT_OK, "Nothing to fix: the simulator answers on %s." % _target(connected[0])
    blocked = [a for a in failed if _in_the_way(a)]
    if blocked:
        return EXIT_FAILED, "Fix this, then try again: %s (%s)." % (
            blocked[0].reason,
            _target(blocked[0]),
        )
    if unusable:
        return EXIT_FAILED, (
            "%s %s, so the client never tries TCP there: set it to the port the simulator "
            "listens on." % (unusable, _NO_PORT)
        )
    if _configured(places, options) and attempts:
        return EXIT_FAILED, (
            "Nothing answers where the configuration sends the client (%s, set by %s): start "
            "the simulator there, or correct that section."
            % (_target(attempts[0]), _configured_where(places))
        )
    published = [p for p in places.ports if p.port]
    unusable_published = [p for p in published if not settings.is_tcp_port(p.port)]
    if unusable_published:
        return EXIT_FAILED, (
            "The registry's %s %s, so the client skips it: correct or remove it in %s "
            "(a simulator writes it when it starts)."
            % (
                " and ".join("%s=%s" % (p.name, p.port) for p in unusable_published),
                "are no TCP ports (numbers from 1 to %d)" % settings.LARGEST_PORT
                if len(unusable_published) > 1
                else _NO_PORT,
                places.registry,
            )
        )
    if published:
        return EXIT_FAILED, (
            "The registry publishes %s, but nothing listens there: start the simulator (the "
            "values may be left over from one that stopped)."
            % " and ".join("%s=%s" % (p.name, p.port) for p in published)
        )
    return EXIT_FAILED, (
        "No simulator is running: start it (or `simwire standin` to try the "
        "stand-in), then run `simwire doctor` again."
    )


def describe_configuration(places: Places, options: argparse.Namespace) -> List[str]:
    # Without --config-index no file is read; what its values would do is
    # what they do to section 0.
    read_as = places if options.config_index is not None else places_module.read(0)
    lines = []
    if options.config_index is None:
        lines.append(
            "Configuration: the built-in settings, no file read "
            "(--config-index N reads [%s] or [%s.N] of these):" % (places.section, places.section)
        )
    else:
        lines.append(
            "Configuration: section [%s], from these files in order "
            "(a later file's keys win):" % places.section
        )
    for config in places.files:
        if not config.exists:
            lines.append("  %s: not found" % config.path)
            continue
        if config.problem:
            lines.append(
                "  %s: unreadable: %s; none of its settings are read"
                % (config.path, config.problem)
            )
            continue
        sections = ", ".join("[%s]" % name for name in config.sections) or "none"
        lines.append("  %s: found; sections %s" % (config.path, sections))
        if config.entries:
            lines.append(
                "    [%s]: %s"
                % (places.section, ", ".join("%s=%s" % entry for entry in config.entries))
            )
        else:
            lines.append("    no keys in [%s]" % places.section)
        notes = places_module.unknown_keys(config.entries)
        for key, value in config.entries:
            notes += settings.value_notes(key, value, read_as)
        lines += ["    note: %s" % note for note in notes]
    wrapped = settings.wrapped_max_receive_size(places)
    lines.append(
        "  settings in effect: %s, address %s, %s, largest message %d bytes%s%s"
        % (
            places_module.PROTOCOL_NAMES.get(places.protocol, "code %d" % places.protocol),
            places.address or "(local machine)",
            _port_in_effect(places),
            places.max_receive_size,
            " (%s wrapped around)" % wrapped if wrapped else "",
            ", Nagle off" if places.disable_nagle else "",
        )
    )
    return lines


def _port_in_effect(places: Places) -> str:
    """The Port setting as the client uses it: a TCP port, or the pipe's
    name under Auto and Pipe."""
    if not places.port:
        return "port (default)"
    if not settings.uses_tcp(places):
        return "pipe name %s" % places.port
    if not settings.is_tcp_port(places.port):
        return "port %s ignored (no TCP port: the client skips TCP there)" % places.port
    return "port %s" % places.port


def describe_ports(places: Places) -> List[str]:
    lines = ["Published ports: %s, key %s" % (places.registry, places.registry_key)]
    for value in places.ports:
        if value.text is None:
            lines.append("  %s: not published" % value.name)
        elif value.port and not settings.is_tcp_port(value.port):
            lines.append("  %s: %s (no TCP port: the client skips it)" % (value.name, value.port))
        elif value.port:
            lines.append("  %s: %s" % (value.name, value.port))
        else:
            lines.append("  %s: %r is not usable as a port" % (value.name, value.text))
    return lines


def describe_pipe(places: Places) -> List[str]:
    if places.protocol == places_module.PROTOCOL_PIPE:
        lines = ["Pipe: %s" % places.pipe]
        if places.pipe != places.default_pipe:
            lines.append("  last fallback: %s" % places.default_pipe)
        return lines
    if places.address in _LOOPBACKS:
        return ["Pipe: %s, tried last when TCP fails" % places.default_pipe]
    return [
        "Pipe: not tried, the configuration asks for TCP to %s" % (places.address or "(no address)")
    ]


def describe_attempts(outcome: Outcome) -> List[str]:
    lines = ["Connecting:"]
    if outcome.missing_section:
        lines.append("  not tried: %s" % outcome.missing_section)
        return lines
    if outcome.timed_out:
        lines.append("  no step finished in time")
        return lines
    attempts = outcome.report.attempts if outcome.report else ()
    for number, attempt in enumerate(attempts, 1):
        result = "connected" if attempt.result == 0 else (attempt.reason or "nothing answered")
        lines.append("  %d. %s: %s" % (number, _target(attempt), result))
    if not attempts:
        lines.append("  nothing tried: the configuration names no transport")
    if outcome.opened is not None:
        opened = outcome.opened
        lines.append(
            "  handshake answered by %r %s (server %s)"
            % (
                opened.application_name,
                ".".join(map(str, opened.application_version)),
                ".".join(map(str, opened.server_version)),
            )
        )
    elif outcome.lost:
        lines.append("  handshake: %s" % outcome.lost)
    elif any(a.result == 0 for a in attempts):
        lines.append("  handshake: no answer")
    return lines


def run(options: argparse.Namespace) -> int:
    places = places_module.read(options.config_index)
    lines = describe_configuration(places, options)
    lines += [""] + describe_ports(places)
    lines += [""] + describe_pipe(places)
    print("\n".join(lines + [""]), flush=True)
    outcome = _try(options)
    code, sentence = verdict(places, outcome, options)
    print("\n".join(describe_attempts(outcome) + ["", sentence]), flush=True)
    return code
