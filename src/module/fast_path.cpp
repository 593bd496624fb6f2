#include "module/fast_path.h"

#include <string>

#include "module/message_fields.h"

namespace py = pybind11;

namespace simwire::module::fast_path {
namespace {

// What a field descriptor reads, and the getter it replaced. Like the method
// definitions, these live as long as the process: the interpreter keeps
// pointers to them in the types.
struct FieldClosure {
    size_t offset;
    const void* (*record_of)(PyObject* self);
    PyObject* original_getter;
};

PyObject* read_u32(PyObject* self, void* closure) {
    const auto* field = static_cast<const FieldClosure*>(closure);
    uint32_t value = 0;
    const void* record = field->record_of(self);
    if (record && read_u32_within(record, field->offset, &value))
        return PyLong_FromUnsignedLong(value);
    return PyObject_CallFunctionObjArgs(field->original_getter, self, nullptr);
}

const char* lasting_copy(const std::string& text) {
    return (new std::string(text))->c_str();
}

std::string doc_of(py::handle function) {
    py::object doc = py::getattr(function, "__doc__", py::none());
    return doc.is_none() ? std::string() : doc.cast<std::string>();
}

} // namespace

PyObject* delegate(PyObject* original, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        py::tuple positional(nargs + 1);
        positional[0] = py::reinterpret_borrow<py::object>(self);
        for (Py_ssize_t i = 0; i < nargs; ++i)
            positional[static_cast<size_t>(i + 1)] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict keywords;
        const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < named; ++i)
            keywords[PyTuple_GET_ITEM(kwnames, i)] =
                py::reinterpret_borrow<py::object>(args[nargs + i]);
        return PyObject_Call(original, positional.ptr(), keywords.ptr());
    });
}

void replace_u32_field(py::handle type, const char* name, size_t offset,
                       const void* (*record_of)(PyObject* self)) {
    py::object property = py::reinterpret_borrow<py::dict>(
        reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict)[name];
    py::object getter = property.attr("fget");
    auto* closure = new FieldClosure{offset, record_of, getter.release().ptr()};
    auto* def = new PyGetSetDef{lasting_copy(name), &read_u32, nullptr,
                                lasting_copy(doc_of(property)), closure};
    py::object descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type.ptr()), def));
    if (!descriptor)
        throw py::error_already_set();
    py::setattr(type, name, descriptor);
}

namespace detail {

PyMethodDef* method_def(py::handle type, const char* name, PyCFunction function,
                        PyObject** original) {
    py::object replaced = py::getattr(type, name);
    auto* def = new PyMethodDef{lasting_copy(name), function, METH_FASTCALL | METH_KEYWORDS,
                                lasting_copy(doc_of(replaced))};
    *original = replaced.release().ptr();
    return def;
}

void install(py::handle type, const char* name, PyMethodDef* def) {
    py::object descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def));
    if (!descriptor)
        throw py::error_already_set();
    py::setattr(type, name, descriptor);
}

} // namespace detail
} // namespace simwire::module::fast_path
