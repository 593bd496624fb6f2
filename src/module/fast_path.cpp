/*
 * Swaps a bound type's method for a descriptor the interpreter calls directly. The function it
 * replaces is saved before the type changes, and delegate later repeats through it the calls the
 * direct entry point turns down.
 */
#include "module/fast_path.h"

#include <string>

namespace py = pybind11;

namespace simwire::module::fast_path {
namespace {

// Never freed, since the method definition keeps only the bare pointer.
const char* lasting_copy(const std::string& text) { return (new std::string(text))->c_str(); }

std::string doc_of(py::handle function) {
    py::object doc = py::getattr(function, "__doc__", py::none());
    return doc.is_none() ? std::string() : doc.cast<std::string>();
}

} // namespace

PyObject* delegate(PyObject* original, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // The original is called unbound, so self takes position 0: two positional arguments make
        // a tuple of three.
        py::tuple positional(nargs + 1);
        positional[0] = py::reinterpret_borrow<py::object>(self);
        for (Py_ssize_t i = 0; i < nargs; ++i)
            positional[static_cast<size_t>(i + 1)] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict keywords;
        const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // Keyword values follow the positional ones in args: with nargs 2, the first name's value
        // is args[2].
        for (Py_ssize_t i = 0; i < named; ++i)
            keywords[PyTuple_GET_ITEM(kwnames, i)] =
                py::reinterpret_borrow<py::object>(args[nargs + i]);
        return PyObject_Call(original, positional.ptr(), keywords.ptr());
    });
}

namespace detail {

PyMethodDef* method_def(py::handle type, const char* name, PyCFunction function,
                        PyObject** original) {
    // Must be read before install runs; afterwards the name would yield the new descriptor, and
    // delegate would call itself without end.
    py::object replaced = py::getattr(type, name);
    auto* def = new PyMethodDef{lasting_copy(name), function, METH_FASTCALL | METH_KEYWORDS,
                                lasting_copy(doc_of(replaced))};
    *original = replaced.release().ptr();
    return def;
}

void install(py::handle type, const char* name, PyMethodDef* def) {
    // The descriptor stores the pointer to def rather than a copy, so def must outlive it.
    py::object descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def));
    if (!descriptor)
        throw py::error_already_set();
    py::setattr(type, name, descriptor);
}

} // namespace detail
} // namespace simwire::module::fast_path
