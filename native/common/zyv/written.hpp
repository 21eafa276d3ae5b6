// What a compile writes on the instructions it is given, kept beside them so
// that the next compile starts from the instructions as they were made.
//
// The stages of a pipeline run write fields on the kernel's own instruction
// objects (real waits, a trigger wait's wait, nested lists, flag bits, tags,
// layouts), and callers read them after the run.  The same objects may be
// placed again: by another kernel (a module constant, a memoised pulse), as a
// copy made after a compile, or by the same kernel compiled again.  So every
// such write goes through `set` (`set_list` and `changing_list` for a nested
// list), which keeps on the instance, under "_compile_writes", the value the
// field held before the first write and the value last written.  `undo`,
// which a run applies to each instruction before its first stage, puts back
// every field whose value is still the one written: the value it held
// before, no field where there was none, a list's items as they were.  A
// field that something else changed since keeps what it was given, and
// leaves the record.
//
// The record is one flat tuple, four items an entry (name, kind, written,
// before), never changed in place, so a shallow copy of an instruction shares
// it and is undone as its original; a record of one entry of small ints is
// shared by every instruction that has it.  A copy that took a list of its
// own (the kernel front end's copies) counts a list of the very same items
// as unchanged.  It is read and written by object's own attribute access
// (zyv::generic_attr), so values kept in the instance stay there.
#pragma once

#include "core.hpp"
#include "cpython.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace zyv::written {

enum Kind : long {
    kValue = 0,   // before: the value the field held
    kAbsent = 1,  // the field did not exist
    kItems = 2,   // before: a tuple of the items the list held (changed in place)
};

inline PyObject* record_key() { return ZYV_NAME("_compile_writes"); }

namespace detail {

inline PyObject* kind_obj(long kind) {
    switch (kind) {
        case kAbsent: return int_const<kAbsent>();
        case kItems: return int_const<kItems>();
        default: return int_const<kValue>();
    }
}

// obj's record (held), or a null object when it has none (or what stands
// under its name is not one).
inline py::object record_of(PyObject* obj) {
    py::object rec = generic_attr(obj, record_key());
    if (rec && (!PyTuple_CheckExact(rec.ptr()) || PyTuple_GET_SIZE(rec.ptr()) % 4)) return py::object();
    return rec;
}
// The position of name's entry in a record, -1 when it has none.
inline Py_ssize_t find(PyObject* rec, PyObject* name) {
    if (!rec) return -1;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(rec); i < n; i += 4)
        if (PyTuple_GET_ITEM(rec, i) == name) return i;
    return -1;
}
inline PyObject* written_at(PyObject* rec, Py_ssize_t at) { return PyTuple_GET_ITEM(rec, at + 2); }

// Whether v is one of the interpreter's shared objects (None, a bool, a small
// int), which a record shared by many instructions may hold.
inline bool shared_value(PyObject* v) {
    if (v == Py_None || v == Py_True || v == Py_False) return true;
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(v, &overflow);
    return !overflow && x >= -5 && x <= 256;
}
// The record of one entry whose values are shared objects: one tuple for all
// the instructions that have it (most have a real wait alone), so such a
// write makes no object.  A direct-mapped table; a slot taken by another
// record makes its own.
inline py::object one_entry(PyObject* name, PyObject* kind, PyObject* written, PyObject* before) {
    constexpr size_t kSlots = 1024;
    static PyObject* slots[kSlots] = {};
    bool shared = shared_value(written) && shared_value(before);
    size_t slot = 0;
    if (shared) {
        auto bits = [](PyObject* o) { return static_cast<size_t>(reinterpret_cast<uintptr_t>(o) >> 4); };
        slot = (bits(name) * 31 + bits(kind) * 7 + bits(written) * 131 + bits(before)) % kSlots;
        PyObject* t = slots[slot];
        if (t && PyTuple_GET_ITEM(t, 0) == name && PyTuple_GET_ITEM(t, 1) == kind &&
            PyTuple_GET_ITEM(t, 2) == written && PyTuple_GET_ITEM(t, 3) == before)
            return borrow(t);
    }
    py::object made = steal(PyTuple_Pack(4, name, kind, written, before));
    if (shared) {
        PyObject* old = slots[slot];
        slots[slot] = Py_NewRef(made.ptr());
        Py_XDECREF(old);
    }
    return made;
}

