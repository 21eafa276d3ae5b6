// The interpreter's private API that the modules use, in one place: type
// lookup through the method cache, the method definition behind a method
// descriptor, type version tags and a cache keyed by them, the instance dict,
// a class's own namespace, and the shallow copy that copy.copy makes of a plain
// instance.  Every borrowed result is documented as such; anything held across
// user code must be taken as an owned reference.
//
// Each private use is compiled only where ZYV_PRIVATE_API (core.hpp) holds:
// the interpreter versions the package is tested with, in a build that does
// not ask for the public API alone.  Beside each one is a public path that
// every other build takes, with the same results.
#pragma once

#include "core.hpp"
#include "watched.hpp"

#include <marshal.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace zyv {

// The namespace of a type (tp_dict is not filled for built-in types on 3.12+).
inline py::object type_dict(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
    return steal(PyType_GetDict(t));
#else
    return borrow(t->tp_dict);
#endif
}

// The attribute `name` along type t's MRO (what instance attribute lookup finds
// on the class side): borrowed, nullptr when absent, no error set.
namespace detail {
// The classes' own namespaces in MRO order; they hold what is found.  The keys
// are looked up by a str: no code runs.
inline PyObject* mro_lookup(PyTypeObject* t, PyObject* name) {
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject* dict;
#if PY_VERSION_HEX >= 0x030C0000
        dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(base));
        Py_XDECREF(dict);  // the class holds it
#else
        dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
#endif
        if (!dict) continue;
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (found) return found;
        if (PyErr_Occurred()) PyErr_Clear();
    }
    return nullptr;
}
#if !ZYV_PRIVATE_API && ZYV_WATCHED_TYPES
// What the walk found, per class and name, while the class's watched number
// holds: the interpreter's method cache by public means.  A change to the
// class or a base withdraws its number, and with it every answer kept under
// it.  The names are held: a freed str's address may serve another name.
struct LookupSlot {
    PyTypeObject* type = nullptr;
    PyObject* name = nullptr;
    unsigned int version = 0;
    unsigned long long seen = 0;  // watch_epoch() when last found valid
    PyObject* found = nullptr;
};
inline PyObject* kept_lookup(PyTypeObject* t, PyObject* name) {
    static LookupSlot slots[1024];
    const uintptr_t key = (reinterpret_cast<uintptr_t>(t) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 3);
    LookupSlot& s = slots[(key * 0x9E3779B97F4A7C15ull) >> 54];
    const unsigned long long epoch = watch_epoch();
    if (s.type == t && s.name == name) {
        if (s.seen == epoch) return s.found;
        if (watched_version(t) == s.version) {
            s.seen = epoch;
            return s.found;
        }
    }
    const unsigned int version = watched_version(t);
    PyObject* found = mro_lookup(t, name);
    if (version) {
        Py_INCREF(name);
        PyObject* old = s.name;
        s = LookupSlot{t, name, version, epoch, found};
        Py_XDECREF(old);  // a str: no code runs
    }
    return found;
}
#endif
}  // namespace detail
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) {
#if ZYV_PRIVATE_API
    return _PyType_Lookup(t, name);
#elif ZYV_WATCHED_TYPES
    return detail::kept_lookup(t, name);
#else
    return detail::mro_lookup(t, name);
#endif
}
inline PyObject* type_lookup(PyObject* obj, PyObject* name) { return type_lookup(Py_TYPE(obj), name); }

// The method definition behind a method descriptor (a method a class defines
// in C), or null for anything else (attr may be null).  The public path knows
// those the package made.
inline PyMethodDef* method_descr_def(PyObject* attr) {
    if (!attr || Py_TYPE(attr) != &PyMethodDescr_Type) return nullptr;
#if ZYV_PRIVATE_API
    return reinterpret_cast<PyMethodDescrObject*>(attr)->d_method;
#else
    return registered_descriptor_def(attr);
#endif
}

// t's version, valid after a type_lookup on t; 0 when it has none.  The
// interpreter gives a class a new tag whenever the class or a base changes,
// and never reuses one.  The public path gives the number a type watcher keeps
// by the same rule (zyv/watched.hpp; 0 before 3.12: nothing is kept by it).
inline unsigned int type_version(PyTypeObject* t) {
#if ZYV_PRIVATE_API
    if (!t->tp_version_tag) _PyType_Lookup(t, ZYV_NAME("__class__"));
    return t->tp_version_tag;
#else
    return watched_version(t);
#endif
}

