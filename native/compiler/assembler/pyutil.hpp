// Small helpers of the module's C++ bodies: texts built as the interpreter
// builds them, and raising an exception while another is held as its context.
#pragma once

#include "asm.hpp"

#include <initializer_list>

namespace zasm {
using zyv::borrow;
using zyv::steal;

using zyv::interned;  // a literal's interned str, kept for the process

using zyv::join;  // "".join(parts)
inline py::object str(const char* s) { return steal(PyUnicode_FromString(s)); }

// The pending exception, held while a message is built from the instance.
struct Pending {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    Pending() {
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value) PyException_SetTraceback(value, tb);
    }
    ~Pending() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
    // Raise `exc_type(message)` with the held exception as its context.
    [[noreturn]] void raise(PyObject* exc_type, PyObject* message) {
        py::object exc = steal(PyObject_CallOneArg(exc_type, message));
        if (value) {
            PyException_SetContext(exc.ptr(), value);  // steals
            value = nullptr;
        }
        // restored as is: no implicit chaining to an exception the caller handles
        Py_INCREF(exc_type);
        PyErr_Restore(exc_type, exc.release().ptr(), nullptr);
        throw py::error_already_set();
    }
};

// s.startswith(prefix); `prefix` is an interned str (ZYV_NAME).
inline bool startswith(PyObject* s, PyObject* prefix) {
    if (PyUnicode_Check(s)) {
        Py_ssize_t r = PyUnicode_Tailmatch(s, prefix, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    py::object r = zyv::call_method(s, ZYV_NAME("startswith"), prefix);
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

}  // namespace zasm
