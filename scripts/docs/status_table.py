"""Reads the library's table of named codes from its C++ header.

The header is the one home of the codes; this reader lets the documentation
and its tests use the table without a build. A test holds what it reads
against ``simwire.status.CODES``, which the built library exports.
"""

import os
import re
from typing import Dict, List, NamedTuple

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STATUS_HEADER = "src/status/status_codes.h"


class NamedCode(NamedTuple):
    code: int
    name: str
    meaning: str
    advice: str


_CONSTANT = re.compile(
    r"constexpr\s+\w+\s+(k\w+)\s*=\s*(?:static_cast<\w+>\()?(0x[0-9A-Fa-f]+|\d+)\)?\s*;"
)
_STRINGS = re.compile(r'"((?:[^"\\]|\\.)*)"((?:\s*"(?:[^"\\]|\\.)*")*)')


def _strings(entry: str) -> List[str]:
    """The entry's string fields, adjacent literals joined as the compiler joins them."""
    fields = []
    for match in _STRINGS.finditer(entry):
        pieces = [match.group(1)] + re.findall(r'"((?:[^"\\]|\\.)*)"', match.group(2))
        fields.append("".join(pieces).replace("\\'", "'").replace('\\"', '"'))
    return fields


def read_named_codes(path: str = "") -> List[NamedCode]:
    with open(path or os.path.join(ROOT, STATUS_HEADER), encoding="utf-8") as file:
        text = file.read()
    constants: Dict[str, int] = {
        name: int(value, 0) & 0xFFFFFFFF for name, value in _CONSTANT.findall(text)
    }
    codes = []
    for table in TABLES:
        codes += _read_table(text, table, constants)
    return codes


#: The tables of named codes: those every interface reports, then those only
#: the C and C++ APIs give.
TABLES = ("kNamedCodes", "kApiNamedCodes")


def _read_table(text: str, table: str, constants: Dict[str, int]) -> List[NamedCode]:
    start = text.index("%s[] = {" % table)
    body = text[text.index("{", start) + 1 : text.index("\n};", start)]
    codes = []
    for entry in re.findall(r"\{((?:[^{}\"]|\"(?:[^\"\\]|\\.)*\")*)\}", body):
        constant = re.search(r"\b(k\w+)\b", entry)
        if constant is None or constant.group(1) not in constants:
            raise ValueError("%s: no code constant in entry %r" % (STATUS_HEADER, entry))
        fields = _strings(entry)
        if len(fields) != 3:
            raise ValueError(
                "%s: entry %r has %d texts, not 3" % (STATUS_HEADER, entry, len(fields))
            )
        codes.append(NamedCode(constants[constant.group(1)], *fields))
    return codes
