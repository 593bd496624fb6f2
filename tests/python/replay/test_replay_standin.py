"""The stand-in serving a recording: values at the recorded times (numbers
interpolated, text and flags held), frames at the sample times, gaps filled,
the end, the loop, events at their times, and a real client that asks for a
datum the recording lacks refused by name."""

import math

import pytest

import simwire
from simwire import EXCEPTION, PERIOD
from simwire.recordings import read
from simwire.standin import Simulator, replay
from simwire.standin.scenario import Moment

from support.client import connect_opened, next_item
from support.recordings import START, flight_rows, write_text_recording


def value(scenario, name, at):
    return scenario.datum(name).evaluate(Moment(at, 0), lambda text: None)


@pytest.mark.parametrize(
    "name,at,expected",
    [
        ("ALTITUDE", 0.15, 1015.0),  # between two samples: on the line between them
        ("ALTITUDE", 99.0, 1300.0),  # past the end: the last sample
        ("ON GROUND", 0.99, 1),  # a 0/1 flag: held until the next sample
        ("ON GROUND", 1.0, 0),
        ("CIRCUIT LEG NAME", 1.99, "upwind"),  # text: held
        ("CIRCUIT LEG NAME", 2.0, "crosswind"),
    ],
)
def test_values_at_recorded_times(flight, name, at, expected):
    scenario = replay.scenario(read(str(flight)))
    got = value(scenario, name, at)
    assert got == pytest.approx(expected) if isinstance(expected, float) else got == expected


def ticks(simulator, count):
    times = []
    for _ in range(count):
        simulator.advance()
        times.append(round(simulator.snapshot.tick.time, 4))
    return times


def test_frames_come_at_the_sample_times_and_fill_the_gaps(tmp_path, simwire_locations):
    rows = flight_rows(count=3)  # samples at 0, 0.1, 0.2
    rows.append((START + 0.55, rows[-1][1]))  # a gap of more than two frames
    path = write_text_recording(tmp_path / "gap.csv", rows)
    with Simulator(recording=str(path), run_clock=False, warn=None, frame_rate=10) as simulator:
        times = ticks(simulator, 6)
    # Frames 0.1 s apart fill the gap; the end holds (no more simulation frames).
    assert times == [0.1, 0.2, 0.3, 0.4, 0.55, 0.55]


def test_the_end_stops_frames_and_the_loop_starts_again(tmp_path, simwire_locations):
    path = write_text_recording(tmp_path / "flight.csv", flight_rows(count=5))
    ended = []
    with Simulator(
        recording=str(path),
        run_clock=False,
        warn=None,
        frame_rate=10,
        on_replay_end=lambda: ended.append(1),
    ) as simulator:
        assert ticks(simulator, 5) == [0.1, 0.2, 0.3, 0.4, 0.4]
        assert ended == [1] and not simulator.snapshot.tick.sim_frame
    with Simulator(
        recording=str(path),
        run_clock=False,
        warn=None,
        frame_rate=10,
        loop=True,
        replay_start=0.1,
        replay_end=0.3,
    ) as simulator:
        assert ticks(simulator, 5) == [0.2, 0.3, 0.1, 0.2, 0.3]


def test_a_client_gets_the_recording_its_events_and_refusals(tmp_path, simwire_locations):
    path = write_text_recording(tmp_path / "flight.jsonl")
    with Simulator(recording=str(path), speed=5, warn=None) as simulator:
        simulator.pause()
        client = connect_opened()
        data_set = client.data_set(
            altitude=("ALTITUDE", "feet"), leg=("CIRCUIT LEG NAME", None, simwire.DATATYPE.STRING32)
        )
        unknown = client.data_set(("NO SUCH DATUM", None))
        takeoff = client.subscribe("Takeoff")
        client.request(data_set, period=PERIOD.SIM_FRAME)
        refused = next_item(client, simwire.Refused)
        assert (refused.source, refused.code) == (unknown, EXCEPTION.NAME_UNRECOGNIZED)
        simulator.resume()
        seen, legs, fired = [], set(), []
        while not fired or seen[-1] < 1300:
            item = next_item(client)
            if isinstance(item, simwire.Data):
                seen.append(item.values.altitude)
                legs.add(item.values.leg)
            elif isinstance(item, simwire.Event) and item.subscription == takeoff:
                fired.append(seen[-1] if seen else None)
        client.close()
    assert seen == sorted(seen) and 1000 <= seen[0] and seen[-1] == 1300
    assert legs == {"upwind", "crosswind"}
    assert fired and 1090 <= fired[0] <= 1110  # Takeoff came at 1.0 s, with the 1100 ft row


def test_a_scenario_and_a_recording_do_not_mix(flight):
    with pytest.raises(ValueError, match="not both"):
        Simulator(scenario="circuit", recording=str(flight))


def test_pause_holds_the_recording(tmp_path, simwire_locations):
    path = write_text_recording(tmp_path / "flight.csv")
    with Simulator(recording=str(path), run_clock=False, warn=None, frame_rate=10) as simulator:
        ticks(simulator, 3)
        simulator.pause()
        assert ticks(simulator, 4) == [0.3] * 4
        simulator.resume()
        assert ticks(simulator, 2) == [0.3, 0.4]
    assert math.isclose(read(str(path)).duration, 3.0)
