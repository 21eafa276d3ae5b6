// Real numbers as the queue road takes them: which values a number field of a
// Q-command (an amplitude, frequency, phase, width or delay) may hold, both
// where the builder refuses one at its call and where the packing reads one
// through its float conversion.
#pragma once

#include "core.hpp"

#include <cmath>

namespace zyv {

// numpy's ndarray and generic (the base of its scalar types),
// numbers.Real and numbers.Number, looked up once and kept for the process.  Read first when a
// module loads (numbers_ready), so no import runs on a later call.
struct NumberClasses {
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* generic = nullptr;
    PyObject* Real = nullptr;
    PyObject* Number = nullptr;
};
inline const NumberClasses& number_classes() {
    static const NumberClasses classes = [] {
        NumberClasses c;
        py::object np = steal(PyImport_ImportModule("numpy"));
        c.ndarray = reinterpret_cast<PyTypeObject*>(getattr(np.ptr(), ZYV_NAME("ndarray")).release().ptr());
        c.generic = reinterpret_cast<PyTypeObject*>(getattr(np.ptr(), ZYV_NAME("generic")).release().ptr());
        py::object numbers = steal(PyImport_ImportModule("numbers"));
        c.Real = getattr(numbers.ptr(), ZYV_NAME("Real")).release().ptr();
        c.Number = getattr(numbers.ptr(), ZYV_NAME("Number")).release().ptr();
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

// Whether `value`, whose float conversion just failed with the ValueError
// left pending, is a signalling NaN (decimal.Decimal("sNaN"), which refuses
// the conversion though it is a number): then the error is cleared.  No
// import runs: a Decimal exists only once its module is loaded.  What is no
// Exception, raised while asking, is left pending in the error's place.
inline bool signalling_nan(PyObject* value) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    PyObject *type, *error, *tb;
    PyErr_Fetch(&type, &error, &tb);
    bool snan = false;
    if (PyObject* decimal = PyImport_GetModule(ZYV_NAME("decimal"))) {
        PyObject* cls = PyObject_GetAttr(decimal, ZYV_NAME("Decimal"));
        Py_DECREF(decimal);
        if (cls) {
            int is = PyObject_IsInstance(value, cls);
            Py_DECREF(cls);
            if (is > 0) {
                PyObject* r = PyObject_CallMethodNoArgs(value, ZYV_NAME("is_snan"));
                snan = r && PyObject_IsTrue(r) == 1;
                Py_XDECREF(r);
            }
        }
    }
    bool interrupted = PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception);
    if (!interrupted) PyErr_Clear();
    if (!snan && !interrupted) {
        PyErr_Restore(type, error, tb);
        return false;
    }
    // A signalling NaN; or a KeyboardInterrupt while asking, which goes on
    // pending in the conversion's error's place.
    Py_XDECREF(type);
    Py_XDECREF(error);
    Py_XDECREF(tb);
    return !interrupted;
}

// The float of a real number, as the packing reads it: false with the
// conversion's error pending when it fails, save that a number too large for
// a float is infinite (it is not finite) and a signalling NaN is a NaN.
inline bool float_of(PyObject* value, double& x) {
    if (PyFloat_CheckExact(value)) {
        x = PyFloat_AS_DOUBLE(value);
        return true;
    }
    PyObject* f = PyNumber_Float(value);
    if (f) {
        x = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        x = HUGE_VAL;
        return true;
    }
    if (signalling_nan(value)) {
        x = NAN;
        return true;
    }
    return false;
}

// How a message names a number: by its text (format(value, "")), save an int
// too large for a float, named by its digits ("an int of 5001 digits", "a
// negative int of ..."), which are not written out, and a value whose text
// cannot be made (a Fraction of such ints), named by its type.
inline py::object number_text(PyObject* value) {
    if (PyLong_Check(value)) {
        double d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            py::object n = steal(PyNumber_Absolute(value));
            py::object bits_obj = steal(PyObject_CallMethodNoArgs(n.ptr(), ZYV_NAME("bit_length")));
            long long bits = PyLong_AsLongLong(bits_obj.ptr());
            if (bits == -1 && PyErr_Occurred()) throw py::error_already_set();
            // 10**k <= n < 10**(k + 1): k from the bit length, then made exact.
            long long k = static_cast<long long>(std::floor(static_cast<double>(bits - 1) * 0.30102999566398120));
            py::object ten = steal(PyLong_FromLong(10));
            auto power_above = [&](long long e) {  // 10**e > n
                py::object p = steal(PyNumber_Power(ten.ptr(), steal(PyLong_FromLongLong(e)).ptr(), Py_None));
                int gt = PyObject_RichCompareBool(p.ptr(), n.ptr(), Py_GT);
                if (gt < 0) throw py::error_already_set();
                return gt == 1;
            };
            while (k > 0 && power_above(k)) --k;
            while (!power_above(k + 1)) ++k;
            int negative = PyObject_RichCompareBool(value, int_const<0>(), Py_LT);
            if (negative < 0) throw py::error_already_set();
            py::object digits = steal(PyUnicode_FromFormat("%lld", k + 1));
            return join({negative ? "a negative int of " : "an int of ", digits, " digits"});
        }
    }
    PyObject* t = PyObject_Format(value, nullptr);
    if (t) return steal(t);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return join({"a ", Py_TYPE(value)->tp_name, " too large to write out"});
}

// The value a number field is packed from: a real number that is no exact int
// or float converted by float() (the conversion's error raised as it is), so
// that a subclass whose float differs from its value packs its float, as its
// call checked it; any other value as it is, whose arithmetic in the packing
// gives the result or the error.
inline py::object packed_number(PyObject* value) {
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || !real_number_kind(value)) return borrow(value);
    return steal(PyNumber_Float(value));
}

}  // namespace zyv
