// IRBase.__copy__: copy.copy of an instruction, as the standard protocol
// makes it (a new instance of the same class built without an initialiser,
// whose attribute dictionary is updated from the original's), done directly
// when the class keeps the default protocol; otherwise the standard
// reduce/reconstruct path runs.  A copy made while a pipeline run is in
// progress is one a stage made (zyv/written.hpp, made).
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

// The class keeps the default copy protocol (this __copy__ aside).
bool default_protocol(PyObject* self) {
    static zyv::TypeTable<bool> cache;
    PyTypeObject* t = Py_TYPE(self);
    return cache.get(t, [](PyTypeObject* tt) {
        // IRBase's own __setstate__ sets a shallow copy's attributes as the default protocol does.
        zyv::MethodObject* setstate = zyv::as_method_object(zyv::type_lookup(tt, ZYV_NAME("__setstate__")));
        return zyv::default_copy_protocol(tt, zyv::type_lookup(tt, ZYV_NAME("__copy__")),
                                          setstate && setstate->direct == setstate_fn() ? reinterpret_cast<PyObject*>(setstate) : nullptr);
    }) && !zyv::copy_registered(t);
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
        py::object made = copy.attr("_reconstruct")(*(args + py::tuple(rv)));
        if (made.ptr() != self) zyv::written::made(made.ptr());
        return made;
    }
    py::object fresh = zyv::copy_state(self);
    zyv::written::made(fresh.ptr());  // a stage's copy, where a run is in progress
    return fresh;
}

}  // namespace

FastFn copy_fn() { return zyv::entry<copy_body>; }

}  // namespace ir
