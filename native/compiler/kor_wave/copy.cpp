// Shallow copies of queue items.  copy.copy of a plain instance of an ordinary
// class (no __copy__, no custom reduction or state, no __slots__, no __new__)
// comes down to object.__new__(cls) and an update of the new instance's
// __dict__ with the old one's; that path is taken here directly, and every
// other object goes through copy.copy itself.
#include "kw.hpp"

#include <unordered_map>

namespace kw {

namespace {

struct Layout {
    Py_ssize_t basicsize, dictoffset, weaklistoffset;
    unsigned long dictflags;
};

struct Handles {
    PyObject* copy_fn;        // copy.copy
    PyObject* copy_dispatch;  // copy._copy_dispatch
    PyObject* copyreg_table;  // copyreg.dispatch_table
    PyObject* obj_reduce_ex;  // object.__reduce_ex__ and friends, as found in object's dict
    PyObject* obj_reduce;
    PyObject* obj_getstate;  // nullptr before 3.11
    PyObject* empty;
    Layout plain;  // the layout of an instance of `class C: pass`
};

unsigned long dict_flags(PyTypeObject* t) {
#ifdef Py_TPFLAGS_MANAGED_DICT
    return t->tp_flags & Py_TPFLAGS_MANAGED_DICT;
#else
    (void)t;
    return 0;
#endif
}

Handles& handles() {
    static Handles h = [] {
        Handles x{};
        py::module_ copy = py::module_::import("copy");
        py::module_ copyreg = py::module_::import("copyreg");
        x.copy_fn = py::object(copy.attr("copy")).release().ptr();
        x.copy_dispatch = py::object(copy.attr("_copy_dispatch")).release().ptr();
        x.copyreg_table = py::object(copyreg.attr("dispatch_table")).release().ptr();
        // object's own entries (borrowed; object lives as long as the process)
        x.obj_reduce_ex = _PyType_Lookup(&PyBaseObject_Type, ZYV_NAME("__reduce_ex__"));
        x.obj_reduce = _PyType_Lookup(&PyBaseObject_Type, ZYV_NAME("__reduce__"));
        x.obj_getstate = _PyType_Lookup(&PyBaseObject_Type, ZYV_NAME("__getstate__"));
        x.empty = PyTuple_New(0);
        py::object plain = zyv::make_class("_Plain", py::tuple(), py::dict(), kModule);
        auto* pt = reinterpret_cast<PyTypeObject*>(plain.ptr());
        x.plain = {pt->tp_basicsize, pt->tp_dictoffset, pt->tp_weaklistoffset, dict_flags(pt)};
        plain.release();
        return x;
    }();
    return h;
}

PyObject* type_lookup(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }

// Whether copy.copy of an instance of `t` is the plain __new__ + __dict__ copy.
bool plain_copy_type(PyTypeObject* t) {
    Handles& h = handles();
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    if (PyType_IsSubtype(t, &PyType_Type)) return false;
    if (t->tp_new != PyBaseObject_Type.tp_new) return false;
    if (t->tp_itemsize != 0 || t->tp_basicsize != h.plain.basicsize || t->tp_dictoffset != h.plain.dictoffset ||
        t->tp_weaklistoffset != h.plain.weaklistoffset || dict_flags(t) != h.plain.dictflags)
        return false;
    if (type_lookup(t, ZYV_NAME("__copy__")) || type_lookup(Py_TYPE(t), ZYV_NAME("__copy__"))) return false;
    if (type_lookup(t, ZYV_NAME("__reduce_ex__")) != h.obj_reduce_ex) return false;
    if (type_lookup(t, ZYV_NAME("__reduce__")) != h.obj_reduce) return false;
    if (type_lookup(t, ZYV_NAME("__getstate__")) != h.obj_getstate) return false;
    if (type_lookup(t, ZYV_NAME("__setstate__"))) return false;
    if (type_lookup(t, ZYV_NAME("__getnewargs_ex__")) || type_lookup(t, ZYV_NAME("__getnewargs__"))) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

struct Verdict {
    unsigned int version;
    bool plain;
};

bool plain_copy_cached(PyTypeObject* t) {
    static std::unordered_map<PyTypeObject*, Verdict> cache;
    auto it = cache.find(t);
    if (it != cache.end() && t->tp_version_tag != 0 && it->second.version == t->tp_version_tag)
        return it->second.plain;
    bool plain = plain_copy_type(t);
    cache[t] = Verdict{t->tp_version_tag, plain};
    return plain;
}

}  // namespace

py::object shallow_copy(PyObject* obj) {
    Handles& h = handles();
    PyTypeObject* t = Py_TYPE(obj);
    bool plain = plain_copy_cached(t);
    if (plain) {
        // copy.copy consults these two tables before anything else.
        if (PyDict_GetItemWithError(h.copy_dispatch, reinterpret_cast<PyObject*>(t)) ||
            PyDict_GetItemWithError(h.copyreg_table, reinterpret_cast<PyObject*>(t)))
            plain = false;
        else if (PyErr_Occurred())
            throw py::error_already_set();
    }
    if (!plain) return zyv::call(h.copy_fn, obj);
    py::object y = zyv::steal(PyBaseObject_Type.tp_new(t, h.empty, nullptr));
    py::object state = zyv::steal(PyObject_GenericGetDict(obj, nullptr));
    if (PyDict_GET_SIZE(state.ptr()) > 0) {
        py::object fresh = zyv::steal(PyDict_Copy(state.ptr()));
        if (PyObject_GenericSetDict(y.ptr(), fresh.ptr(), nullptr) < 0) throw py::error_already_set();
    }
    return y;
}

}  // namespace kw
