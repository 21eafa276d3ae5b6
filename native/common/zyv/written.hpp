// What a compile writes on the instructions it is given, kept beside them so
// that the next compile starts from the instructions as they were made.
//
// The stages of a pipeline run write fields on the kernel's own instruction
// objects (real waits, a trigger wait's wait, nested lists, flag bits, tags,
// layouts), and callers read them after the run.  The same objects may be
// placed again: by another kernel (a module constant, a memoised pulse), as a
// copy made after a compile, or by the same kernel compiled again.  Who wrote
// a field is known at the write:
//
// - a write made while a run is in progress on this thread (`Run`) on an
//   instruction that holds a record (every instruction a run is given gets
//   one, `mark`) is the run's, whatever stage made it, the package's or one
//   of the user's own: the package's stages write through `set` (`set_list`
//   and `changing_list` for a nested list), and any other attribute
//   assignment reaches the IR classes' own `__setattr__` (`attribute_set`);
// - a put-back, which may go through a class's own __setattr__, is nobody's
//   (`Nobody`);
// - any other write is the caller's, and a field the caller writes is no
//   run's any longer (`forget`), whatever its value.
//
// An instruction a stage of one's own puts into its list is given to the run
// when the stage returns (`take`), unless a stage copied it in this run
// (`made`).
//
// The record, under "_compile_writes", keeps for each field a run wrote the
// value it held before the first write and the value last written.  `undo`,
// which a run applies to each instruction before its first stage, puts back
// every field whose value is still the one written: the value it held
// before, no field where there was none, a list's items as they were.  A
// field that something else changed since (a write that reached no
// `__setattr__`) keeps what it was given, and leaves the record.
//
// The record is one flat tuple, four items an entry (name, kind, written,
// before), changed in place only while no one but its instruction holds it,
// so a shallow copy of an instruction shares it and is undone as its
// original; a record of one entry of small ints is shared by every
// instruction that has it.  A copy that took a list of its
// own (the kernel front end's copies) counts a list of the very same items
// as unchanged.  It is read and written by object's own attribute access
// (zyv::generic_attr), so values kept in the instance stay there.
#pragma once

#include "core.hpp"
#include "cpython.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace zyv::written {

enum Kind : long {
    kValue = 0,   // before: the value the field held
    kAbsent = 1,  // the field did not exist
    kItems = 2,   // before: a tuple of the items the list held (changed in place)
};

inline PyObject* record_key() { return ZYV_NAME("_compile_writes"); }

// ---------------------------------------------------------------- runs
// The key of this thread's state dict under which a run in progress stands:
// the state every module sees, whichever of them makes the run.
inline PyObject* run_key() { return ZYV_NAME("zyvdriver.korwave.run"); }

// A set of addresses in one array, probed from a hash of the address: no
// allocation per address, and a look-up that reads one or two slots.
class AddressSet {
public:
    size_t count(PyObject* p) const {
        if (slots_.empty()) return 0;
        for (size_t i = home(p);; i = (i + 1) & mask()) {
            if (slots_[i] == p) return 1;
            if (!slots_[i]) return 0;
        }
    }
    // Adds p; whether it was absent.
    bool insert(PyObject* p) {
        reserve(size_ + 1);
        for (size_t i = home(p);; i = (i + 1) & mask()) {
            if (slots_[i] == p) return false;
            if (!slots_[i]) {
                slots_[i] = p;
                ++size_;
                return true;
            }
        }
    }
    size_t size() const { return size_; }
    // Room for n addresses, at most half the slots taken.
    void reserve(size_t n) {
        if (n * 2 <= slots_.size()) return;
        size_t bits = 4;
        while ((size_t{1} << bits) < n * 2) ++bits;
        std::vector<PyObject*> old(size_t{1} << bits, nullptr);
        old.swap(slots_);
        bits_ = bits;
        size_ = 0;
        for (PyObject* p : old)
            if (p) insert(p);
    }

private:
    size_t mask() const { return slots_.size() - 1; }
    size_t home(PyObject* p) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - bits_));
    }
    std::vector<PyObject*> slots_;
    size_t bits_ = 0, size_ = 0;
};

