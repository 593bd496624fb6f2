"""Named sessions: one part of the test command at a time. `nox -l` lists
them; `nox -s NAME` runs one; `nox` alone runs `all`, the whole test command.

Each session runs the script that scripts/test.sh runs for that part, so the
steps and their settings have one home; what follows ``--`` goes to the
script: ``nox -s python -- --ends -k chaos``, ``nox -s fuzz -- 30 framing``,
``nox -s cpp -- address``. The scripts make the build trees and virtual
environments they need, so no session has one of nox's own, except lint and
types, which install their checker into a nox environment and run the script
with it.
"""

import os

import nox

nox.options.default_venv_backend = "none"
nox.options.sessions = ["all"]

ROOT = os.path.dirname(os.path.abspath(__file__))


def script(session: nox.Session, name: str, *arguments: str) -> None:
    """Runs scripts/NAME with bash, from the top of the tree."""
    session.chdir(ROOT)
    session.run("bash", os.path.join("scripts", name), *arguments, external=True)


def with_tool(session: nox.Session, name: str, *tools: str) -> None:
    """Installs the checker into the session's environment and runs the
    script with that interpreter (the scripts take it from PYTHON)."""
    session.install(*tools)
    session.chdir(ROOT)
    session.run(
        "bash",
        os.path.join("scripts", name),
        *session.posargs,
        env={"PYTHON": os.path.join(session.bin, "python")},
        external=True,
    )


@nox.session(venv_backend="venv")
def lint(session: nox.Session) -> None:
    """ruff and clang-format: scripts/lint.sh"""
    with_tool(session, "lint.sh", "ruff")


@nox.session(venv_backend="venv")
def types(session: nox.Session) -> None:
    """mypy --strict: scripts/typecheck.sh"""
    # pytest: the README's examples include a test that uses its fixtures.
    with_tool(session, "typecheck.sh", "mypy", "pytest")


@nox.session
def cpp(session: nox.Session) -> None:
    """the C++ suite, plain and under the sanitizers: scripts/cpp-tests.sh"""
    script(session, "cpp-tests.sh", *session.posargs)


@nox.session
def python(session: nox.Session) -> None:
    """the Python suite on every CPython found: scripts/python-tests.sh"""
    script(session, "python-tests.sh", *session.posargs)


@nox.session
def fuzz(session: nox.Session) -> None:
    """each fuzz target, 60 s by default: scripts/fuzz.sh"""
    script(session, "fuzz.sh", *session.posargs)


@nox.session
def package(session: nox.Session) -> None:
    """the sdist and a wheel, installed as users install them: scripts/package-tests.sh"""
    script(session, "package-tests.sh", *session.posargs)


@nox.session
def clang(session: nox.Session) -> None:
    """The strict Clang/libc++ build: the library, its C++ suite and the module."""
    script(session, "clang-tests.sh", *session.posargs)


@nox.session
def windows(session: nox.Session) -> None:
    """the C++ suite cross-built for Windows, under Wine: scripts/windows-tests.sh"""
    script(session, "windows-tests.sh", *session.posargs)


@nox.session
def cross(session: nox.Session) -> None:
    """macOS and FreeBSD cross-built with Zig's compilers: scripts/cross-tests.sh"""
    script(session, "cross-tests.sh", *session.posargs)


@nox.session
def docs(session: nox.Session) -> None:
    """the documentation site: scripts/docs.sh"""
    if not os.path.exists(os.path.join(ROOT, "scripts", "docs.sh")):
        session.skip("this tree has no scripts/docs.sh yet")
    script(session, "docs.sh", *session.posargs)


@nox.session
def sdk(session: nox.Session) -> None:
    """the C++ library installed and used as users do: scripts/sdk-tests.sh"""
    script(session, "sdk-tests.sh", *session.posargs)


@nox.session
def bench(session: nox.Session) -> None:
    """the benchmarks, full length: scripts/bench.sh"""
    script(session, "bench.sh", *session.posargs)


@nox.session(name="all")
def all_(session: nox.Session) -> None:
    """every step, as the test command runs them: scripts/test.sh"""
    script(session, "test.sh")
