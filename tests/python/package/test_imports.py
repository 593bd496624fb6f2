"""Each module of the package imports on its own, in a fresh interpreter, as a
program that needs only that module does (`import simwire.status`): the
package loads its names lazily, so a module that needs another one loaded
first fails only where nothing else happened to load it. And the imports
run one way: no module reaches, through others, back to itself."""

import ast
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


# What the extension modules import when they load (in their C++ sources).
EXTENSION_IMPORTS = {
    "simwire._native": {"simwire._error_root"},
    "simwire._connection": {"simwire._native", "simwire.items"},
}


def module_files():
    """Every Python module of the package by its name."""
    root = os.path.dirname(simwire.__file__)
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                module = os.path.relpath(path[:-3], os.path.dirname(root)).replace(os.sep, ".")
                files[module[: -len(".__init__")] if module.endswith(".__init__") else module] = (
                    path
                )
    return files


def loaded_at_import(tree):
    """The import statements that run when the module loads: those at its
    top level and in its top-level try and if blocks, but not those for
    type checkers alone or inside functions."""
    pending = list(tree.body)
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node
        elif isinstance(node, ast.Try):
            pending.extend(node.body + node.orelse + node.finalbody)
            for handler in node.handlers:
                pending.extend(handler.body)
        elif isinstance(node, ast.If) and "TYPE_CHECKING" not in ast.dump(node.test):
            pending.extend(node.body + node.orelse)


def import_graph():
    files = module_files()
    graph = {module: set(imports) for module, imports in EXTENSION_IMPORTS.items()}
    for module, path in files.items():
        package = module if path.endswith("__init__.py") else module.rsplit(".", 1)[0]
        with open(path, encoding="utf-8") as source:
            tree = ast.parse(source.read())
        targets = graph.setdefault(module, set())
        for node in loaded_at_import(tree):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            else:
                base = package
                for _ in range(max(node.level - 1, 0)):
                    base = base.rsplit(".", 1)[0]
                if node.level:
                    base = base + "." + node.module if node.module else base
                else:
                    base = node.module
                # "from . import x" imports the module x; "from .m import x", m.
                names = [
                    base + "." + alias.name if base + "." + alias.name in files else base
                    for alias in node.names
                ]
            targets.update(name for name in names if name.startswith("simwire.") and name != module)
    return graph


def test_no_module_imports_itself_through_others():
    graph = import_graph()
    assert "simwire.client" in graph["simwire.aio"]  # the walk sees the imports
    circles = []
    state = {}

    def visit(module, path):
        state[module] = "open"
        path.append(module)
        for target in sorted(graph.get(module, ())):
            if state.get(target) == "open":
                circles.append(" -> ".join(path[path.index(target) :] + [target]))
            elif target in graph and target not in state:
                visit(target, path)
        path.pop()
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [])
    assert circles == []
