// IRBase.__getstate__: what a dump (pickle) keeps of an instruction.  The
// state is object's own, but for what would carry the compile that placed the
// instruction along with it:
//
// - its `kernel` (the field, and a compile record's value that is it) is
//   what the instruction's text reads of the kernel and nothing more: None
//   where the text reads nothing of it, else a types.SimpleNamespace holding
//   the kernel's name, its compile parameters of plain values (an
//   external-memory play's text reads them) and the entry of its
//   instr_target_map that a jump's text reads (its target's tag), so the
//   kernel function, its syntax tree and the stage classes of its
//   pass_params stay behind, and a build that has no class of this one's
//   loads it;
// - a run's whole-program map (`index_map`, the translator's write) keeps the
//   instruction's own entry, the one its text reads;
// - a nested list a run filled with the program's instructions (a trigger
//   wait's `ir_sub`) is kept as it was before the run, and leaves the record.
//
// What the runs wrote is otherwise kept, with its record (zyv/written.hpp),
// so a loaded instruction compiles as the same pulse made afresh.  A copy
// (IRBase.__copy__ and __deepcopy__, copy.cpp) takes the state as object's
// own gives it (`PlainState`).
#include "ir.hpp"

#include <zyv/written.hpp>

#include <vector>

namespace ir {
namespace {

thread_local PyObject* plain_for = nullptr;  // the instruction whose copy takes object's own state

PyObject* object_getstate() {
    static PyObject* f = zyv::type_lookup(&PyBaseObject_Type, ZYV_NAME("__getstate__"));
    return f;
}

// A compile parameter's value that a dump keeps: a number, a str, bytes,
// None or a numpy scalar (no class of the caller's travels with it).
bool plain_value(PyObject* v) {
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
        PyComplex_CheckExact(v) || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v))
        return true;
    static PyObject* generic = [] {
        py::object np = zyv::borrow(refs().np);
        return zyv::getattr(np.ptr(), ZYV_NAME("generic")).release().ptr();
    }();
    return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(generic));
}

// The kernel's compile parameters of plain values: the very dict where every
// entry is one (the instructions of one kernel then share it in a dump).
py::object plain_params(PyObject* kernel) {
    py::object params = zyv::lookup_attr(kernel, ZYV_NAME("compile_params"));
    if (!params || !PyDict_CheckExact(params.ptr())) return zyv::steal(zyv::check(PyDict_New()));
    py::object items = zyv::steal(zyv::check(PyDict_Items(params.ptr())));
    bool all = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()) && all; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        all = PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 0)) && plain_value(PyTuple_GET_ITEM(pair, 1));
    }
    if (all) return params;
    py::object kept = zyv::steal(zyv::check(PyDict_New()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
        if (PyUnicode_CheckExact(key) && plain_value(value) && PyDict_SetItem(kept.ptr(), key, value) < 0)
            throw py::error_already_set();
    }
    return kept;
}

// The entry of the kernel's instr_target_map for the instruction's target.
py::object target_entry(PyObject* self, PyObject* kernel) {
    py::object entry = zyv::steal(zyv::check(PyDict_New()));
    py::object target = zyv::generic_attr(self, ZYV_NAME("target"));
    if (!target || !zyv::holds_attributes(target.ptr())) return entry;
    py::object tag = zyv::generic_attr(target.ptr(), ZYV_NAME("tag"));
    py::object map = zyv::lookup_attr(kernel, ZYV_NAME("instr_target_map"));
    if (!tag || !PyUnicode_CheckExact(tag.ptr()) || !map || !PyDict_CheckExact(map.ptr())) return entry;
    PyObject* at = PyDict_GetItemWithError(map.ptr(), tag.ptr());  // an exact str key: no code runs
    if (!at) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return entry;
    }
    py::object held = zyv::borrow(at);
    if (PyDict_SetItem(entry.ptr(), tag.ptr(), held.ptr()) < 0) throw py::error_already_set();
    return entry;
}

