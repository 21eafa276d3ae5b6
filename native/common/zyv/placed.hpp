// The copies a kernel places of instructions placed before, and what they
// keep of the instructions they were made from.
//
// A kernel places an instruction object that another kernel placed first (a
// module constant, a memoised pulse, a library's premade play) as a copy of
// its own, so that each kernel's compile writes its own objects.  A copy
// stays tied to its original (`make_own`): it keeps, under "_placed_from",
// the original and the original's attributes as the caller left them (a value
// a compile wrote there counted as the one it replaced, from the original's
// compile record).  Before each compile the copy takes every attribute that
// the caller has changed on the original since (`sync`), so a change made
// after the kernel was parsed reaches its compile as it does where the kernel
// holds the original itself.  The copy's own names (its kernel, line, tag and
// records) are never taken, nor what a run wrote on the original
// (zyv/written.hpp).  An attribute removed from the original, and a change
// made inside a list the original holds, are not followed.
//
// An instruction refers to another by its references (a play's `envelope`,
// an external-memory play's or load's `wave`); in a kernel that holds a copy
// of the instruction referred to, its own instructions refer to that copy,
// and to a copy of its own (not in its list) where it holds none, so a play
// reads what its own kernel's compile gave the envelope, never what another
// kernel's gave it.  The kernel front end ties the references when a parse
// ends; `prepare`, which a compile applies to its list before its first
// stage, ties again a reference that a change taken from an original moved.
#pragma once

#include "core.hpp"
#include "cpython.hpp"
#include "written.hpp"

#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zyv::placed {

using written::link_key;

// The names by which an instruction refers to another.
inline std::array<PyObject*, 2> reference_names() { return {ZYV_NAME("envelope"), ZYV_NAME("wave")}; }

// The words that follow the play checker's own ("The play-wave length is less
// than 2") where the play's envelope is not one its kernel places.
inline constexpr const char* kEnvelopeNotPlaced =
    "the play's envelope is not placed in this kernel (a copy, an unpickled one too, is another envelope): "
    "declare that envelope in the kernel (e: kv.Envelope = ...)";

namespace detail {

using written::detail::same_name;

using written::detail::callers_value;
using written::detail::own_name;

// A list, dict or set of its own for an exact one, else null.
inline py::object own_container(PyObject* value) {
    if (PyList_CheckExact(value)) return steal(check(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX)));
    if (PyDict_CheckExact(value)) return steal(check(PyDict_Copy(value)));
    if (PySet_CheckExact(value)) return steal(check(PySet_New(value)));
    return py::object();
}

// The original's attributes as the caller left them (a new dict).
inline py::object callers_attributes(PyObject* original) {
    py::object dict = steal(PyObject_GenericGetDict(original, nullptr));
    if (!dict) {
        PyErr_Clear();
        return py::object();
    }
    py::object items = steal(check(PyDict_Items(dict.ptr())));  // held: a value may run code when dropped
    py::object rec = written::detail::record_of(original);
    py::object out = steal(check(PyDict_New()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *name = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
        if (!PyUnicode_CheckExact(name) || own_name(name)) continue;
        PyObject* left;
        if (!callers_value(rec.ptr(), name, value, &left)) continue;
        if (PyDict_SetItem(out.ptr(), name, left) < 0) throw py::error_already_set();
    }
    return out;
}

inline void tie(PyObject* copy, PyObject* original, PyObject* attributes, PyObject* taken) {
    py::object link = steal(check(PyTuple_Pack(3, original, attributes, taken)));
    generic_setattr(copy, link_key(), link.ptr());
}

}  // namespace detail

