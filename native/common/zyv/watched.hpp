// Class versions by public means, for the builds that cannot read the
// interpreter's version tags (the public paths: ZYV_PUBLIC_API_ONLY, or an
// interpreter newer than those the private paths know).  From 3.12 a type
// watcher is told whenever a watched class changes: an attribute set or
// deleted on it or on one of its bases, `__bases__` assigned, and its clearing
// on the way out (before its memory can hold another class).  A class is
// watched the first time its version is asked; it is given a number, never
// given again, that stands until the watcher is told of a change, after which
// the next ask watches it anew under a new number.  A class that the
// interpreter cannot keep a version tag for (its watcher would not be told) is
// given none.  One watcher serves every module of the package: the first
// module that needs it leaves the numbers on the `zyvdriver` package
// (`_type_versions`, a capsule), where the others find them.
//
// Before 3.12 there are no type watchers: every class is given 0 (nothing is
// kept by version on those public paths).
#pragma once

#include "core.hpp"

#include <memory>
#include <unordered_map>

namespace zyv {

#if PY_VERSION_HEX >= 0x030C0000
#define ZYV_WATCHED_TYPES 1

namespace detail {
struct TypeVersions {
    int watcher = -1;              // -1: none could be had, nothing is given
    unsigned long long epoch = 1;  // counts the changes told
    unsigned int last = 0;         // the last number given
    std::unordered_map<PyTypeObject*, unsigned int> given;
};
inline TypeVersions*& type_versions_at() {
    static TypeVersions* at = nullptr;
    return at;
}
// The watcher's callback (the module that made the numbers registers its
// own copy): the class's number is withdrawn.  Never fails, runs no code.
inline int type_changed(PyTypeObject* t) {
    TypeVersions* v = type_versions_at();
    if (v) {
        v->given.erase(t);
        ++v->epoch;
    }
    return 0;
}
[[gnu::noinline]] inline TypeVersions& make_type_versions() {
    TypeVersions*& at = type_versions_at();
    PyObject *type, *value, *tb;  // asked from anywhere: a pending error stays
    PyErr_Fetch(&type, &value, &tb);
    PyObject* pkg = PyImport_ImportModule("zyvdriver");
    PyObject* found = pkg ? PyObject_GetAttrString(pkg, "_type_versions") : nullptr;
    if (found) at = static_cast<TypeVersions*>(PyCapsule_GetPointer(found, "zyvdriver._type_versions"));
    if (!at) {
        PyErr_Clear();
        auto made = std::make_unique<TypeVersions>();
        at = made.get();
        made->watcher = PyType_AddWatcher(&type_changed);
        PyObject* capsule = PyCapsule_New(made.get(), "zyvdriver._type_versions", nullptr);
        if (!pkg || !capsule || PyObject_SetAttrString(pkg, "_type_versions", capsule) < 0) {
            // Not shared: this module keeps numbers of its own, none when it
            // has no watcher.
        }
        Py_XDECREF(capsule);
        made.release();  // kept for the process, as the watcher is
    }
    Py_XDECREF(found);
    Py_XDECREF(pkg);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return *at;
}
inline TypeVersions& type_versions() {
    TypeVersions* v = type_versions_at();
    return v ? *v : make_type_versions();
}
[[gnu::noinline]] inline unsigned int watch_type(TypeVersions& v, PyTypeObject* t) {
    if (v.watcher < 0) return 0;
    if (PyType_Watch(v.watcher, reinterpret_cast<PyObject*>(t)) < 0) {
        PyErr_Clear();
        return 0;
    }
    // Told of its changes only while the interpreter keeps a version tag for
    // it (and for its bases): a class changed too often, or one with an
    // `mro()` of its metaclass's, has none.
    if (!PyUnstable_Type_AssignVersionTag(t)) return 0;
    if (++v.last == 0) {  // numbers run out: none given from now on
        v.watcher = -1;
        return 0;
    }
    v.given.emplace(t, v.last);
    return v.last;
}
}  // namespace detail

// t's number, nonzero while t and its bases stay as they were when it was
// given (0 when t cannot be watched).
inline unsigned int watched_version(PyTypeObject* t) {
    detail::TypeVersions& v = detail::type_versions();
    auto at = v.given.find(t);
    return at != v.given.end() ? at->second : detail::watch_type(v, t);
}
// A count that changes whenever any watched class changes: a number found
// valid under one count holds while the count does.
inline unsigned long long watch_epoch() { return detail::type_versions().epoch; }

#else
#define ZYV_WATCHED_TYPES 0
inline unsigned int watched_version(PyTypeObject*) { return 0; }
inline unsigned long long watch_epoch() { return 0; }
#endif

}  // namespace zyv
