// An instruction object that a kernel's list holds more than once (a pulse
// returned again, `[shot] * 3`, one list used in two statements, a statement
// compiled again by a loop or a hook) is made its own at each place after the
// first, as the same instruction made afresh would be: the rules, the
// timing and the translator set fields of each instruction in place (its
// tag, its wait, the instructions it owns), which one object at two places
// would share.  Done once, when the parse ends, over the whole list, so that
// every route that adds to it is covered and a statement spends nothing; a
// kernel-function call that returns an instruction claimed already gets its
// copy at the call (`unclaimed`), before the front end sets its line and a
// receive's register.
#include "kernel.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace kn {

namespace {

// copy.copy of the instruction (its class's own copy protocol, a subclass's
// __slots__ and __dict__ included) with a tag of its own, and lists, dicts
// and sets of its own where it holds the first's (ir_sub, index_map).
py::object fresh_copy(PyObject* ir) {
    py::object copy = zyv::shallow_copy(ir);
    if (copy.ptr() == ir)
        zyv::raise(PyExc_TypeError, "the kernel holds a " + zyv::type_name(ir) +
                                        " more than once, and copy.copy gives that instruction itself, not one of "
                                        "its own for each place");
    zyv::setattr(copy.ptr(), ZYV_NAME("tag"), zyv::getattr(copy.ptr(), ZYV_NAME("generate_tag")).ptr());
    PyObject* dict = zyv::peek_instance_dict(copy.ptr());
    if (!dict) return copy;
    py::object held = zyv::borrow(dict);
    py::object items = zyv::steal(zyv::check(PyDict_Items(dict)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
        py::object own;
        if (PyList_CheckExact(value)) own = zyv::steal(zyv::check(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX)));
        else if (PyDict_CheckExact(value)) own = zyv::steal(zyv::check(PyDict_Copy(value)));
        else if (PySet_CheckExact(value)) own = zyv::steal(zyv::check(PySet_New(value)));
        if (own && PyDict_SetItem(dict, key, own.ptr()) < 0) throw py::error_already_set();
    }
    return copy;
}

}  // namespace

py::object unclaimed(PyObject* self, PyObject* ir) {
    // Held by the caller alone: made by this call, in no list.
    if (Py_REFCNT(ir) == 1) return zyv::borrow(ir);
    // Claimed by an earlier call: its line and kernel set.
    py::object line = zyv::getattr(ir, ZYV_NAME("line"));
    if (!(PyLong_CheckExact(line.ptr()) && !truth(line.ptr())) &&
        !zyv::getattr(ir, ZYV_NAME("kernel")).is_none())
        return fresh_copy(ir);
    // Placed by another route (an item of a value that a call returned): in
    // the list.
    py::object list = zyv::getattr(self, ZYV_NAME("instruction_list"));
    if (PyList_Check(list.ptr()))
        for (Py_ssize_t i = PyList_GET_SIZE(list.ptr()); i-- > 0;)
            if (PyList_GET_ITEM(list.ptr(), i) == ir) return fresh_copy(ir);
    return zyv::borrow(ir);
}

void own_instructions(PyObject* self) {
    py::object list = zyv::getattr(self, ZYV_NAME("instruction_list"));
    if (!PyList_Check(list.ptr())) return;
    py::object items = zyv::steal(zyv::check(PyList_AsTuple(list.ptr())));  // held: an address stays its own
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    {  // the common case, a list without an object twice, found by sorting its addresses
        if (n < 2) return;
        PyObject** first = &PyTuple_GET_ITEM(items.ptr(), 0);
        std::vector<PyObject*> sorted(first, first + n);
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return;
    }
    std::unordered_set<PyObject*> met;
    met.reserve(static_cast<size_t>(n));
    py::object ir_base, owned;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(items.ptr(), i);
        if (met.insert(x).second) continue;
        if (!ir_base) ir_base = global(N::IRBase);
        if (!isinstance(x, ir_base.ptr())) continue;
        if (!owned) owned = zyv::steal(zyv::check(PySequence_List(items.ptr())));
        py::object copy = fresh_copy(x);
        if (PyList_SetItem(owned.ptr(), i, copy.release().ptr()) < 0) throw py::error_already_set();
    }
    if (owned && PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, owned.ptr()) < 0) throw py::error_already_set();
}

}  // namespace kn
