"""python -m simwire.standin: runs the stand-in simulator until Ctrl-C.

    python -m simwire.standin                       # the built-in circuit
    python -m simwire.standin --scenario flight.json --verbose
    python -m simwire.standin --no-pipe --port4 5000 --fault reset --fault-after 20

While it runs it takes commands on its standard input when that is a terminal
or a pipe (see ``control``): pause, resume, event NAME, drop N, quit ...
"""

import argparse
import os
import re
import signal
import stat
import sys
import threading
import time
from typing import List, NoReturn, Optional, Tuple

from .._help import HelpFormatter
from .._output import discard_output, reader_gone
from .._plural import counted
from .._ranges import PORT, RUN_SECONDS, U32_MAX, Bounded
from . import FAULT_ACTIONS, AlreadyServing, Faults, ScenarioError, Simulator, locations
from .control import Controller
from .replay import SPEED_RANGE
from .scenario import Scenario
from .server import CannotListen

#: The command's name in its messages.
NAME = "standin"

EXAMPLES = """
examples:
  python -m simwire.standin                       # the built-in circuit, until Ctrl-C
  python -m simwire.standin --scenario flight.json --verbose
  python -m simwire.standin --no-pipe --port4 5000 --fault reset --fault-after 20

(`simwire standin` takes the same arguments.) While it runs it takes commands
on its standard input: pause, resume, event NAME [DATA], events, clients,
drop N, fault ACTION N, quit, help.
"""


class Parser(argparse.ArgumentParser):
    """A parser whose errors are one line in words, exit code 2. A type below
    words its complaint as what the option ``takes``, and the option's name
    is put in front: ``--port4 takes a port from 1 to 65535, not 'abc'``."""

    def error(self, message: str) -> NoReturn:
        message = re.sub(r"^argument (\S+): takes ", r"\1 takes ", message)
        sys.stderr.write("%s: %s (see %s --help)\n" % (NAME, message, self.prog))
        sys.exit(2)


def _takes(what: str, text: str) -> argparse.ArgumentTypeError:
    return argparse.ArgumentTypeError("takes %s, not %r" % (what, text))


def _version(text: str) -> Tuple[int, ...]:
    parts = text.split(".")
    if len(parts) > 4 or not all(
        p.isdigit() and p.isascii() and int(p) <= 0xFFFFFFFF for p in parts
    ):
        raise _takes("a version of up to four numbers such as 1.2.3.4, each 0 to 4294967295", text)
    return tuple(int(p) for p in parts) + (0,) * (4 - len(parts))


# Every number has a range: an endless or a huge one would stall the clock,
# a wait or every message.
_frame_rate = Bounded("a number of frames per second", 0, 1000.0, above=True)
_time_scale = Bounded("a number", 0, 1000.0, above=True)
_start_time = Bounded("a number of seconds", -1e9, 1e9)
_pause = Bounded("a number of seconds", 0, 3600.0)
_bytes = Bounded("a number of bytes", 0, 1 << 20, whole=True)
_messages = Bounded("a number of messages", 0, U32_MAX, whole=True)
_port = PORT


_speed = Bounded("a speed", SPEED_RANGE[0], SPEED_RANGE[1])
#: A place in a recording: at most the longest run --seconds takes.
_recording_seconds = Bounded("a number of seconds of the recording", 0, RUN_SECONDS.high)


def _add_replay(p: argparse.ArgumentParser, command: bool) -> None:
    group = p.add_argument_group("replaying a recording")
    if command:
        group.add_argument(
            "recording",
            metavar="FILE",
            help="a recording of simwire record (.csv, .jsonl, .parquet)",
        )
    else:
        group.add_argument(
            "--replay",
            dest="recording",
            default=None,
            metavar="FILE",
            help="serve a recording of simwire record (.csv, .jsonl, .parquet) "
            "instead of a scenario",
        )
    group.add_argument(
        "--speed",
        type=_speed,
        default=1.0,
        metavar="X",
        help="recorded seconds per real second, %g to %g (default 1)" % SPEED_RANGE,
    )
    group.add_argument(
        "--loop", action="store_true", help="start again at the end (default: stop there)"
    )
    group.add_argument(
        "--start",
        type=_recording_seconds,
        default=None,
        metavar="S",
        help="begin this many seconds into the recording",
    )
    group.add_argument(
        "--end",
        type=_recording_seconds,
        default=None,
        metavar="S",
        help="end this many seconds into the recording",
    )