// obj's record made anew: the entry at `at` given `written`, or, for at < 0,
// the entry (name, kind, written, before) added.
inline void put(PyObject* obj, PyObject* rec, Py_ssize_t at, PyObject* name, long kind, PyObject* written,
                PyObject* before) {
    Py_ssize_t n = rec ? PyTuple_GET_SIZE(rec) : 0;
    py::object made;
    if (n == 0 || (n == 4 && at == 0)) {
        made = n ? one_entry(PyTuple_GET_ITEM(rec, 0), PyTuple_GET_ITEM(rec, 1), written, PyTuple_GET_ITEM(rec, 3))
                 : one_entry(name, kind_obj(kind), written, before ? before : Py_None);
    } else {
        made = steal(PyTuple_New(at >= 0 ? n : n + 4));
        PyObject* out = made.ptr();
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(out, i, Py_NewRef(at >= 0 && i == at + 2 ? written : PyTuple_GET_ITEM(rec, i)));
        if (at < 0) {
            PyTuple_SET_ITEM(out, n, Py_NewRef(name));
            PyTuple_SET_ITEM(out, n + 1, Py_NewRef(kind_obj(kind)));
            PyTuple_SET_ITEM(out, n + 2, Py_NewRef(written));
            PyTuple_SET_ITEM(out, n + 3, Py_NewRef(before ? before : Py_None));
        }
    }
    generic_setattr(obj, record_key(), made.ptr());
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

// The object a compile writes for value: value itself, but for a number that
// a caller may hold too, written as an equal number of the package's own, so
// that a caller who sets the field to that number afterwards is told apart
// from the compile by identity.  The interpreter's shared small ints (-5 to
// 256), which a caller's own literal is too, are written as one int of the
// package's own per value, kept for the process.  Any other exact int or
// float that something besides the compile holds (an option of the caller's,
// the field of another instruction) is written as a copy, or as `prior`, the
// object the field's last write gave it, where that is an equal one of the
// same class (a float equal bit for bit), so a run writing the same value
// again makes no new record.  `made` holds a copy made.
inline PyObject* own_value(PyObject* value, PyObject* prior, py::object& made) {
    const bool is_int = PyLong_CheckExact(value);
    if (!is_int && !PyFloat_CheckExact(value)) return value;
    if (is_int) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(value, &overflow);
        if (!overflow && v >= -5 && v <= 256) {
            static PyObject* twins[262] = {};
            PyObject*& twin = twins[v + 5];
            if (!twin) twin = uncached_int(v).release().ptr();
            return twin;
        }
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    if (Py_REFCNT(value) <= 1) return value;  // held by the compile alone: its own already
    if (prior && prior != value && Py_TYPE(prior) == Py_TYPE(value)) {
        if (is_int) {
            int eq = PyObject_RichCompareBool(prior, value, Py_EQ);  // exact ints: no code runs
            if (eq < 0) throw py::error_already_set();
            if (eq) return prior;
        } else {
            double a = PyFloat_AS_DOUBLE(prior), b = PyFloat_AS_DOUBLE(value);
            if (std::memcmp(&a, &b, sizeof a) == 0) return prior;
        }
    }
    if (is_int) {
        py::object zero = steal(check(PyLong_FromLong(0)));
        made = steal(check(PyNumber_Add(value, zero.ptr())));  // a new int for any past the small ones
    } else {
        made = steal(check(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value))));
    }
    return made.ptr() == value ? value : made.ptr();
}

// obj.name = value, as a compile's write; with `keep_items`, an exact list
// that the field held first is kept by its items (it may be changed in place).
inline void write(PyObject* obj, PyObject* name, PyObject* value, bool keep_items) {
    if (!holds_attributes(obj)) return setattr(obj, name, value);
    py::object rec = record_of(obj);
    Py_ssize_t at = find(rec.ptr(), name);
    py::object made;
    if (at >= 0) {
        value = own_value(value, written_at(rec.ptr(), at), made);
        bool same = written_at(rec.ptr(), at) == value;
        setattr(obj, name, value);
        if (!same) put(obj, rec.ptr(), at, name, kValue, value, nullptr);
        return;
    }
    py::object before = lookup_attr(obj, name);
    if (!before || before.ptr() != value) value = own_value(value, nullptr, made);  // the very object held: nothing to put back
    long kind = before ? kValue : kAbsent;
    if (keep_items && before && PyList_CheckExact(before.ptr())) {
        kind = kItems;
        before = steal(PyList_AsTuple(before.ptr()));
    }
    setattr(obj, name, value);
    if (before.ptr() == value) return;  // nothing to put back
    put(obj, rec.ptr(), -1, name, kind, value, before.ptr());
}

}  // namespace detail

