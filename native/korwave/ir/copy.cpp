// IRBase.__copy__: copy.copy of an instruction, as the standard protocol
// makes it (a new instance of the same class built without an initialiser,
// whose attribute dictionary is updated from the original's), done directly
// when the class keeps the default protocol; otherwise the standard
// reduce/reconstruct path runs.  A copy made while a pipeline run is in
// progress is one a stage made (zyv/written.hpp, made).
//
// IRBase.__deepcopy__: copy.deepcopy of an instruction, by the standard
// reduce/reconstruct path, but for its kernel, which the copy shares (the
// kernel's own copy, where the same deepcopy copies the kernel too): a
// deepcopy copies no kernel.  Both take the state as object's own gives it,
// not as a dump keeps it (saved.cpp).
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
        // IRBase's own __getstate__ gives object's own state to a copy.
        zyv::MethodObject* getstate = zyv::as_method_object(zyv::type_lookup(tt, ZYV_NAME("__getstate__")));
        return zyv::default_copy_protocol(
            tt, zyv::type_lookup(tt, ZYV_NAME("__copy__")),
            setstate && setstate->direct == setstate_fn() ? reinterpret_cast<PyObject*>(setstate) : nullptr,
            getstate && getstate->direct == getstate_fn() ? reinterpret_cast<PyObject*>(getstate) : nullptr);
    }) && !zyv::copy_registered(t);
}

// The rest of copy.copy (memo None) and copy.deepcopy: self reduced as the
// copyreg reductor, else __reduce_ex__(4), reduces it, with object's own
// state, then copy._reconstruct; self itself where the reduction is a name.
py::object reconstructed(PyObject* self, py::object memo) {
    py::object copy = py::module_::import("copy");
    py::object reductor = py::reinterpret_steal<py::object>(
        PyObject_GetItem(dispatch_table(), reinterpret_cast<PyObject*>(Py_TYPE(self))));
    py::object rv;
    {
        const PlainState plain(self);
        if (reductor) {
            rv = zyv::call(reductor.ptr(), self);
        } else {
            PyErr_Clear();
            rv = zyv::call_method(self, ZYV_NAME("__reduce_ex__"), py::int_(4).ptr());
        }
    }
    if (PyUnicode_Check(rv.ptr())) return zyv::borrow(self);
    py::tuple args = py::make_tuple(zyv::borrow(self), std::move(memo));
    return copy.attr("_reconstruct")(*(args + py::tuple(rv)));
}

py::object copy_body(const Call& c) {
    no_args(c, "IRBase.__copy__");
    PyObject* self = c.self();
    if (!default_protocol(self)) {
        py::object made = reconstructed(self, py::none());
        if (made.ptr() != self) zyv::written::made(made.ptr());
        return made;
    }
    py::object fresh = zyv::copy_state(self);
    zyv::written::made(fresh.ptr());  // a stage's copy, where a run is in progress
    return fresh;
}

// What the deepcopy whose memo is `memo` gives for obj (held): its copy, obj
// itself where it shares it, else null.
py::object in_memo(PyObject* memo, PyObject* obj) {
    py::object key = zyv::steal(zyv::check(PyLong_FromVoidPtr(obj)));
    PyObject* found = PyObject_GetItem(memo, key.ptr());  // a dict, or a mapping of the caller's
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(found);  // null where absent
}

// The memo entry of the kernel, for the time of one deepcopy: the kernel
// itself, unless the deepcopy copies it, or copies the kernel a scope kernel
// (a loop's body) belongs to, whose maps and parameters it shares; those are
// copied as the standard deep copy copies them.
class SharedKernel {
public:
    SharedKernel(PyObject* memo, PyObject* self) : memo_(zyv::borrow(memo)) {
        if (!zyv::holds_attributes(self)) return;
        py::object kernel = zyv::generic_attr(self, ZYV_NAME("kernel"));
        if (!kernel || kernel.ptr() == Py_None || in_memo(memo, kernel.ptr())) return;
        py::object outer = zyv::lookup_attr(kernel.ptr(), ZYV_NAME("parent"));
        for (int depth = 0; depth < 256 && outer && outer.ptr() != Py_None; ++depth) {
            py::object given = in_memo(memo, outer.ptr());
            if (given && given.ptr() != outer.ptr()) return;  // copied by this deepcopy
            py::object next = zyv::lookup_attr(outer.ptr(), ZYV_NAME("parent"));
            if (next.ptr() == outer.ptr()) break;
            outer = std::move(next);
        }
        py::object key = zyv::steal(zyv::check(PyLong_FromVoidPtr(kernel.ptr())));
        if (PyObject_SetItem(memo, key.ptr(), kernel.ptr()) < 0) throw py::error_already_set();
        key_ = std::move(key);
    }
    ~SharedKernel() {
        if (!key_) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyObject_DelItem(memo_.ptr(), key_.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    SharedKernel(const SharedKernel&) = delete;
    SharedKernel& operator=(const SharedKernel&) = delete;

private:
    py::object memo_, key_;
};

py::object deepcopy_body(const Call& c) {
    auto [memo_arg] = zyv::bound(c, kDeepcopy);
    PyObject* self = c.self();
    py::object memo = memo_arg == Py_None ? zyv::steal(zyv::check(PyDict_New())) : zyv::borrow(memo_arg);
    const SharedKernel shared(memo.ptr(), self);
    return reconstructed(self, memo);
}

}  // namespace

FastFn copy_fn() { return zyv::entry<copy_body>; }
FastFn deepcopy_fn() { return zyv::entry<deepcopy_body>; }

}  // namespace ir
