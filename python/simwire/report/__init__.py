"""A flight report: one self-contained HTML page from a recording.

    from simwire import recordings
    from simwire.report import page

    html = page(recordings.read("flight.csv"))

The page holds its data, styles and scripts (the live view's chart code)
inline and makes no request of its own: it opens from a file, offline.
"""

from .page import page
from .summary import Summary, summarise

__all__ = ["page", "Summary", "summarise"]
