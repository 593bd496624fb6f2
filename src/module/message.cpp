#include "module/message.h"

#include <string>
#include <vector>

#include "module/fast_path.h"
#include "module/message_api.h"
#include "module/message_copy.h"
#include "module/message_fields.h"
#include "module/strict_int.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// A Message: its copy follows the object's own fields, at kCopyBlockOffset.
struct MessageObject {
    PyObject_VAR_HEAD const void*
        record; // the copy's first byte; null when the Message holds nothing
};

// A view: the Message it reads, kept alive, and the copy's first byte.
struct ViewObject {
    PyObject_HEAD PyObject* message;
    const void* record;
};

constexpr size_t kCopyBlockOffset = (sizeof(MessageObject) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

// A type object with its header set and every other field zero, which
// PyType_Ready and the set-up below fill in. Spelled out rather than as an
// aggregate that names only the header, which Clang warns about (-Wextra).
PyTypeObject blank_type_object() {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    return type;
}

PyTypeObject message_type = blank_type_object();
PyTypeObject base_type = blank_type_object();
PyTypeObject open_type = blank_type_object();
PyTypeObject exception_type = blank_type_object();
PyTypeObject event_type = blank_type_object();
PyTypeObject data_type = blank_type_object();

const void* record_of(PyObject* view) { return reinterpret_cast<ViewObject*>(view)->record; }

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", type->tp_name);
    return nullptr;
}

void message_dealloc(PyObject* self) { PyObject_Del(self); }

void view_dealloc(PyObject* self) {
    Py_DECREF(reinterpret_cast<ViewObject*>(self)->message);
    PyObject_Del(self);
}

// --- fields ---------------------------------------------------------------

// What a field's getter reads and the name its refusal gives. Like the tables
// of getters, these live as long as the process: the types point at them.
struct FieldClosure {
    size_t offset;
    std::string qualified; // for example "MsgOpen.dwServerBuildMinor"
};

PyObject* beyond_message(const char* field, const void* record) {
    PyErr_Format(PyExc_ValueError, "%s lies beyond the %zu-byte message", field,
                 copy_length(record));
    return nullptr;
}

// Read-only int properties. Each read goes to the copy at the field's offset
// and refuses a field that lies beyond the message (a view of the wrong kind).
PyObject* read_u32_field(PyObject* self, void* closure) {
    const auto* field = static_cast<const FieldClosure*>(closure);
    const void* record = record_of(self);
    uint32_t value = 0;
    if (!read_u32_within(record, field->offset, &value))
        return beyond_message(field->qualified.c_str(), record);
    return PyLong_FromUnsignedLong(value);
}

// The name up to its first NUL within the 256-byte field (all 256 bytes when
// there is none), decoded as strict UTF-8: undecodable bytes raise
// UnicodeDecodeError. The whole field must lie within the message, like every
// other property.
PyObject* application_name(PyObject* self, void*) {
    const void* record = record_of(self);
    const char* text = nullptr;
    size_t count = 0;
    if (!application_name_within(record, &text, &count))
        return beyond_message("MsgOpen.szApplicationName", record);
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(count), "strict");
}

template <size_t Count>
PyGetSetDef* getters(const char* view_name, const Field (&fields)[Count],
                     const PyGetSetDef* extra = nullptr) {
    auto* table = new PyGetSetDef[Count + 2]();
    size_t at = 0;
    if (extra)
        table[at++] = *extra;
    for (const Field& field : fields) {
        auto* closure = new FieldClosure{field.offset, std::string(view_name) + "." + field.name};
        table[at++] = PyGetSetDef{field.name, &read_u32_field, nullptr, nullptr, closure};
    }
    return table;
}

// --- get_bytes --------------------------------------------------------------

// The bound function that takes every call of get_bytes but the usual one:
// its argument conversion and "incompatible function arguments" refusals are
// those of every other call of the module.
PyObject* get_bytes_general = nullptr;

