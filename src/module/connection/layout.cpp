#include "module/connection/layout.h"

#include <cstring>

#include "protocol/wire.h"

namespace simwire::module {

namespace {

// Text up to its first NUL: str when it is UTF-8, else the bytes as they are.
PyObject* decode_text(const uint8_t* field, uint32_t width) {
    const void* end = std::memchr(field, 0, width);
    const Py_ssize_t length = end ? static_cast<const uint8_t*>(end) - field : width;
    const char* text = reinterpret_cast<const char*>(field);
    PyObject* decoded = PyUnicode_DecodeUTF8(text, length, "strict");
    if (decoded || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        return decoded;
    PyErr_Clear();
    return PyBytes_FromStringAndSize(text, length);
}

PyObject* decode_value(uint32_t type, const uint8_t* field) {
    switch (type) {
    case SIM_DATATYPE_INT32:
        return PyLong_FromLong(static_cast<int32_t>(wire::get_u32(field)));
    case SIM_DATATYPE_INT64:
        return PyLong_FromLongLong(static_cast<int64_t>(wire::get_u64(field)));
    case SIM_DATATYPE_FLOAT32: {
        const uint32_t bits = wire::get_u32(field);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return PyFloat_FromDouble(value);
    }
    case SIM_DATATYPE_FLOAT64: {
        const uint64_t bits = wire::get_u64(field);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return PyFloat_FromDouble(value);
    }
    default:
        return decode_text(field, datum_width(type));
    }
}

} // namespace

PyObject* decode_values(const Layout& layout, const uint8_t* values) {
    // The record is allocated as its class and filled in place, as the
    // interpreter builds its own structure sequences: one object per value
    // and the record, no intermediate tuple.
    auto* record_type = reinterpret_cast<PyTypeObject*>(layout.record_class.ptr());
    const Py_ssize_t count = static_cast<Py_ssize_t>(layout.types.size());
    PyObject* record = record_type->tp_alloc(record_type, count);
    if (!record)
        return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const uint32_t type = layout.types[static_cast<size_t>(i)];
        PyObject* value = decode_value(type, values);
        if (!value) {
            Py_DECREF(record);
            return nullptr;
        }
        PyTuple_SET_ITEM(record, i, value);
        values += datum_width(type);
    }
    return record;
}

} // namespace simwire::module
