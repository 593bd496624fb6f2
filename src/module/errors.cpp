#include "module/errors.h"

#include <Python.h>

#include "status/status_text.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// The class of the errors raised for failing results: OSError until the
// Python package names its own subclass. Held for the life of the process, as
// the interpreter holds its own exception classes.
PyObject* error_class = nullptr;

PyObject* current_error_class() { return error_class ? error_class : PyExc_OSError; }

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
    PyObject* error = PyObject_CallFunctionObjArgs(current_error_class(), text, nullptr);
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

void register_error_translator(py::module_& module) {
    module.def(
        "set_error_class",
        [](py::object cls) {
            if (!PyType_Check(cls.ptr()) ||
                !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                  reinterpret_cast<PyTypeObject*>(PyExc_OSError)))
                throw py::type_error("the error class must be a subclass of OSError");
            PyObject* previous = error_class;
            error_class = cls.inc_ref().ptr();
            Py_XDECREF(previous);
        },
        py::arg("cls"));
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