// `count` value bytes from offset 40, in a new bytes object that does not keep
// the copy alive. The caller knows the width of its definition; asking for more
// than the message holds is refused rather than cut short.
PyObject* value_bytes(const void* record, unsigned long long count) {
    const uint8_t* bytes = nullptr;
    size_t available = 0;
    if (!value_bytes_within(record, count, &bytes, &available)) {
        PyErr_Format(PyExc_ValueError,
                     "MsgSimobjectData.get_bytes(%llu) asks for more than the %zu value bytes "
                     "of the %zu-byte message",
                     count, available, copy_length(record));
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes),
                                     static_cast<Py_ssize_t>(count));
}

PyObject* get_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 1 && !kwnames && PyLong_CheckExact(args[0])) {
        const unsigned long long count = PyLong_AsUnsignedLongLong(args[0]);
        if (!PyErr_Occurred())
            return value_bytes(record_of(self), count);
        PyErr_Clear(); // negative or too large: refused as the general path refuses it
    }
    return fast_path::delegate(get_bytes_general, self, args, nargs, kwnames);
}

// --- Message and its views ---------------------------------------------------

PyObject* new_view(PyTypeObject* type, PyObject* message) {
    const void* record = reinterpret_cast<MessageObject*>(message)->record;
    if (!record)
        Py_RETURN_NONE;
    ViewObject* view = PyObject_New(ViewObject, type);
    if (!view)
        return nullptr;
    Py_INCREF(message);
    view->message = message;
    view->record = record;
    return reinterpret_cast<PyObject*>(view);
}

// The bound functions that take the calls of the views of the wrong shape
// (any argument), in the order of kViews.
PyObject* as_view_general[5] = {};

template <int Index, PyTypeObject* Type>
PyObject* as_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 0 && !kwnames)
        return new_view(Type, self);
    return fast_path::delegate(as_view_general[Index], self, args, nargs, kwnames);
}

using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

struct ViewKind {
    const char* method;
    PyTypeObject* type;
    FastMethod call;
    const char* doc;
};

// Each reinterprets the start of the copy as its record; None when the
// Message holds nothing. None of them looks at dwID or dwSize: the caller
// picks the view.
const ViewKind kViews[] = {
    {"as_base", &base_type, &as_view<0, &base_type>, "The header: Msg, or None."},
    {"as_exception", &exception_type, &as_view<1, &exception_type>,
     "The message as MsgException, or None."},
    {"as_open", &open_type, &as_view<2, &open_type>, "The message as MsgOpen, or None."},
    {"as_event", &event_type, &as_view<3, &event_type>, "The message as MsgEvent, or None."},
    {"as_simobject_data", &data_type, &as_view<4, &data_type>,
     "The message as MsgSimobjectData, or None."},
};

PyMethodDef* message_methods() {
    constexpr size_t count = sizeof(kViews) / sizeof(kViews[0]);
    auto* table = new PyMethodDef[count + 1]();
    for (size_t i = 0; i < count; ++i) {
        table[i] =
            PyMethodDef{kViews[i].method,
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kViews[i].call)),
                        METH_FASTCALL | METH_KEYWORDS, kViews[i].doc};
    }
    return table;
}

void ready(py::module_& module, PyTypeObject* type, const char* name, const char* doc) {
    // The name carries the module: repr, errors and pickling name the type so.
    type->tp_name = (new std::string(std::string("simwire._native.") + name))->c_str();
    type->tp_flags = Py_TPFLAGS_DEFAULT;
    type->tp_doc = doc;
    type->tp_new = &no_constructor;
    if (type == &message_type) {
        type->tp_basicsize = static_cast<Py_ssize_t>(kCopyBlockOffset);
        type->tp_itemsize = 1;
        type->tp_dealloc = &message_dealloc;
    } else {
        type->tp_basicsize = sizeof(ViewObject);
        type->tp_dealloc = &view_dealloc;
    }
    if (PyType_Ready(type) < 0)
        throw py::error_already_set();
    module.attr(name) = py::handle(reinterpret_cast<PyObject*>(type));
}

