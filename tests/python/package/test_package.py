"""What the installed package says about itself: its version (from the
metadata, or on 3.7 from the file the build writes) is the project's."""

import os
import re

import simwire

from support.paths import ROOT

PYPROJECT = os.path.join(ROOT, "pyproject.toml")


def test_the_version_is_the_projects():
    with open(PYPROJECT, encoding="utf-8") as file:
        declared = re.search(r'^version = "([^"]+)"$', file.read(), re.M).group(1)
    assert simwire.__version__ == declared
    assert "__version__" in simwire.__all__
