// Small helpers of the module's C++ bodies: texts built as the interpreter
// builds them.
#pragma once

#include "asm.hpp"

#include <zyv/handling.hpp>

#include <initializer_list>

namespace zasm {
using zyv::borrow;
using zyv::steal;

using zyv::interned;  // a literal's interned str, kept for the process

using zyv::join;  // "".join(parts)
inline py::object str(const char* s) { return steal(PyUnicode_FromString(s)); }

using zyv::Handling;  // the exception being handled, given as context to the one raised instead

// s.startswith(prefix); `prefix` is an interned str (ZYV_NAME).
inline bool startswith(PyObject* s, PyObject* prefix) {
    if (PyUnicode_Check(s)) {
        Py_ssize_t r = PyUnicode_Tailmatch(s, prefix, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return zyv::truth(zyv::call_method(s, ZYV_NAME("startswith"), prefix).ptr());
}

}  // namespace zasm
