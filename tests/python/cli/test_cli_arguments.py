"""The ``simwire`` command line: bad arguments give one line and exit code 2
before anything connects or is written; no simulator gives one line and 1;
the aliases pass their arguments through."""

import argparse
import importlib
import os
import shlex
import subprocess
import sys

import pytest

import simwire
from simwire.cli import doctor, events, record, watch
from simwire.demo import __main__ as demo_main
from simwire.standin import __main__ as standin_main

from support.cli import one_line, run
from support.paths import ROOT

# The module, which the package's ``main`` function hides.
main = importlib.import_module("simwire.cli.main")


@pytest.mark.parametrize(
    "arguments, words",
    [
        (["watch", "ALTITUDE,feet,FLOAT"], "unknown type 'FLOAT' in 'ALTITUDE,feet,FLOAT'"),
        (["watch", "ALTITUDE,feet,FLOAT64,4"], "'ALTITUDE,feet,FLOAT64,4' is not a datum"),
        (["watch", ",feet"], "',feet' is not a datum"),
        (["watch", "A" * 300], "at most 255 fit"),
        (["watch", "--period", "HOURLY", "ALTITUDE"], "unknown period 'HOURLY'"),
        (
            ["watch", "--object-id", "-1", "ALTITUDE"],
            "--object-id takes an object id from 0 to 4294967295, not '-1'",
        ),
        (["watch", "--seconds", "0", "ALTITUDE"], "--seconds takes a number of seconds above 0"),
        (["watch"], "the following arguments are required"),
        (
            ["events", "--config-index", "first", "Pause"],
            "--config-index takes a configuration index from 0 to 4294967294, not 'first'",
        ),
        (["events", ""], "an event name is empty"),
        (["record", "ALTITUDE"], "the following arguments are required: --out"),
        (
            ["record", "--out", "{tmp}/values.txt", "ALTITUDE"],
            "the file's extension chooses its format: .csv, .jsonl, .ndjson or .parquet",
        ),
        (["record", "--out", "{tmp}/no-such-folder/values.csv", "ALTITUDE"], "cannot write"),
        (
            ["record", "--out", "{tmp}/values.csv", "ALTITUDE,feet,STRINGV"],
            "unknown type 'STRINGV'",
        ),
        (["frobnicate"], "invalid choice: 'frobnicate'"),
        ([], "the following arguments are required: COMMAND"),
    ],
)
def test_bad_arguments_give_one_line_and_exit_code_2(simwire_locations, tmp_path, arguments, words):
    arguments = [argument.format(tmp=tmp_path) for argument in arguments]
    result = run(*arguments, cwd=str(tmp_path))
    assert result.returncode == 2
    line = one_line(result.stderr)
    assert line.startswith("simwire") and words in line, line
    assert result.stdout == ""
    assert not os.path.exists(str(tmp_path / "values.csv"))


@pytest.mark.parametrize(
    "arguments",
    [
        ["watch", "ALTITUDE"],
        ["events", "Pause"],
        ["record", "--out", "values.jsonl", "ALTITUDE"],
    ],
)
def test_no_simulator_gives_one_line_that_points_to_doctor(simwire_locations, tmp_path, arguments):
    result = run(*arguments, cwd=str(tmp_path))
    assert result.returncode == 1
    assert one_line(result.stderr) == (
        "simwire %s: no simulator could be reached; `simwire "
        "doctor` shows what was tried" % arguments[0]
    )
    assert not (tmp_path / "values.jsonl").exists()  # made to check it, removed again


def test_a_recording_that_cannot_start_leaves_an_earlier_file_as_it_was(
    simwire_locations, tmp_path
):
    earlier = tmp_path / "values.csv"
    earlier.write_text("time,altitude\n2026-01-01T00:00:00.000000Z,1200.0\n")
    result = run("record", "--out", str(earlier), "ALTITUDE", cwd=str(tmp_path))
    assert result.returncode == 1
    assert earlier.read_text() == "time,altitude\n2026-01-01T00:00:00.000000Z,1200.0\n"


def test_a_missing_configuration_section_is_a_failure_not_a_usage_error(
    simwire_locations, tmp_path
):
    result = run("events", "--config-index", "4", "Pause", cwd=str(tmp_path))
    assert result.returncode == 1
    assert one_line(result.stderr) == (
        "simwire events: configuration index 4: no configuration file has its section"
    )