// A value per class kept across calls while the class's version (and the
// caller's generation, for answers that depend on more than the class) holds.
// A class probes a few slots from its address, so two classes that land on
// the same slot do not keep evicting each other.  Types are not held: a
// version is never given again, so a new class at a freed address never
// matches.  On the public path a slot also keeps the watcher's count under
// which its version was last found valid: while no watched class has changed
// since, it holds without asking for the version.
// Whether classes have versions on this build (type_version gives nonzero
// ones): the public paths before 3.12 keep nothing by class.
#define ZYV_CLASS_VERSIONS (ZYV_PRIVATE_API || ZYV_WATCHED_TYPES)

template <class V, size_t Slots = 256, size_t Probe = 8>
class TypeTable {
    static_assert((Slots & (Slots - 1)) == 0, "a power of two");

public:
    const V* find(PyTypeObject* t, unsigned long long generation = 0) {
        if (!ZYV_CLASS_VERSIONS) return nullptr;  // no versions: nothing is kept
        size_t h = home(t);
        for (size_t i = 0; i < Probe; ++i) {
            Slot& s = slots_[(h + i) % Slots];
            if (s.type == t) {
                if (!s.version || s.generation != generation) return nullptr;
#if ZYV_PRIVATE_API
                return s.version == t->tp_version_tag ? &s.value : nullptr;
#else
                const unsigned long long epoch = watch_epoch();
                if (s.seen == epoch) return &s.value;
                if (watched_version(t) != s.version) return nullptr;
                s.seen = epoch;
                return &s.value;
#endif
            }
        }
        return nullptr;
    }
    // The kept value of t, else compute(t), kept (a copy: a later store may
    // take the slot) when t did not change while it was computed.
    template <class Compute>
    V get(PyTypeObject* t, Compute&& compute) {
        if (const V* v = find(t)) return *v;
        const unsigned int before = type_version(t);
        V v = compute(t);
        if (before && type_version(t) == before) store(t, 0, v);
        return v;
    }
    // Kept only for a class that has a version (type_version gives one).
    void store(PyTypeObject* t, unsigned long long generation, const V& value) {
        unsigned int version = type_version(t);
        if (!version) return;
        size_t h = home(t);
        Slot* slot = nullptr;
        for (size_t i = 0; i < Probe && !slot; ++i) {
            Slot& s = slots_[(h + i) % Slots];
            if (s.type == t || !s.type) slot = &s;
        }
        if (!slot) slot = &slots_[(h + next_victim_++ % Probe) % Slots];
        *slot = Slot{t, version, generation, value, watch_epoch()};
    }

private:
    struct Slot {
        PyTypeObject* type = nullptr;
        unsigned int version = 0;
        unsigned long long generation = 0;
        V value{};
        unsigned long long seen = 0;  // the public path's watch_epoch() when found valid
    };
    static size_t home(PyTypeObject* t) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(t) >> 4) * 0x9E3779B97F4A7C15ull >> 56);
    }
    Slot slots_[Slots];
    size_t next_victim_ = 0;
};

// cls.__dict__.get(name): borrowed (the class keeps it while it is not
// replaced), nullptr when absent; raises on error.
inline PyObject* own_member(PyTypeObject* t, PyObject* name) {
    py::object d = type_dict(t);
    PyObject* f = PyDict_GetItemWithError(d.ptr(), name);
    if (!f && PyErr_Occurred()) throw py::error_already_set();
    return f;
}

// The instance's own __dict__ (held), or a null object when it has none.
inline py::object instance_dict(PyObject* obj) {
#if ZYV_PRIVATE_API
    PyObject** dp = _PyObject_GetDictPtr(obj);
    if (!dp || !*dp) {
        PyErr_Clear();
        return py::object();
    }
    return borrow(*dp);
#else
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_dictoffset == 0
#ifdef Py_TPFLAGS_MANAGED_DICT
        && !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT)