REPLAY_EXAMPLES = """
examples:
  simwire replay flight.csv                        # as recorded, until its end
  simwire replay flight.parquet --speed 4 --loop
  simwire replay flight.jsonl --start 120 --end 300 --no-pipe

(`python -m simwire.standin --replay FILE` takes the same options.) While it
runs it takes commands on its standard input: pause, resume, event NAME
[DATA], events, clients, drop N, fault ACTION N, quit, help.
"""


def parser(replay_command: bool = False) -> argparse.ArgumentParser:
    """The command line's parser; ``replay_command``: that of ``simwire
    replay``, which takes the recording as its argument."""
    p = Parser(
        prog="simwire replay" if replay_command else "python -m simwire.standin",
        description="Serves a recording of simwire record to SimWire clients as if live."
        if replay_command
        else "A stand-in simulator: serves SimWire clients from a scenario.",
        epilog=REPLAY_EXAMPLES if replay_command else EXAMPLES,
        formatter_class=HelpFormatter,
    )
    _add_replay(p, replay_command)
    where = p.add_argument_group("where it listens")
    where.add_argument(
        "--no-pipe", dest="pipe", action="store_false", help="do not listen on the pipe"
    )
    where.add_argument(
        "--no-tcp4", dest="tcp4", action="store_false", help="do not listen on TCP 127.0.0.1"
    )
    where.add_argument(
        "--no-tcp6", dest="tcp6", action="store_false", help="do not listen on TCP ::1"
    )
    where.add_argument(
        "--port4", type=_port, default=0, metavar="PORT", help="IPv4 port (default: any free one)"
    )
    where.add_argument(
        "--port6", type=_port, default=0, metavar="PORT", help="IPv6 port (default: any free one)"
    )
    where.add_argument(
        "--no-publish",
        dest="publish",
        action="store_false",
        help="do not publish the TCP ports in the registry",
    )
    sim = p.add_argument_group("the simulation")
    sim.add_argument(
        "--scenario",
        default=None,
        metavar="FILE",
        help="a .json or .py scenario file or a module (default: the built-in circuit)",
    )
    sim.add_argument(
        "--frame-rate",
        type=_frame_rate,
        default=30.0,
        metavar="N",
        help="simulation frames per second (default 30)",
    )
    sim.add_argument(
        "--visual-frame-rate",
        type=_frame_rate,
        default=None,
        metavar="N",
        help="visual frames per second (default: the frame rate)",
    )
    sim.add_argument(
        "--time-scale",
        type=_time_scale,
        default=1.0,
        metavar="X",
        help="simulation seconds per real second (default 1)",
    )
    sim.add_argument(
        "--start-time",
        type=_start_time,
        default=0.0,
        metavar="S",
        help="simulation time at the start, in seconds (default 0)",
    )
    sim.add_argument(
        "--name", default="SimWire stand-in", help="application name in the open reply"
    )
    sim.add_argument(
        "--app-version",
        type=_version,
        default=(1, 0, 0, 0),
        metavar="A.B.C.D",
        help="application version and build in the open reply (default 1.0.0.0)",
    )
    sim.add_argument(
        "--server-version",
        type=_version,
        default=(11, 0, 62651, 3),
        metavar="A.B.C.D",
        help="protocol server version and build (default 11.0.62651.3)",
    )
    faults = p.add_argument_group("faults, for testing clients")
    faults.add_argument(
        "--split",
        type=_bytes,
        default=0,
        metavar="BYTES",
        help="send every message in pieces of this many bytes",
    )
    faults.add_argument(
        "--split-pause",
        type=_pause,
        default=0.001,
        metavar="S",
        help="seconds between the pieces (default 0.001)",
    )
    faults.add_argument(
        "--delay",
        type=_pause,
        default=0.0,
        metavar="S",
        help="wait this long before each message",
    )
    faults.add_argument(
        "--fault",
        choices=FAULT_ACTIONS,
        help="end each connection this way after --fault-after messages",
    )
    faults.add_argument(
        "--fault-after",
        type=_messages,
        default=1,
        metavar="N",
        help="messages sent before the fault, the open reply counted (default 1)",
    )
    p.add_argument(
        "--seconds",
        type=RUN_SECONDS,
        default=None,
        metavar="S",
        help="stop by itself after this many seconds",
    )
    p.add_argument(
        "--verbose",
        "-v",
        action="store_true",
        help="print a line for each request received and each fault taken",
    )
    p.add_argument(
        "--no-commands",
        dest="commands",
        action="store_false",
        help="do not read commands from standard input",
    )
    p.add_argument(
        "--list",
        action="store_true",
        help="print the scenario's objects, datums and events, and exit",
    )
    return p


