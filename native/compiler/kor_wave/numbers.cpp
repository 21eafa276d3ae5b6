// The number parameters of the command methods (amplitudes, frequencies,
// phases, widths, delays), read at the call: what is no real number is
// refused there, naming the method and the parameter, and a real number
// outside what its word holds is refused with what is allowed.
#include "kw.hpp"

#include <zyv/handling.hpp>

#include <cmath>

namespace kw {

namespace {

// What refuse_not_real names a refused value as: "the str '0.5'", "None", "a
// 1-dimensional array", "a 0-dimensional array of <U3", "complex".
py::object refused_kind(PyObject* value) {
    if (value == Py_None) return zyv::join({"None"});
    if (PyUnicode_Check(value) || PyBytes_Check(value)) {
        py::object repr = zyv::steal(PyObject_Repr(value));
        return zyv::join({"the ", Py_TYPE(value)->tp_name, " ", repr});
    }
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(refs().ndarray))) {
        int ndim = PyObject_Length(zyv::getattr(value, ZYV_NAME("shape")).ptr());
        if (ndim < 0) throw py::error_already_set();
        if (ndim > 0) return zyv::join({"a ", std::to_string(ndim).c_str(), "-dimensional array"});
        py::object dtype = zyv::steal(PyObject_Str(zyv::getattr(value, ZYV_NAME("dtype")).ptr()));
        return zyv::join({"a 0-dimensional array of ", dtype});
    }
    return zyv::join({Py_TYPE(value)->tp_name});
}

}  // namespace

NumberRead read_number(PyObject* value, double& x) {
    if (PyFloat_CheckExact(value)) {
        x = PyFloat_AS_DOUBLE(value);
        return NumberRead::number;
    }
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(refs().QNumber))) return NumberRead::holder;
    if (!zyv::real_number_kind(value)) return NumberRead::refused;
    if (zyv::float_of(value, x)) return NumberRead::number;
    // The conversion's error pending, the refusal's cause: whatever an
    // Exception the number raised (an instrument's reading that is not
    // connected); what is no Exception (KeyboardInterrupt) passes.
    if (PyErr_ExceptionMatches(PyExc_Exception)) return NumberRead::refused;
    throw py::error_already_set();
}

void refuse_not_real(const std::string& what, PyObject* value) {
    zyv::Handling h;  // the float conversion's error, when it failed
    py::object message = zyv::join({what.c_str(), " must be a real number, not ", refused_kind(value)});
    h.raise_from(PyExc_TypeError, message.ptr());
}

void check_range(PyObject* value, double x, double lo, double hi, const char* what, const char* allowed) {
    if (!(std::isfinite(x) && x >= lo && x <= hi))
        raise_text(PyExc_ValueError, {what, " must be ", allowed, ", not ", zyv::number_text(value)});
}

void refuse_without_float(PyObject* value, double x, const char* what) {
    if (std::isfinite(x) || PyFloat_Check(value)) return;
    PyObject* f = PyNumber_Float(value);
    if (f) {  // an infinity or a NaN of its own: left to the packing, as a float's is
        Py_DECREF(f);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    raise_text(PyExc_ValueError, {what, " must be finite, not ", zyv::number_text(value)});
}

}  // namespace kw
