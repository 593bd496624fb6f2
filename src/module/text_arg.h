// String arguments: str (sent as UTF-8), bytes or bytearray (sent as they
// are).
//
// pybind11's own string caster turns a str that has no UTF-8 form (one with a
// lone surrogate) into a failed conversion, so the caller would get the
// generic "incompatible function arguments" TypeError. This caster takes such
// a str all the same and keeps it aside; the method that uses the argument
// then raises the encoder's UnicodeEncodeError with the argument's name.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace simwire::module {

struct TextArg {
    std::string bytes;
    pybind11::object unencodable; // the str without a UTF-8 form; null otherwise
};

// The argument's bytes, NUL-terminated. Raises UnicodeEncodeError for a str
// without a UTF-8 form and ValueError for one with a NUL inside (a wire field
// would be cut there without a word), each naming `what`.
const char* text_arg_c_string(const TextArg& text, const char* what);

} // namespace simwire::module

namespace pybind11::detail {

template <>
struct type_caster<simwire::module::TextArg> {
    PYBIND11_TYPE_CASTER(simwire::module::TextArg, const_name("str"));

    bool load(handle source, bool /*convert*/) {
        if (!source) {
            return false;
        }
        PyObject* object = source.ptr();
        value.unencodable = pybind11::object();
        if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(object, &size);
            if (data == nullptr) {
                PyErr_Clear(); // raised again, with the argument's name, where it is used
                value.bytes.clear();
                value.unencodable = reinterpret_borrow<pybind11::object>(source);
                return true;
            }
            value.bytes.assign(data, static_cast<size_t>(size));
            return true;
        }
        if (PyBytes_Check(object)) {
            value.bytes.assign(PyBytes_AS_STRING(object),
                               static_cast<size_t>(PyBytes_GET_SIZE(object)));
            return true;
        }
        if (PyByteArray_Check(object)) {
            value.bytes.assign(PyByteArray_AS_STRING(object),
                               static_cast<size_t>(PyByteArray_GET_SIZE(object)));
            return true;
        }
        return false;
    }

    static handle cast(const simwire::module::TextArg& source, return_value_policy, handle) {
        return PyUnicode_DecodeUTF8(
            source.bytes.data(), static_cast<Py_ssize_t>(source.bytes.size()), "surrogateescape");
    }
};

} // namespace pybind11::detail
