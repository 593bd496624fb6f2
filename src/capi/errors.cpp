/*
 * Turns C++ exceptions into C result codes and remembers, per thread, the text and status of the
 * last failure. Failures end in fail(), which fills the thread's record and returns the result, so
 * that callers can write "return fail(...)". The code that builds messages catches its own lack of
 * memory and then stores an empty one, for which last_error_text() substitutes a fixed text.
 */
#include "errors.h"

#include <exception>
#include <new>
#include <system_error>

#include "simwire/simwire.hpp"

namespace simwire::capi {

namespace {

// One thread's last failure. An empty message means that `fallback` is the text to show.
struct LastError {
    std::string message;
    std::int32_t status = 0;
    // What to say when the message could not be built (no memory for it).
    const char* fallback = "";
};

// The text of a result whose message could not be built.
const char* fallback_text(simwire_result result) noexcept {
    // The record keeps the returned pointer, so these texts must outlive the call, as string
    // literals do.
    switch (result) {
    case SIMWIRE_ERROR_OUT_OF_MEMORY:
        return "out of memory";
    case SIMWIRE_ERROR_INVALID_ARGUMENT:
        return "invalid argument";
    case SIMWIRE_ERROR_BAD_HANDLE:
        return "not a live handle";
    default:
        return simwire_result_name(result);
    }
}

// Each thread has its own record, so no lock is needed and a failure on one thread does not
// overwrite the text of another.
LastError& last_error() noexcept {
    thread_local LastError error;
    return error;
}

// The result of a library error, from its type first and its status second.
simwire_result result_of(const simwire::Error& error) noexcept {
    // The type wins over the status: a ConnectTimeout whose code is OutOfMemory still gives
    // SIMWIRE_ERROR_CONNECT_TIMEOUT.
    if (dynamic_cast<const simwire::ConnectTimeout*>(&error))
        return SIMWIRE_ERROR_CONNECT_TIMEOUT;
    if (dynamic_cast<const simwire::NoSimulator*>(&error))
        return SIMWIRE_ERROR_NO_SIMULATOR;
    if (dynamic_cast<const simwire::ConnectionLost*>(&error))
        return SIMWIRE_ERROR_CONNECTION_LOST;
    if (dynamic_cast<const simwire::ClientClosed*>(&error))
        return SIMWIRE_ERROR_CLIENT_CLOSED;
    if (error.code() == simwire::Status::InvalidArgument)
        return SIMWIRE_ERROR_INVALID_ARGUMENT;
    if (error.code() == simwire::Status::OutOfMemory)
        return SIMWIRE_ERROR_OUT_OF_MEMORY;
    return SIMWIRE_ERROR;
}

} // namespace

// The message is taken by value, so any allocation for it happens in the caller, before this
// noexcept function is entered.
simwire_result fail(simwire_result result, std::string message, std::int32_t status) noexcept {
    LastError& error = last_error();
    error.message = std::move(message); // a move: no allocation, nothing thrown
    error.status = status;
    error.fallback = fallback_text(result);
    return result;
}

void clear_error() noexcept {
    LastError& error = last_error();
    error.message.clear();
    error.status = 0;
    error.fallback = "";
}

// The pointer may refer to the record's own string, so it must be used or copied before the next
// fail() or clear_error() on this thread.
const char* last_error_text() noexcept {
    const LastError& error = last_error();
    return error.message.empty() ? error.fallback : error.message.c_str();
}

std::int32_t last_error_status() noexcept { return last_error().status; }

// Must be called while an exception is being handled: the bare throw below ends the program when
// there is none.
simwire_result fail_from_current_exception() noexcept {
    // Building the message may itself run out of memory: then the result
    // stands with a fixed text.
    try {
        throw;
    } catch (Refusal& refusal) {
        // Caught by non-const reference so that the message can be moved out without allocating.
        return fail(refusal.result, std::move(refusal.message), refusal.status);
    } catch (const NullArgument& refusal) {
        return null_argument(refusal.function, refusal.argument);
    } catch (const BadHandle& refusal) {
        return bad_handle(refusal.function, refusal.kind);
    } catch (const simwire::Error& error) {
        const simwire_result result = result_of(error);
        // Copying what() can throw, and an exception leaving a noexcept function ends the program.
        // The second attempt uses an empty string and keeps the same result and status.
        try {
            return fail(result, error.what(), error.code().value());
        } catch (...) {
            return fail(result, std::string(), error.code().value());
        }
    } catch (const std::bad_alloc&) {
        // The empty message makes last_error_text() answer "out of memory".
        return fail(SIMWIRE_ERROR_OUT_OF_MEMORY, std::string(),
                    static_cast<std::int32_t>(simwire::Status::OutOfMemory));
    } catch (const std::exception& error) {
        try {
            return fail(SIMWIRE_ERROR_INTERNAL, std::string("internal error: ") + error.what(),
                        static_cast<std::int32_t>(simwire::Status::Fail));
        } catch (...) {
            return fail(SIMWIRE_ERROR_INTERNAL, std::string(),
                        static_cast<std::int32_t>(simwire::Status::Fail));
        }
    } catch (...) {
        return fail(SIMWIRE_ERROR_INTERNAL, std::string(),
                    static_cast<std::int32_t>(simwire::Status::Fail));
    }
}

// Builds, for example, "simwire_connect: name is NULL".
simwire_result null_argument(const char* function, const char* argument) noexcept {
    try {
        return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                    std::string(function) + ": " + argument + " is NULL",
                    static_cast<std::int32_t>(simwire::Status::InvalidArgument));
    } catch (...) {
        return fail(SIMWIRE_ERROR_INVALID_ARGUMENT, std::string(),
                    static_cast<std::int32_t>(simwire::Status::InvalidArgument));
    }
}

// `kind` is the word put into the message: "client" gives "not a live client handle".
simwire_result bad_handle(const char* function, const char* kind) noexcept {
    try {
        return fail(SIMWIRE_ERROR_BAD_HANDLE,
                    std::string(function) + ": not a live " + kind +
                        " handle (NULL, freed, or of another kind)",
                    static_cast<std::int32_t>(simwire::Status::InvalidArgument));
    } catch (...) {
        return fail(SIMWIRE_ERROR_BAD_HANDLE, std::string(),
                    static_cast<std::int32_t>(simwire::Status::InvalidArgument));
    }
}

} // namespace simwire::capi
