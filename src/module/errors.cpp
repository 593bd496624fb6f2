#include "module/errors.h"

#include <cinttypes>
#include <cstdio>

#ifdef _WIN32
#include <Python.h>
#endif

namespace py = pybind11;

namespace simwire::module {
namespace {

struct KnownResult {
    uint32_t code;
    const char* name;
    const char* meaning;
};

// The results that the client library returns or records: its own HRESULTs and
// the statuses of a failed connection.
constexpr KnownResult kKnownResults[] = {
    {0x80004005, "E_FAIL", "unspecified failure"},
    {0x80070057, "E_INVALIDARG", "an argument is invalid"},
    {0x8007007A, "ERROR_INSUFFICIENT_BUFFER", "a string does not fit its 256-byte field"},
    {0x80004004, "E_ABORT", "the simulator sent a message of invalid size"},
    {0x8007000E, "E_OUTOFMEMORY", "out of memory"},
    {0x80070718, "ERROR_NOT_ENOUGH_QUOTA",
     "too many requests wait to be sent: the simulator is not reading them"},
    {0xC000013E, "STATUS_LINK_FAILED", "the connection to the simulator was closed"},
    {0xC000014B, "STATUS_PIPE_BROKEN", "the simulator closed the pipe"},
    {0xC000020D, "STATUS_CONNECTION_RESET", "the simulator reset the connection"},
    {0xC0000120, "STATUS_CANCELLED", "the connection's I/O was cancelled"},
    {0xC000013C, "STATUS_REMOTE_DISCONNECT", "the simulator disconnected"},
};

#ifndef _WIN32
// Builds the OSError that the interpreter's Windows builds would build, minus
// the system text: errno stays None, winerror is the HRESULT as a signed
// number, args holds the one message.
void set_os_error(HRESULT result) {
    const std::string description = describe_result(result);
    const std::string message =
        "[WinError " + std::to_string(result) + "] " + description;

    PyObject* text = PyUnicode_FromString(message.c_str());
    if (text == nullptr) {
        return;
    }
    PyObject* error = PyObject_CallFunctionObjArgs(PyExc_OSError, text, nullptr);
    Py_DECREF(text);
    if (error == nullptr) {
        return;
    }
    PyObject* strerror = PyUnicode_FromString(description.c_str());
    PyObject* winerror = PyLong_FromLong(result);
    if (strerror != nullptr && winerror != nullptr &&
        PyObject_SetAttrString(error, "strerror", strerror) == 0 &&
        PyObject_SetAttrString(error, "winerror", winerror) == 0) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    }
    Py_XDECREF(strerror);
    Py_XDECREF(winerror);
    Py_DECREF(error);
}
#endif

} // namespace

std::string describe_result(HRESULT result) {
    const auto code = static_cast<uint32_t>(result);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08" PRIX32, code);
    for (const KnownResult& known : kKnownResults) {
        if (known.code == code) {
            return std::string(hex) + " " + known.name + ": " + known.meaning;
        }
    }
    return std::string(hex) + ": unknown result code";
}

void register_error_translator(py::module_&) {
    // Local to this module: no other extension throws our exception type.
    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) {
                std::rethrow_exception(pending);
            }
        } catch (const SimException& failure) {
#ifdef _WIN32
            PyErr_SetFromWindowsErr(failure.result());
#else
            set_os_error(failure.result());
#endif
        }
    });
}

} // namespace simwire::module
