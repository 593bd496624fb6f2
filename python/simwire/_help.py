"""The help of the command lines (``simwire``, the stand-in, the demo):
paragraphs wrapped to the terminal, examples kept as written."""

import argparse
from typing import List


class HelpFormatter(argparse.HelpFormatter):
    """Wraps the paragraphs of a description or epilog to the terminal, but
    keeps an indented line (an example command) as it is written, so that it
    can be copied."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        paragraphs: List[str] = []
        for block in text.strip("\n").split("\n\n"):
            lines = block.split("\n")
            if any(line.startswith(" ") for line in lines):
                paragraphs.append("\n".join(indent + line for line in lines))
            else:
                paragraphs.append(super()._fill_text(" ".join(lines), width, indent))
        return "\n\n".join(paragraphs)