// The instructions given to the runs in progress on this thread: held, and
// found by address.  The thread's state dict holds it in a capsule, under
// run_key(), while a run is in progress; every module reads it there.
struct Given {
    AddressSet objects;
    std::vector<py::object> held;
    // The instructions copied while the run is in progress (IRBase.__copy__),
    // held: a stage's copy shares its original's record as it stands, writes
    // of this run's included, so none is given later (`take`).
    AddressSet made;
    bool open = true;  // false for the runs of nobody (Nobody), given nothing
};
inline const char* given_capsule() { return "zyvdriver.korwave.run"; }

// How many runs are in progress on all threads together, and how many have
// started or ended: one count for every module, left on the `zyvdriver`
// package (`_write_runs`, a capsule) by the first module that needs it.  While
// no run is in progress anywhere, a write looks at no thread's state; while
// one is, each module keeps a thread's answer until a run starts or ends.
// Beside them, the wait of a write on an instruction that a run in progress on
// another thread may hold, which the module that makes runs sets
// (`wait_unheld(obj, name)`: 0 once no run on another thread holds obj, -1
// with the error set where the wait is refused or interrupted).
struct RunCounts {
    long in_progress = 0;
    unsigned long long changes = 0;
    int (*wait_unheld)(PyObject* obj, PyObject* name) = nullptr;
};
inline RunCounts& run_counts() {
    static RunCounts* counts = []() -> RunCounts* {
        py::object pkg = steal(check(PyImport_ImportModule("zyvdriver")));
        if (py::object found = lookup_attr(pkg.ptr(), ZYV_NAME("_write_runs"))) {
            void* p = PyCapsule_GetPointer(found.ptr(), "zyvdriver._write_runs");
            if (!p) throw py::error_already_set();
            return static_cast<RunCounts*>(p);
        }
        auto* made = new RunCounts();  // kept for the process
        py::object capsule = steal(check(PyCapsule_New(made, "zyvdriver._write_runs", nullptr)));
        setattr(pkg.ptr(), ZYV_NAME("_write_runs"), capsule.ptr());
        return made;
    }();
    return *counts;
}

namespace detail {
// The instructions given to the runs in progress on this thread, read from
// the thread's state, else null.
inline Given* given_in_state() {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return nullptr;
    PyObject* v = PyDict_GetItemWithError(state, run_key());  // an exact str key: no code runs
    if (!v) {
        if (PyErr_Occurred()) PyErr_Clear();
        return nullptr;
    }
    if (!PyCapsule_IsValid(v, given_capsule())) return nullptr;
    return static_cast<Given*>(PyCapsule_GetPointer(v, given_capsule()));
}
}  // namespace detail

// The instructions given to the runs in progress on this thread, else null.
inline Given* given() {
    const RunCounts& counts = run_counts();
    if (!counts.in_progress) return nullptr;
    struct Seen {
        PyThreadState* thread;
        unsigned long long changes;
        Given* given;
    };
    static thread_local Seen seen{nullptr, 0, nullptr};
    PyThreadState* thread = PyThreadState_Get();
    if (seen.thread != thread || seen.changes != counts.changes)
        seen = {thread, counts.changes, detail::given_in_state()};
    return seen.given;
}
// A capsule of instructions given standing under run_key() in this thread's
// state, from stand() to the destructor however it ends, counted as a run in
// progress; the one it covered stands again after it.
class Standing {
public:
    Standing() : state_(PyThreadState_GetDict()) {
        if (!state_) return;
        held_ = borrow(state_);
        PyObject* outer = PyDict_GetItemWithError(state_, run_key());
        if (!outer && PyErr_Occurred()) throw py::error_already_set();
        outer_ = outer ? borrow(outer) : py::object();
    }
    ~Standing() {
        if (!state_) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // the error the run ends with, if any, stays
        int r = outer_ ? PyDict_SetItem(state_, run_key(), outer_.ptr()) : PyDict_DelItem(state_, run_key());
        if (r < 0) PyErr_Clear();
        if (counted_) {
            RunCounts& counts = run_counts();
            --counts.in_progress;
            ++counts.changes;
        }
        PyErr_Restore(type, value, tb);
    }
    Standing(const Standing&) = delete;
    Standing& operator=(const Standing&) = delete;

protected:
    bool has_state() const { return state_ != nullptr; }
    void stand(PyObject* capsule) {
        if (PyDict_SetItem(state_, run_key(), capsule) < 0) throw py::error_already_set();
        RunCounts& counts = run_counts();
        ++counts.in_progress;
        ++counts.changes;
        counted_ = true;
    }

private:
    PyObject* state_;
    py::object held_, outer_;
    bool counted_ = false;  // counted in run_counts()
};

