// Unsigned integer arguments that accept only integers.
//
// pybind11's own integer caster, in its converting pass, falls back to int()
// for any number, so Decimal("5.5") or Fraction(7, 2) would reach the wire
// silently truncated. These arguments take what operator.index() takes (int,
// bool, enumeration members, numpy integers) and refuse floats, other numbers,
// strings and values outside the type's range. A refusal is an ordinary
// argument conversion failure: TypeError listing the signature, before any
// client operation runs.
#pragma once

#include <cstdint>
#include <limits>

#include <pybind11/pybind11.h>

namespace simwire::module {

template <typename T>
struct StrictUnsigned {
    T value;
};

using U32 = StrictUnsigned<uint32_t>;
using U64 = StrictUnsigned<uint64_t>;

} // namespace simwire::module

namespace pybind11::detail {

template <typename T>
struct type_caster<simwire::module::StrictUnsigned<T>> {
    PYBIND11_TYPE_CASTER(simwire::module::StrictUnsigned<T>, const_name("int"));

    bool load(handle source, bool /*convert*/) {
        if (!source || PyFloat_Check(source.ptr()) || !PyIndex_Check(source.ptr())) {
            return false;
        }
        object index = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
        if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear(); // negative or above 64 bits
            return false;
        }
        if (number > std::numeric_limits<T>::max()) {
            return false;
        }
        value.value = static_cast<T>(number);
        return true;
    }

    static handle cast(simwire::module::StrictUnsigned<T> source, return_value_policy, handle) {
        return PyLong_FromUnsignedLongLong(source.value);
    }
};

} // namespace pybind11::detail