#endif
    )
        return py::object();
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) PyErr_Clear();
    return py::reinterpret_steal<py::object>(dict);
#endif
}
// obj.__dict__[name] when obj's own dict holds it (held), else a null object;
// for an object whose class has no descriptor of that name this is what getattr
// finds in the instance.
inline py::object instance_attr(PyObject* obj, PyObject* name) {
#if !ZYV_PRIVATE_API && PY_VERSION_HEX >= 0x030D0000
    // Default attribute access finds nothing of that name on the class: what
    // it finds is the instance's own, read without making its __dict__.
    if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr && !type_lookup(Py_TYPE(obj), name)) {
        PyObject* v = nullptr;
        if (PyObject_GetOptionalAttr(obj, name, &v) < 0) PyErr_Clear();
        return py::reinterpret_steal<py::object>(v);
    }
#endif
    py::object dict = instance_dict(obj);  // held: a key's __eq__ may replace it
    if (!dict) return dict;
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return py::object();
    }
    return borrow(v);
}
// obj.name for an instance attribute (owned; a null object when missing): read
// straight from the instance's __dict__ when its class keeps the default
// attribute access and defines nothing of that name, else through getattr.
inline py::object instance_value(PyObject* obj, PyObject* name) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro == PyObject_GenericGetAttr && !type_lookup(t, name)) return instance_attr(obj, name);
    return lookup_attr(obj, name);
}

// getattr(obj, name) for a name that classes define as a property: when obj's
// class keeps the default attribute access and `name` is found on it as a
// plain property whose getter is a method object of ours around a fast-call C
// function, its C body is called directly with obj, as property.__get__ would
// call it; anything else goes through getattr.
namespace detail {
struct PropertyHead {  // the first fields of a property object (3.11 to 3.13)
    PyObject_HEAD
    PyObject* prop_get;
};
}  // namespace detail
inline py::object getattr_property(PyObject* obj, PyObject* name) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro == PyObject_GenericGetAttr) {
#if ZYV_PRIVATE_API
        PyObject* d = type_lookup(t, name);
        if (d && Py_TYPE(d) == &PyProperty_Type) {
            PyObject* get = reinterpret_cast<detail::PropertyHead*>(d)->prop_get;
            if (MethodObject* m = as_method_object(get); m && m->direct) {
                py::object held = borrow(get);  // the class may drop the property meanwhile
                return steal(m->direct(get, &obj, 1, nullptr));
            }
        }
#endif
    }
    return getattr(obj, name);
}

