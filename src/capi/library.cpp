// The entry points about the library itself: its version, result names and
// the calling thread's latest error.
#include <cstring>

#include "errors.h"
#include "simwire/simwire.h"
#include "simwire/version.h"

extern "C" {

// Returns string literals, so the caller frees nothing and may keep the pointer. A new result code
// needs its own case here.
const char* simwire_result_name(simwire_result result) {
    switch (result) {
    case SIMWIRE_OK:
        return "SIMWIRE_OK";
    case SIMWIRE_TIMEOUT:
        return "SIMWIRE_TIMEOUT";
    case SIMWIRE_INTERRUPTED:
        return "SIMWIRE_INTERRUPTED";
    case SIMWIRE_ERROR:
        return "SIMWIRE_ERROR";
    case SIMWIRE_ERROR_INVALID_ARGUMENT:
        return "SIMWIRE_ERROR_INVALID_ARGUMENT";
    case SIMWIRE_ERROR_BAD_HANDLE:
        return "SIMWIRE_ERROR_BAD_HANDLE";
    case SIMWIRE_ERROR_NO_SIMULATOR:
        return "SIMWIRE_ERROR_NO_SIMULATOR";
    case SIMWIRE_ERROR_CONNECT_TIMEOUT:
        return "SIMWIRE_ERROR_CONNECT_TIMEOUT";
    case SIMWIRE_ERROR_CONNECTION_LOST:
        return "SIMWIRE_ERROR_CONNECTION_LOST";
    case SIMWIRE_ERROR_CLIENT_CLOSED:
        return "SIMWIRE_ERROR_CLIENT_CLOSED";
    case SIMWIRE_ERROR_BUFFER_TOO_SMALL:
        return "SIMWIRE_ERROR_BUFFER_TOO_SMALL";
    case SIMWIRE_ERROR_WRONG_TYPE:
        return "SIMWIRE_ERROR_WRONG_TYPE";
    case SIMWIRE_ERROR_NOT_FOUND:
        return "SIMWIRE_ERROR_NOT_FOUND";
    case SIMWIRE_ERROR_OUT_OF_MEMORY:
        return "SIMWIRE_ERROR_OUT_OF_MEMORY";
    case SIMWIRE_ERROR_INTERNAL:
        return "SIMWIRE_ERROR_INTERNAL";
    // C callers can pass any integer, so an unlisted value gets a name too and never NULL.
    default:
        return "SIMWIRE_UNKNOWN";
    }
}

// The text is the calling thread's own, and a later call on that thread may replace it.
// simwire_last_error_message copies it out.
const char* simwire_last_error_text(void) { return simwire::capi::last_error_text(); }

simwire_result simwire_last_error_message(char* buffer, size_t capacity, size_t* length) {
    // Reports on the latest error without replacing it: nothing here is
    // recorded, whatever the outcome.
    const char* text = simwire::capi::last_error_text();
    // The text is "" when there is no error, never null, so strlen has something to read.
    const size_t size = std::strlen(text);
    // Set before the checks, so that NULL with capacity 0 asks for the size.
    if (length)
        *length = size;
    if (!buffer && capacity != 0)
        return SIMWIRE_ERROR_INVALID_ARGUMENT;
    // Room for the NUL is needed too: a text of 10 bytes takes a capacity of 11.
    if (capacity <= size)
        return SIMWIRE_ERROR_BUFFER_TOO_SMALL;
    // The extra byte is the text's own NUL.
    std::memcpy(buffer, text, size + 1);
    return SIMWIRE_OK;
}

// Does not run through guarded(), whose success would clear the very error being asked about.
int32_t simwire_last_error_status(void) { return simwire::capi::last_error_status(); }

const char* simwire_version(void) { return SIMWIRE_VERSION_STRING; }

} // extern "C"
