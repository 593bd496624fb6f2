#include "module/text_arg.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// Encodes `text` again to get the encoder's own error, and raises it with the
// argument named in its reason.
[[noreturn]] void raise_unencodable(const py::object& text, const char* what) {
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    if (encoded != nullptr) { // cannot happen: it failed when the argument was taken
        Py_DECREF(encoded);
        throw py::value_error(std::string("no UTF-8 form for ") + what);
    }
    py::error_already_set error;
    if (!error.matches(PyExc_UnicodeEncodeError)) {
        throw error;
    }
    const py::object original = error.value();
    const py::object reason = original.attr("reason");
    const py::object renamed = py::reinterpret_borrow<py::object>(PyExc_UnicodeEncodeError)(
        original.attr("encoding"), original.attr("object"), original.attr("start"),
        original.attr("end"), py::str(reason) + py::str(std::string(" in ") + what));
    PyErr_SetObject(PyExc_UnicodeEncodeError, renamed.ptr());
    throw py::error_already_set();
}

} // namespace

const char* text_arg_c_string(const TextArg& text, const char* what) {
    if (text.unencodable) {
        raise_unencodable(text.unencodable, what);
    }
    // The wire fields are NUL-terminated, so a string with a NUL inside would
    // be cut there without a word; it is refused instead, as the interpreter
    // refuses such a path.
    if (text.bytes.find('\0') != std::string::npos) {
        throw py::value_error(std::string("embedded null byte in ") + what);
    }
    return text.bytes.c_str();
}

} // namespace simwire::module
