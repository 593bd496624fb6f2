"""The reference leaves nothing out: every public Python name, every
``simwire`` command and option, every configuration key the library reads,
every status code it can report and every environment variable it looks at
has its entry, so that a name added to the code without a word in the
documentation fails here."""

import argparse
import glob
import importlib
import os
import re
import sys

import pytest

import simwire
import simwire.aio
import simwire.bridge
import simwire.standin
import simwire.status
from simwire.cli.places import KEYS

from support.paths import ROOT

sys.path.insert(0, os.path.join(ROOT, "scripts", "docs"))

import generate  # noqa: E402
from status_table import read_named_codes  # noqa: E402


def page(name):
    with open(os.path.join(ROOT, "docs", name), encoding="utf-8") as file:
        return file.read()


# The bridge's page is its how-to and its reference in one.
REFERENCE_PAGES = ["reference/*.md", "how-to/bridge.md"]


def reference_text():
    """The hand-written reference pages, together."""
    texts = []
    paths = [
        p for pattern in REFERENCE_PAGES for p in glob.glob(os.path.join(ROOT, "docs", pattern))
    ]
    for path in sorted(paths):
        with open(path, encoding="utf-8") as file:
            texts.append(file.read())
    return "\n".join(texts)


def in_code(text, name):
    """True when ``name`` stands in a code span of ``text`` as a name of its
    own (`Client`, `simwire.Client`, `Client(...)`), not inside a longer one.
    A span may wrap to the next line, as Markdown allows."""
    word = re.compile(r"(?<![\w])%s(?![\w])" % re.escape(name))
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    # Spans pair up within a paragraph, so a stray backtick spoils one at most.
    return any(
        word.search(span)
        for paragraph in prose.split("\n\n")
        for span in re.findall(r"`([^`]+)`", paragraph)
    )


def public_names():
    modules = [simwire, simwire.aio, simwire.standin, simwire.bridge]
    names = [(m.__name__, n) for m in modules for n in m.__all__ if not n.startswith("__")]
    status_names = [
        n
        for n in vars(simwire.status)
        if not n.startswith("_") and (n.isupper() or n in ("name", "describe"))
    ]
    return names + [("simwire.status", n) for n in sorted(status_names)]


@pytest.mark.parametrize("module, name", public_names(), ids=lambda v: str(v))
def test_every_public_python_name_has_an_entry(module, name):
    assert in_code(reference_text(), name), "%s.%s is not in docs/reference" % (module, name)


def test_the_reference_check_sees_a_missing_name():
    assert in_code("the `Client` it gives", "Client")
    assert in_code("`simwire.connect(name)`", "connect")
    assert not in_code("the `AsyncClient` it gives", "Client")
    assert not in_code("Client outside code", "Client")
    assert in_code("`Bridge(broker,\n  prefix=None)`", "Bridge")
    assert not in_code("`a` Client `b`", "Client")
    assert in_code("```python\nx = '`'\n```\n\nthe `Client` it gives", "Client")


def _subcommands():
    top = importlib.import_module("simwire.cli.main").parser()
    for action in top._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    raise AssertionError("the simwire command has no subcommands")


def test_every_subcommand_and_option_is_on_the_generated_page():
    generated = generate.cli_page()
    for name, sub in _subcommands().items():
        assert "## `simwire %s`" % name in generated, name
        section = generated.split("## `simwire %s`" % name, 1)[1].split("\n## ", 1)[0]
        for action in sub._actions:
            if isinstance(action, argparse._HelpAction):
                continue  # every command has -h; the page says so once
            for option in action.option_strings:
                assert "`%s`" % option in section, "simwire %s %s" % (name, option)


def test_every_subcommand_is_in_the_command_overview():
    overview = page("reference/command.md")
    for name in _subcommands():
        assert in_code(overview, "simwire %s" % name), name


def _keys_read_by_the_library():
    with open(os.path.join(ROOT, "src", "client", "config.cpp"), encoding="utf-8") as file:
        source = file.read()
    keys = re.findall(r'read_value\([^,]+,\s*[^,]+,\s*"(\w+)"', source)
    assert keys, "no key found in src/client/config.cpp: the pattern needs updating"
    return keys


def test_every_configuration_key_has_a_row():
    table = page("reference/configuration.md")
    rows = re.findall(r"^\| `(\w+)` \|", table, re.M)
    assert sorted(rows) == sorted(_keys_read_by_the_library())


def test_doctor_knows_the_keys_the_library_reads():
    assert sorted(KEYS) == sorted(_keys_read_by_the_library())


def test_every_status_code_has_an_entry():
    generated = generate.status_page()
    codes = read_named_codes()
    assert codes
    for code in codes:
        assert "| `0x%08X` | `%s` |" % (code.code, code.name) in generated, code.name
        assert code.meaning and code.advice, code.name


def test_every_code_that_python_names_is_in_the_table():
    table = {code.name for code in read_named_codes()}
    assert set(simwire.status.CODES) <= table


def _environment_variables():
    found = set()
    for path in glob.glob(os.path.join(ROOT, "src", "platform", "posix", "*.cpp")):
        with open(path, encoding="utf-8") as file:
            found.update(re.findall(r'nonempty_env\("(\w+)"\)', file.read()))
    for path in glob.glob(os.path.join(ROOT, "python", "simwire", "**", "*.py"), recursive=True):
        with open(path, encoding="utf-8") as file:
            source = file.read()
        found.update(re.findall(r'os\.environ\.get\("(\w+)"', source))
        # Variables read through a named constant (the broker password).
        found.update(re.findall(r'^\w+_VARIABLE = "(\w+)"', source, re.M))
    assert found, "no environment lookup found: the patterns need updating"
    return sorted(found)


@pytest.mark.parametrize("variable", _environment_variables())
def test_every_environment_variable_has_an_entry(variable):
    assert re.search(r"`\$?%s\b" % variable, page("reference/environment.md")), variable
