// Real numbers as the queue road takes them: which values a number field of a
// Q-command (an amplitude, frequency, phase, width or delay) may hold, both
// where the builder refuses one at its call and where the packing reads one
// through its float conversion.
#pragma once

#include "core.hpp"

namespace zyv {

// numpy's ndarray and generic (the base of its scalar types) and
// numbers.Real, looked up once and kept for the process.  Read first when a
// module loads (numbers_ready), so no import runs on a later call.
struct NumberClasses {
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* generic = nullptr;
    PyObject* Real = nullptr;
};
inline const NumberClasses& number_classes() {
    static const NumberClasses classes = [] {
        NumberClasses c;
        py::object np = steal(PyImport_ImportModule("numpy"));
        c.ndarray = reinterpret_cast<PyTypeObject*>(getattr(np.ptr(), ZYV_NAME("ndarray")).release().ptr());
        c.generic = reinterpret_cast<PyTypeObject*>(getattr(np.ptr(), ZYV_NAME("generic")).release().ptr());
        py::object numbers = steal(PyImport_ImportModule("numbers"));
        c.Real = getattr(numbers.ptr(), ZYV_NAME("Real")).release().ptr();
        return c;
    }();
    return classes;
}
inline void numbers_ready() { number_classes(); }

// Whether the numpy value's dtype holds real numbers: booleans, signed or
// unsigned integers, floats ('b', 'i', 'u', 'f'); 'O' (objects) is told
// apart through `object_kind`.
inline bool real_dtype(PyObject* value, bool* object_kind = nullptr) {
    py::object dtype = getattr(value, ZYV_NAME("dtype"));
    py::object kind = getattr(dtype.ptr(), ZYV_NAME("kind"));
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return false;
    Py_UCS4 k = PyUnicode_READ_CHAR(kind.ptr(), 0);
    if (object_kind) *object_kind = k == 'O';
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}

// Whether `value` is a real number: an int (a bool included), a float, a
// numpy scalar of a real dtype, an array without dimensions of a real dtype
// (or of objects, holding such a number), any numbers.Real, and any other
// value whose type has __float__ or __index__ (Decimal, a quantity of a units
// library, a QNumber).  Not: text (str, bytes, numpy's text scalars), None, a
// complex number (numpy's too), a numpy scalar or an array without dimensions
// of text, complex numbers, dates or times, an array with dimensions, a list.
inline bool real_number_kind(PyObject* value) {
    if (PyFloat_Check(value) || PyLong_Check(value)) return true;  // the common cases
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyComplex_Check(value)) return false;
    const NumberClasses& c = number_classes();
    if (PyObject_TypeCheck(value, c.ndarray)) {
        py::object ndim = getattr(value, ZYV_NAME("ndim"));
        if (!PyLong_CheckExact(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 0) return false;
        bool object_kind = false;
        if (real_dtype(value, &object_kind)) return true;
        if (!object_kind) return false;
        // An array of objects without dimensions converts through the object it holds.
        py::object item = call_method(value, ZYV_NAME("item"));
        return !PyObject_TypeCheck(item.ptr(), c.ndarray) && real_number_kind(item.ptr());
    }
    if (PyObject_TypeCheck(value, c.generic)) return real_dtype(value);
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    return (nb && (nb->nb_float || nb->nb_index)) || isinstance(value, c.Real);
}

// The value a number field is packed from: a real number that is no int or
// float converted by float() (the conversion's error raised as it is), any
// other value as it is, whose arithmetic in the packing gives the result or
// the error.
inline py::object packed_number(PyObject* value) {
    if (PyFloat_Check(value) || PyLong_Check(value) || !real_number_kind(value)) return borrow(value);
    return steal(PyNumber_Float(value));
}

}  // namespace zyv
