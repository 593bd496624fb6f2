#include "module/errors.h"

#include <Python.h>

#include "status/status_text.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// The class of the errors raised for failing results (simwire's StatusError,
// an OSError), taken from the package's exception root when the module loads.
// Held for the life of the process, as the interpreter holds its own
// exception classes.
PyObject* error_class = nullptr;

// Builds an OSError whose text leads with what happened, on every platform
// (the interpreter's own Windows errors would lead with "[WinError N]"):
// errno stays None, winerror is the HRESULT as a signed number, strerror and
// args hold the one message.
void set_os_error(HRESULT result) {
    const std::string message = describe_result(result);
    const std::string& description = message;

    PyObject* text = PyUnicode_FromString(message.c_str());
    if (text == nullptr) {
        return;
    }
    PyObject* error = PyObject_CallFunctionObjArgs(error_class, text, nullptr);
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

} // namespace

std::string describe_result(HRESULT result) {
    // Only the codes that simwire.status names: its describe() gives the
    // same text for the same code.
    const auto code = static_cast<uint32_t>(result);
    return status_text(code, find_named_code(kNamedCodes, code));
}

void register_error_translator() {
    // The exception root is pure Python below every extension: importing it
    // here points the dependency down, and every failure raises the one class
    // whichever part of the package was imported first.
    py::object cls = py::module_::import("simwire._error_root").attr("StatusError");
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                          reinterpret_cast<PyTypeObject*>(PyExc_OSError)))
        throw py::type_error("simwire._error_root.StatusError must be a subclass of OSError");
    error_class = cls.release().ptr();
    // Local to this module: no other extension throws our exception type.
    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) {
                std::rethrow_exception(pending);
            }
        } catch (const SimException& failure) {
            set_os_error(failure.result());
        }
    });
}

} // namespace simwire::module