// A run in progress on this thread, from its construction to its end however
// it ends; runs nest.  It is given the instructions of `list` and `referred`,
// those the list's instructions refer to that it may not hold.
class Run : Standing {
public:
    Run(PyObject* list, const std::vector<py::object>& referred) {
        if (!has_state()) return;
        auto made = std::make_unique<Given>();
        if (Given* o = given()) {  // the outer run's stay its own
            made->objects = o->objects;
            made->made = o->made;
        }
        auto add = [&](PyObject* x) {
            if (made->objects.insert(x)) made->held.push_back(borrow(x));
        };
        if (PyList_CheckExact(list)) {
            py::object items = steal(check(PyList_AsTuple(list)));
            const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
            made->objects.reserve(made->objects.size() + static_cast<size_t>(n) + referred.size());
            for (Py_ssize_t i = 0; i < n; ++i) add(PyTuple_GET_ITEM(items.ptr(), i));
        }
        for (const py::object& x : referred) add(x.ptr());
        py::object capsule = steal(check(PyCapsule_New(made.get(), given_capsule(), [](PyObject* c) {
            delete static_cast<Given*>(PyCapsule_GetPointer(c, given_capsule()));
        })));
        made.release();
        stand(capsule.ptr());
    }
};

// While it stands, a write on this thread that reaches the IR classes'
// __setattr__ is set and nothing more, whether a run is in progress or not:
// nobody's write.  A put-back made through a class's own __setattr__ (one that
// calls the IR classes' own) stands in one, and so does a run's write made
// through it before the run's first stage, which the run keeps itself.
class Nobody : Standing {
public:
    Nobody() {
        if (!has_state()) return;
        static Given none{{}, {}, {}, false};  // given nothing, for the process's life
        static PyObject* capsule = check(PyCapsule_New(&none, given_capsule(), nullptr));
        stand(capsule);
    }
};