// The text the interpreter gives a callable in its call errors:
// "module.qualname()", "qualname()" for a builtin, or str(fn).
inline py::object function_str(PyObject* fn) {
    py::object qualname = lookup_attr(fn, ZYV_NAME("__qualname__"));
    if (!qualname) return steal(PyObject_Str(fn));
    py::object module = lookup_attr(fn, ZYV_NAME("__module__"));
    if (module && module.ptr() != Py_None) {
        int other = PyObject_RichCompareBool(module.ptr(), ZYV_NAME("builtins"), Py_NE);
        if (other < 0) throw py::error_already_set();
        if (other) return steal(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    }
    return steal(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// The instance dict (borrowed, may be null): hold it before a lookup in it
// that may run Python code.
inline PyObject* peek_instance_dict(PyObject* obj) {
#if ZYV_PRIVATE_API
    PyObject** dp = _PyObject_GetDictPtr(obj);
    if (!dp) {
        PyErr_Clear();
        return nullptr;
    }
    return *dp;
#else
    return instance_dict(obj).ptr();  // the instance holds it
#endif
}
// The object a weak reference refers to (for comparing, never to use: no
// reference is given), or null when it is gone.
inline PyObject* referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    if (PyWeakref_GetRef(ref, &obj) < 0) throw py::error_already_set();
    Py_XDECREF(obj);
    return obj;
#else
    PyObject* obj = PyWeakref_GetObject(ref);
    return obj == Py_None ? nullptr : obj;
#endif
}
// Whether a weak reference to obj may exist: its class keeps a list of them
// and the list is not empty (or the class keeps it where this cannot look).
// The public path counts them with weakref.getweakrefcount (a builtin: no
// code runs).
inline bool may_have_weak_references(PyObject* obj) {
    Py_ssize_t offset = Py_TYPE(obj)->tp_weaklistoffset;
    if (offset == 0) return false;
#if ZYV_PRIVATE_API
    if (offset < 0) return true;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset) != nullptr;
#else
    static PyObject* const count = [] {  // kept for the process
        PyObject* weakref = PyImport_ImportModule("_weakref");
        PyObject* fn = weakref ? PyObject_GetAttrString(weakref, "getweakrefcount") : nullptr;
        Py_XDECREF(weakref);
        PyErr_Clear();
        return fn;
    }();
    if (!count) return true;
    PyObject* n = PyObject_CallOneArg(count, obj);
    if (!n) {
        PyErr_Clear();
        return true;
    }
    const long refs = PyLong_AsLong(n);
    Py_DECREF(n);
    if (refs == -1) PyErr_Clear();
    return refs != 0;
#endif
}
// Whether obj's own __dict__ holds `name` (a str), which default attribute
// access finds before a class member that is not a data descriptor.  The dict
// is held while it is searched: a key of another type with the same hash
// compares by its own __eq__, which may replace obj.__dict__.
inline bool in_instance_dict(PyObject* obj, PyObject* name) {
#if !ZYV_PRIVATE_API && PY_VERSION_HEX >= 0x030D0000
    if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr && !type_lookup(Py_TYPE(obj), name)) {
        PyObject* v = nullptr;  // as instance_attr reads it
        int r = PyObject_GetOptionalAttr(obj, name, &v);
        if (r < 0) throw py::error_already_set();
        Py_XDECREF(v);
        return r > 0;
    }
#endif
    PyObject* dict = peek_instance_dict(obj);
    if (!dict) return false;
    py::object held = borrow(dict);
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found != nullptr;
}

// ---------------------------------------------------------------- copies
namespace detail {
struct CopyHandles {
    PyObject* copy_fn;        // copy.copy
    PyObject* copy_dispatch;  // copy._copy_dispatch
    PyObject* copyreg_table;  // copyreg.dispatch_table
    PyObject* obj_reduce_ex;  // object's own entries (object lives as long as the process)
    PyObject* obj_reduce;
    PyObject* obj_getstate;
    PyObject* obj_new;
    Py_ssize_t basicsize, dictoffset, weaklistoffset;  // an instance of `class C: pass`
    unsigned long dictflags;
};
inline unsigned long managed_dict(PyTypeObject* t) {
#ifdef Py_TPFLAGS_MANAGED_DICT
    return t->tp_flags & Py_TPFLAGS_MANAGED_DICT;
#else
    (void)t;
    return 0;
#endif
}
// Looked up once and kept for the process (never released at exit).
inline CopyHandles& copy_handles() {
    static CopyHandles h = [] {
        CopyHandles x{};
        py::object copy = steal(PyImport_ImportModule("copy"));
        py::object copyreg = steal(PyImport_ImportModule("copyreg"));
        x.copy_fn = getattr(copy.ptr(), ZYV_NAME("copy")).release().ptr();
        x.copy_dispatch = getattr(copy.ptr(), ZYV_NAME("_copy_dispatch")).release().ptr();
        x.copyreg_table = getattr(copyreg.ptr(), ZYV_NAME("dispatch_table")).release().ptr();
        x.obj_reduce_ex = type_lookup(&PyBaseObject_Type, ZYV_NAME("__reduce_ex__"));
        x.obj_reduce = type_lookup(&PyBaseObject_Type, ZYV_NAME("__reduce__"));
        x.obj_getstate = type_lookup(&PyBaseObject_Type, ZYV_NAME("__getstate__"));
        x.obj_new = type_lookup(&PyBaseObject_Type, ZYV_NAME("__new__"));
        PyObject* argv[3] = {ZYV_NAME("_Plain"), PyTuple_New(0), PyDict_New()};
        py::object holder1 = steal(argv[1]), holder2 = steal(argv[2]);
        py::object plain = steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), argv, 3, nullptr));
        auto* pt = reinterpret_cast<PyTypeObject*>(plain.ptr());
        x.basicsize = pt->tp_basicsize, x.dictoffset = pt->tp_dictoffset, x.weaklistoffset = pt->tp_weaklistoffset;
        x.dictflags = managed_dict(pt);
        plain.release();  // kept: its layout is the reference
        return x;
    }();
    return h;
}
}  // namespace detail

