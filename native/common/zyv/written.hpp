// What a compile writes on the instructions it is given, kept beside them so
// that the next compile starts from the instructions as they were made.
//
// The stages of a pipeline run write fields on the kernel's own instruction
// objects (real waits, a trigger wait's wait, nested lists, flag bits, tags,
// layouts), and callers read them after the run.  The same objects may be
// placed again: by another kernel (a module constant, a memoised pulse), as a
// copy made after a compile, or by the same kernel compiled again.  So every
// such write goes through `set` (`set_list` and `changing_list` for a nested
// list), which keeps in the instance's __dict__, under "_compile_writes", the
// value the field held before the first write and the value last written.
// `undo`, which a run applies to each instruction before its first stage,
// puts back every field whose value is still the one written: the value it
// held before, no field where there was none, a list's items as they were.  A
// field that something else changed since keeps what it was given.
//
// The record is a tuple of entries (name, kind, written, before), never
// changed in place, so a shallow copy of an instruction shares it and is
// undone as its original.  A copy that took a list of its own (the kernel
// front end's copies) counts a list of the very same items as unchanged.
#pragma once

#include "core.hpp"
#include "cpython.hpp"

namespace zyv::written {

enum Kind : long {
    kValue = 0,   // before: the value the field held
    kAbsent = 1,  // the field did not exist
    kItems = 2,   // before: a tuple of the items the list held (changed in place)
};

inline PyObject* record_key() { return ZYV_NAME("_compile_writes"); }

namespace detail {

// The record of an instance dict (held) and the position of name's entry in
// it (-1 when it has none).
struct Found {
    py::object record;
    Py_ssize_t at = -1;
};
inline Found find(PyObject* dict, PyObject* name) {
    Found f;
    PyObject* rec = PyDict_GetItemWithError(dict, record_key());
    if (!rec) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return f;
    }
    if (!PyTuple_CheckExact(rec)) return f;  // not ours: replaced when a write is noted
    f.record = borrow(rec);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(rec); i < n; ++i) {
        PyObject* e = PyTuple_GET_ITEM(rec, i);
        if (PyTuple_CheckExact(e) && PyTuple_GET_SIZE(e) == 4 && PyTuple_GET_ITEM(e, 0) == name) {
            f.at = i;
            break;
        }
    }
    return f;
}
inline PyObject* entry_written(const Found& f) { return PyTuple_GET_ITEM(PyTuple_GET_ITEM(f.record.ptr(), f.at), 2); }

// The record with name's entry made (kind, written, before) or, when it has
// one, given `written` (its kind and before kept).
inline void store(PyObject* obj, PyObject* name, long kind, PyObject* written, PyObject* before) {
    py::object dict = instance_dict(obj);  // read again: the write may have run user code
    if (!dict) return;
    Found f = find(dict.ptr(), name);
    Py_ssize_t n = f.record ? PyTuple_GET_SIZE(f.record.ptr()) : 0;
    py::object entry;
    if (f.at >= 0) {
        PyObject* old = PyTuple_GET_ITEM(f.record.ptr(), f.at);
        if (PyTuple_GET_ITEM(old, 2) == written) return;
        entry = steal(PyTuple_Pack(4, name, PyTuple_GET_ITEM(old, 1), written, PyTuple_GET_ITEM(old, 3)));
    } else {
        py::object k = steal(PyLong_FromLong(kind));
        entry = steal(PyTuple_Pack(4, name, k.ptr(), written, before ? before : Py_None));
    }
    py::object rec = steal(PyTuple_New(f.at >= 0 ? n : n + 1));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(rec.ptr(), i, Py_NewRef(i == f.at ? entry.ptr() : PyTuple_GET_ITEM(f.record.ptr(), i)));
    if (f.at < 0) PyTuple_SET_ITEM(rec.ptr(), n, Py_NewRef(entry.ptr()));
    if (PyDict_SetItem(dict.ptr(), record_key(), rec.ptr()) < 0) throw py::error_already_set();
}

// Whether `current` is still what was written: the same object, or a list of
// the very same items as the list written.
inline bool unchanged(PyObject* current, PyObject* written) {
    if (current == written) return true;
    if (!current || !PyList_CheckExact(current) || !PyList_CheckExact(written)) return false;
    Py_ssize_t n = PyList_GET_SIZE(current);
    if (n != PyList_GET_SIZE(written)) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(current, i) != PyList_GET_ITEM(written, i)) return false;
    return true;
}

}  // namespace detail