namespace detail {

inline bool same_name(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) &&
                      PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

inline PyObject* kind_obj(long kind) {
    switch (kind) {
        case kAbsent: return int_const<kAbsent>();
        case kItems: return int_const<kItems>();
        default: return int_const<kValue>();
    }
}
inline long kind_of(PyObject* rec, Py_ssize_t at) {
    PyObject* k = PyTuple_GET_ITEM(rec, at + 1);
    if (k == int_const<kAbsent>()) return kAbsent;
    if (k == int_const<kItems>()) return kItems;
    return k == int_const<kValue>() ? long{kValue} : -1L;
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
        if (same_name(PyTuple_GET_ITEM(rec, i), name)) return i;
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
    py::object made = steal(check(PyTuple_Pack(4, name, kind, written, before)));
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
    if (at >= 0 && Py_REFCNT(rec) == 2) {  // held by obj and the caller alone: no one else sees it change
        PyObject* old = PyTuple_GET_ITEM(rec, at + 2);
        PyTuple_SET_ITEM(rec, at + 2, Py_NewRef(written));
        Py_DECREF(old);
        return;
    }
    py::object made;
    if (n == 0 || (n == 4 && at == 0)) {
        made = n ? one_entry(PyTuple_GET_ITEM(rec, 0), PyTuple_GET_ITEM(rec, 1), written, PyTuple_GET_ITEM(rec, 3))
                 : one_entry(name, kind_obj(kind), written, before ? before : Py_None);
    } else {
        made = steal(check(PyTuple_New(at >= 0 ? n : n + 4)));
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

// rec without the entries whose positions `gone` lists, ascending (held).
inline py::object without(PyObject* rec, const Py_ssize_t* gone, size_t count) {
    const Py_ssize_t n = PyTuple_GET_SIZE(rec);
    py::object kept = steal(check(PyTuple_New(n - 4 * static_cast<Py_ssize_t>(count))));
    Py_ssize_t j = 0;
    size_t d = 0;
    for (Py_ssize_t i = 0; i < n; i += 4) {
        if (d < count && gone[d] == i) {
            ++d;
            continue;
        }
        for (Py_ssize_t q = 0; q < 4; ++q) PyTuple_SET_ITEM(kept.ptr(), j++, Py_NewRef(PyTuple_GET_ITEM(rec, i + q)));
    }
    return kept;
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

// How instances of t set an attribute: by object's own setting, by the IR
// classes' own (`attribute_set`, object's own setting with who wrote it
// kept), or by a __setattr__ of some other class's.
enum class Setting { kObject, kInstruction, kOther };
inline Setting setting_of(PyTypeObject* t) {
    if (t->tp_setattro == PyObject_GenericSetAttr) return Setting::kObject;
    static TypeTable<Setting> known;  // while the class's version tag holds
    return known.get(t, [](PyTypeObject* tt) {
        MethodObject* m = as_method_object(type_lookup(tt, ZYV_NAME("__setattr__")));
        return m && m->qualname && PyUnicode_CompareWithASCIIString(m->qualname, "IRBase.__setattr__") == 0
                   ? Setting::kInstruction
                   : Setting::kOther;
    });
}
// Whether setting an attribute on an instance of t is object's own setting,
// up to the keeping of who wrote it, which a run's write does itself.
inline bool plain_setattr(PyTypeObject* t) { return setting_of(t) != Setting::kOther; }
// Whether `name` is obj's own attribute alone, its class having none of that
// name: object's own access reads and sets it in the instance and runs no code
// of the class's.
inline bool instance_only(PyObject* obj, PyObject* name) { return !type_lookup(Py_TYPE(obj), name); }
// obj.name = value, as a run's write: kept in obj's record (`rec`, obj's
// record as just read) with what the field held before, unless an entry is
// kept already (the first write's before stays).  With `keep_items`, an exact
// list that the field held first is kept by its items (it may be changed in
// place).  `generic`: set by object's own setting (the IR classes'
// __setattr__ itself); else by the class's, which may be a user's that
// reaches the IR classes' own.
inline void write_on(PyObject* obj, py::object rec, PyObject* name, PyObject* value, bool keep_items, bool generic) {
    if (!generic) generic = plain_setattr(Py_TYPE(obj));
    Py_ssize_t at = find(rec.ptr(), name);
    py::object before;
    long kind = kValue;
    if (at >= 0) {  // kept in case the class's own setting takes the entry away
        kind = kind_of(rec.ptr(), at);
        before = borrow(PyTuple_GET_ITEM(rec.ptr(), at + 3));
    } else {
        before = generic_attr(obj, name);
        if (!before) kind = kAbsent;
        else if (keep_items && PyList_CheckExact(before.ptr())) {
            kind = kItems;
            before = steal(check(PyList_AsTuple(before.ptr())));
        }
    }
    // A descriptor of the class's, a class's own setting, or the value the
    // field held, going, may write the record; where none can (the value is
    // held as `before`), the record read stands.
    const bool ran_nothing = generic && at < 0 && instance_only(obj, name);
    if (generic) {
        generic_setattr(obj, name, value);
    } else if (given()) {
        setattr(obj, name, value);
    } else {  // no run in progress yet: the class's setting reaching ours is no caller's
        const Nobody nobody;
        setattr(obj, name, value);
    }
    if (!ran_nothing) {
        rec = record_of(obj);
        at = find(rec.ptr(), name);
    }
    if (at >= 0) {
        if (written_at(rec.ptr(), at) != value) put(obj, rec.ptr(), at, name, kind, value, nullptr);
        return;
    }
    if (kind < kValue || (kind != kAbsent && before.ptr() == value)) return;  // nothing to put back
    put(obj, rec.ptr(), -1, name, kind, value, kind == kAbsent ? nullptr : before.ptr());
}
inline void write(PyObject* obj, PyObject* name, PyObject* value, bool keep_items, bool generic) {
    if (!holds_attributes(obj)) return setattr(obj, name, value);
    write_on(obj, record_of(obj), name, value, keep_items, generic);
}

}  // namespace detail

// ---------------------------------------------------------------- the caller's writes
// A kernel's copy of an instruction placed before is tied to its original
// under "_placed_from" (zyv/placed.hpp): (original, seen, taken), the
// original's fields as the copy last took them, as the caller left them, and
// for each field the serial of the original's last caller write that the
// copy has accounted for.  Each write the caller makes on an instruction that
// holds a record and that a kernel has copied counts up a serial of that
// instruction's own for the field, under "_caller_writes" ({name: serial,
// "": the last}; a kernel's first copy of the instruction gives it the dict,
// empty: no copy reads a serial counted before it was made), so a copy tells
// a change the caller made on the original since it looked whatever its
// value, and a change the caller made on the copy after one on the original
// stays.
inline PyObject* link_key() { return ZYV_NAME("_placed_from"); }
inline PyObject* serials_key() { return ZYV_NAME("_caller_writes"); }

namespace detail {

// A name a copy keeps of its own, never taken from its original.  An
// interned name is one of them only as the very object (they are interned).
inline bool own_name(PyObject* name) {
    const std::array<PyObject*, 6> own = {ZYV_NAME("kernel"), ZYV_NAME("line"), ZYV_NAME("tag"),
                                          record_key(), link_key(), serials_key()};
    for (PyObject* o : own)
        if (name == o) return true;
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) return false;
    for (PyObject* o : own)
        if (same_name(name, o)) return true;
    return false;
}

// What the caller left in the field `name` that holds `value`: the value
// itself, or, where a run wrote it (the record `rec` says so), what the field
// held before; none (false) for a field a run added and for a list a run made
// or changed in place, which is no caller's.
inline bool callers_value(PyObject* rec, PyObject* name, PyObject* value, PyObject** out) {
    *out = value;
    if (!rec) return true;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(rec); i < n; i += 4) {
        if (!same_name(PyTuple_GET_ITEM(rec, i), name) || PyTuple_GET_ITEM(rec, i + 2) != value) continue;
        if (PyTuple_GET_ITEM(rec, i + 1) != int_const<kValue>()) return false;
        *out = PyTuple_GET_ITEM(rec, i + 3);
        return true;
    }
    return true;
}

// obj's serials (held), or a null object.
inline py::object serials_of(PyObject* obj) {
    py::object d = generic_attr(obj, serials_key());
    return d && PyDict_CheckExact(d.ptr()) ? d : py::object();
}
// The serial of name in serials (may be null): 0 when none.
inline long long serial_in(PyObject* serials, PyObject* name) {
    if (!serials) return 0;
    PyObject* v = PyDict_GetItemWithError(serials, name);  // str keys: no code runs
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return 0;
    }
    long long x = PyLong_CheckExact(v) ? PyLong_AsLongLong(v) : 0;
    if (x == -1 && PyErr_Occurred()) PyErr_Clear();
    return x;
}
inline void set_serial(PyObject* serials, PyObject* name, long long x) {
    py::object v = steal(check(PyLong_FromLongLong(x)));
    if (PyDict_SetItem(serials, name, v.ptr()) < 0) throw py::error_already_set();
}
// obj's serials (held), made empty where it has none.
inline py::object own_serials(PyObject* obj) {
    py::object serials = serials_of(obj);
    if (!serials) {
        serials = steal(check(PyDict_New()));
        generic_setattr(obj, serials_key(), serials.ptr());
    }
    return serials;
}

}  // namespace detail