// Whether copy.copy of an instance of t is object.__new__(t) with the
// instance's __dict__ copied over: a heap class with the plain instance layout
// (no __slots__, no variable size), object's own __new__ and reduction, no
// state hooks (other than `own_setstate`, one that sets the state as the
// default does, and `own_getstate`, one that gives a copy the default state),
// and no __copy__ (other than `own_copy`, the caller's own).
inline bool default_copy_protocol(PyTypeObject* t, PyObject* own_copy = nullptr, PyObject* own_setstate = nullptr,
                                  PyObject* own_getstate = nullptr) {
    detail::CopyHandles& h = detail::copy_handles();
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || PyType_IsSubtype(t, &PyType_Type)) return false;
    if (t->tp_new != PyBaseObject_Type.tp_new || type_lookup(t, ZYV_NAME("__new__")) != h.obj_new) return false;
    if (t->tp_itemsize != 0 || t->tp_basicsize != h.basicsize || t->tp_dictoffset != h.dictoffset ||
        t->tp_weaklistoffset != h.weaklistoffset || detail::managed_dict(t) != h.dictflags)
        return false;
    PyObject* copy = type_lookup(t, ZYV_NAME("__copy__"));
    if ((copy && copy != own_copy) || type_lookup(Py_TYPE(t), ZYV_NAME("__copy__"))) return false;
    if (type_lookup(t, ZYV_NAME("__reduce_ex__")) != h.obj_reduce_ex) return false;
    if (type_lookup(t, ZYV_NAME("__reduce__")) != h.obj_reduce) return false;
    PyObject* getstate = type_lookup(t, ZYV_NAME("__getstate__"));
    if (getstate != h.obj_getstate && (!getstate || getstate != own_getstate)) return false;
    PyObject* setstate = type_lookup(t, ZYV_NAME("__setstate__"));
    if (setstate && setstate != own_setstate) return false;
    if (type_lookup(t, ZYV_NAME("__getnewargs_ex__")) || type_lookup(t, ZYV_NAME("__getnewargs__"))) return false;
    return true;
}
// Whether a copy reductor is registered for t (copy's and copyreg's tables,
// which copy.copy consults first).
inline bool copy_registered(PyTypeObject* t) {
    detail::CopyHandles& h = detail::copy_handles();
    for (PyObject* table : {h.copy_dispatch, h.copyreg_table}) {
        int r = PyDict_Check(table) ? PyDict_Contains(table, reinterpret_cast<PyObject*>(t)) : 1;
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}
// object.__new__(type(obj)) with a copy of obj's __dict__: the copy that the
// default protocol makes.
inline py::object copy_state(PyObject* obj) {
    static PyObject* empty = PyTuple_New(0);
    PyTypeObject* t = Py_TYPE(obj);
    py::object y = steal(PyBaseObject_Type.tp_new(t, empty, nullptr));
    py::object state = steal(PyObject_GenericGetDict(obj, nullptr));
    if (PyDict_GET_SIZE(state.ptr()) > 0) {
#if PY_VERSION_HEX >= 0x030D0000
        // From 3.13 a new instance keeps its attributes in values inside the
        // object, which PyObject_GenericSetDict does not give up: attributes
        // set later would go there while its new __dict__ counts them (a dict
        // listing a key twice, a key it no longer finds).  The state goes into
        // the instance's own dict instead, as copy.copy puts it there
        // (`y.__dict__.update(state)`).
        py::object own = steal(PyObject_GenericGetDict(y.ptr(), nullptr));
        if (PyDict_Update(own.ptr(), state.ptr()) < 0) throw py::error_already_set();
#else
        py::object fresh = steal(PyDict_Copy(state.ptr()));
        if (PyObject_GenericSetDict(y.ptr(), fresh.ptr(), nullptr) < 0) throw py::error_already_set();
#endif
    }
    return y;
}
// copy.copy(obj): the default protocol's copy made directly when it applies
// (decided once per class and version tag), copy.copy itself otherwise.
inline py::object shallow_copy(PyObject* obj) {
    static TypeTable<bool> plain;
    PyTypeObject* t = Py_TYPE(obj);
    bool direct = plain.get(t, [](PyTypeObject* tt) { return default_copy_protocol(tt); }) && !copy_registered(t);
    if (!direct) return call(detail::copy_handles().copy_fn, obj);
    return copy_state(obj);
}

// ---------------------------------------------------------------- instance state
// An attribute that the package keeps on an instance of a class users may
// subclass, read and written as object's own attribute access does (the
// class's descriptors, then the instance's attributes), whatever
// __getattr__, __getattribute__ or __setattr__ the class defines; values kept
// in the instance are not copied into a new __dict__.  `generic_attr` gives a
// null object, and no error, when obj has no such attribute.
// (A class is not such an instance: its namespace is changed only through
// type's own attribute access, which keeps the method cache true.)
inline bool holds_attributes(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    return (t->tp_dictoffset != 0 || detail::managed_dict(t)) && !PyType_Check(obj);
}
inline py::object generic_attr(PyObject* obj, PyObject* name) {
#if ZYV_PRIVATE_API
    PyObject* v = _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
#else
    PyTypeObject* t = Py_TYPE(obj);
#if PY_VERSION_HEX >= 0x030D0000
    if (t->tp_getattro == PyObject_GenericGetAttr) {  // the class's own access is object's
        PyObject* v = nullptr;
        if (PyObject_GetOptionalAttr(obj, name, &v) < 0) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
#endif
    // object's own attribute access, step by step, without the AttributeError
    // that a missing attribute would cost: a data descriptor of the class, the
    // instance's own dict, then any other attribute of the class.
    py::object descr = borrow(type_lookup(t, name));  // held: a descriptor's __get__ runs code
    descrgetfunc get = descr ? Py_TYPE(descr.ptr())->tp_descr_get : nullptr;
    auto through = [&]() -> py::object {
        PyObject* v = get(descr.ptr(), obj, reinterpret_cast<PyObject*>(t));
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return py::reinterpret_steal<py::object>(v);
    };
    if (get && Py_TYPE(descr.ptr())->tp_descr_set) return through();
    if (py::object dict = instance_dict(obj)) {
        PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (get) return through();
    return descr;
#endif
}
// Sets the attribute, or removes it when value is null.
inline void generic_setattr(PyObject* obj, PyObject* name, PyObject* value) {
    if (PyObject_GenericSetAttr(obj, name, value) < 0) throw py::error_already_set();
}

// The bytes object *b (only referenced here, not yet shared) resized to n
// bytes in place; on failure *b is released and null, the error set.
inline int bytes_resize(PyObject** b, Py_ssize_t n) {
    // A new object of n bytes that begins with the bytes *b holds (a realloc
    // would copy them too where the block cannot grow in place).
    const Py_ssize_t keep = PyBytes_GET_SIZE(*b) < n ? PyBytes_GET_SIZE(*b) : n;
    PyObject* fresh = PyBytes_FromStringAndSize(nullptr, n);
    if (fresh) std::memcpy(PyBytes_AS_STRING(fresh), PyBytes_AS_STRING(*b), static_cast<size_t>(keep));
    Py_CLEAR(*b);
    if (!fresh) return -1;
    *b = fresh;
    return 0;
}

// A new empty dict with room for n items (held): no resize while they go in.
inline py::object presized_dict(Py_ssize_t n) {
    (void)n;
    return steal(PyDict_New());
}

// ---------------------------------------------------------------- code and functions
// The names a code object reads as globals and attributes (co_names) and its
// constants (co_consts): borrowed tuples that live as long as the code.
namespace detail {
// A code object's attribute that it keeps as it is (a tuple or a str, given
// as the object it holds): borrowed.
inline PyObject* code_field(PyObject* code, PyObject* name) {
    py::object v = getattr(code, name);
    return v.ptr();  // the code holds it
}
}  // namespace detail
#if ZYV_PRIVATE_API
inline PyObject* code_names(PyObject* code) { return reinterpret_cast<PyCodeObject*>(code)->co_names; }
inline PyObject* code_consts(PyObject* code) { return reinterpret_cast<PyCodeObject*>(code)->co_consts; }
#else
inline PyObject* code_names(PyObject* code) { return detail::code_field(code, ZYV_NAME("co_names")); }
inline PyObject* code_consts(PyObject* code) { return detail::code_field(code, ZYV_NAME("co_consts")); }
#endif
// The bytes a code object holds of its own: the object with its instructions,
// its line and exception tables and the names of its locals (its constants
// and global names apart).
inline size_t code_bytes(PyObject* code) {
    PyTypeObject* t = Py_TYPE(code);
    size_t n = size_t(t->tp_basicsize) + size_t(t->tp_itemsize) * size_t(Py_SIZE(code));
#if ZYV_PRIVATE_API
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    for (PyObject* b : {co->co_linetable, co->co_exceptiontable})
        if (b && PyBytes_CheckExact(b)) n += sizeof(PyBytesObject) + size_t(PyBytes_GET_SIZE(b));
    if (co->co_localsplusnames && PyTuple_CheckExact(co->co_localsplusnames))
        n += sizeof(PyTupleObject) + size_t(PyTuple_GET_SIZE(co->co_localsplusnames)) * sizeof(PyObject*);
#else
    for (PyObject* name : {ZYV_NAME("co_linetable"), ZYV_NAME("co_exceptiontable")}) {
        py::object b = lookup_attr(code, name);
        if (b && PyBytes_CheckExact(b.ptr())) n += sizeof(PyBytesObject) + size_t(PyBytes_GET_SIZE(b.ptr()));
    }
    Py_ssize_t locals = 0;  // the names of its locals, cells and free variables
    for (PyObject* name : {ZYV_NAME("co_varnames"), ZYV_NAME("co_cellvars"), ZYV_NAME("co_freevars")}) {
        py::object names = lookup_attr(code, name);
        if (names && PyTuple_CheckExact(names.ptr())) locals += PyTuple_GET_SIZE(names.ptr());
    }
    n += sizeof(PyTupleObject) + size_t(locals) * sizeof(PyObject*);
#endif
    return n;
}
// The parameter counts and flags of a code object.
struct CodeCounts {
    Py_ssize_t argcount, posonlyargcount, kwonlyargcount;
    long flags;
};
inline CodeCounts code_counts(PyObject* code) {
    long v[4];
    PyObject* names[4] = {ZYV_NAME("co_argcount"), ZYV_NAME("co_posonlyargcount"), ZYV_NAME("co_kwonlyargcount"),
                          ZYV_NAME("co_flags")};
    for (int i = 0; i < 4; ++i) {
        py::object n = getattr(code, names[i]);
        v[i] = PyLong_AsLong(n.ptr());
        if (v[i] == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    return {v[0], v[1], v[2], v[3]};
}
// A plain function's builtins (__builtins__), borrowed.
inline PyObject* function_builtins(PyObject* func) {
    py::object b = getattr(func, ZYV_NAME("__builtins__"));
    return b.ptr();  // the function holds it
}
// Whether a builtin function (an exact PyCFunction) has the C name `name`.
inline bool builtin_named(PyObject* fn, const char* name) {
    py::object own = lookup_attr(fn, ZYV_NAME("__name__"));
    return own && PyUnicode_Check(own.ptr()) && PyUnicode_CompareWithASCIIString(own.ptr(), name) == 0;
}

// The file a code object was compiled from (co_filename), borrowed.
inline PyObject* code_filename(PyObject* code) { return detail::code_field(code, ZYV_NAME("co_filename")); }
// The function name of a code object (co_name), borrowed.
inline PyObject* code_name(PyObject* code) { return detail::code_field(code, ZYV_NAME("co_name")); }
// The line a code object's definition begins on (co_firstlineno).
inline int code_first_line(PyObject* code) {
    py::object line = getattr(code, ZYV_NAME("co_firstlineno"));
    long v = PyLong_AsLong(line.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int>(v);
}
// A plain function's own __dict__ (made where it has none yet): borrowed.
inline PyObject* function_dict(PyObject* func) {
    py::object dict = steal(PyObject_GenericGetDict(func, nullptr));
    return dict.ptr();  // the function holds it
}

}  // namespace zyv
