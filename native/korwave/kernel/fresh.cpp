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
#include "values.hpp"

#include <zyv/handling.hpp>
#include <zyv/placed.hpp>

#include <algorithm>
#include <unordered_map>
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
// the statement of the line of `located` (the instruction itself by default).
[[noreturn]] void refuse_copy(PyObject* self, PyObject* ir, PyObject* node, PyObject* located, const std::string& how) {
    py::object at = node ? zyv::borrow(node) : zyv::call_method(self, ZYV_NAME("node_line"), located ? located : ir);
    parse_error(self, at.ptr(), value_words(ir) + " placed before is placed as a copy of its own, and " + how);
}

// copy.copy of the instruction (its class's own copy protocol, a subclass's
// __slots__ and __dict__ included) with a tag of its own, and lists, dicts
// and sets of its own where it holds the first's (ir_sub, index_map).  A copy
// that raises (the exception the refusal's __context__), or gives no
// instruction, is refused at `node` (one that is the instruction itself with
// TypeError), the kernel's node that places it (null:
// the statement of the line of `located`, the instruction itself by default).
py::object fresh_copy(PyObject* self, PyObject* ir, PyObject* node, PyObject* located = nullptr) {
    py::object held = zyv::borrow(ir);
    py::object copy;
    try {
        copy = zyv::shallow_copy(ir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
        zyv::Handling cause;
        try {
            refuse_copy(self, ir, node, located, "copy.copy could not make it (" + exception_words(cause.value()) + ")");
        } catch (py::error_already_set& again) {
            again.restore();
            cause.rethrow();
        }
    }
    if (copy.ptr() == ir) {
        py::object at = node ? zyv::borrow(node) : zyv::call_method(self, ZYV_NAME("node_line"), located ? located : ir);
        py::object words = str("the kernel holds " + value_words(ir) +
                               " more than once, and copy.copy gives that instruction itself, not one of its own for "
                               "each place");
        raise_at(self, PyExc_TypeError, at.ptr(), words.ptr());
    }
    if (!isinstance(copy.ptr(), global(N::IRBase).ptr()))
        refuse_copy(self, ir, node, located, "copy.copy gives " + value_words(copy.ptr()) + " for it, not an IR instruction");
    // What compiles of the first wrote is put back on the copy, which starts
    // as the pulse was made (the timing simulator reads it before any run),
    // and it follows what the caller changes on the first afterwards.
    zyv::placed::make_own(copy.ptr(), ir);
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

namespace {

// An instruction object that the list holds again is made its own at each
// later place; true when the list changed.
bool own_repeated(PyObject* self, PyObject* list, PyObject* items) {
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    {  // the common case, a list without an object twice, found by sorting its addresses
        if (n < 2) return false;
        PyObject** first = &PyTuple_GET_ITEM(items, 0);
        std::vector<PyObject*> sorted(first, first + n);
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return false;
    }
    std::unordered_set<PyObject*> met;
    met.reserve(static_cast<size_t>(n));
    py::object ir_base, owned;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(items, i);
        if (met.insert(x).second) continue;
        if (!ir_base) ir_base = global(N::IRBase);
        if (!isinstance(x, ir_base.ptr())) continue;
        if (!owned) owned = zyv::steal(zyv::check(PySequence_List(items)));
        py::object copy = fresh_copy(self, x, nullptr);
        if (PyList_SetItem(owned.ptr(), i, copy.release().ptr()) < 0) throw py::error_already_set();
    }
    if (owned && PyList_SetSlice(list, 0, PY_SSIZE_T_MAX, owned.ptr()) < 0) throw py::error_already_set();
    return bool(owned);
}

// Each reference of the list's instructions (a play's envelope, an
// external-memory play's or load's waveform) to an instruction that the list
// does not hold itself is tied to the first instruction of the list made from
// it (a copy of it), else to a copy of its own that no list holds.  Where the
// instruction that refers is the caller's own object, it is replaced in the
// list by a copy of its own, so the caller's keeps its references.
void own_references(PyObject* self, PyObject* list, PyObject* items) {
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    struct Ref {
        Py_ssize_t at;
        PyObject* name;
        py::object target;
    };
    std::vector<Ref> refs;
    py::object ir_base;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(items, i);
        for (PyObject* name : zyv::placed::reference_names()) {
            py::object target = zyv::placed::reference(x, name);
            if (!target || plain(target.ptr()) || is_array(target.ptr())) continue;
            if (!ir_base) ir_base = global(N::IRBase);
            if (isinstance(target.ptr(), ir_base.ptr())) refs.push_back({i, name, std::move(target)});
        }
    }
    if (refs.empty()) return;
    // The instructions referred to that the list holds itself: found in one
    // pass over the list that ends once all are met (most kernels refer to
    // the few envelopes they declare first).
    {
        std::unordered_map<PyObject*, bool> met;
        for (const Ref& r : refs) met.try_emplace(r.target.ptr(), false);
        size_t unmet = met.size();
        for (Py_ssize_t i = 0; i < n && unmet; ++i) {
            auto at = met.find(PyTuple_GET_ITEM(items, i));
            if (at != met.end() && !at->second) at->second = true, --unmet;
        }
        std::erase_if(refs, [&](const Ref& r) { return met[r.target.ptr()]; });
        if (refs.empty()) return;
    }
    const zyv::placed::Placements placements(items);
    std::unordered_map<PyObject*, py::object> own;  // a target no instruction of the list is made from -> its copy
    py::object owned;                               // the list's items, once one is replaced
    for (Ref& r : refs) {
        PyObject* holder = owned ? PyList_GET_ITEM(owned.ptr(), r.at) : PyTuple_GET_ITEM(items, r.at);
        py::object held = zyv::borrow(holder);
        py::object target;
        if (PyObject* first = placements.find(r.target.ptr())) {
            target = zyv::borrow(first);
        } else if (auto made = own.find(r.target.ptr()); made != own.end()) {
            target = made->second;
        } else {
            target = fresh_copy(self, r.target.ptr(), nullptr, holder);
            zyv::placed::placed_with(target.ptr(), holder);
            own.emplace(r.target.ptr(), target);
        }
        if (!zyv::placed::link_of(holder)) {  // the caller's own: a copy of its own takes its place
            if (!owned) owned = zyv::steal(zyv::check(PySequence_List(items)));
            py::object copy = fresh_copy(self, holder, nullptr);
            if (PyList_SetItem(owned.ptr(), r.at, copy.inc_ref().ptr()) < 0)
                throw py::error_already_set();
            held = copy;
        }
        zyv::setattr(held.ptr(), r.name, target.ptr());
    }
    if (owned && PyList_SetSlice(list, 0, PY_SSIZE_T_MAX, owned.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

void own_instructions(PyObject* self) {
    py::object list = zyv::getattr(self, ZYV_NAME("instruction_list"));
    if (!PyList_Check(list.ptr())) return;
    py::object items = zyv::steal(zyv::check(PyList_AsTuple(list.ptr())));  // held: an address stays its own
    if (own_repeated(self, list.ptr(), items.ptr())) items = zyv::steal(zyv::check(PyList_AsTuple(list.ptr())));
    own_references(self, list.ptr(), items.ptr());
}

}  // namespace kn
