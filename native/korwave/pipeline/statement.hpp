// Errors raised at a kernel's statement: see statement.cpp.
#pragma once

#include <zyv/core.hpp>
#include <zyv/handling.hpp>
#include <zyv/lookup.hpp>

#include <utility>

namespace pipeline {

namespace py = pybind11;

// Raises `type` with `words` at the statement of `ir`'s line, as the kernel
// words its errors ("in kernel k, line 5, ..."); plainly where the kernel
// cannot place it (a kernel of another kind).
[[noreturn]] void raise_at_statement(PyObject* kernel, PyObject* ir, PyObject* type, const py::object& words);

// The Exception pending, raised again at the statement of `ir`'s line as the
// kernel words its errors, of the same class, with `detail(error)` as its
// words and the error as its context.  Where the kernel cannot place it (a
// kernel of another kind, an error class that takes no message), the error
// stays pending as it is.
template <class Detail>
void at_statement(PyObject* kernel, PyObject* ir, Detail&& detail) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
    zyv::Handling cause;
    py::object type = zyv::borrow(reinterpret_cast<PyObject*>(Py_TYPE(cause.value())));
    try {
        py::object node = zyv::call_method(kernel, ZYV_NAME("node_line"), ir);
        py::object words = detail(cause.value());
        zyv::call_method(kernel, ZYV_NAME("_raise_error"), type.ptr(), node.ptr(), words.ptr());
    } catch (py::error_already_set& e) {
        if (PyErr_GivenExceptionMatches(e.type().ptr(), type.ptr())) {  // the report, pending with its context
            e.restore();
            try {
                cause.rethrow();
            } catch (py::error_already_set& report) {
                report.restore();
            }
            return;
        }
    }
    cause.restore();  // the error goes on as it is
}

// "<Class>.<method>()" of a stage's class, naming the stage in a refusal.
// Runs no Python code.
template <class Method>
py::object stage_text(PyObject* cls, Method method) {
    py::object qualname = zyv::steal(zyv::check(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(cls))));
    return zyv::join({qualname, ".", method, "()"});
}

// "in kernel <name>, " of a kernel that has a name, else "": the head of a
// refusal that no statement of the kernel placed.
py::object in_kernel(PyObject* kernel);

}  // namespace pipeline