// Whether the class's text reads the kernel's compile parameters (an
// external-memory play's), or its instr_target_map (a jump's); a text of the
// class's own may read either.
bool reads_params(const Dispatch& d) {
    if (!d.str_ours || !d.pack) return true;
    for (const RecipePart& p : d.pack->text)
        if (p.fn == piece_play_ddr) return true;
    return false;
}
bool reads_map(const Dispatch& d) {
    return !d.str_ours || d.check == Dispatch::target || d.check == Dispatch::call_mapping ||
           d.check == Dispatch::call;
}

// What the dump keeps of `kernel`, the kernel that placed self.
py::object saved_kernel(PyObject* self, PyObject* kernel) {
    const Dispatch d = dispatch(self);
    const bool params = reads_params(d), map = reads_map(d);
    if (!params && !map) return py::none();
    py::object name = zyv::lookup_attr(kernel, ZYV_NAME("name"));
    py::object kept = params ? plain_params(kernel) : zyv::steal(zyv::check(PyDict_New()));
    py::object entry = map ? target_entry(self, kernel) : zyv::steal(zyv::check(PyDict_New()));
    PyObject* argv[3] = {name && PyUnicode_CheckExact(name.ptr()) ? name.ptr() : Py_None, kept.ptr(), entry.ptr()};
    static PyObject* names = zyv::check(Py_BuildValue("(sss)", "name", "compile_params", "instr_target_map"));
    return zyv::steal(zyv::check(PyObject_Vectorcall(refs().namespace_cls, argv, 0, names)));
}

// Whether v is an exact list that holds an instruction.
bool holds_instructions(PyObject* v) {
    if (!PyList_CheckExact(v)) return false;
    py::object items = zyv::steal(zyv::check(PyList_AsTuple(v)));
    auto* base = reinterpret_cast<PyTypeObject*>(rows().front().cls);  // IRBase: a type test runs no code
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i)
        if (PyObject_TypeCheck(PyTuple_GET_ITEM(items.ptr(), i), base)) return true;
    return false;
}

