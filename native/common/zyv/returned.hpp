// Which pass stage returned a value, for the refusal of that value.
//
// While a run of the pass pipeline (zyvdriver.korwave._pipeline) is in
// progress, it knows the object it hands to the current stage and the stage
// method that returned it, and, while the kernel's with_error reads them,
// which checker gave each error record.  Its private function
// `_returned_by(value)` answers "MyRule.order_ins()" or None.  A refusal asks
// it on its error path only, through sys.modules: nothing is imported, and
// nothing is looked up where a value is taken.
#pragma once

#include "core.hpp"

namespace zyv {

// The stage method that returned `value`, as text, or a null object when no
// run on this thread knows one (the pipeline module not loaded, no run in
// progress, a value no stage returned).  A failure of the look-up (an
// Exception) names nothing; anything else (KeyboardInterrupt) goes on.
inline py::object returned_by(PyObject* value) {
    py::object held = borrow(value);
    auto nothing = [] {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    };
    static PyObject* const module_name = PyUnicode_InternFromString("zyvdriver.korwave._pipeline");
    PyObject* m = PyImport_GetModule(module_name);
    if (!m) return PyErr_Occurred() ? nothing() : py::object();
    py::object module = steal(m);
    PyObject* fn = PyObject_GetAttr(m, ZYV_NAME("_returned_by"));
    if (!fn) return nothing();
    py::object function = steal(fn);
    PyObject* answer = PyObject_CallOneArg(fn, held.ptr());
    if (!answer) return nothing();
    py::object text = steal(answer);
    return PyUnicode_Check(answer) ? text : py::object();
}

}  // namespace zyv