// The caller wrote obj.name: the field's serial counted up where obj counts
// them, and on a copy the original's field as it stands now accounted for.
inline void caller_wrote(PyObject* obj, PyObject* name) {
    if (!PyUnicode_CheckExact(name) || detail::own_name(name)) return;
    if (py::object serials = detail::serials_of(obj)) {
        PyObject* last = ZYV_NAME("");
        py::object next = steal(check(PyLong_FromLongLong(detail::serial_in(serials.ptr(), last) + 1)));
        if (PyDict_SetItem(serials.ptr(), last, next.ptr()) < 0 || PyDict_SetItem(serials.ptr(), name, next.ptr()) < 0)
            throw py::error_already_set();
    }
    py::object link = generic_attr(obj, link_key());
    if (!link || !PyTuple_CheckExact(link.ptr()) || PyTuple_GET_SIZE(link.ptr()) != 3) return;
    PyObject *original = PyTuple_GET_ITEM(link.ptr(), 0), *seen = PyTuple_GET_ITEM(link.ptr(), 1),
             *taken = PyTuple_GET_ITEM(link.ptr(), 2);
    if (!PyDict_CheckExact(seen) || !PyDict_CheckExact(taken) || !holds_attributes(original)) return;
    py::object original_serials = detail::serials_of(original);
    detail::set_serial(taken, name, detail::serial_in(original_serials.ptr(), name));
    py::object current = generic_attr(original, name);
    if (!current) return;
    py::object rec = detail::record_of(original);
    PyObject* left;
    if (detail::callers_value(rec.ptr(), name, current.ptr(), &left) && PyDict_SetItem(seen, name, left) < 0)
        throw py::error_already_set();
}

