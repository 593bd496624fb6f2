// The calling thread's latest error, and the one place where C++ exceptions
// become results: every entry point runs its body through guarded(), so
// nothing thrown ever crosses into C.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "simwire/simwire.h"

namespace simwire::capi {

// Records an error of the calling thread and returns its result.
simwire_result fail(simwire_result result, std::string message, std::int32_t status = 0) noexcept;
// Forgets the calling thread's error: its latest call succeeded.
void clear_error() noexcept;

// The thread's error message, NUL-terminated; "" when there is none.
const char* last_error_text() noexcept;
std::int32_t last_error_status() noexcept;

// The result of the exception being handled (call only inside a catch),
// recorded as the thread's error.
simwire_result fail_from_current_exception() noexcept;

// Runs `body` (which returns a simwire_result), turning whatever it throws
// into a result and clearing the thread's error when it succeeds.
template <typename Body>
simwire_result guarded(Body&& body) noexcept {
    try {
        const simwire_result result = std::forward<Body>(body)();
        if (result >= 0)
            clear_error();
        return result;
    } catch (...) {
        return fail_from_current_exception();
    }
}

// A NULL out-pointer is refused before anything happens.
simwire_result null_argument(const char* function, const char* argument) noexcept;
simwire_result bad_handle(const char* function, const char* kind) noexcept;

// Refusals that the checks of the entry points throw inside guarded(), which
// records each as the thread's error and returns its result.
struct Refusal {
    simwire_result result;
    std::string message;
    std::int32_t status;
};
struct NullArgument {
    const char* function;
    const char* argument;
};
struct BadHandle {
    const char* function;
    const char* kind;
};

// `*pointer`, or NullArgument when it is NULL.
template <typename T>
T& required(T* pointer, const char* function, const char* argument) {
    if (!pointer)
        throw NullArgument{function, argument};
    return *pointer;
}

} // namespace simwire::capi
