"""The module loads only into the interpreter version it was built for."""

import ast
import glob
import os
import shutil
import subprocess
import sys

import pytest

from simwire import _native

PROBE = """
import os
import sys
sys.path.insert(0, sys.argv[1])
if sys.argv[2] == "lazy":
    sys.setdlopenflags(os.RTLD_LAZY)
try:
    import _native
except ImportError as error:
    outcome = type(error).__name__ + ": " + str(error)
else:
    outcome = "loaded"
print(repr((outcome, sys.version)))
"""


def other_interpreters():
    """CPython 3 interpreters of another minor version (pyenv's, if any)."""
    found = {}
    roots = glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    for path in sorted(roots):
        version = os.path.basename(os.path.dirname(os.path.dirname(path)))
        minor = tuple(int(part) for part in version.split(".")[:2])
        if minor != sys.version_info[:2]:
            found.setdefault(minor, path)
    return list(found.values())


INTERPRETERS = other_interpreters()


@pytest.mark.skipif(not INTERPRETERS, reason="no CPython of another minor version installed")
@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_another_interpreter_refuses_the_module_with_the_version_text(tmp_path, interpreter):
    shutil.copy(_native.__file__, str(tmp_path / "_native.so"))
    for binding in ("now", "lazy"):
        run = subprocess.run(
            [interpreter, "-c", PROBE, str(tmp_path), binding],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert run.returncode == 0, run.stderr
        outcome, their_version = ast.literal_eval(run.stdout)
        # The dynamic loader may refuse first when that interpreter lacks a
        # function the module links to; with lazy binding the check runs
        # before any such function is called.
        if "undefined symbol" not in outcome:
            break
    else:
        pytest.skip("the loader refused before the version check: " + outcome)
    built_for = "%d.%d" % sys.version_info[:2]
    assert outcome == (
        "ImportError: Python version mismatch: module was compiled for Python %s, "
        "but the interpreter version is incompatible: %s." % (built_for, their_version)
    )