namespace detail {
// forget(), given obj's record `rec` as it stands.
inline void forget_in(PyObject* obj, PyObject* rec, PyObject* name) {
    Py_ssize_t at = find(rec, name);
    if (at < 0) return;
    py::object kept = without(rec, &at, 1);
    generic_setattr(obj, record_key(), kept.ptr());
}
}  // namespace detail

// The field `name` of obj is no run's any longer: its entry leaves the record.
inline void forget(PyObject* obj, PyObject* name) {
    if (!holds_attributes(obj)) return;
    py::object rec = detail::record_of(obj);
    detail::forget_in(obj, rec.ptr(), name);
}

// obj, given to a run, holds a record (an empty one where no run wrote on it),
// so that what the run's stages write on it is the run's.
inline void mark(PyObject* obj) {
    if (!holds_attributes(obj) || detail::record_of(obj)) return;
    static PyObject* empty = PyTuple_New(0);
    generic_setattr(obj, record_key(), empty);
}

// The IR classes' __setattr__: obj.name = value by object's own setting, with
// who wrote it kept; made, where a run in progress on another thread holds
// obj, once that run has ended (RunCounts::wait_unheld).  A write while a run
// is in progress on this thread, on an instruction the run was given, is the
// run's; one on any other instruction then (one a stage made, one a kernel
// parsed inside a stage places) is set and nothing more; a write made while
// no run is in progress is the caller's, takes the field out of the record and
// counts its serial.  An instruction that holds no record (never given to a
// run nor copied by a kernel) is set and nothing more.
inline void attribute_set(PyObject* obj, PyObject* name, PyObject* value) {
    if (PyType_Check(obj)) {  // a class's namespace is changed by type's own setting alone
        PyErr_Format(PyExc_TypeError, "can't apply this __setattr__ to %s object", Py_TYPE(obj)->tp_name);
        throw py::error_already_set();
    }
    if (const RunCounts& counts = run_counts(); counts.in_progress && counts.wait_unheld) {
        // A write on an instruction a run on another thread holds waits for that run's end.
        Given* g = given();
        if (!(g && g->objects.count(obj)) && counts.wait_unheld(obj, name) < 0) throw py::error_already_set();
    }
    if (!value || !PyUnicode_Check(name) || detail::same_name(name, record_key()) ||
        detail::same_name(name, serials_key()) || !holds_attributes(obj))
        return generic_setattr(obj, name, value);
    py::object rec = detail::record_of(obj);
    if (!rec) return generic_setattr(obj, name, value);
    if (Given* g = given()) {  // a run in progress: its write, or one on an instruction it made
        if (g->objects.count(obj)) return detail::write_on(obj, std::move(rec), name, value, false, true);
        return generic_setattr(obj, name, value);
    }
    if (detail::instance_only(obj, name)) {  // nothing runs between: the record read stands
        detail::forget_in(obj, rec.ptr(), name);
        generic_setattr(obj, name, value);
    } else {  // a descriptor of the class's may write the record
        generic_setattr(obj, name, value);
        forget(obj, name);
    }
    caller_wrote(obj, name);
}

