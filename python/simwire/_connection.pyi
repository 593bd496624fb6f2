"""Type information for the extension module simwire._connection, the native
half of the high-level client (private: use simwire.connect)."""

from typing import Any, Dict, List, Optional, Tuple

from simwire._native import Message

_Version = Tuple[int, int, int, int]

# The named records the bridge hands out: tuples whose fields have names.
class OpenReply(Tuple[Any, ...]):
    application_name: bytes
    application_version: _Version
    server_version: _Version

class Refusal(Tuple[Any, ...]):
    code: int
    send_id: int
    index: int  # type: ignore[assignment]

class EventFired(Tuple[Any, ...]):
    event_id: int
    data: int
    group_id: int

class QuitNotice(Tuple[Any, ...]): ...

class Unmatched(Tuple[Any, ...]):
    message: Message
    fault: str

class DataValues(Tuple[Any, ...]):
    request_id: int
    object_id: int
    define_id: int
    entry: int
    count: int  # type: ignore[assignment]
    values: Any

class Taken(Tuple[Any, ...]):
    # Data items finished, the others records (all finished: ``finished``).
    items: List[Any]
    end: int
    finished: bool

class Attempt(Tuple[Any, ...]):
    transport: str
    target: bytes
    result: int
    reason: bytes

class OpenReport(Tuple[Any, ...]):
    config_read: Tuple[bytes, ...]
    config_missing: Tuple[bytes, ...]
    registry: bytes
    registry_found: bool
    attempts: Tuple[Attempt, ...]

class Opened(Tuple[Any, ...]):
    connection: Optional[Connection]
    result: int
    report: OpenReport

class LinkState(Tuple[Any, ...]):
    connected: bool
    failure: int

# Why a take ended without items.
TAKE_ITEMS: int
TAKE_TIMED_OUT: int
TAKE_INTERRUPTED: int
TAKE_FAILED: int
TAKE_CLOSED: int
# The transports an open tries, as Attempt.transport names them.
transport_names: Tuple[str, ...]

class Connection:
    @staticmethod
    def open(name: bytes, configuration_index: int) -> Opened: ...
    def define(
        self, define_id: int, datum_name: bytes, unit: Optional[bytes], datum_type: int
    ) -> int: ...
    def request(
        self, request_id: int, define_id: int, object_id: int, period: int, flags: int
    ) -> int: ...
    def request_by_type(self, request_id: int, define_id: int) -> int: ...
    def subscribe(self, event_id: int, event_name: bytes) -> int: ...
    def unsubscribe(self, event_id: int) -> int: ...
    def set_layout(self, define_id: int, types: List[int], record_class: type) -> None: ...
    def track_request(self, request_id: int, request: Optional[object]) -> None: ...
    def track_event(self, event_id: int, tracked: bool) -> None: ...
    def take(self, limit: int, timeout: float) -> Taken: ...
    def interrupt(self) -> None: ...
    def readiness(self) -> int: ...
    def clear_readiness(self) -> None: ...
    def wait(self, timeout: float) -> bool: ...
    def state(self) -> LinkState: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...

def places(configuration_index: int) -> Dict[str, Any]: ...

# The library's result and status codes: the name without its STATUS_ or
# ERROR_ prefix ("PIPE_BROKEN", "E_FAIL") -> the code as a signed 32-bit
# number, as OSError.winerror holds it.
status_codes: Dict[str, int]
# The same names -> (the full name, what the code means to a caller, what the
# caller can do about it).
status_texts: Dict[str, Tuple[str, str, str]]

def describe_status(code: int) -> str: ...
