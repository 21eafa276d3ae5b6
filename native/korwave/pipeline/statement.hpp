// Errors raised at a kernel's statement: see statement.cpp.
#pragma once

#include <zyv/core.hpp>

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
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    auto take = [](PyObject* o) { return py::reinterpret_steal<py::object>(o); };  // may be null
    py::object cause_type = take(type), cause = take(value), cause_tb = take(tb);
    py::object report;
    try {
        py::object node = zyv::call_method(kernel, ZYV_NAME("node_line"), ir);
        py::object words = detail(cause.ptr());
        zyv::call_method(kernel, ZYV_NAME("_raise_error"), cause_type.ptr(), node.ptr(), words.ptr());
    } catch (py::error_already_set& e) {
        if (PyErr_GivenExceptionMatches(e.type().ptr(), cause_type.ptr())) report = e.value();
    }
    if (!report) {  // the error goes on as it is
        PyErr_Restore(cause_type.release().ptr(), cause.release().ptr(), cause_tb.release().ptr());
        return;
    }
    PyException_SetContext(report.ptr(), cause.release().ptr());
    PyObject* raised = report.release().ptr();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised))), raised, nullptr);
}

}  // namespace pipeline