// obj.name = value, as a compile's write.
inline void set(PyObject* obj, PyObject* name, PyObject* value) {
    py::object dict = instance_dict(obj);
    if (!dict) return setattr(obj, name, value);
    detail::Found f = detail::find(dict.ptr(), name);
    if (f.at >= 0 && detail::entry_written(f) == value) return setattr(obj, name, value);
    py::object before;
    if (f.at < 0) before = lookup_attr(obj, name);
    setattr(obj, name, value);
    detail::store(obj, name, before ? kValue : kAbsent, value, before.ptr());
}

// obj.name, the list `list`, is about to be changed in place by a compile:
// the first time, its items are kept.  Only an exact list is followed.
inline void changing_list(PyObject* obj, PyObject* name, PyObject* list) {
    if (!PyList_CheckExact(list)) return;
    py::object dict = instance_dict(obj);
    if (!dict) return;
    detail::Found f = detail::find(dict.ptr(), name);
    if (f.at >= 0) {
        if (detail::entry_written(f) != list) detail::store(obj, name, kItems, list, nullptr);
        return;
    }
    py::object items = steal(PyList_AsTuple(list));
    detail::store(obj, name, kItems, list, items.ptr());
}

// obj.name = list as a compile's write of a nested list that may replace the
// one obj held (the items of the one held first are kept).
inline void set_list(PyObject* obj, PyObject* name, PyObject* list) {
    py::object dict = instance_dict(obj);
    if (!dict) return setattr(obj, name, list);
    detail::Found f = detail::find(dict.ptr(), name);
    if (f.at >= 0) {
        setattr(obj, name, list);
        detail::store(obj, name, kItems, list, nullptr);
        return;
    }
    py::object held = lookup_attr(obj, name);
    long kind = kValue;
    py::object before = held;
    if (!held) {
        kind = kAbsent;
    } else if (PyList_CheckExact(held.ptr())) {
        kind = kItems;
        before = steal(PyList_AsTuple(held.ptr()));
    }
    setattr(obj, name, list);
    detail::store(obj, name, kind, list, before.ptr());
}

// Puts back what compiles wrote on obj and nothing changed since, and forgets
// the record.
inline void undo(PyObject* obj) {
    py::object dict = instance_dict(obj);
    if (!dict) return;
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), record_key());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object rec = borrow(found);
    // Forgotten first: what follows may run user code that reads or writes obj.
    if (PyDict_DelItem(dict.ptr(), record_key()) < 0) throw py::error_already_set();
    if (!PyTuple_CheckExact(rec.ptr())) return;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(rec.ptr()); i < n; ++i) {
        PyObject* e = PyTuple_GET_ITEM(rec.ptr(), i);
        if (!PyTuple_CheckExact(e) || PyTuple_GET_SIZE(e) != 4) continue;
        PyObject* name = PyTuple_GET_ITEM(e, 0);
        long kind = PyLong_AsLong(PyTuple_GET_ITEM(e, 1));
        if (kind == -1 && PyErr_Occurred()) throw py::error_already_set();
        PyObject* before = PyTuple_GET_ITEM(e, 3);
        py::object current = lookup_attr(obj, name);
        if (!detail::unchanged(current.ptr(), PyTuple_GET_ITEM(e, 2))) continue;
        if (kind == kAbsent) {
            if (PyObject_DelAttr(obj, name) < 0) throw py::error_already_set();
        } else if (kind == kItems) {
            if (PyList_CheckExact(current.ptr()) && PyTuple_CheckExact(before)) {
                if (PyList_SetSlice(current.ptr(), 0, PyList_GET_SIZE(current.ptr()), before) < 0)
                    throw py::error_already_set();
            }
        } else {
            setattr(obj, name, before);
        }
    }
}

// undo() for each item of an exact list, read by position as it stands.
inline void undo_each(PyObject* list) {
    if (!PyList_CheckExact(list)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        py::object item = borrow(PyList_GET_ITEM(list, i));
        undo(item.ptr());
    }
}

}  // namespace zyv::written
