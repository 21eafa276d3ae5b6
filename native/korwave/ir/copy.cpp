// IRBase.__copy__: copy.copy of an instruction, as the standard protocol
// makes it (a new instance of the same class built without an initialiser,
// whose attribute dictionary is updated from the original's), done directly
// when the class keeps the default protocol; otherwise the standard
// reduce/reconstruct path runs.
#include "ir.hpp"

namespace ir {
namespace {

PyObject* dispatch_table() {
    static PyObject* table = [] {
        py::object copyreg = py::module_::import("copyreg");
        return py::object(copyreg.attr("dispatch_table")).release().ptr();
    }();
    return table;
}

bool default_protocol(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_itemsize || t->tp_basicsize != reinterpret_cast<PyTypeObject*>(rows().front().cls)->tp_basicsize)
        return false;  // slots or a variable size: their state is not in __dict__
    for (const char* name : {"__reduce_ex__", "__reduce__", "__getstate__", "__new__"}) {
        py::object key = zyv::steal(PyUnicode_InternFromString(name));
        if (_PyType_Lookup(t, key.ptr()) != _PyType_Lookup(&PyBaseObject_Type, key.ptr())) return false;
    }
    for (const char* name : {"__setstate__", "__getnewargs_ex__", "__getnewargs__"}) {
        py::object key = zyv::steal(PyUnicode_InternFromString(name));
        if (_PyType_Lookup(t, key.ptr())) return false;
    }
    PyObject* table = dispatch_table();
    int registered = PyDict_Check(table) ? PyDict_Contains(table, reinterpret_cast<PyObject*>(t)) : 1;
    if (registered < 0) throw py::error_already_set();
    return !registered;
}

py::object copy_body(const Call& c) {
    no_args(c, "IRBase.__copy__");
    PyObject* self = c.self();
    if (!default_protocol(self)) {
        // the rest of copy.copy: the copyreg reductor or __reduce_ex__(4), then _reconstruct
        py::object copy = py::module_::import("copy");
        py::object reductor = py::reinterpret_steal<py::object>(
            PyObject_GetItem(dispatch_table(), reinterpret_cast<PyObject*>(Py_TYPE(self))));
        py::object rv;
        if (reductor) {
            rv = zyv::call(reductor.ptr(), self);
        } else {
            PyErr_Clear();
            rv = zyv::call_method(self, ZYV_NAME("__reduce_ex__"), py::int_(4).ptr());
        }
        if (PyUnicode_Check(rv.ptr())) return zyv::borrow(self);
        py::tuple args = py::make_tuple(zyv::borrow(self), py::none());
        return copy.attr("_reconstruct")(*(args + py::tuple(rv)));
    }
    static PyObject* empty = PyTuple_New(0);
    PyTypeObject* t = Py_TYPE(self);
    py::object fresh = zyv::steal(PyBaseObject_Type.tp_new(t, empty, nullptr));
    py::object state = zyv::steal(PyObject_GenericGetDict(self, nullptr));
    if (PyDict_GET_SIZE(state.ptr())) {
        py::object dict = zyv::steal(PyObject_GenericGetDict(fresh.ptr(), nullptr));
        if (PyDict_Update(dict.ptr(), state.ptr()) < 0) throw py::error_already_set();
    }
    return fresh;
}

}  // namespace

FastFn copy_fn() { return zyv::entry<copy_body>; }

}  // namespace ir
