// Failing results of the client library, on their way to Python.
#pragma once

#include <exception>
#include <string>

#include <pybind11/pybind11.h>

#include "status/status_codes.h"

namespace simwire::module {

// A failing HRESULT of a client operation. Thrown by the Sim methods that check
// their result; the translator turns it into OSError.
class SimException : public std::exception {
public:
    explicit SimException(HRESULT result) : result_(result) {}
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

// Throws SimException for a negative result; zero and positive results pass.
inline void check_result(HRESULT result) {
    if (failed(result)) {
        throw SimException(result);
    }
}

// "unspecified failure: run `simwire doctor` ... (0x80004005 E_FAIL)" for the
// codes the client library returns, "an unknown result code (0x12345678)"
// for any other.
std::string describe_result(HRESULT result);

// Registers the translator of SimException. Must run before any other binding
// so that every bound call is covered.
void register_error_translator();

} // namespace simwire::module
