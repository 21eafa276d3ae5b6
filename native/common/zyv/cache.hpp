// Bounded caches.  Header-only.
#pragma once

#include "core.hpp"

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

}  // namespace zyv
