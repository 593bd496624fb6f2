"""One root for simwire's exceptions: every exception class of the package,
and the errors the extension module raises, are simwire.Error and keep the
built-in base they always had."""

import importlib
import inspect
import pkgutil
import subprocess
import sys

import pytest

import simwire
from simwire import status
from simwire.errors import os_error


def package_exception_classes():
    classes = set()
    for module_info in pkgutil.walk_packages(simwire.__path__, "simwire."):
        if module_info.name.endswith("__main__"):
            continue  # running, not defining
        if module_info.name.endswith("winpipe") and sys.platform != "win32":
            continue  # the Windows pipe listener loads only there (it defines no exception)
        module = importlib.import_module(module_info.name)
        for _, member in inspect.getmembers(module, inspect.isclass):
            if issubclass(member, BaseException) and member.__module__.startswith("simwire"):
                classes.add(member)
    return sorted(classes, key=lambda cls: cls.__module__ + "." + cls.__qualname__)


def test_every_exception_class_of_the_package_is_a_simwire_error():
    classes = package_exception_classes()
    assert simwire.NoSimulator in classes and simwire.StatusError in classes
    strays = [
        "%s.%s" % (cls.__module__, cls.__qualname__)
        for cls in classes
        if not issubclass(cls, simwire.Error)
        and cls.__name__ != "_Stopped"  # the CLI's signal to itself, never raised out
    ]
    assert strays == []


# each public exception, the built-in base it keeps, and its status where it has one
PUBLIC = [
    (simwire.StatusError, OSError),
    (simwire.NoSimulator, ConnectionRefusedError),
    (simwire.ConnectTimeout, TimeoutError),
    (simwire.ConnectionLost, ConnectionError),
    (simwire.ClientClosed, ValueError),
    (simwire.NoConfigurationSection, ValueError),
]


@pytest.mark.parametrize("cls, builtin", PUBLIC)
def test_each_keeps_its_built_in_base(cls, builtin):
    assert issubclass(cls, simwire.Error) and issubclass(cls, builtin)


def raise_from_the_wire_level():
    simwire.Sim("x" * 300)  # the name does not fit: the library refuses it


def raise_from_a_failed_send():
    raise os_error(status.NOT_ENOUGH_QUOTA)


def raise_connection_lost():
    raise simwire.ConnectionLost(status.PIPE_BROKEN)


def raise_client_closed():
    raise simwire.ClientClosed()


@pytest.mark.parametrize(
    "cause, builtin, code",
    [
        (raise_from_the_wire_level, OSError, status.E_FAIL),
        (raise_from_a_failed_send, OSError, status.NOT_ENOUGH_QUOTA),
        (raise_connection_lost, ConnectionError, status.PIPE_BROKEN),
        (raise_client_closed, ValueError, None),
    ],
)
def test_errors_raised_are_caught_as_simwire_error_with_their_status(cause, builtin, code):
    with pytest.raises(simwire.Error) as caught:
        cause()
    assert isinstance(caught.value, builtin)
    assert caught.value.status == code
    if code is not None:
        assert caught.value.winerror == code


def test_no_simulator_and_a_missing_configuration_section_are_simwire_errors(
    simwire_locations, tmp_path, monkeypatch
):
    monkeypatch.chdir(str(tmp_path))
    with pytest.raises(simwire.Error) as caught:
        simwire.connect("nobody", timeout=5)
    assert isinstance(caught.value, simwire.NoSimulator)
    assert caught.value.status == status.E_FAIL
    with pytest.raises(simwire.Error) as caught:
        simwire.connect("nobody", config_index=4, timeout=5)
    assert isinstance(caught.value, simwire.NoConfigurationSection)
    assert isinstance(caught.value, ValueError)


def test_the_wire_level_raises_status_error_in_a_program_that_imports_nothing_else():
    # The package loads its names lazily: a program that only touches
    # simwire.Sim must get the package's class all the same.
    program = (
        "import simwire\n"
        "try:\n"
        "    simwire.Sim('x' * 300)\n"
        "except OSError as error:\n"
        "    print(type(error).__name__, isinstance(error, simwire.Error))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", program], stdout=subprocess.PIPE, text=True, timeout=60
    )
    assert done.stdout.split() == ["StatusError", "True"]
