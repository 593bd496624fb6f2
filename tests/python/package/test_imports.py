"""The pure-Python part of the package imports without cycles: what a module
imports, at load time, inside a function or for the type checker alone, never
leads back to it."""

import ast
import os

from support.paths import ROOT

PACKAGE = os.path.join(ROOT, "python", "simwire")


def module_names():
    names = {}
    for folder, _, files in os.walk(PACKAGE):
        for file in files:
            # An extension module is known by its stub, so that importing it
            # by name from the package is not taken for importing the package.
            stem, extension = os.path.splitext(file)
            if extension == ".py" or (extension == ".pyi" and stem + ".py" not in files):
                relative = os.path.relpath(os.path.join(folder, stem), PACKAGE)
                parts = ["simwire"] + relative.split(os.sep)
                if parts[-1] == "__init__":
                    parts.pop()
                names[".".join(parts)] = os.path.join(folder, file)
    return names


def imports_of(name, path, known):
    """The package's modules that ``name`` imports, at load time, inside a
    function or for the type checker."""
    if path.endswith(".pyi"):
        return set()  # an extension module's stub: it imports nothing when loaded
    with open(path, encoding="utf-8") as file:
        tree = ast.parse(file.read())
    package = name if path.endswith("__init__.py") else name.rsplit(".", 1)[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            base = package
            for _ in range(node.level - 1):
                base = base.rsplit(".", 1)[0]
            target = (
                (base + "." + node.module if node.module else base) if node.level else node.module
            )
            for alias in node.names:
                if target + "." + alias.name in known:
                    found.add(target + "." + alias.name)
                elif target in known:
                    found.add(target)
        elif isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names if alias.name in known)
    found.discard(name)
    return found


def test_no_module_of_the_package_imports_itself_through_others():
    known = module_names()
    graph = {name: imports_of(name, path, known) for name, path in known.items()}
    # A package imports its own modules from __init__; that is no cycle of theirs.
    cycles = []
    for start in graph:
        stack = [(start, [start])]
        seen = set()
        while stack:
            node, trail = stack.pop()
            for target in graph[node]:
                if (
                    target == start
                    and not start.startswith(node + ".")
                    and not (node + ".").startswith(start + ".")
                ):
                    cycles.append(" -> ".join(trail + [target]))
                elif target not in seen:
                    seen.add(target)
                    stack.append((target, trail + [target]))
    assert cycles == []
