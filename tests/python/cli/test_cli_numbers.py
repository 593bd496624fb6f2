"""Every number typed on a command line has a range: a value outside it,
or no number at all, ends the command with exit code 2 and one sentence that
names the option and its range, never a traceback. The options are found in
the parsers themselves, so that a new numeric option is held to it too."""

import argparse
import importlib

import pytest

from simwire import _ranges as numbers
from simwire.cli import common
from simwire.demo import __main__ as demo_main
from simwire.standin import __main__ as standin_main

from support.cli import one_line, run

main = importlib.import_module("simwire.cli.main")

#: Types that take no number: names of periods, versions.
NOT_NUMBERS = {common.period, standin_main._version}

HOSTILE = [
    "1e400",
    "-1e400",
    "1e308",
    "1e10",
    "-1",
    "0",
    "1e-300",
    "nan",
    "-nan",
    "inf",
    "-inf",
    "9" * 5000,
    "-" + "9" * 5000,
    "0x" + "f" * 5000,
    "1" + "0" * 4300,
    "abc",
    "",
]


def _filler(parser):
    """The least a parser needs besides the option under test: a word for
    each required positional and each required option."""
    argv = []
    for action in parser._actions:
        if not action.option_strings and action.nargs in (None, "+"):
            argv.append("ALTITUDE")
        elif action.option_strings and action.required:
            argv += [action.option_strings[0], "values.csv"]
    return argv


def _parsers():
    """(command words, parser) for every command and subcommand."""
    found = [(["standin"], standin_main.parser()), (["demo"], demo_main.parser())]
    for action in main.parser()._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                if name not in ("standin", "demo"):  # aliases: their own parsers above
                    found.append(([name], sub))
    return found


def _typed_options():
    cases = []
    for words, parser in _parsers():
        for action in parser._actions:
            if action.option_strings and action.type is not None:
                option = max(action.option_strings, key=len)
                cases.append(pytest.param(words, parser, action, id=" ".join(words + [option])))
    return cases


OPTIONS = _typed_options()


def test_the_table_covers_the_commands_numbers():
    named = {case.id for case in OPTIONS}
    for expected in (
        "doctor --timeout",
        "doctor --config-index",
        "watch --seconds",
        "watch --object-id",
        "record --timeout",
        "events --seconds",
        "view --port",
        "bridge --rate",
        "bridge --event-queue",
        "bridge --qos",
        "standin --frame-rate",
        "standin --port4",
        "standin --split",
        "demo --seconds",
    ):
        assert expected in named


@pytest.mark.parametrize("words, parser, action", OPTIONS)
def test_every_numeric_option_is_bounded(words, parser, action, capsys):
    if action.type in NOT_NUMBERS:
        pytest.skip("%s takes no number" % action.dest)
    # A new option that takes a number takes a range with it.
    assert isinstance(action.type, numbers.Bounded), (
        "%s takes %r: give it a numbers.Bounded type" % (action.option_strings, action.type)
    )
    option = max(action.option_strings, key=len)
    for value in HOSTILE:
        argv = _filler(parser) + ["%s=%s" % (option, value)]
        try:
            parsed = parser.parse_args(argv)
        except SystemExit as exit:
            assert exit.code == 2, (value[:30], exit.code)
            line = one_line(capsys.readouterr().err)
            assert option in line and action.type.range in line, line
            assert "Traceback" not in line and len(line) < 300, line
            continue
        taken = getattr(parsed, action.dest)
        if isinstance(taken, list):
            taken = taken[-1]
        assert action.type.contains(taken), (option, value[:30], taken)


@pytest.mark.parametrize(
    "arguments, words",
    [
        (["doctor", "--timeout", "1e10"], "--timeout takes a number of seconds above 0"),
        (
            ["watch", "--timeout", "1e12", "ALTITUDE,feet"],
            "--timeout takes a number of seconds above 0 and at most 86400, not '1e12'",
        ),
        (["watch", "--seconds", "nan", "ALTITUDE"], "--seconds takes a number of seconds"),
        (["events", "--config-index", "9" * 5000, "Pause"], "(5000 characters)"),
        (["view", "--port", "-1"], "--port takes a port from 0 to 65535, not '-1'"),
    ],
)
def test_out_of_range_values_end_the_command_with_one_sentence(
    simwire_locations, tmp_path, arguments, words
):
    result = run(*arguments, cwd=str(tmp_path))
    assert result.returncode == 2
    line = one_line(result.stderr)
    assert line.startswith("simwire %s: " % arguments[0]) and words in line, line


@pytest.mark.parametrize(
    "arguments",
    [
        ["doctor", "--timeout", "86400"],
        ["watch", "--timeout", "86400", "--seconds", "31536000", "ALTITUDE,feet"],
        ["events", "--timeout", "1e-300", "Pause"],
    ],
)
def test_the_ends_of_each_range_run_without_a_traceback(simwire_locations, tmp_path, arguments):
    result = run(*arguments, cwd=str(tmp_path))
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