def test_help_lists_every_command_and_the_aliases_pass_their_arguments_through(
    simwire_locations, tmp_path
):
    result = run("--help")
    assert result.returncode == 0
    for command in ("doctor", "watch", "record", "events", "standin", "demo"):
        assert command in result.stdout
    listed = run("standin", "--list", "--scenario", "circuit")
    assert listed.returncode == 0, listed.stderr
    assert "Touch-and-go circuits" in listed.stdout
    refused = run("standin", "--frame-rate", "fast")
    assert refused.returncode == 2 and "--frame-rate" in refused.stderr
    assert run("demo", "--help").stdout.startswith("usage: python -m simwire.demo")


def test_the_console_script_is_the_same_command():
    script = os.path.join(
        os.path.dirname(sys.executable), "simwire.exe" if os.name == "nt" else "simwire"
    )
    if not os.path.exists(script):
        pytest.skip("the package is not installed with its scripts here")
    result = subprocess.run([script, "--help"], stdout=subprocess.PIPE, text=True, timeout=30)
    assert result.returncode == 0
    assert result.stdout == run("--help").stdout


def test_version_names_the_installed_package(capsys):
    with pytest.raises(SystemExit) as exit:
        main.main(["--version"])
    assert exit.value.code == 0
    assert capsys.readouterr().out == "simwire %s\n" % simwire.__version__


def _examples(text):
    """The example command lines of an epilog: its indented lines."""
    return [line.strip() for line in text.splitlines() if line.startswith("  ")]


# Each command's help ends with examples, kept as written (a wrapped line
# could not be copied), and every example is a command line its parser takes.
@pytest.mark.parametrize(
    "arguments, epilog, parse, prefix",
    [
        ([], main.EPILOG, lambda argv: main.parser().parse_args(argv), "simwire"),
        (["doctor"], doctor.EXAMPLES, lambda argv: main.parser().parse_args(argv), "simwire"),
        (["watch"], watch.EXAMPLES, lambda argv: main.parser().parse_args(argv), "simwire"),
        (["record"], record.EXAMPLES, lambda argv: main.parser().parse_args(argv), "simwire"),
        (["events"], events.EXAMPLES, lambda argv: main.parser().parse_args(argv), "simwire"),
        (
            ["standin"],
            standin_main.EXAMPLES,
            lambda argv: standin_main.parser().parse_args(argv),
            "python -m simwire.standin",
        ),
        (
            ["demo"],
            demo_main.EXAMPLES,
            lambda argv: demo_main.parser().parse_args(argv),
            "python -m simwire.demo",
        ),
    ],
    ids=["simwire", "doctor", "watch", "record", "events", "standin", "demo"],
)
def test_help_shows_examples_that_the_parser_takes(capsys, arguments, epilog, parse, prefix):
    with pytest.raises(SystemExit) as exit:
        main.main(arguments + ["--help"])
    assert exit.value.code == 0
    examples = _examples(epilog)
    assert len(examples) >= 2
    shown = [line.strip() for line in capsys.readouterr().out.splitlines()]
    for example in examples:
        assert example in shown
        words = shlex.split(example, comments=True)
        assert " ".join(words[: len(prefix.split())]) == prefix
        argv = words[len(prefix.split()) :]
        if argv[-1:] == ["--help"]:
            continue
        parse(argv)  # a stale example exits here, with the parser's message


def _options(parser):
    """Every option string of a parser and of its subcommands' parsers."""
    found = set()
    for action in parser._actions:
        found.update(o for o in action.option_strings if o.startswith("--"))
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                found |= _options(sub)
    return found


@pytest.mark.parametrize(
    "parser",
    [main.parser, standin_main.parser, demo_main.parser],
    ids=["simwire", "standin", "demo"],
)
def test_the_command_reference_names_every_option(parser):
    path = os.path.join(ROOT, "docs", "reference", "command.md")
    with open(path, encoding="utf-8") as file:
        reference = file.read()
    missing = sorted(o for o in _options(parser()) if "`%s" % o not in reference)
    assert missing == []