// obj.name = value as obj's class sets it (`setting`, the class's setting_of):
// the IR classes' own setting called directly.
inline void store(PyObject* obj, PyObject* name, PyObject* value, detail::Setting setting) {
    switch (setting) {
        case detail::Setting::kObject: return generic_setattr(obj, name, value);
        case detail::Setting::kInstruction: return attribute_set(obj, name, value);
        case detail::Setting::kOther: return setattr(obj, name, value);
    }
}
inline void store(PyObject* obj, PyObject* name, PyObject* value) {
    store(obj, name, value, detail::setting_of(Py_TYPE(obj)));
}
// How an instruction just made, which holds no record, sets its attributes.
inline detail::Setting setting_made(PyObject* obj) {
    detail::Setting setting = detail::setting_of(Py_TYPE(obj));
    return setting == detail::Setting::kInstruction ? detail::Setting::kObject : setting;
}
// obj.name = value on an instruction the caller has just made, which holds no
// record: as its class sets it, with no record to look for.
inline void store_made(PyObject* obj, PyObject* name, PyObject* value) {
    store(obj, name, value, setting_made(obj));
}
// How obj sets its attributes for the writes of one initialiser: object's own
// setting where it is the IR classes' own and obj holds no record (none of
// those writes is kept).  Read again after code that may give it one.
inline detail::Setting setting_for(PyObject* obj) {
    detail::Setting setting = detail::setting_of(Py_TYPE(obj));
    if (setting == detail::Setting::kInstruction && !detail::record_of(obj)) return detail::Setting::kObject;
    return setting;
}

// obj.name = value, as a run's write.
inline void set(PyObject* obj, PyObject* name, PyObject* value) { detail::write(obj, name, value, false, false); }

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
    py::object items = steal(check(PyList_AsTuple(list)));
    detail::put(obj, rec.ptr(), -1, name, kItems, list, items.ptr());
}

// obj.name = list as a compile's write of a nested list that may replace the
// one obj held (the items of the one held first are kept).
inline void set_list(PyObject* obj, PyObject* name, PyObject* list) { detail::write(obj, name, list, true, false); }

