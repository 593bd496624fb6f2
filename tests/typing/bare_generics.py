"""A program annotated the way it was before data sets took a record type.

scripts/typecheck.sh runs mypy --strict on it: bare ``simwire.Request``,
``simwire.DataSet`` and ``simwire.Data`` have to keep meaning "of any record",
or programs that passed before fail with "Missing type arguments".
"""

from typing import List

import simwire


def follow(client: simwire.Client) -> float:
    ds: simwire.DataSet = client.data_set(altitude=("ALTITUDE", "feet"))
    req: simwire.Request = client.request(ds)
    for item in client:
        if isinstance(item, simwire.Data) and item.request is req:
            data: simwire.Data = item
            altitude: float = data.values.altitude
            return altitude
    return 0.0


def first_request(requests: List[simwire.Request]) -> simwire.Request:
    return requests[0]
