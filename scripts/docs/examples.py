"""The code examples of the documentation pages and the README, for the
checks that run them.

A fenced block is taken as written. A Python example that cannot run on the
test machine (it needs a second machine, or a simulator at a fixed port) has
the line ``<!-- not run: REASON -->`` right above its fence; it is still type
checked. A block that includes a file of the tree (a line
``--8<-- "examples/..."``, as the site's snippets extension reads it) is taken
with that file's text in the line's place.

    python scripts/docs/examples.py OUTPUT_FOLDER

writes every Python example as a file of its own there, for the type checker.
"""

import os
import re
import sys
from typing import List, NamedTuple, Optional

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOCS = os.path.join(ROOT, "docs")

_FENCE = re.compile(r"^```(\w*)\s*$")
_NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.+?)\s*-->\s*$")
_INCLUDE = re.compile(r'^--8<-- "([^"]+)"\s*$')


class Example(NamedTuple):
    page: str  # relative to docs/, with forward slashes
    line: int  # the line of the opening fence, from 1
    language: str
    code: str
    not_run: Optional[str]  # why it is not run, or None
    heading: str  # the latest heading above it

    @property
    def name(self) -> str:
        return "%s:%d" % (self.page, self.line)


def pages() -> List[str]:
    """Every hand-written page, relative to docs/ (the generated ones hold no examples)."""
    found = []
    for folder, subfolders, files in os.walk(DOCS):
        subfolders[:] = sorted(d for d in subfolders if d != "generated")
        for name in sorted(files):
            if name.endswith(".md"):
                found.append(os.path.relpath(os.path.join(folder, name), DOCS).replace(os.sep, "/"))
    return found


def included(code_lines: List[str], page: str, line: int) -> str:
    """The block's text with each include line replaced by the file it names
    (relative to the top of the tree, as mkdocs.yml's snippets base_path)."""
    parts: List[str] = []
    for offset, code_line in enumerate(code_lines):
        include = _INCLUDE.match(code_line)
        if not include:
            parts.append(code_line + "\n")
            continue
        path = os.path.normpath(os.path.join(ROOT, include.group(1)))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            raise ValueError(
                "%s:%d: includes %s, no file of the tree" % (page, line + offset, include.group(1))
            )
        with open(path, encoding="utf-8") as file:
            parts.append(file.read())
    return "".join(parts)


def examples_of(page: str, text: str) -> List[Example]:
    found = []
    lines = text.split("\n")
    heading = ""
    number = 0
    while number < len(lines):
        line = lines[number]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        opening = _FENCE.match(line)
        if opening and opening.group(1):
            end = number + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if end == len(lines):
                raise ValueError("%s:%d: a code block that never ends" % (page, number + 1))
            before = lines[number - 1] if number > 0 else ""
            marker = _NOT_RUN.match(before)
            found.append(
                Example(
                    page,
                    number + 1,
                    opening.group(1),
                    included(lines[number + 1 : end], page, number + 2),
                    marker.group(1) if marker else None,
                    heading,
                )
            )
            number = end
        elif _NOT_RUN.match(line) and not _FENCE.match(
            lines[number + 1] if number + 1 < len(lines) else ""
        ):
            raise ValueError(
                "%s:%d: a 'not run' mark with no code block under it" % (page, number + 1)
            )
        number += 1
    return found


def readme_text() -> str:
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
        return file.read()


def examples(language: Optional[str] = None) -> List[Example]:
    """The examples of every page and of the README (page ``README.md``)."""
    found = []
    for page in pages():
        with open(os.path.join(DOCS, page), encoding="utf-8") as file:
            found += examples_of(page, file.read())
    found += examples_of("README.md", readme_text())
    return [e for e in found if language is None or e.language == language]


def main() -> int:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    python = examples("python")
    for example in python:
        stem = re.sub(r"\W", "_", example.page[: -len(".md")]) + "_line_%d" % example.line
        with open(os.path.join(out, stem + ".py"), "w", encoding="utf-8") as file:
            file.write(example.code)
    print("docs examples: %d Python examples written to %s" % (len(python), out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
