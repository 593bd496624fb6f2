"""Typed data sets: the caller's own NamedTuple as the record, at run time
and to mypy --strict."""

import os
import subprocess
import sys
import textwrap
from typing import NamedTuple

import pytest

import simwire
from simwire import DATATYPE, PERIOD

from support.client import WAIT, connect_opened, next_item


class Position(NamedTuple):
    altitude: float
    title: str


def test_values_decode_into_the_callers_record(start_simulator):
    start_simulator(run_clock=False)
    client = connect_opened()
    try:
        # The keywords in another order than the fields: the fields decide.
        data_set = client.data_set(
            Position, title=("TITLE", None, DATATYPE.STRING64), altitude=("ALTITUDE", "feet")
        )
        assert data_set.record is Position
        assert [datum.name for datum in data_set.datums] == ["ALTITUDE", "TITLE"]
        request = client.request(data_set, period=PERIOD.ONCE)
        other = client.request(client.data_set(("ALTITUDE", "feet")), period=PERIOD.ONCE)
        items = {}
        while len(items) < 2:
            item = next_item(client, simwire.Data)
            items[item.request] = item
        values = request.values_of(items[request])
        assert type(values) is Position and values == items[request].values
        assert isinstance(values.altitude, float) and isinstance(values.title, str)
        with pytest.raises(ValueError, match="answers"):
            request.values_of(items[other])
    finally:
        client.close()


class Single(NamedTuple):
    altitude: float


@pytest.mark.parametrize(
    "arguments, named, error, words",
    [
        ((Single,), {}, ValueError, "named exactly as its fields (altitude), not ()"),
        (
            (Single,),
            {"altitude": ("ALTITUDE", "feet"), "heading": ("HEADING", "degrees")},
            ValueError,
            "not (altitude, heading)",
        ),
        ((Single, ("HEADING", "degrees")), {"altitude": ("A", None)}, TypeError, "keywords only"),
        ((dict,), {"altitude": ("A", None)}, TypeError, "must be a typing.NamedTuple, not dict"),
    ],
)
def test_a_record_that_does_not_match_its_datums_is_refused(
    standin, arguments, named, error, words
):
    client = connect_opened()
    try:
        with pytest.raises(error) as caught:
            client.data_set(*arguments, **named)
        assert words in str(caught.value)
    finally:
        client.close()


PROGRAM = textwrap.dedent("""
    from typing import NamedTuple

    import simwire


    class Position(NamedTuple):
        altitude: float
        title: str


    def altitudes(client: simwire.Client) -> None:
        data_set = client.data_set(Position, altitude=("ALTITUDE", "feet"),
                                   title=("TITLE", None, simwire.DATATYPE.STRING64))
        request = client.request(data_set)
        for item in client:
            if isinstance(item, simwire.Data) and item.request is request:
                values = request.values_of(item)
                height: float = values.altitude
                name: str = values.title
                print(height, name, values.nonexistent_field)
""")


def test_mypy_knows_the_record_of_a_typed_request(tmp_path):
    pytest.importorskip("mypy")
    source = tmp_path / "typed_program.py"
    source.write_text(PROGRAM)
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            # A cache beside the build's other products: a later run checks
            # only the small program again.
            "--cache-dir",
            os.path.join(os.getcwd(), ".mypy-cache-typed"),
            str(source),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=WAIT * 24,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    # Exactly the wrong field is refused; the right ones pass as their types.
    assert len(errors) == 1, result.stdout
    assert (
        'typed_program.py:21: error: "Position" has no attribute "nonexistent_field"' in errors[0]
    )