_SAYING = threading.Lock()


def _say(text: str) -> None:
    # Answers and the verbose log come from different threads; print() writes
    # the text and its newline apart, so lines could be spliced together.
    with _SAYING:
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except BrokenPipeError:
            # The reader of the log went away (``| head``): the stand-in goes
            # on serving its clients, saying nothing more.
            if not reader_gone():
                raise
            discard_output()


def _describe(simulator: Simulator) -> str:
    places = []
    if simulator.pipe_path:
        places.append("pipe %s" % simulator.pipe_path)
    ports = []
    if simulator.ipv4_port is not None:
        ports.append("127.0.0.1:%d" % simulator.ipv4_port)
    if simulator.ipv6_port is not None:
        ports.append("[::1]:%d" % simulator.ipv6_port)
    if ports:
        places.append("TCP " + ", ".join(ports))
    return "; ".join(places)


def _registry_name() -> str:
    if os.name == "nt":
        return "the registry (HKEY_CURRENT_USER\\%s)" % locations.REGISTRY_KEY
    return locations.registry_path()


def _list(scenario: Scenario) -> None:
    _say('Scenario "%s"' % scenario.name)
    _say(
        "Objects: %s (0 in a request means %d, the user's)"
        % (", ".join(str(o.object_id) for o in scenario.objects), scenario.user_object_id)
    )
    _say("Datums:")
    for name in scenario.datum_names():
        datum = scenario.datum(name)
        assert datum is not None
        _say("  %-24s %-6s %s" % (name, datum.kind, datum.unit or ""))
    _say("Events: %s" % ", ".join(scenario.event_names()))


def _stop_on_signals(stop: threading.Event) -> None:
    """Ctrl-C and SIGTERM set ``stop`` instead of raising wherever the main
    thread happens to be. A Ctrl-C that the shell has us ignore (a background
    job) stays ignored."""
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, lambda *_: stop.set())
    if hasattr(signal, "SIGTERM"):
        signal.signal(signal.SIGTERM, lambda *_: stop.set())


def _commands_wanted() -> bool:
    """Whether standard input is a terminal or a pipe, where commands come
    from. A terminal only when this is its foreground job: a background job
    that read it would be stopped by the shell."""
    try:
        fd = sys.stdin.fileno()
        mode = os.fstat(fd).st_mode
        if sys.stdin.isatty():
            return sys.platform == "win32" or os.tcgetpgrp(fd) == os.getpgrp()
    except (AttributeError, OSError, ValueError):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def _read_commands(controller: Controller, stop: threading.Event) -> None:
    """Carries out the commands of standard input until quit or its end."""
    try:
        for line in sys.stdin:
            reply = controller.execute(line)
            if reply is None:
                continue
            _say(reply.text)
            if reply.quit:
                break
        else:
            return  # the end of the input: the stand-in goes on
    except (OSError, ValueError, UnicodeDecodeError) as error:
        print("standin: commands: %s" % error, file=sys.stderr, flush=True)
        return
    stop.set()


