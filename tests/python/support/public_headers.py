"""The names that the public headers declare for users, read from the headers
themselves with a few regular expressions, for the reference checks.

C++ (include/simwire/simwire.hpp): what namespace simwire declares outside
its namespace detail and outside private and protected sections: classes,
structs, enumerations with their members, type aliases, free functions,
public member functions and data members.

C (include/simwire/simwire.h, with export.h and the version header it
includes): every simwire_ function, type and structure with its members,
every SIMWIRE_ enumeration constant, and every macro it defines (include
guards aside).
"""

import os
import re
from typing import Dict, List, NamedTuple, Optional, Tuple

from support.paths import ROOT

HPP = os.path.join(ROOT, "include", "simwire", "simwire.hpp")
C_HEADERS = [
    os.path.join(ROOT, "include", "simwire", "simwire.h"),
    os.path.join(ROOT, "include", "simwire", "export.h"),
    # Written by the build into simwire/version.h.
    os.path.join(ROOT, "cmake", "version.h.in"),
]


class Name(NamedTuple):
    kind: str  # "type", "function", "member", "enumerator", "macro"
    name: str
    owner: Optional[str]  # the class, struct or enumeration it belongs to

    def __str__(self) -> str:
        return "%s::%s" % (self.owner, self.name) if self.owner else self.name


def read(path: str) -> str:
    with open(path, encoding="utf-8") as file:
        return file.read()


