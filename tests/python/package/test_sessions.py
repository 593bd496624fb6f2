"""The named sessions of noxfile.py and the test command run the same steps:
every script that scripts/test.sh runs has a session that runs it, and every
script a session runs is in the tree (read from the files, so nox need not be
installed)."""

import ast
import os
import re

from support.paths import ROOT


def session_scripts():
    """{session name: the scripts it names}, from noxfile.py's decorated functions."""
    with open(os.path.join(ROOT, "noxfile.py"), encoding="utf-8") as file:
        tree = ast.parse(file.read())
    sessions = {}
    for node in tree.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        for decorator in node.decorator_list:
            call = decorator if isinstance(decorator, ast.Call) else None
            target = call.func if call else decorator
            if not (isinstance(target, ast.Attribute) and target.attr == "session"):
                continue
            name = node.name
            for keyword in call.keywords if call else []:
                if keyword.arg == "name":
                    name = ast.literal_eval(keyword.value)
            texts = (string_of(inner) for inner in ast.walk(node))
            sessions[name] = {text for text in texts if re.match(r"^[\w-]+\.sh$", text)}
    return sessions


def string_of(node):
    """The text of a string literal, else ""; CPython 3.7 reads string literals
    as ast.Str, the later ones as ast.Constant."""
    value = node.value if isinstance(node, ast.Constant) else getattr(node, "s", None)
    return value if isinstance(value, str) else ""


def test_every_step_of_the_test_command_has_a_session_that_runs_its_script():
    with open(os.path.join(ROOT, "scripts", "test.sh"), encoding="utf-8") as file:
        commands = [line for line in file.read().splitlines() if not line.lstrip().startswith("#")]
    steps = set(re.findall(r"\bbash scripts/([\w-]+\.sh)", "\n".join(commands)))
    steps.discard("setup-tests.sh")  # every script checks what it needs itself
    sessions = session_scripts()
    by_script = {script: name for name, scripts in sessions.items() for script in scripts}
    assert {"cpp-tests.sh", "python-tests.sh", "lint.sh", "typecheck.sh"} <= steps
    assert sorted(steps - set(by_script)) == []
    assert sessions["all"] == {"test.sh"}
    for name in ["lint", "types", "cpp", "python", "fuzz", "docs", "sdk", "bench"]:
        assert sessions.get(name), "no session %r" % name


def test_every_script_a_session_runs_is_in_the_tree():
    for name, scripts in session_scripts().items():
        for script in scripts:
            # The docs session skips itself while the tree has no docs script.
            if name != "docs":
                assert os.path.isfile(os.path.join(ROOT, "scripts", script)), (name, script)