// A new reference from one of the direct calls as the bound functions return it.
py::object checked(PyObject* made) {
    if (!made)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

} // namespace

PyObject* new_message(const uint8_t* lent, uint32_t lent_size) {
    const size_t length = lent ? copied_length(lent, lent_size) : 0;
    const size_t block = lent ? copy_block_size(length) : 0;
    MessageObject* message =
        PyObject_NewVar(MessageObject, &message_type, static_cast<Py_ssize_t>(block));
    if (!message)
        return nullptr;
    message->record =
        lent ? fill_copy(reinterpret_cast<unsigned char*>(message) + kCopyBlockOffset, lent, length)
             : nullptr;
    return reinterpret_cast<PyObject*>(message);
}

void register_message(py::module_& module) {
    // No constructors: views come only from Message.as_..., Messages only from
    // Sim.receive. No base classes: only Msg offers the header fields.
    base_type.tp_getset = getters("Msg", kHeaderFields);
    ready(module, &base_type, "Msg", "The header of a received message.");

    static const PyGetSetDef name_getter{"szApplicationName", &application_name, nullptr, nullptr,
                                         nullptr};
    open_type.tp_getset = getters("MsgOpen", kOpenFields, &name_getter);
    ready(module, &open_type, "MsgOpen", "The simulator's reply to the handshake.");

    exception_type.tp_getset = getters("MsgException", kExceptionFields);
    ready(module, &exception_type, "MsgException", "A request the simulator refused.");

    event_type.tp_getset = getters("MsgEvent", kEventFields);
    ready(module, &event_type, "MsgEvent", "A system event.");

    data_type.tp_getset = getters("MsgSimobjectData", kSimobjectDataFields);
    static PyMethodDef data_methods[] = {
        {"get_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_bytes)),
         METH_FASTCALL | METH_KEYWORDS,
         "get_bytes(count) -> bytes: the first count value bytes, from offset 40."},
        {nullptr, nullptr, 0, nullptr}};
    data_type.tp_methods = data_methods;
    ready(module, &data_type, "MsgSimobjectData", "Data for a simulation object.");

    message_type.tp_methods = message_methods();
    ready(module, &message_type, "Message",
          "One received message, or nothing (receive was interrupted or found nothing). "
          "Immutable; its views keep it alive.");

    // The general paths of the calls of the wrong shape: the bound function
    // converts the arguments and refuses them as every other call of the
    // module does; given the usual ones, it does what the direct call does.
    // No argument names: every argument is positional only.
    get_bytes_general = py::cpp_function(
                            [](py::handle self, U64 count) -> py::object {
                                if (Py_TYPE(self.ptr()) != &data_type)
                                    throw py::type_error("get_bytes() needs a MsgSimobjectData");
                                return checked(value_bytes(record_of(self.ptr()), count.value));
                            },
                            py::name("get_bytes"))
                            .release()
                            .ptr();
    for (size_t i = 0; i < sizeof(kViews) / sizeof(kViews[0]); ++i) {
        PyTypeObject* type = kViews[i].type;
        as_view_general[i] = py::cpp_function(
                                 [type](py::handle self) -> py::object {
                                     if (Py_TYPE(self.ptr()) != &message_type)
                                         throw py::type_error("a view needs a Message");
                                     return checked(new_view(type, self.ptr()));
                                 },
                                 py::name(kViews[i].method))
                                 .release()
                                 .ptr();
    }

    static MessageApi api{&new_message};
    module.attr(kMessageApiAttribute) =
        py::reinterpret_steal<py::object>(PyCapsule_New(&api, kMessageApiCapsule, nullptr));
}

} // namespace simwire::module
