"""Each module of the package imports on its own, in a fresh interpreter, as a
program that needs only that module does (`import simwire.status`): the
package loads its names lazily, so a module that needs another one loaded
first fails only where nothing else happened to load it."""

import os
import pkgutil
import subprocess
import sys

import pytest

import simwire


def top_level_modules():
    names = []
    for module_info in pkgutil.iter_modules(simwire.__path__, "simwire."):
        if module_info.name.endswith("__main__"):
            continue  # running, not defining
        names.append(module_info.name)
    return sorted(names)


@pytest.mark.parametrize("name", top_level_modules())
def test_a_module_imports_alone(name):
    done = subprocess.run(
        [sys.executable, "-c", "import %s" % name],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        cwd=os.path.dirname(os.path.abspath(__file__)),
        timeout=60,
    )
    assert done.returncode == 0, done.stdout
