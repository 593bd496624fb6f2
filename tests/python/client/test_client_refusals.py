"""Refusals in words: the argument at fault named by its meaning and value, a
hint where the cause is certain, and a refusal that follows from an earlier
one saying so."""

import pytest

import simwire
from simwire import DATATYPE, EXCEPTION

from support.client import connect_opened, next_item

# what the client is asked -> the reason of the refusal it brings
REFUSED = [
    (
        lambda c: c.data_set(("NO SUCH DATUM", None)),
        'the datum "NO SUCH DATUM" is not recognised (NAME_UNRECOGNIZED)',
    ),
    (
        lambda c: c.data_set(heading=("HEADING", "furlongs")),
        'the unit "furlongs" of datum "HEADING" is not recognised (NAME_UNRECOGNIZED)',
    ),
    (
        lambda c: c.data_set(title=("TITLE", None)),
        'the type FLOAT64 does not suit datum "TITLE"; a text variable needs a string type, '
        "STRING8 to STRING260 (INVALID_DATA_TYPE)",
    ),
    (
        lambda c: c.data_set(altitude=("ALTITUDE", "feet", DATATYPE.STRING8)),
        'the type STRING8 does not suit datum "ALTITUDE"; a number needs a number type, '
        "INT32, INT64, FLOAT32 or FLOAT64 (INVALID_DATA_TYPE)",
    ),
    (
        lambda c: c.request(c.data_set(altitude=("ALTITUDE", "feet")), object_id=12345),
        "object id 12345 is not recognised (UNRECOGNIZED_ID)",
    ),
    (
        lambda c: c.subscribe("Bogus"),
        'the event name "Bogus" is not recognised (NAME_UNRECOGNIZED)',
    ),
]


@pytest.mark.parametrize("ask, reason", REFUSED)
def test_a_refusal_names_the_argument_at_fault_in_words(start_simulator, ask, reason):
    start_simulator(run_clock=False)
    client = connect_opened()
    try:
        ask(client)
        refused = next_item(client, simwire.Refused)
        assert refused.reason == str(refused) == reason
        # Still the tuple it always was.
        assert refused._fields == ("code", "send_id", "source", "call", "index")
        assert tuple(refused) == (
            refused.code,
            refused.send_id,
            refused.source,
            refused.call,
            refused.index,
        )
    finally:
        client.close()


def test_a_request_for_a_refused_data_set_says_it_follows_from_that_refusal(start_simulator):
    start_simulator(run_clock=False)
    client = connect_opened()
    try:
        data_set = client.data_set(("NO SUCH DATUM", None))
        request = client.request(data_set)
        first = next_item(client, simwire.Refused)
        second = next_item(client, simwire.Refused)
        assert (first.source, second.source) == (data_set, request)
        assert second.code == EXCEPTION.UNRECOGNIZED_ID
        assert second.reason == (
            "the request %d for data set %d is refused (UNRECOGNIZED_ID) as that data set "
            'was: the datum "NO SUCH DATUM" is not recognised (NAME_UNRECOGNIZED)'
            % (request.request_id, data_set.define_id)
        )
    finally:
        client.close()


@pytest.mark.parametrize(
    "refused, reason",
    [
        (
            simwire.Refused(EXCEPTION.ERROR, 77, None, None, 3),
            "the simulator refused a request it was sent (send id 77): ERROR, argument 3",
        ),
        (
            simwire.Refused(EXCEPTION.SIZE_MISMATCH, 5, None, "subscribe('Pause')", 0),
            "the simulator refused subscribe('Pause') as a whole (SIZE_MISMATCH)",
        ),
    ],
)
def test_a_refusal_the_client_knows_little_of_still_reads_as_a_sentence(refused, reason):
    assert refused.reason == str(refused) == reason
