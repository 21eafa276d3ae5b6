// The blocks: InsIF and InsElse (conditional) and InsLoop, their state and
// members; each is expanded in place into waits and jumps when the enclosing
// queue compiles (expand.cpp).
#include "kw.hpp"

#include <unordered_set>
#include <vector>

namespace kw {

// ---------------------------------------------------------------- shared
// from_channel(cls, channel): cls() with its channel set.
py::object block_from_channel(const Call& c) {
    auto a = zyv::bound(c, kFromChannel);
    py::object block = zyv::call(c.self());
    zyv::setattr(block.ptr(), ZYV_NAME("channel"), a[0]);
    return block;
}

// Variables of a block live in its channel's table, beside the channel's own
// variables and the loop counters.
py::object block_map_var(const Call& c) {
    auto a = zyv::bound(c, kBlockMapVar);
    py::object channel = zyv::getattr(c.self(), ZYV_NAME("channel"));
    return zyv::call_method(channel.ptr(), ZYV_NAME("_map_var"), a[0]);
}

namespace {

void block_init(PyObject* cls, const Call& c, const Params<2>& p) {
    auto a = zyv::bound(c, p);
    init_next(cls, c.self(), {or_default(a[0], Py_None), or_default(a[1], Py_None)});
}

}  // namespace

// ---------------------------------------------------------------- dropped blocks
// clear() marks the blocks it drops in their own __dict__ (`_dropped`); a
// block keeps the mark for good, so that it refuses what would go nowhere.
bool is_dropped(PyObject* block) {
    PyObject* dict = zyv::peek_instance_dict(block);
    if (!dict) return false;
    // Held while probed: a key of another kind may compare by code of its own
    // that replaces the instance's dict.
    Py_INCREF(dict);
    PyObject* mark = PyDict_GetItemWithError(dict, ZYV_NAME("_dropped"));
    Py_DECREF(dict);
    if (!mark && PyErr_Occurred()) throw py::error_already_set();
    return mark == Py_True;  // compared at once: borrowed
}

std::vector<py::object> blocks_within(PyObject* queue) {
    static IsinstanceTable kept;
    py::object queue_cls = global(G::InstructionQ);
    std::vector<py::object> found;       // the blocks, held
    std::unordered_set<PyObject*> seen;  // the same, to find each once
    std::vector<py::object> open;        // found blocks whose own blocks are still to be found
    auto take = [&](PyObject* item) {
        if (!item || !kept_isinstance(kept, item, queue_cls.ptr()) || is_dropped(item)) return;
        if (!seen.insert(item).second) return;
        found.push_back(zyv::borrow(item));
        open.push_back(zyv::borrow(item));
    };
    auto take_items = [&](PyObject* owner) {
        py::object items = zyv::lookup_attr(owner, ZYV_NAME("i_set"));
        if (!items) return;
        PyObject* raw_iter = PyObject_GetIter(items.ptr());
        if (!raw_iter) {  // no list of items: nothing in it to drop
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        py::object iter = zyv::steal(raw_iter);
        while (PyObject* raw = PyIter_Next(iter.ptr())) {
            py::object item = zyv::steal(raw);
            take(item.ptr());
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    };
    take_items(queue);
    while (!open.empty()) {  // a loop, not a recursion: blocks nest to any depth
        py::object block = std::move(open.back());
        open.pop_back();
        take_items(block.ptr());
        if (isinstance(block.ptr(), G::InsIF)) take(bound_else(block.ptr()).ptr());
    }
    return found;
}

void mark_dropped(const std::vector<py::object>& blocks) {
    for (const py::object& block : blocks) {
        py::object dict = zyv::steal(PyObject_GenericGetDict(block.ptr(), nullptr));
        if (!dict || PyDict_SetItem(dict.ptr(), ZYV_NAME("_dropped"), Py_True) < 0) throw py::error_already_set();
    }
}

// ---------------------------------------------------------------- InsIF
// The else block bound to an if block lives in its __dict__ under `ins_else`,
// read through InsIF's property `ins_else` (below).  A subclass with an
// `ins_else` of its own keeps it: an entry of that name would hide a method,
// so the else block bound to such a block is kept under `_else` instead.
namespace {

bool keeps_else_property(PyObject* if_block) {
    return zyv::type_lookup(if_block, ZYV_NAME("ins_else")) == refs().else_property;
}

}  // namespace

py::object bound_else(PyObject* if_block) {
    return zyv::instance_attr(if_block, keeps_else_property(if_block) ? ZYV_NAME("ins_else") : ZYV_NAME("_else"));
}

py::object expanded_else(PyObject* if_block) {
    py::object bound = bound_else(if_block);
    if (!bound || !isinstance(bound.ptr(), G::InsElse)) return py::object();
    return bound;
}

void bind_else(PyObject* if_block, PyObject* else_block) {
    if (!PyObject_TypeCheck(if_block, reinterpret_cast<PyTypeObject*>(refs().InsIF)) || keeps_else_property(if_block))
        zyv::setattr(if_block, ZYV_NAME("ins_else"), else_block);
    else
        zyv::setattr(if_block, ZYV_NAME("_else"), else_block);
}

py::object if_init(const Call& c) {
    block_init(refs().InsIF, c, kIfInit);
    PyObject* self = c.self();
    zyv::setattr(self, ZYV_NAME("channel"), Py_None);
    zyv::setattr(self, ZYV_NAME("key_ins"), Py_None);
    if (keeps_else_property(self)) zyv::setattr(self, ZYV_NAME("ins_else"), Py_None);
    return py::none();
}

// `ins_else` of an if block is two things: its bound else block, which the
// expansion and users read, and the method that opens an else in the block's
// body, as on every queue.  The bound block is kept in the instance's own
// __dict__ under that name, behind this data descriptor:
// - reading it gives the InsElse bound by the channel's ins_else, or whatever
//   else was stored there; while nothing is (None, or no entry), it gives the
//   method InsChannel.ins_else bound to the block, which counts as no else
//   block for the expansion;
// - so `block.ins_else()` opens the else of the if block opened last in the
//   block: through the method, or through the bound else block, whose call
//   (else_call) opens it in its own if block.
py::object if_else_get(const Call& c) {
    zyv::need_args(c, 1, "ins_else");
    PyObject* self = c.self();
    py::object stored = zyv::instance_attr(self, ZYV_NAME("ins_else"));
    if (stored && !stored.is_none()) return stored;
    return zyv::next_attr(refs().InsIF, self, ZYV_NAME("ins_else"));
}

py::object if_else_set(const Call& c) {
    zyv::need_args(c, 2, "ins_else");
    py::object dict = zyv::steal(PyObject_GenericGetDict(c.self(), nullptr));
    if (PyDict_SetItem(dict.ptr(), ZYV_NAME("ins_else"), c.args[1]) < 0) throw py::error_already_set();
    return py::none();
}

py::object if_formula_get(const Call& c) {
    zyv::need_args(c, 1, "formula");
    py::object cls_name = zyv::getattr(reinterpret_cast<PyObject*>(Py_TYPE(c.self())), ZYV_NAME("__name__"));
    raise_text(PyExc_RuntimeError, {text(cls_name.ptr()), ".formula is a static property"});
}

py::object if_formula_set(const Call& c) {
    zyv::need_args(c, 2, "formula");
    PyObject *self = c.self(), *formula = c.args[1];
    zyv::require_exact(formula, &PyUnicode_Type, "formula");
    static PyObject* blank = PyUnicode_InternFromString(" ");
    static PyObject* nothing = PyUnicode_InternFromString("");
    static PyObject* equals = PyUnicode_InternFromString("==");
    py::object compact = zyv::steal(PyUnicode_Replace(formula, blank, nothing, -1));
    py::object pieces = zyv::steal(PyUnicode_Split(compact.ptr(), equals, -1));
    if (PyList_GET_SIZE(pieces.ptr()) != 2)
        zyv::raise(PyExc_RuntimeError, "The format of formula should be [name] == [value]");
    PyObject* name = PyList_GET_ITEM(pieces.ptr(), 0);
    PyObject* value_text = PyList_GET_ITEM(pieces.ptr(), 1);

    py::object channel = zyv::getattr(self, ZYV_NAME("channel"));
    py::object table = zyv::getattr(channel.ptr(), ZYV_NAME("symbol_set"));
    py::object key;
    if (zyv::contains(table.ptr(), name)) {
        py::object cls = global(G::QInsJumpWithReg);
        py::object reg = zyv::steal(PyObject_GetItem(table.ptr(), name));
        py::object value = zyv::parse_int(value_text, 10);
        py::object tag = fresh_tag(self);
        key = build(cls.ptr(), ZYV_NAMES("tag", "reg", "value", "target"), {tag.ptr(), reg.ptr(), value.ptr(), Py_None});
    } else {
        py::object judges = zyv::getattr(self, ZYV_NAME("ch_judge_name"));
        if (!zyv::contains(judges.ptr(), name))
            raise_text(PyExc_RuntimeError, {"The specified variable ", name, " does not exist"});
        py::object v = zyv::parse_int(value_text, 10);
        PyObject* zero = zyv::int_const<0>();
        PyObject* one = zyv::int_const<1>();
        if (!zyv::equal(v.ptr(), zero) && !zyv::equal(v.ptr(), one))
            raise_text(PyExc_RuntimeError,
                       {"The format of formula [name] == [value], value should in [0, 1], not ", value_text});
        py::object pair = zyv::steal(PyObject_GetItem(judges.ptr(), name));
        py::object mask = zyv::steal(PySequence_GetItem(pair.ptr(), 0));
        py::object bit = zyv::steal(PySequence_GetItem(pair.ptr(), 1));
        py::object cls = global(G::QInsJumpWithJudge);
        py::object value = zyv::steal(PyNumber_Lshift(v.ptr(), bit.ptr()));
        py::object tag = fresh_tag(self);
        key = build(cls.ptr(), ZYV_NAMES("tag", "value", "mask", "target"), {tag.ptr(), value.ptr(), mask.ptr(), Py_None});
    }
    zyv::setattr(self, ZYV_NAME("key_ins"), key.ptr());
    return py::none();
}

py::object branch_capture(const Call& c) {
    zyv::bound(c, kBranchCapture);
    refuse_closed_block(c.self(), "capture");
    zyv::raise(PyExc_RuntimeError, "Capture is not allowed to call in a branch structure");
}

// ---------------------------------------------------------------- InsElse
py::object else_init(const Call& c) {
    block_init(refs().InsElse, c, kElseInit);
    PyObject* self = c.self();
    zyv::setattr(self, ZYV_NAME("channel"), Py_None);
    zyv::setattr(self, ZYV_NAME("_if"), Py_None);
    return py::none();
}

// `if_block.ins_else()` when the if block has this else block bound: the else
// of the if block opened last in the body of `_if`.
py::object else_call(const Call& c) {
    zyv::bound(c, kElseCall);
    PyObject* self = c.self();
    py::object if_block = zyv::getattr(self, ZYV_NAME("_if"));
    if (!PyObject_TypeCheck(if_block.ptr(), reinterpret_cast<PyTypeObject*>(refs().InsIF)))
        zyv::raise(PyExc_TypeError,
                   "an else block is called only as the ins_else() of the if block it is bound to, and this "
                   "one is bound to none");
    return zyv::call_next(refs().InsIF, if_block.ptr(), ZYV_NAME("ins_else"), nullptr, 0, nullptr);
}

// ---------------------------------------------------------------- InsLoop
py::object loop_init(const Call& c) {
    block_init(refs().InsLoop, c, kLoopInit);
    PyObject* self = c.self();
    zyv::setattr(self, ZYV_NAME("channel"), Py_None);
    zyv::setattr(self, ZYV_NAME("times"), Py_None);
    py::object var = fresh_tag(self);
    zyv::setattr(self, ZYV_NAME("var"), var.ptr());
    return py::none();
}

py::object loop_enter(const Call& c) {
    zyv::bound(c, kLoopEnter);
    zyv::setattr(zyv::getattr(c.self(), ZYV_NAME("channel")).ptr(), ZYV_NAME("looping"), Py_True);
    return zyv::borrow(c.self());
}

py::object loop_exit(const Call& c) {
    zyv::bound(c, kLoopExit);
    zyv::setattr(zyv::getattr(c.self(), ZYV_NAME("channel")).ptr(), ZYV_NAME("looping"), Py_False);
    return py::none();
}

py::object loop_capture(const Call& c) {
    zyv::bound(c, kLoopCapture);
    refuse_closed_block(c.self(), "capture");
    zyv::raise(PyExc_RuntimeError, "Calling capture in a loop construct is not allowed");
}

py::object judge_names() {
    py::dict judges;
    for (int i = 0; i < 6; ++i) judges[py::str("FREQ_" + std::to_string(i))] = py::make_tuple(1 << i, i);
    return judges;
}

}  // namespace kw
