// Every instruction a kernel places is its own: it carries the kernel
// (`kernel`) and the line of the statement that placed it (`line`), and an
// instruction object that is placed again (a pulse returned again, `[shot] *
// 3`, one list used in two statements, a statement compiled again by a loop
// or a hook, a module constant that another kernel placed) is made its own at
// each place after the first, as the same instruction made afresh would be:
// the rules, the timing and the translator set fields of each instruction in
// place (its tag, its wait, the instructions it owns), which one object at
// two places would share.
//
// Whether an object was placed before is read from its `kernel`: a statement
// takes one that no kernel placed, or that this kernel placed at this very
// line (the statement's call claimed it, or the statement is compiled again),
// and claims a copy of any other (`placed`); a kernel-function call takes the
// object its function made, or one that no kernel placed, and claims a copy of
// any other (`unclaimed`).  An object placed twice by this kernel at one line
// is made its own when the parse ends, over the whole list, so that every
// route that adds to it is covered (`own_instructions`).
#include "kernel.hpp"

#include <zyv/handling.hpp>
#include <zyv/written.hpp>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace kn {

namespace {

// "None", else the value's class with its article: "a dict", "an Ir".
std::string value_words(PyObject* v) {
    if (v == Py_None) return "None";
    std::string n = zyv::type_name(v);
    return article(n) + n;
}

// Refuses the copy of `ir` that copy.copy failed to make, at `node`, else at
// the statement of the instruction's line.
[[noreturn]] void refuse_copy(PyObject* self, PyObject* ir, PyObject* node, const std::string& how) {
    py::object at = node ? zyv::borrow(node) : zyv::call_method(self, ZYV_NAME("node_line"), ir);
    parse_error(self, at.ptr(), value_words(ir) + " placed before is placed as a copy of its own, and " + how);
}

// Lists, dicts and sets of its own where the instance dict holds another's.
void own_containers(PyObject* dict) {
    py::object held_dict = zyv::borrow(dict);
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
}

// copy.copy of the instruction (its class's own copy protocol, a subclass's
// __slots__ and __dict__ included) with a tag of its own, and lists, dicts
// and sets of its own where it holds the first's (ir_sub, index_map).  A copy
// that raises (the exception the refusal's __context__), or gives no
// instruction, is refused at `node`, the kernel's node that places it (null:
// the statement of the instruction's line).
py::object fresh_copy(PyObject* self, PyObject* ir, PyObject* node) {
    py::object held = zyv::borrow(ir);
    py::object copy;
    try {
        copy = zyv::shallow_copy(ir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
        zyv::Handling cause;
        try {
            refuse_copy(self, ir, node, "copy.copy could not make it (" + exception_words(cause.value()) + ")");
        } catch (py::error_already_set& again) {
            again.restore();
            cause.rethrow();
        }
    }
    if (copy.ptr() == ir)
        zyv::raise(PyExc_TypeError, "the kernel holds " + value_words(ir) +
                                        " more than once, and copy.copy gives that instruction itself, not one of "
                                        "its own for each place");
    if (!isinstance(copy.ptr(), global(N::IRBase).ptr()))
        refuse_copy(self, ir, node, "copy.copy gives " + value_words(copy.ptr()) + " for it, not an IR instruction");
    zyv::setattr(copy.ptr(), ZYV_NAME("tag"), zyv::getattr(copy.ptr(), ZYV_NAME("generate_tag")).ptr());
    PyObject* dict = zyv::peek_instance_dict(copy.ptr());
    if (!dict) return copy;
    own_containers(dict);
    // What compiles of the first wrote is put back on the copy, which starts
    // as the pulse was made (the timing simulator reads it before any run).
    zyv::written::undo(copy.ptr());
    return copy;
}

}  // namespace

py::object placed(PyObject* self, PyObject* ir, PyObject* line, PyObject* node) {
    py::object kernel = zyv::getattr(ir, ZYV_NAME("kernel"));
    if (kernel.ptr() == self) {  // this kernel's at this line: the statement's call claimed it, or it is compiled again
        py::object at = zyv::getattr(ir, ZYV_NAME("line"));
        if (at.ptr() == line || equal(at.ptr(), line)) return zyv::borrow(ir);
    }
    py::object own = kernel.is_none() ? zyv::borrow(ir) : fresh_copy(self, ir, node);
    zyv::setattr(own.ptr(), ZYV_NAME("line"), line);
    zyv::setattr(own.ptr(), ZYV_NAME("kernel"), self);
    return own;
}

py::object unclaimed(PyObject* self, PyObject* ir, PyObject* call) {
    // Held by the caller alone: made by this call, in no list.
    if (Py_REFCNT(ir) == 1) return zyv::borrow(ir);
    if (zyv::getattr(ir, ZYV_NAME("kernel")).is_none()) return zyv::borrow(ir);
    return fresh_copy(self, ir, call);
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
        py::object copy = fresh_copy(self, x, nullptr);
        if (PyList_SetItem(owned.ptr(), i, copy.release().ptr()) < 0) throw py::error_already_set();
    }
    if (owned && PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, owned.ptr()) < 0) throw py::error_already_set();
}

}  // namespace kn
