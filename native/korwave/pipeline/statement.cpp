// Errors raised at a kernel's statement, as the kernel words its own
// ("in kernel k, line 5, \"...\":"), for what a run finds in the
// instructions a statement placed.
#include "statement.hpp"

namespace pipeline {

void raise_at_statement(PyObject* kernel, PyObject* ir, PyObject* type, const py::object& words) {
    try {
        py::object node = zyv::call_method(kernel, ZYV_NAME("node_line"), ir);
        zyv::call_method(kernel, ZYV_NAME("_raise_error"), type, node.ptr(), words.ptr());
    } catch (py::error_already_set& e) {
        if (e.matches(type)) throw;
        if (!e.matches(PyExc_Exception)) throw;
    }
    PyErr_SetObject(type, words.ptr());
    throw py::error_already_set();
}

py::object in_kernel(PyObject* kernel) {
    py::object name = zyv::lookup_attr(kernel, ZYV_NAME("name"));
    if (!name) return zyv::join({""});
    return zyv::join({"in kernel ", zyv::steal(zyv::check(PyObject_Str(name.ptr()))), ", "});
}

}  // namespace pipeline
