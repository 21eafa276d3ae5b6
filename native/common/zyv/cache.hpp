// Bounded caches and the pause of the cyclic collector.  Header-only.
#pragma once

#include "core.hpp"
#include "pyclass.hpp"

namespace zyv {

// A dictionary of at most `bound` entries, the least recently used dropped
// first: a hit makes its entry the newest, an insertion beyond the bound drops
// the oldest.  Its keys hash and compare without running Python code (str,
// int, bytes, code objects, types, tuples of those), so no lookup runs user
// code.  Made on first use and kept for the process.
class LruDict {
public:
    explicit LruDict(Py_ssize_t bound) : bound_(bound) {}

    // The value of `key` (borrowed: the dictionary holds it until the next
    // put or clear), or null.
    PyObject* get(PyObject* key) {
        if (!d_) return nullptr;
        PyObject* v = PyDict_GetItemWithError(d_, key);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        // Moved to the end of the insertion order: the newest.
        py::object held = borrow(v), k = borrow(key);
        if (PyDict_DelItem(d_, key) < 0 || PyDict_SetItem(d_, key, v) < 0) throw py::error_already_set();
        return v;
    }

    void put(PyObject* key, PyObject* value) {
        if (!d_ && !(d_ = PyDict_New())) throw py::error_already_set();
        if (PyDict_SetItem(d_, key, value) < 0) throw py::error_already_set();
        while (PyDict_GET_SIZE(d_) > bound_) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            if (!PyDict_Next(d_, &pos, &k, &v)) break;
            py::object oldest = borrow(k);
            if (PyDict_DelItem(d_, k) < 0) throw py::error_already_set();
        }
    }

    // The value of `key` without making it the newest (borrowed), or null;
    // never raises.
    PyObject* peek(PyObject* key) const {
        if (!d_) return nullptr;
        PyObject* v = PyDict_GetItemWithError(d_, key);
        if (!v) PyErr_Clear();
        return v;
    }
    // Drops the entry of `key`, if any; never raises.
    void remove(PyObject* key) {
        if (d_ && PyDict_DelItem(d_, key) < 0) PyErr_Clear();
    }

    Py_ssize_t size() const { return d_ ? PyDict_GET_SIZE(d_) : 0; }
    Py_ssize_t bound() const { return bound_; }

private:
    Py_ssize_t bound_;
    PyObject* d_ = nullptr;
};

// ---------------------------------------------------------------- collector
// Automatic collection is paused while the road's own work runs and runs as
// the caller had it while code that is not ours runs inside the road (kernel
// functions, hooks, a simulator, a user's override or stage):
//
//   py::object parse(...) { zyv::GcPause pause; ... }        // our work
//   { zyv::CallerGc as_caller; result = call_users_code(); } // theirs
//
// Every change of hands reads the collector's state afresh, so what user code
// leaves (gc.disable() or gc.enable() in a hook) is what the road's caller gets
// back, and a road started from inside user code (a kernel function parsing
// another kernel) pauses and restores on its own.
namespace detail {
struct GcRoad {
    bool ours = false;     // the road's own work runs on this thread
    bool enabled = false;  // while it does: whether the caller had collection on
};
inline GcRoad* gc_road_of_this_module() {
    thread_local GcRoad road;
    return &road;
}
using GcRoadFn = GcRoad* (*)();
// One record per thread for the whole package: the first module that needs it
// leaves the function that finds it on the `zyvdriver` package, and every
// module goes through that one, so a road that passes from one module to
// another (the pipeline calling a kernel's methods) is seen as one.
inline GcRoad* gc_road() {
    static GcRoadFn fn = []() -> GcRoadFn {
        py::object pkg = steal(PyImport_ImportModule("zyvdriver"));
        static const char* const kName = "zyvdriver._gc_road";
        if (py::object found = lookup_attr(pkg.ptr(), ZYV_NAME("_gc_road"))) {
            void* p = PyCapsule_GetPointer(found.ptr(), kName);
            if (!p) throw py::error_already_set();
            return reinterpret_cast<GcRoadFn>(p);
        }
        py::object capsule =
            steal(PyCapsule_New(reinterpret_cast<void*>(&gc_road_of_this_module), kName, nullptr));
        setattr(pkg.ptr(), ZYV_NAME("_gc_road"), capsule.ptr());
        return &gc_road_of_this_module;
    }();
    return fn();
}
}  // namespace detail

// The road's own work: automatic collection paused while the object lives,
// as gc.disable() pauses it, and the caller's state back on every way out.  A
// scope inside another (our work calling our work) changes nothing.
class GcPause {
public:
    GcPause() : road_(detail::gc_road()), outer_(!road_->ours) {
        if (outer_) {
            road_->enabled = PyGC_Disable();
            road_->ours = true;
        }
    }
    ~GcPause() {
        if (outer_) {
            road_->ours = false;
            if (road_->enabled) PyGC_Enable();
        }
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    detail::GcRoad* road_;
    bool outer_;
};

// Code that is not ours, called from the road's work: it runs with the
// collector as the road's caller had it, and the road's pause comes back
// after it on every way out.  Outside the road's work it changes nothing.
class CallerGc {
public:
    CallerGc() : road_(detail::gc_road()), inside_(road_->ours) {
        if (inside_) {
            road_->ours = false;
            if (road_->enabled) PyGC_Enable();
        }
    }
    ~CallerGc() {
        if (inside_) {
            road_->enabled = PyGC_Disable();
            road_->ours = true;
        }
    }
    CallerGc(const CallerGc&) = delete;
    CallerGc& operator=(const CallerGc&) = delete;

private:
    detail::GcRoad* road_;
    bool inside_;
};

// Whether obj.name finds a method of ours (a C++ body attached by the package)
// through default attribute access, not shadowed by the instance.
inline bool finds_native_member(PyObject* obj, PyObject* name) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* member = type_lookup(t, name);
    if (!member || Py_TYPE(member) != method_type() || !PyCFunction_Check(method_function(member))) return false;
    return !in_instance_dict(obj, name);
}

// Whether cls() builds an instance without running code that is not ours: a
// plain class whose __new__ is object's and whose __init__ is object's or ours.
inline bool constructs_natively(PyObject* cls) {
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    if (t->tp_new != PyBaseObject_Type.tp_new) return false;
    PyObject* init = type_lookup(t, ZYV_NAME("__init__"));
    static PyObject* object_init = type_lookup(&PyBaseObject_Type, ZYV_NAME("__init__"));
    return init == object_init ||
           (init && Py_TYPE(init) == method_type() && PyCFunction_Check(method_function(init)));
}

// cls(), as the road's work when it constructs natively, else with the
// caller's collector state.
inline py::object construct_as_caller(PyObject* cls) {
    if (constructs_natively(cls)) return steal(PyObject_CallNoArgs(cls));
    CallerGc as_caller;
    return steal(PyObject_CallNoArgs(cls));
}

// obj.name(args...): a method of ours runs as the road's work, anything else
// with the caller's collector state.
template <class... A>
inline py::object call_method_as_caller(PyObject* obj, PyObject* name, A... a) {
    if (finds_native_member(obj, name)) return call_method(obj, name, a...);
    CallerGc as_caller;
    return call_method(obj, name, a...);
}

}  // namespace zyv
