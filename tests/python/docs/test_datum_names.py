"""Every datum that the documentation and the example programs name is one
the stand-in serves, so that a reader who copies an example against the
stand-in is not refused with NAME_UNRECOGNIZED.

A name the stand-in does not know is let through in two cases only: the
docs' own name for a datum that exists nowhere (``NO SUCH DATUM``, shown
being refused), and a line that says it is a real simulator's name (it
carries the words "real simulator").
"""

import os
import re
import shlex
import sys

import pytest

from simwire.protocol_tables import DataType
from simwire.standin import load_scenario
from simwire.standin.names import key

from support.paths import ROOT

sys.path.insert(0, os.path.join(ROOT, "scripts", "docs"))

import examples as docs_examples  # noqa: E402

SERVED = {key(name) for name in load_scenario().datum_names()}
NAMED_AS_UNKNOWN = {"NO SUCH DATUM"}
# Lists of the datum types ("FLOAT32", "FLOAT64") look like datums with units.
TYPE_NAMES = {member.name for member in DataType}
REAL_SIMULATOR = re.compile(r"real simulator", re.IGNORECASE)

# A datum in code: its name in capitals followed by its unit (a string, or the
# "no unit" of the language), as data_set and the C interface take them.
_IN_CODE = re.compile(r'"([A-Z][A-Z0-9 :]{2,})"\s*,\s*(?:"[^"\n]*"|None|std::nullopt|NULL|nullptr)')
# A datum of the view's stream: {"name": "..."}.
_IN_STREAM = re.compile(r'"name"\s*:\s*"([A-Z][A-Z0-9 :]{2,})"')
# A datum on a command line: NAME,UNIT[,TYPE] after `simwire SUBCOMMAND`.
_COMMAND = re.compile(r"(?:^|\$ |\s)(simwire\s+(?:watch|record|view|bridge)\s[^\n|;]*)")


def names_in(text):
    """(line number, name, line) of every datum that ``text`` names."""
    found = []
    for number, line in enumerate(text.split("\n"), 1):
        in_line = {m.group(1) for pattern in (_IN_CODE, _IN_STREAM) for m in pattern.finditer(line)}
        found += [(number, name, line) for name in sorted(in_line)]
        for command in _COMMAND.finditer(line):
            try:
                words = shlex.split(command.group(1), comments=True)
            except ValueError:
                continue
            found += [
                (number, word.split(",")[0], line)
                for word in words[2:]
                if "," in word and re.match(r"[A-Z][A-Z0-9 :]*,", word)
            ]
    return found


def sources():
    """(where, text) of each code block of the pages and the README, and of
    each example program."""
    for example in docs_examples.examples():
        yield example.name, example.code
    for page in docs_examples.pages():
        with open(os.path.join(docs_examples.DOCS, page), encoding="utf-8") as file:
            # Indented blocks (the command lines) are not fenced: scan those lines.
            indented = [line if line.startswith("    ") else "" for line in file.read().split("\n")]
        yield page, "\n".join(indented)
    for folder, _, files in os.walk(os.path.join(ROOT, "examples")):
        for name in sorted(files):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as file:
                yield os.path.relpath(path, ROOT), file.read()


def unserved(where, text):
    return [
        "%s:%d: %s" % (where, number, name)
        for number, name, line in names_in(text)
        if key(name) not in SERVED
        and name not in NAMED_AS_UNKNOWN
        and name not in TYPE_NAMES
        and not REAL_SIMULATOR.search(line)
    ]


def test_every_datum_named_in_the_docs_and_examples_is_served_by_the_stand_in():
    wrong = [entry for where, text in sources() for entry in unserved(where, text)]
    assert wrong == [], "names the stand-in does not serve:\n" + "\n".join(wrong)


@pytest.mark.parametrize(
    "text, wrong",
    [
        ('set = client.data_set({{"PLANE ALTITUDE", "feet"}});', ["PLANE ALTITUDE"]),
        ('client.data_set(alt=("PLANE ALTITUDE", None))', ["PLANE ALTITUDE"]),
        ('{"TITLE", std::nullopt, DataType::String256}', []),
        ('{"type": "add", "name": "AIRSPEED TRUE", "unit": "knots"}', ["AIRSPEED TRUE"]),
        (
            '$ simwire watch --seconds 3 ALTITUDE,feet "AIRSPEED INDICATED,knots"',
            ["AIRSPEED INDICATED"],
        ),
        ("simwire record --out x.csv SIM ON GROUND", []),  # no unit: not a datum argument
        (
            '{"PLANE ALTITUDE", "feet"}  // a real simulator\'s name; the stand-in\'s is ALTITUDE',
            [],
        ),
        ('data_set(("NO SUCH DATUM", None))', []),
        ('"datatypes": ["FLOAT32", "FLOAT64", "INT32"]', []),
        ('simwire watch "indicated airspeed,knots"', []),
    ],
)
def test_the_check_finds_unserved_names_in(text, wrong):
    assert [entry.split(": ", 1)[1] for entry in unserved("page", text)] == wrong
