"""Prints the user's aircraft's altitude three times through the C interface
of the shared library, loaded with ctypes as any other language's binding
loads it.

    SIMWIRE_C_LIBRARY=/where/simwire/is/installed/lib/libsimwire.so python print_altitude.py
"""

import ctypes
import os
import sys

# The full path, or a name the loader finds (libsimwire.dll on Windows).
lib = ctypes.CDLL(os.environ.get("SIMWIRE_C_LIBRARY", "libsimwire.so.0.1"))

OK = 0  # enum simwire_result_code: 1 is a time-out, 2 an interrupt, < 0 an error
FLOAT64 = 4  # enum simwire_data_type
SECOND = 4  # enum simwire_period


class Datum(ctypes.Structure):  # simwire_datum
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("unit", ctypes.c_char_p),
        ("field", ctypes.c_char_p),
        ("type", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


# Every handle is an opaque pointer; every function that can fail returns an int32_t.
handle = ctypes.c_void_p
out = ctypes.POINTER(handle)
for name, arguments in [
    ("simwire_connect", [ctypes.c_char_p, ctypes.c_void_p, out]),
    ("simwire_client_data_set", [handle, ctypes.POINTER(Datum), ctypes.c_size_t, out]),
    (
        "simwire_client_request",
        [handle, handle, ctypes.c_uint32, ctypes.c_int32, ctypes.c_int32, out],
    ),
    ("simwire_client_receive", [handle, ctypes.c_int64, out]),
    ("simwire_item_double", [handle, ctypes.c_size_t, ctypes.POINTER(ctypes.c_double)]),
    ("simwire_item_free", [handle]),
    ("simwire_request_free", [handle]),
    ("simwire_data_set_free", [handle]),
    ("simwire_client_free", [handle]),
]:
    function = getattr(lib, name)
    function.argtypes = arguments
    function.restype = ctypes.c_int32
lib.simwire_last_error_text.argtypes = []
lib.simwire_last_error_text.restype = ctypes.c_char_p


def check(result: int) -> int:
    """A negative result is an error; the library's message says which."""
    if result < 0:
        raise RuntimeError(lib.simwire_last_error_text().decode())
    return result


def main() -> int:
    client, data_set, request = handle(), handle(), handle()
    check(lib.simwire_connect(b"ctypes altitude", None, ctypes.byref(client)))
    try:
        datums = (Datum * 1)(Datum(b"ALTITUDE", b"feet", None, FLOAT64, 0))
        check(lib.simwire_client_data_set(client, datums, 1, ctypes.byref(data_set)))
        check(lib.simwire_client_request(client, data_set, 0, SECOND, 0, ctypes.byref(request)))
        printed = 0
        while printed < 3:
            item = handle()
            if check(lib.simwire_client_receive(client, 10000, ctypes.byref(item))) != OK:
                print("nothing within 10 s", file=sys.stderr)  # a time-out or an interrupt
                return 1
            try:
                feet = ctypes.c_double()
                # Only a data item has field 0; the others (Opened first) are skipped.
                if lib.simwire_item_double(item, 0, ctypes.byref(feet)) == OK:
                    print("altitude %.0f ft" % feet.value)
                    printed += 1
            finally:
                lib.simwire_item_free(item)
        return 0
    finally:
        # Each handle is freed by its own function; freeing NULL does nothing.
        lib.simwire_request_free(request)
        lib.simwire_data_set_free(data_set)
        lib.simwire_client_free(client)


if __name__ == "__main__":
    sys.exit(main())