// The attributes `dict` (object's own state) as the dump keeps them: the
// same dict where nothing changes, else a new one.
py::object saved_attributes(PyObject* self, PyObject* dict) {
    PyObject* kernel_key = ZYV_NAME("kernel");
    PyObject* map_key = ZYV_NAME("index_map");
    py::object held = zyv::borrow(dict);
    py::object kernel = zyv::borrow(PyDict_GetItemWithError(dict, kernel_key));  // exact str keys: no code runs
    if (!kernel && PyErr_Occurred()) throw py::error_already_set();
    py::object rec = zyv::borrow(PyDict_GetItemWithError(dict, zyv::written::record_key()));
    if (!rec && PyErr_Occurred()) throw py::error_already_set();
    if (rec && (!PyTuple_CheckExact(rec.ptr()) || PyTuple_GET_SIZE(rec.ptr()) % 4)) rec = py::object();

    py::object kernel_kept;  // what the dump keeps of the kernel, where it keeps another object
    if (kernel && kernel.ptr() != Py_None && Py_TYPE(kernel.ptr()) != reinterpret_cast<PyTypeObject*>(refs().namespace_cls))
        kernel_kept = saved_kernel(self, kernel.ptr());

    // The record's entries, as the dump keeps them.
    py::object out;
    auto own = [&]() -> PyObject* {
        if (!out) out = zyv::steal(zyv::check(PyDict_Copy(dict)));
        return out.ptr();
    };
    std::vector<py::object> entries;  // four items an entry
    bool record_changed = false;
    const Py_ssize_t n = rec ? PyTuple_GET_SIZE(rec.ptr()) : 0;
    for (Py_ssize_t i = 0; i < n; i += 4) {
        PyObject* name = PyTuple_GET_ITEM(rec.ptr(), i);
        py::object kind = zyv::borrow(PyTuple_GET_ITEM(rec.ptr(), i + 1));
        py::object written = zyv::borrow(PyTuple_GET_ITEM(rec.ptr(), i + 2));
        py::object before = zyv::borrow(PyTuple_GET_ITEM(rec.ptr(), i + 3));
        PyObject* current = PyUnicode_CheckExact(name) ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (!current && PyErr_Occurred()) throw py::error_already_set();
        py::object current_held = zyv::borrow(current);  // the tag's look-up below may run code
        const long k = zyv::written::detail::kind_of(rec.ptr(), i);
        if (current == written.ptr() && k >= zyv::written::kValue && holds_instructions(written.ptr())) {
            // The program's instructions nested by a run: the field as it was before the run.
            if (k == zyv::written::kAbsent) {
                if (PyDict_DelItem(own(), name) < 0) throw py::error_already_set();
            } else {
                py::object was = k == zyv::written::kItems && PyTuple_CheckExact(before.ptr())
                                     ? zyv::steal(zyv::check(PySequence_List(before.ptr())))
                                     : before;
                if (PyDict_SetItem(own(), name, was.ptr()) < 0) throw py::error_already_set();
            }
            record_changed = true;
            continue;
        }
        if (current && current == written.ptr() && k == zyv::written::kValue &&
            zyv::written::detail::same_name(name, map_key) && PyDict_CheckExact(current)) {
            // The whole program's map: the instruction's own entry.
            py::object tag = zyv::generic_attr(self, ZYV_NAME("tag"));
            py::object own_entry = zyv::steal(zyv::check(PyDict_New()));
            PyObject* at = tag && PyUnicode_CheckExact(tag.ptr()) ? PyDict_GetItemWithError(current, tag.ptr()) : nullptr;
            if (!at && PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_GET_SIZE(current) == (at ? 1 : 0)) {
                own_entry = written;  // already no more than that
            } else if (at) {
                py::object value = zyv::borrow(at);
                if (PyDict_SetItem(own_entry.ptr(), tag.ptr(), value.ptr()) < 0) throw py::error_already_set();
            }
            if (own_entry.ptr() != written.ptr()) {
                if (PyDict_SetItem(own(), name, own_entry.ptr()) < 0) throw py::error_already_set();
                written = own_entry;
                record_changed = true;
            }
        }
        if (kernel_kept) {
            if (written.ptr() == kernel.ptr()) written = kernel_kept, record_changed = true;
            if (before.ptr() == kernel.ptr()) before = kernel_kept, record_changed = true;
        }
        entries.push_back(zyv::borrow(name));
        entries.push_back(std::move(kind));
        entries.push_back(std::move(written));
        entries.push_back(std::move(before));
    }
    if (kernel_kept && PyDict_SetItem(own(), kernel_key, kernel_kept.ptr()) < 0) throw py::error_already_set();
    if (record_changed) {
        py::object kept = zyv::steal(zyv::check(PyTuple_New(static_cast<Py_ssize_t>(entries.size()))));
        for (size_t i = 0; i < entries.size(); ++i)
            PyTuple_SET_ITEM(kept.ptr(), static_cast<Py_ssize_t>(i), entries[i].release().ptr());
        if (PyDict_SetItem(own(), zyv::written::record_key(), kept.ptr()) < 0) throw py::error_already_set();
    }
    return out ? out : held;
}

py::object getstate_body(const Call& c) {
    no_args(c, "IRBase.__getstate__");
    PyObject* self = c.self();
    py::object state = zyv::call(object_getstate(), self);
    if (self == plain_for || !zyv::holds_attributes(self)) return state;
    PyObject* attributes = state.ptr();
    PyObject* slots = nullptr;
    if (PyTuple_CheckExact(attributes) && PyTuple_GET_SIZE(attributes) == 2) {  // (attributes, slots)
        slots = PyTuple_GET_ITEM(attributes, 1);
        attributes = PyTuple_GET_ITEM(attributes, 0);
    }
    if (!PyDict_CheckExact(attributes)) return state;
    py::object kept = saved_attributes(self, attributes);
    if (kept.ptr() == attributes) return state;
    if (!slots) return kept;
    return zyv::steal(zyv::check(PyTuple_Pack(2, kept.ptr(), slots)));
}

}  // namespace

PlainState::PlainState(PyObject* self) : outer_(plain_for) { plain_for = self; }
PlainState::~PlainState() { plain_for = outer_; }

FastFn getstate_fn() { return zyv::entry<getstate_body>; }

}  // namespace ir
