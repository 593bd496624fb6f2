"""Writes the reference pages whose source of truth lives in the code.

    python scripts/docs/generate.py OUTPUT_FOLDER

- ``cli.md``: every ``simwire`` subcommand and option, from the command's own
  argument parser;
- ``status-codes.md``: every code the library reports, from its table of
  named codes (``src/status/status_codes.h``: code, name, meaning, advice).

Run by ``scripts/docs.sh`` with an interpreter that has simwire installed.
"""

import argparse
import os
import sys
from typing import List

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from status_table import STATUS_HEADER, read_named_codes  # noqa: E402


def _subcommands(parser: argparse.ArgumentParser) -> "List[argparse.ArgumentParser]":
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return list(dict.fromkeys(action.choices.values()))
    return []


def _options_table(parser: argparse.ArgumentParser) -> List[str]:
    rows = []
    for action in parser._actions:
        if isinstance(action, argparse._HelpAction):
            continue
        if isinstance(action, argparse._SubParsersAction):
            continue
        if action.option_strings:
            names = ", ".join("`%s`" % name for name in action.option_strings)
            if action.nargs != 0 and action.metavar is not None:
                names += " `%s`" % action.metavar
            elif action.nargs != 0:
                names += " `%s`" % action.dest.upper()
        else:
            names = "`%s`" % (action.metavar or action.dest)
        text = (action.help or "").replace("|", "\\|").replace("\n", " ")
        if "%(default)" in text:
            text = text.replace("%(default)s", str(action.default))
        rows.append("| %s | %s |" % (names, text))
    if not rows:
        return []
    return ["| argument | meaning |", "|---|---|"] + rows


def cli_page() -> str:
    import importlib

    top = importlib.import_module("simwire.cli.main").parser()
    lines = [
        "# Every `simwire` command and option",
        "",
        "Generated from the command's own argument parser: what `simwire COMMAND --help`",
        "prints, for every command. Exit codes: 0 success, 1 the work failed (no simulator,",
        "a lost connection, a refusal that ends it), 2 a usage error, 130 Ctrl-C.",
        "",
        "```text",
        top.format_usage().strip(),
        "```",
        "",
    ]
    for sub in _subcommands(top):
        name = sub.prog.split(" ", 1)[1] if " " in sub.prog else sub.prog
        lines += ["## `simwire %s`" % name, ""]
        if sub.description:
            lines += [sub.description.strip(), ""]
        lines += ["```text", sub.format_usage().strip(), "```", ""]
        lines += _options_table(sub)
        if sub.epilog:
            lines += ["", "Examples and notes:", "", "```text", sub.epilog.strip(), "```"]
        lines.append("")
    return "\n".join(lines)


def status_page() -> str:
    lines = [
        "# Status codes",
        "",
        "Every code the library reports, as `OSError.winerror` (signed), as",
        "`simwire.Error.code`, in `simwire doctor`'s output and in the C and C++ APIs.",
        "Generated from the library's own table of codes.",
        "",
        "| code | name | meaning | what to do |",
        "|---|---|---|---|",
    ]
    for code in read_named_codes():
        lines.append(
            "| `0x%08X` | `%s` | %s | %s |" % (code.code, code.name, code.meaning, code.advice)
        )
    lines += [
        "",
        "## Wrapped system errors",
        "",
        "A system error with no status of its own is reported as `0xC007xxxx`, with the",
        "system's error number in the low 16 bits (`0xC0070002`: error 2, no such file).",
        "`simwire doctor` and the exception's message say the system's text for it.",
        "",
        "Source: `%s`." % STATUS_HEADER,
        "",
    ]
    return "\n".join(lines)


def main() -> int:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in (("cli.md", cli_page), ("status-codes.md", status_page)):
        with open(os.path.join(out, name), "w", encoding="utf-8") as file:
            file.write(make())
    return 0


if __name__ == "__main__":
    sys.exit(main())