// obj.name = value, as a compile's write.
inline void set(PyObject* obj, PyObject* name, PyObject* value) { detail::write(obj, name, value, false); }

// obj.name, the list `list`, is about to be changed in place by a compile:
// the first time, its items are kept.  Only an exact list is followed.
inline void changing_list(PyObject* obj, PyObject* name, PyObject* list) {
    if (!PyList_CheckExact(list) || !holds_attributes(obj)) return;
    py::object rec = detail::record_of(obj);
    Py_ssize_t at = detail::find(rec.ptr(), name);
    if (at >= 0) {
        if (detail::written_at(rec.ptr(), at) != list) detail::put(obj, rec.ptr(), at, name, kItems, list, nullptr);
        return;
    }
    py::object items = steal(PyList_AsTuple(list));
    detail::put(obj, rec.ptr(), -1, name, kItems, list, items.ptr());
}

// obj.name = list as a compile's write of a nested list that may replace the
// one obj held (the items of the one held first are kept).
inline void set_list(PyObject* obj, PyObject* name, PyObject* list) { detail::write(obj, name, list, true); }

// Puts back what compiles wrote on obj and nothing changed since.  The record
// stays for the fields put back, so that a run writing the same values again
// makes no new record; a field that something else changed leaves it.
inline void undo(PyObject* obj) {
    if (!holds_attributes(obj)) return;
    py::object rec = detail::record_of(obj);
    if (!rec) return;
    PyObject* r = rec.ptr();
    const Py_ssize_t n = PyTuple_GET_SIZE(r);
    std::vector<Py_ssize_t> dropped;
    for (Py_ssize_t i = 0; i < n; i += 4) {
        PyObject* name = PyTuple_GET_ITEM(r, i);
        PyObject* before = PyTuple_GET_ITEM(r, i + 3);
        PyObject* k = PyTuple_GET_ITEM(r, i + 1);
        long kind = PyLong_CheckExact(k) ? PyLong_AsLong(k) : -1;
        if (kind == -1) PyErr_Clear();
        if (!PyUnicode_Check(name) || kind < kValue || kind > kItems) {
            dropped.push_back(i);
            continue;
        }
        py::object current = lookup_attr(obj, name);
        if (!detail::unchanged(current.ptr(), PyTuple_GET_ITEM(r, i + 2))) {
            // Put back already, or changed by something else: either way no longer the compile's.
            dropped.push_back(i);
            continue;
        }
        if (kind == kAbsent) {
            if (PyObject_DelAttr(obj, name) < 0) throw py::error_already_set();
        } else if (kind == kItems) {
            if (PyList_CheckExact(current.ptr()) && PyTuple_CheckExact(before) &&
                PyList_SetSlice(current.ptr(), 0, PyList_GET_SIZE(current.ptr()), before) < 0)
                throw py::error_already_set();
        } else {
            setattr(obj, name, before);
        }
    }
    if (dropped.empty()) return;
    py::object kept = steal(PyTuple_New(n - 4 * static_cast<Py_ssize_t>(dropped.size())));
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0, d = 0; i < n; i += 4) {
        if (d < static_cast<Py_ssize_t>(dropped.size()) && dropped[static_cast<size_t>(d)] == i) {
            ++d;
            continue;
        }
        for (Py_ssize_t q = 0; q < 4; ++q) PyTuple_SET_ITEM(kept.ptr(), j++, Py_NewRef(PyTuple_GET_ITEM(r, i + q)));
    }
    generic_setattr(obj, record_key(), j ? kept.ptr() : nullptr);
}

// Gives the record's name its place in the attribute names that the
// instances of cls share (a class whose instances keep their attributes in
// the interpreter's shared table), before any instance is made.  Once many
// instances exist the interpreter leaves room there for one more name that
// instances add later; a name it has no room for turns each instance that
// adds it into one with a dict of its own, slower to read and to copy.  So the
// record does not take that room from a field a stage adds itself (`sub`).
// An abstract class makes no instances and is left as it is.
inline void reserve_record(PyObject* cls) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_Check(cls) || !zyv::detail::managed_dict(t) || (t->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) return;
    static PyObject* empty = PyTuple_New(0);
    py::object probe = steal(PyBaseObject_Type.tp_new(t, empty, nullptr));
    generic_setattr(probe.ptr(), record_key(), Py_None);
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