// The tie of a copy (original, attributes, serials taken: zyv/written.hpp),
// held; null for an instruction that is no copy.
inline py::object link_of(PyObject* obj) {
    if (!holds_attributes(obj)) return py::object();
    py::object link = generic_attr(obj, link_key());
    if (link && (!PyTuple_CheckExact(link.ptr()) || PyTuple_GET_SIZE(link.ptr()) != 3 ||
                 !PyDict_CheckExact(PyTuple_GET_ITEM(link.ptr(), 1)) ||
                 !PyDict_CheckExact(PyTuple_GET_ITEM(link.ptr(), 2))))
        return py::object();
    return link;
}
// The instruction a copy was made from (held), else null.
inline py::object original_of(PyObject* obj) {
    py::object link = link_of(obj);
    return link ? borrow(PyTuple_GET_ITEM(link.ptr(), 0)) : py::object();
}

// Lists, dicts and sets of its own where the instance dict `dict` holds
// another's; with `rec`, the record of a run's writes, a value a run wrote is
// passed over (a run's whole-program map is not copied): its name is added to
// `passed`, for once the copy's undo has put back what the field held before.
inline void own_containers(PyObject* dict, PyObject* rec = nullptr, std::vector<py::object>* passed = nullptr) {
    py::object held_dict = borrow(dict);
    py::object items = steal(check(PyDict_Items(dict)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *name = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
        Py_ssize_t at = written::detail::find(rec, name);
        if (passed && at >= 0 && written::detail::written_at(rec, at) == value &&
            written::detail::kind_of(rec, at) != written::kItems) {
            passed->push_back(borrow(name));
            continue;
        }
        py::object own = detail::own_container(value);
        if (own && PyDict_SetItem(dict, name, own.ptr()) < 0) throw py::error_already_set();
    }
}

// The instructions of a list (a tuple of its items, held by the caller) by
// themselves and by the originals of its copies: the first place of each.
class Placements {
public:
    explicit Placements(PyObject* items) {
        const Py_ssize_t n = PyTuple_GET_SIZE(items);
        first_.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) first_.try_emplace(PyTuple_GET_ITEM(items, i), PyTuple_GET_ITEM(items, i));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* x = PyTuple_GET_ITEM(items, i);
            if (py::object o = original_of(x)) {
                first_.try_emplace(o.ptr(), x);
                originals_.push_back(std::move(o));
            }
        }
    }
    // The list's instruction that is `target` or the first made from it
    // (borrowed from the items), else null.
    PyObject* find(PyObject* target) const {
        auto at = first_.find(target);
        return at == first_.end() ? nullptr : at->second;
    }

private:
    std::unordered_map<PyObject*, PyObject*> first_;
    std::vector<py::object> originals_;  // held while they are keys
};

// `copy`, an instruction of its own that `holder` refers to and no list
// holds, takes the holder's kernel and line.
inline void placed_with(PyObject* copy, PyObject* holder) {
    for (PyObject* field : {ZYV_NAME("kernel"), ZYV_NAME("line")})
        setattr(copy, field, getattr(holder, field).ptr());
}

// `copy`, a shallow copy of an instruction, holds lists, dicts and sets of
// its own, and what compiles of the instruction wrote is put back on it: it
// stands as the caller left the instruction.  False where it keeps no
// attributes in an instance dict.
inline bool as_left(PyObject* copy) {
    PyObject* dict = peek_instance_dict(copy);
    if (!dict) return false;
    py::object rec = written::detail::record_of(copy);
    std::vector<py::object> passed;
    own_containers(dict, rec.ptr(), &passed);
    written::undo(copy);
    if (!passed.empty()) {  // what the undo put back there, of its own too
        py::object held = borrow(peek_instance_dict(copy));
        for (const py::object& name : passed) {
            PyObject* value = held ? PyDict_GetItemWithError(held.ptr(), name.ptr()) : nullptr;  // str keys
            if (!value) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            py::object own = detail::own_container(value);
            if (own && PyDict_SetItem(held.ptr(), name.ptr(), own.ptr()) < 0) throw py::error_already_set();
        }
    }
    return true;
}

