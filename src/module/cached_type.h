// The Python type of a bound C++ class, looked up once. pybind11 finds the
// type of each argument and result by hashing its C++ type name, in the
// module's own table and then in the shared one; on the message path (a
// receive, a view, a field or two per message) those look-ups are most of the
// cost of a call. The calls of that path use these instead.
#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

namespace simwire::module {

template <typename T>
class CachedType {
public:
    // Once the class is registered.
    void bind() { info_ = pybind11::detail::get_type_info(typeid(T)); }

    // The C++ object of `object` when it is exactly of this type; else null.
    T* peek(PyObject* object) const {
        if (!info_ || Py_TYPE(object) != info_->type)
            return nullptr;
        auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
        if (!instance->simple_layout)
            return nullptr;
        return static_cast<T*>(instance->simple_value_holder[0]);
    }

    // The C++ object of `object`; raises TypeError when it is not one.
    T& self(pybind11::handle object) const {
        if (info_ && Py_TYPE(object.ptr()) == info_->type) {
            auto* instance = reinterpret_cast<pybind11::detail::instance*>(object.ptr());
            if (instance->simple_layout && instance->simple_value_holder[0])
                return *static_cast<T*>(instance->simple_value_holder[0]);
        }
        return pybind11::cast<T&>(object); // the general path, and its errors
    }

    // A new Python object sharing `holder`; None when it is empty.
    pybind11::object wrap(const std::shared_ptr<T>& holder) const {
        if (!holder)
            return pybind11::none();
        return steal(pybind11::detail::type_caster_generic::cast(
            holder.get(), pybind11::return_value_policy::take_ownership, pybind11::handle(), info_,
            nullptr, nullptr, &holder));
    }

    // A new Python object that owns `value`, moved in.
    pybind11::object wrap(T&& value) const {
        return steal(pybind11::detail::type_caster_generic::cast(
            &value, pybind11::return_value_policy::move, pybind11::handle(), info_,
            &copy_constructor, &move_constructor));
    }

private:
    static pybind11::object steal(pybind11::handle made) {
        if (!made)
            throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::object>(made);
    }
    static void* copy_constructor(const void* from) { return new T(*static_cast<const T*>(from)); }
    static void* move_constructor(const void* from) {
        return new T(std::move(*const_cast<T*>(static_cast<const T*>(from))));
    }

    const pybind11::detail::type_info* info_ = nullptr;
};

} // namespace simwire::module
