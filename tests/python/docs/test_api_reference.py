"""The C++ and C reference pages leave nothing of the public headers out:
every type, enumerator, free function, public member and macro that
include/simwire/simwire.hpp and simwire.h declare for users has its entry, so
that a name added to a header without a word in the reference fails here.

A name counts as documented when it stands in code on its page (a code span,
or a declaration in a fenced block); a member or an enumerator, whose name
alone may be a common word (`id`, `size`, `Second`), must stand in the same
section as its class, struct or enumeration, or be written qualified
(`Client::receive`).
"""

import os
import re

import pytest

from support import public_headers
from support.paths import ROOT
from support.public_headers import Name

CPP_PAGE = "reference/cpp.md"
C_PAGE = "reference/c.md"
_INCLUDE = re.compile(r'^--8<-- "[^"]+"\s*$', re.M)
_FENCED = re.compile(r"^```[^\n]*\n(.*?)^```", re.S | re.M)


def page(name):
    with open(os.path.join(ROOT, "docs", name), encoding="utf-8") as file:
        return file.read()


def in_code(text, name):
    """``name`` as a word of its own in a code span of ``text`` or in a
    fenced block written on the page (an included file says nothing about
    the page, so its line does not count)."""
    word = re.compile(r"(?<![\w])%s(?![\w])" % re.escape(name))
    fenced = [_INCLUDE.sub("", block) for block in _FENCED.findall(text)]
    prose = _FENCED.sub("", text)
    spans = [
        span for paragraph in prose.split("\n\n") for span in re.findall(r"`([^`]+)`", paragraph)
    ]
    return any(word.search(piece) for piece in fenced + spans)


def sections(text):
    """The page cut at every heading; each part begins with its heading."""
    prose = _FENCED.sub(lambda block: block.group(0).replace("\n#", "\n "), text)
    return re.split(r"\n(?=#+ )", prose)


def documented(text, name):
    if name.owner is None:
        return in_code(text, name.name)
    if in_code(text, "%s::%s" % (name.owner, name.name)):
        return True
    return any(in_code(part, name.owner) and in_code(part, name.name) for part in sections(text))


CPP = public_headers.cpp_names()
C = public_headers.c_names()


@pytest.mark.parametrize("name", CPP, ids=str)
def test_every_public_cpp_name_is_in_the_cpp_reference(name):
    assert documented(page(CPP_PAGE), name), "%s %s is not in docs/%s" % (
        name.kind,
        name,
        CPP_PAGE,
    )


@pytest.mark.parametrize("name", C, ids=str)
def test_every_public_c_name_is_in_the_c_reference(name):
    assert documented(page(C_PAGE), name), "%s %s is not in docs/%s" % (name.kind, name, C_PAGE)


@pytest.mark.parametrize(
    "expected",
    [
        Name("type", "Client", None),
        Name("function", "receive", "Client"),
        Name("function", "connect", None),
        Name("function", "to_string", None),
        Name("function", "get", "Values"),  # a member template
        Name("function", "describe", "ConnectReport"),  # after SIMWIRE_API
        Name("member", "first", "Backoff"),  # a braced default
        Name("member", "field", "Datum"),  # after a constructor with a {} default
        Name("member", "source", "Refused"),  # a template type with commas
        Name("enumerator", "PipeBroken", "Status"),
        Name("enumerator", "ObjectSchedule", "ExceptionCode"),
        Name("type", "Item", None),
    ],
    ids=str,
)
def test_the_cpp_header_reading_finds(expected):
    assert expected in CPP


@pytest.mark.parametrize(
    "name",
    [
        "ValueBytes",  # namespace detail
        "load_le",
        "ClientCore",
        "message_",  # private members
        "state_",
        "core_",
        "check_record_size",
        "read",
        "operator",
        "is_error_code_enum",  # namespace std
    ],
)
def test_the_cpp_header_reading_leaves_out(name):
    assert not [n for n in CPP if n.name == name]


def test_constructors_are_not_member_functions():
    assert not [n for n in CPP if n.kind == "function" and n.name == n.owner]


@pytest.mark.parametrize(
    "expected",
    [
        Name("function", "simwire_connect", None),
        Name("function", "simwire_item_kind", None),
        Name("type", "simwire_item_kind", None),  # an enumeration of the same name
        Name("type", "simwire_result", None),
        Name("type", "simwire_client", None),
        Name("enumerator", "SIMWIRE_ERROR_INTERNAL", "simwire_result_code"),
        Name("member", "reserved", "simwire_connect_options"),
        Name("member", "application_version", "simwire_opened"),  # an array
        Name("macro", "SIMWIRE_API", None),
        Name("macro", "SIMWIRE_VERSION_STRING", None),
    ],
    ids=str,
)
def test_the_c_header_reading_finds(expected):
    assert expected in C


def test_the_c_header_reading_leaves_out_include_guards():
    names = {n.name for n in C}
    assert not {"SIMWIRE_H", "SIMWIRE_EXPORT_H", "SIMWIRE_VERSION_H"} & names


@pytest.mark.parametrize(
    "text, name, found",
    [
        ("The `Client` moves.", Name("type", "Client", None), True),
        ("Client, in prose only.", Name("type", "Client", None), False),
        (
            "```cpp\nstruct Datum {\n    std::string name;\n};\n```\n",
            Name("type", "Datum", None),
            True,
        ),
        (
            '```cpp\n--8<-- "examples/cpp/as_struct.cpp"\n```\n',
            Name("type", "Position", None),
            False,
        ),
        ("## `Request`\n\n`id()`, `cancel()`\n", Name("function", "id", "Request"), True),
        (
            "## `Request`\n\nIts calls.\n\n## `Subscription`\n\n`id()`\n",
            Name("function", "id", "Request"),
            False,
        ),
        ("Call `Client::interrupt()`.", Name("function", "interrupt", "Client"), True),
        (
            "## `Status`\n\n```cpp\n# not a heading\n```\n\n`PipeBroken`\n",
            Name("enumerator", "PipeBroken", "Status"),
            True,
        ),
    ],
)
def test_what_counts_as_documented(text, name, found):
    assert documented(text, name) is found