// Makes `copy`, a shallow copy of `original`, an instruction of its own: a
// tag of its own, its own lists, dicts and sets, what compiles of the
// original wrote put back (it starts as the pulse was made), and tied to the
// original.
inline void make_own(PyObject* copy, PyObject* original) {
    setattr(copy, ZYV_NAME("tag"), getattr(copy, ZYV_NAME("generate_tag")).ptr());
    if (!as_left(copy)) return;
    if (py::object attributes = detail::callers_attributes(original)) {
        // Both hold a record, so that what the caller writes on either is counted.
        written::mark(original);
        written::mark(copy);
        py::object serials = written::detail::own_serials(original);  // counted from now on
        py::object taken = steal(check(PyDict_Copy(serials.ptr())));
        detail::tie(copy, original, attributes.ptr(), taken.ptr());
    }
}

// A reference of obj's (held), read by object's own attribute access, as the
// instruction's own methods find it: never what a class's __getattr__ answers
// for a name the instance does not hold.
inline py::object reference(PyObject* obj, PyObject* name) {
    return holds_attributes(obj) ? generic_attr(obj, name) : py::object();
}

// Sets on `copy` (tied by `link`) every attribute the caller changed on its
// original since the copy last looked, each as the caller's write
// (written::forget); true when one of them is a reference.  An error that
// setting one raises goes to `refused(copy, name)`, called while it is
// pending, which reports it or returns to let it go on as it is.
template <class Refused>
bool sync(PyObject* copy, const py::object& link, Refused&& refused) {
    PyObject* original = PyTuple_GET_ITEM(link.ptr(), 0);
    PyObject* seen = PyTuple_GET_ITEM(link.ptr(), 1);
    PyObject* taken = PyTuple_GET_ITEM(link.ptr(), 2);
    py::object dict = steal(PyObject_GenericGetDict(original, nullptr));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    py::object rec = written::detail::record_of(original);
    py::object serials = written::detail::serials_of(original);
    struct Change {
        py::object name, value;
        long long serial;
    };
    std::vector<Change> changed;
    {
        py::object items = steal(check(PyDict_Items(dict.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            PyObject *name = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
            if (!PyUnicode_CheckExact(name) || detail::own_name(name)) continue;
            PyObject* left;
            if (!detail::callers_value(rec.ptr(), name, value, &left)) continue;
            // Changed since the copy looked: written by the caller since (whatever its value), or
            // another object than it saw (a write that reached no __setattr__).
            const long long serial = serials ? written::detail::serial_in(serials.ptr(), name) : 0;
            const bool newer = serial && serial > written::detail::serial_in(taken, name);
            PyObject* before = PyDict_GetItemWithError(seen, name);  // str keys: no code runs
            if (!before && PyErr_Occurred()) throw py::error_already_set();
            if (before == left && !newer) continue;
            changed.push_back({borrow(name), borrow(left), serial});
        }
    }
    if (changed.empty()) return false;
    py::object now = steal(check(PyDict_Copy(seen)));
    py::object now_taken = steal(check(PyDict_Copy(taken)));
    bool reference = false;
    for (Change& c : changed) {
        py::object own = detail::own_container(c.value.ptr());
        if (PyObject_SetAttr(copy, c.name.ptr(), own ? own.ptr() : c.value.ptr()) < 0) {
            refused(copy, c.name.ptr());
            throw py::error_already_set();
        }
        written::forget(copy, c.name.ptr());
        if (PyDict_SetItem(now.ptr(), c.name.ptr(), c.value.ptr()) < 0) throw py::error_already_set();
        written::detail::set_serial(now_taken.ptr(), c.name.ptr(), c.serial);
        for (PyObject* r : reference_names()) reference |= detail::same_name(c.name.ptr(), r);
    }
    detail::tie(copy, original, now.ptr(), now_taken.ptr());
    return reference;
}

// `copy`, whose attributes a load has just set (its original's before it,
// as a dump writes an object that another's state holds first), holds in its
// tie the very objects its original's fields hold as the caller left them,
// where the load made the same number anew (zyv/written.hpp,
// relink_loaded): a change the caller makes on the original is told as it
// was before the dump.
inline void relink_loaded(PyObject* copy) {
    py::object link = link_of(copy);
    if (!link) return;
    PyObject* original = PyTuple_GET_ITEM(link.ptr(), 0);
    PyObject* seen = PyTuple_GET_ITEM(link.ptr(), 1);
    if (!holds_attributes(original)) return;
    py::object rec = written::detail::record_of(original);
    py::object dict = borrow(peek_instance_dict(original));  // as sync reads the original
    if (!dict) return;
    py::object items = steal(check(PyDict_Items(seen)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *name = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
        if (!PyUnicode_CheckExact(name)) continue;
        PyObject* current = PyDict_GetItemWithError(dict.ptr(), name);  // an exact str key: no code runs
        if (!current && PyErr_Occurred()) throw py::error_already_set();
        PyObject* left;
        if (!current || !detail::callers_value(rec.ptr(), name, current, &left)) continue;
        if (left != value && written::detail::same_number(left, value) && PyDict_SetItem(seen, name, left) < 0)
            throw py::error_already_set();
    }
}

// What a compile does first to the instructions of its list (an exact list,
// read by position): puts back what earlier compiles wrote (written::undo),
// brings each copy up to the changes the caller made on its original since
// (and each copy of its own that an instruction refers to), ties again a
// reference that such a change moved (to the instruction of the list that is
// the one referred to or a copy of it, else to a copy of its own), and gives
// each instruction and each it refers to a record (written::mark), so that
// what the run writes on them is the run's.  `refused` as for sync.
// `referred` gets the instructions the list's copies refer to that the list
// may not hold (the run is given them too).  `hold(obj)` is called with each
// instruction before anything is put back on it or taken into it, and with
// each copy of its own made here before a reference is tied to it.
template <class Refused, class Hold>
void prepare(PyObject* list, Refused&& refused, Hold&& hold, std::vector<py::object>& referred) {
    if (!PyList_CheckExact(list)) return;
    std::vector<py::object> moved;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        py::object item = borrow(PyList_GET_ITEM(list, i));
        hold(item.ptr());
        if (!written::undo(item.ptr())) written::mark(item.ptr());
        py::object link = link_of(item.ptr());
        if (!link) continue;  // an instruction it refers to is in the list, or a copy its copy refers to
        if (sync(item.ptr(), link, refused)) moved.push_back(item);
        for (PyObject* name : reference_names()) {
            py::object target = reference(item.ptr(), name);
            if (!target) continue;
            py::object tied = link_of(target.ptr());
            if (!tied) continue;
            hold(target.ptr());
            if (!written::undo(target.ptr())) written::mark(target.ptr());
            sync(target.ptr(), tied, refused);
            referred.push_back(std::move(target));
        }
    }
    if (moved.empty()) return;
    py::object items = steal(check(PyList_AsTuple(list)));
    const Placements placements(items.ptr());
    for (py::object& item : moved) {
        for (PyObject* name : reference_names()) {
            py::object target = reference(item.ptr(), name);
            if (!target) continue;
            if (PyObject* first = placements.find(target.ptr())) {
                if (first != target.ptr()) setattr(item.ptr(), name, first);
                continue;
            }
            if (!holds_attributes(target.ptr()) || !lookup_attr(target.ptr(), ZYV_NAME("generate_tag"))) continue;
            py::object own = shallow_copy(target.ptr());
            if (own.ptr() == target.ptr() || !holds_attributes(own.ptr())) continue;
            hold(own.ptr());
            make_own(own.ptr(), target.ptr());
            placed_with(own.ptr(), item.ptr());
            written::mark(own.ptr());
            setattr(item.ptr(), name, own.ptr());
            referred.push_back(std::move(own));
        }
    }
}

}  // namespace zyv::placed