// Puts back what compiles wrote on obj and nothing changed since; whether obj
// holds a record.  The record stays for the fields put back, so that a run
// writing the same values again makes no new record; a field that something
// else changed leaves it.
inline bool undo(PyObject* obj) {
    if (!holds_attributes(obj)) return false;
    py::object rec = detail::record_of(obj);
    if (!rec) return false;
    PyObject* r = rec.ptr();
    const Py_ssize_t n = PyTuple_GET_SIZE(r);
    std::vector<Py_ssize_t> dropped;
    bool reset = false;
    for (Py_ssize_t i = 0; i < n; i += 4) {
        PyObject* name = PyTuple_GET_ITEM(r, i);
        PyObject* before = PyTuple_GET_ITEM(r, i + 3);
        long kind = detail::kind_of(r, i);
        if (!PyUnicode_Check(name) || kind < kValue) {
            dropped.push_back(i);
            continue;
        }
        py::object current = generic_attr(obj, name);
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
        } else if (detail::plain_setattr(Py_TYPE(obj))) {
            generic_setattr(obj, name, before);
        } else {
            const Nobody nobody;  // a put-back is nobody's write
            setattr(obj, name, before);
            reset = true;  // the class's own setting may have taken entries away
        }
    }
    if (dropped.empty() && !reset) return true;
    py::object kept = dropped.empty() ? rec : detail::without(r, dropped.data(), dropped.size());
    generic_setattr(obj, record_key(), kept.ptr());
    return true;
}

// ---------------------------------------------------------------- loaded instances
// A load (pickle) makes each int and float anew where the dump kept one
// object in two places, so a record no longer holds the very number its
// field holds.  `relink_loaded` gives the field back the record's object.
namespace detail {
// Whether a and b are one number made twice: exact ints of one value, or
// exact floats of the same bits (the sign of a zero too).
inline bool same_number(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (!PyLong_CheckExact(a) || !PyLong_CheckExact(b)) return false;
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);  // exact ints: no code runs
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace detail

// obj, whose attributes a load has just set, holds in each field a run wrote
// the record's object where the field holds the same number made anew: the
// run's write is told from the caller's as it was before the dump.  Only the
// instance's own dict is read and written (a property's setter, which may
// write a field of its own, is never run).
inline void relink_loaded(PyObject* obj) {
    if (!holds_attributes(obj)) return;
    py::object rec = detail::record_of(obj);
    PyObject* dict = peek_instance_dict(obj);
    if (!rec || !dict) return;
    py::object held = borrow(dict);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(rec.ptr()); i < n; i += 4) {
        PyObject* name = PyTuple_GET_ITEM(rec.ptr(), i);
        PyObject* written = PyTuple_GET_ITEM(rec.ptr(), i + 2);
        const long kind = detail::kind_of(rec.ptr(), i);
        if (!PyUnicode_CheckExact(name) || kind < kValue || kind == kItems) continue;  // a load keeps a list one object
        PyObject* current = PyDict_GetItemWithError(dict, name);  // an exact str key: no code runs
        if (!current) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (current != written && detail::same_number(current, written) && PyDict_SetItem(dict, name, written) < 0)
            throw py::error_already_set();
    }
}

// ---------------------------------------------------------------- what a stage puts into its list
// `copy`, just made as a copy of an instruction, is one a stage made, where a
// run is in progress on this thread.
inline void made(PyObject* copy) {
    Given* g = given();
    if (!g || !g->open) return;
    if (g->made.insert(copy)) g->held.push_back(borrow(copy));
}

// obj, an instruction that a stage of the run in progress on this thread has
// put into the list it returns, is given to the run as those of its list are
// at its start, unless the run was given it or a stage made it: what earlier
// runs wrote on it is put back, and what this run writes on it is the run's.
inline void take(PyObject* obj) {
    Given* g = given();
    if (!g || !g->open || g->objects.count(obj) || g->made.count(obj)) return;
    py::object held = borrow(obj);
    if (!undo(obj)) mark(obj);
    g = given();  // read again: the put-back may have run a class's own code
    if (g && g->open && g->objects.insert(obj)) g->held.push_back(std::move(held));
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
    py::object probe = steal(check(PyBaseObject_Type.tp_new(t, empty, nullptr)));
    generic_setattr(probe.ptr(), record_key(), Py_None);
}

}  // namespace zyv::written
