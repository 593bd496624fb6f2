"""Where the source tree is, for the tests that read its files (the README,
pyproject.toml, the package's sources)."""

import os

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
