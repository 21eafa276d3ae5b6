// Bounded caches.  Header-only.
#pragma once

#include "core.hpp"
#include "cpython.hpp"

#include <limits>

namespace zyv {

// The bytes of memory that an object of the interpreter's immutable built-in
// types holds (str, bytes, int, float, complex, tuple, frozenset, code), items
// and constants included, as sys.getsizeof counts an object; shared objects
// (None, booleans, types) count nothing.  An estimate for bounding a cache:
// no code runs.
inline size_t footprint(PyObject* obj, int depth = 0) {
    constexpr size_t kHeader = sizeof(PyObject);
    if (depth > 100) return 0;
    if (PyUnicode_CheckExact(obj))
        return sizeof(PyCompactUnicodeObject) + size_t(PyUnicode_GET_LENGTH(obj) + 1) * PyUnicode_KIND(obj);
    if (PyBytes_CheckExact(obj)) return sizeof(PyBytesObject) + size_t(PyBytes_GET_SIZE(obj));
    if (PyLong_CheckExact(obj)) return kHeader + 16;
    if (PyFloat_CheckExact(obj)) return sizeof(PyFloatObject);
    if (PyComplex_CheckExact(obj)) return sizeof(PyComplexObject);
    if (PyTuple_CheckExact(obj)) {
        Py_ssize_t n = PyTuple_GET_SIZE(obj);
        size_t total = sizeof(PyTupleObject) + size_t(n) * sizeof(PyObject*);
        for (Py_ssize_t i = 0; i < n; ++i) total += footprint(PyTuple_GET_ITEM(obj, i), depth + 1);
        return total;
    }
    if (PyFrozenSet_CheckExact(obj)) {  // iterating a frozenset runs no code
        size_t total = sizeof(PySetObject) + size_t(PySet_GET_SIZE(obj)) * 2 * sizeof(setentry);
        py::object it = steal(PyObject_GetIter(obj));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            total += footprint(item, depth + 1);
            Py_DECREF(item);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return total;
    }
    if (PyCode_Check(obj))
        return code_bytes(obj) + footprint(code_consts(obj), depth + 1) +
               size_t(PyTuple_GET_SIZE(code_names(obj))) * sizeof(PyObject*);
    return 0;
}

// A dictionary of at most `bound` entries and, with a budget, entries whose
// stated sizes add up to at most `budget` bytes, the least recently used
// dropped first: a hit makes its entry the newest, an insertion beyond a bound
// drops the oldest, and an entry larger than a sixteenth of the budget is not
// kept at all.  Its keys hash and compare without running Python code (str,
// int, bytes, code objects, types, tuples of those), so no lookup runs user
// code.  Made on first use and kept for the process.
class LruDict {
public:
    explicit LruDict(Py_ssize_t bound, size_t budget = std::numeric_limits<size_t>::max())
        : bound_(bound), budget_(budget) {}

    // The value of `key` (borrowed: the dictionary holds it until the next
    // put or clear), or null.
    PyObject* get(PyObject* key) {
        if (!d_) return nullptr;
        PyObject* entry = PyDict_GetItemWithError(d_, key);
        if (!entry) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        // Moved to the end of the insertion order: the newest.
        py::object held = borrow(entry), k = borrow(key);
        if (PyDict_DelItem(d_, key) < 0 || PyDict_SetItem(d_, key, entry) < 0) throw py::error_already_set();
        return PyTuple_GET_ITEM(entry, 0);
    }

    // Keeps `value` under `key`, counted as `bytes`; false when it is too large
    // to keep (then nothing changes).
    bool put(PyObject* key, PyObject* value, size_t bytes = 0) {
        if (budget_ != std::numeric_limits<size_t>::max() && bytes > budget_ / 16) return false;
        if (!d_ && !(d_ = PyDict_New())) throw py::error_already_set();
        py::object cost = steal(PyLong_FromSize_t(bytes));
        py::object entry = steal(PyTuple_Pack(2, value, cost.ptr()));
        remove(key);  // a replaced entry's size leaves the total
        if (PyDict_SetItem(d_, key, entry.ptr()) < 0) throw py::error_already_set();
        bytes_ += bytes;
        while (PyDict_GET_SIZE(d_) > bound_ || bytes_ > budget_) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            if (!PyDict_Next(d_, &pos, &k, &v)) break;
            py::object oldest = borrow(k);
            remove(k);
        }
        return true;
    }

    // The value of `key` without making it the newest (borrowed), or null;
    // never raises.
    PyObject* peek(PyObject* key) const {
        if (!d_) return nullptr;
        PyObject* entry = PyDict_GetItemWithError(d_, key);
        if (!entry) PyErr_Clear();
        return entry ? PyTuple_GET_ITEM(entry, 0) : nullptr;
    }
    // Drops the entry of `key`, if any; never raises.
    void remove(PyObject* key) {
        if (!d_) return;
        PyObject* entry = PyDict_GetItemWithError(d_, key);
        if (!entry) {
            PyErr_Clear();
            return;
        }
        bytes_ -= PyLong_AsSize_t(PyTuple_GET_ITEM(entry, 1));  // a count it made itself
        if (PyDict_DelItem(d_, key) < 0) PyErr_Clear();
    }

    Py_ssize_t size() const { return d_ ? PyDict_GET_SIZE(d_) : 0; }
    Py_ssize_t bound() const { return bound_; }
    // The stated sizes of the entries, added up.
    size_t bytes() const { return bytes_; }
    size_t budget() const { return budget_; }

private:
    Py_ssize_t bound_;
    size_t budget_;
    size_t bytes_ = 0;
    PyObject* d_ = nullptr;
};

}  // namespace zyv