def strip_comments_and_strings(text: str) -> str:
    """Comments, string and character literals out; a '//' inside a string
    cannot start a comment, since the three are taken in one left-to-right pass."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

    def keep(match: "re.Match[str]") -> str:
        token = match.group(0)
        if token.startswith("/"):
            return " " if token.startswith("//") else "\n" * token.count("\n") or " "
        return '""'

    return pattern.sub(keep, text)


def matching_brace(text: str, start: int) -> int:
    """The index of the '}' that closes the '{' at ``start``."""
    depth = 0
    for index in range(start, len(text)):
        if text[index] == "{":
            depth += 1
        elif text[index] == "}":
            depth -= 1
            if depth == 0:
                return index
    raise ValueError("unbalanced braces from offset %d" % start)


def without_namespace(text: str, name: str) -> str:
    """The text with every ``namespace NAME { ... }`` block taken out."""
    while True:
        found = re.search(r"\bnamespace\s+%s\s*\{" % re.escape(name), text)
        if not found:
            return text
        end = matching_brace(text, found.end() - 1)
        text = text[: found.start()] + text[end + 1 :]


def namespace_body(text: str, name: str) -> str:
    found = re.search(r"\bnamespace\s+%s\s*\{" % re.escape(name), text)
    if not found:
        raise ValueError("no namespace %s" % name)
    return text[found.end() : matching_brace(text, found.end() - 1)]


def statements(body: str) -> List[str]:
    """The declarations at the outer level of ``body``: each ends at a ';'
    outside braces and parentheses, or at the '}' that ends a function's
    body (not the '{}' of a default argument)."""
    body = "\n".join(line for line in body.split("\n") if not line.strip().startswith("#"))
    found = []
    current: List[str] = []
    depth = 0
    parentheses = 0
    index = 0
    while index < len(body):
        char = body[index]
        current.append(char)
        if char == "(":
            parentheses += 1
        elif char == ")":
            parentheses -= 1
        elif char == "{":
            depth += 1
        elif char == "}":
            depth -= 1
            if depth == 0 and parentheses == 0:
                rest = body[index + 1 :].lstrip()
                if not rest.startswith(";"):
                    found.append("".join(current))
                    current = []
        elif char == ";" and depth == 0 and parentheses == 0:
            found.append("".join(current))
            current = []
        index += 1
    return [s.strip() for s in found if s.strip() and s.strip() != ";"]


def public_sections(body: str, is_class: bool) -> str:
    """The parts of a class body under 'public:' (all of a struct's, until a
    label says otherwise)."""
    parts = re.split(r"\b(public|private|protected)\s*:(?!:)", body)
    public = [] if is_class else [parts[0]]
    for label, part in zip(parts[1::2], parts[2::2]):
        if label == "public":
            public.append(part)
    return "\n".join(public)


_TYPE = re.compile(
    r"^(?:template\s*<[^>]*>\s*)?(class|struct)\s+(?:SIMWIRE_API\s+)?(\w+)\b[^{;]*\{", re.S
)
_ENUM = re.compile(r"^enum\s+class\s+(\w+)[^{]*\{(.*)\}", re.S)
_ALIAS = re.compile(r"^using\s+(\w+)\s*=")


def _members(owner: str, body: str) -> List[Name]:
    found = []
    for statement in statements(body):
        flat = " ".join(statement.split()).rstrip(";")
        if flat.startswith(("friend ", "using ", "static_assert")) or "operator" in flat:
            continue
        head = re.split(r"[={]", flat, maxsplit=1)[0]
        if "(" in head:
            name = re.findall(r"(~?\w+)\s*$", head.split("(")[0])[0]
            if name in (owner, "~" + owner):
                continue  # constructors and destructors
            found.append(Name("function", name, owner))
        else:
            word = re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*$", head)
            if word:
                found.append(Name("member", word[0], owner))
    return found


def cpp_names() -> List[Name]:
    text = strip_comments_and_strings(read(HPP))
    body = without_namespace(namespace_body(text, "simwire"), "detail")
    found = []
    for statement in statements(body):
        flat = statement.strip()
        if re.match(r"template\s*<\s*>", flat):
            continue  # an explicit specialization names nothing new
        enum = _ENUM.match(flat)
        kind = _TYPE.match(flat)
        alias = _ALIAS.match(flat)
        if enum:
            found.append(Name("type", enum.group(1), None))
            for enumerator in enum.group(2).split(","):
                word = re.match(r"\s*(\w+)", enumerator)
                if word:
                    found.append(Name("enumerator", word.group(1), enum.group(1)))
        elif kind:
            owner = kind.group(2)
            found.append(Name("type", owner, None))
            inner = flat[kind.end() : matching_brace(flat, kind.end() - 1)]
            found += _members(owner, public_sections(inner, kind.group(1) == "class"))
        elif alias:
            found.append(Name("type", alias.group(1), None))
        elif "(" in flat:
            head = flat.split("(")[0]
            found.append(Name("function", re.findall(r"(\w+)\s*$", head)[0], None))
    return _unique(found)


def c_names() -> List[Name]:
    found = []
    for path in C_HEADERS:
        text = strip_comments_and_strings(read(path))
        guards = set(re.findall(r"#ifndef\s+(\w+)\s*\n\s*#define\s+\1\s*\n", text))
        for macro in re.findall(r"^\s*#\s*define\s+(SIMWIRE_\w+)", text, re.M):
            if macro not in guards:
                found.append(Name("macro", macro, None))
        for function in re.findall(r"SIMWIRE_API\s+[^;()]*?\b(simwire_\w+)\s*\(", text):
            found.append(Name("function", function, None))
        for enum, body in re.findall(r"\benum\s+(simwire_\w+)\s*\{([^}]*)\}", text):
            found.append(Name("type", enum, None))
            for constant in re.findall(r"\b(SIMWIRE_\w+)\s*=", body):
                found.append(Name("enumerator", constant, enum))
        for alias in re.findall(r"\btypedef\s+[^;{]*?\b(simwire_\w+)\s*;", text):
            found.append(Name("type", alias, None))
        for struct in re.finditer(r"\btypedef\s+struct\s+(simwire_\w+)\s*\{([^}]*)\}", text):
            found.append(Name("type", struct.group(1), None))
            for field in statements(struct.group(2)):
                word = re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*;?$", field)
                if word:
                    found.append(Name("member", word[0], struct.group(1)))
    return _unique(found)


def _unique(names: List[Name]) -> List[Name]:
    seen: Dict[Tuple[str, str, Optional[str]], Name] = {}
    for name in names:
        seen.setdefault((name.kind, name.name, name.owner), name)
    return list(seen.values())
