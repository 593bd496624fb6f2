// Plain interpreter-level entry points for the calls made once per message
// on a bound class (receive). A bound pybind11 function
// builds an argument tuple, a bound method and a list of loaded arguments on
// each call; these are method and field descriptors the interpreter calls
// directly. Each one handles the usual call itself and hands every other
// call (wrong arguments, a field beyond the message, an odd count) to the
// function it replaces, so that errors and results stay exactly those.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

namespace simwire::module::fast_path {

// What a fast method does with its usual call; null with a Python error set
// on failure. `original` is the function it replaced.
using NoArguments = PyObject* (*)(PyObject* self);
using OneArgument = PyObject* (*)(PyObject* self, PyObject* argument, PyObject* original);

// Each entry point is a function of its own (a method descriptor has no room
// for data), so each replaced method is named by a template parameter.
template <NoArguments Call, int Tag>
void replace_no_arguments(pybind11::handle type, const char* name);
template <OneArgument Call, int Tag>
void replace_one_argument(pybind11::handle type, const char* name);

// Hands a call on to `original`: the fallback of every fast method.
PyObject* delegate(PyObject* original, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);

// Runs `body`, turning a C++ exception into the Python error it stands for.
template <typename Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (pybind11::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

namespace detail {

PyMethodDef* method_def(pybind11::handle type, const char* name, PyCFunction function,
                        PyObject** original);
void install(pybind11::handle type, const char* name, PyMethodDef* def);

template <NoArguments Call, int Tag>
struct NoArgumentsMethod {
    static inline PyObject* original = nullptr;
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
        if (nargs != 0 || kwnames)
            return delegate(original, self, args, nargs, kwnames);
        return Call(self);
    }
};

template <OneArgument Call, int Tag>
struct OneArgumentMethod {
    static inline PyObject* original = nullptr;
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
        if (nargs != 1 || kwnames)
            return delegate(original, self, args, nargs, kwnames);
        return Call(self, args[0], original);
    }
};

} // namespace detail

template <NoArguments Call, int Tag>
void replace_no_arguments(pybind11::handle type, const char* name) {
    using Method = detail::NoArgumentsMethod<Call, Tag>;
    detail::install(type, name,
                    detail::method_def(
                        type, name,
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Method::call)),
                        &Method::original));
}

template <OneArgument Call, int Tag>
void replace_one_argument(pybind11::handle type, const char* name) {
    using Method = detail::OneArgumentMethod<Call, Tag>;
    detail::install(type, name,
                    detail::method_def(
                        type, name,
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Method::call)),
                        &Method::original));
}

} // namespace simwire::module::fast_path