def main(argv: Optional[List[str]] = None, replay_command: bool = False) -> int:
    """Runs the stand-in; the result is the exit status."""
    global NAME
    if replay_command:
        NAME = "simwire replay"
    options = parser(replay_command).parse_args(argv)
    replaying = options.recording is not None
    if not replaying and (
        options.loop or options.speed != 1.0 or options.start is not None or options.end is not None
    ):
        print("%s: --speed, --loop, --start and --end go with --replay" % NAME, file=sys.stderr)
        return 2
    if replaying and options.scenario is not None:
        print("%s: give --scenario or --replay, not both" % NAME, file=sys.stderr)
        return 2
    stop = threading.Event()
    try:
        faults = Faults(
            options.split, options.split_pause, options.delay, options.fault, options.fault_after
        )
        simulator = Simulator(
            scenario=options.scenario,
            pipe=options.pipe,
            tcp4=options.tcp4,
            tcp6=options.tcp6,
            ipv4_port=options.port4,
            ipv6_port=options.port6,
            frame_rate=options.frame_rate,
            visual_frame_rate=options.visual_frame_rate,
            time_scale=options.time_scale,
            start_time=options.start_time,
            application_name=options.name,
            application_version=options.app_version,
            server_version=options.server_version,
            faults=faults,
            log=(lambda line: _say("standin: " + line)) if options.verbose else None,
            publish=options.publish,
            recording=options.recording,
            speed=options.speed,
            loop=options.loop,
            replay_start=options.start,
            replay_end=options.end,
            on_replay_end=stop.set,
        )
    except (ScenarioError, ValueError) as error:
        print("%s: %s" % (NAME, error), file=sys.stderr)
        return 2
    if options.list:
        _list(simulator.scenario)
        return 0
    _stop_on_signals(stop)
    try:
        simulator.start()
    except AlreadyServing as error:
        print("%s: %s" % (NAME, error), file=sys.stderr)
        return 1
    except CannotListen as error:
        print("%s: %s" % (NAME, error), file=sys.stderr)
        return 1
    except OSError as error:
        print("standin: cannot listen: %s" % error, file=sys.stderr)
        return 1

    if simulator.recording is not None:
        recording = simulator.recording
        if recording.note:
            print("%s: %s" % (NAME, recording.note), file=sys.stderr)
        _say(
            "SimWire stand-in: replaying %s (%s, %.1f s, %s) at speed %g%s; %s"
            % (
                recording.path,
                counted(recording.rows, "row"),
                recording.duration,
                counted(len(recording.columns), "datum"),
                options.speed,
                ", looped" if options.loop else "",
                _describe(simulator),
            )
        )
    else:
        _say(
            'SimWire stand-in: scenario "%s", %g frames/s; %s'
            % (simulator.scenario.name, options.frame_rate, _describe(simulator))
        )
    if (options.tcp4 or options.tcp6) and options.publish:
        _say("ports published in %s" % _registry_name())
    _say(
        "Stop with Ctrl-C." if options.seconds is None else "Stopping after %g s." % options.seconds
    )
    if options.commands and _commands_wanted():
        _say(
            "Commands on standard input: pause, resume, event NAME [DATA], events, clients,"
            " drop N, fault ACTION N, quit, help."
        )
        threading.Thread(
            target=_read_commands,
            args=(Controller(simulator), stop),
            name="simwire-standin-commands",
            daemon=True,
        ).start()
    deadline = None if options.seconds is None else time.monotonic() + options.seconds
    while not stop.wait(0.2):
        if deadline is not None and time.monotonic() >= deadline:
            break
    clients = len(simulator.sessions)
    if simulator.recording is not None and getattr(simulator.clock, "ended", False):
        _say("The recording has ended.")
    simulator.close()
    _say("SimWire stand-in stopped; %s told to quit." % counted(clients, "client"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
