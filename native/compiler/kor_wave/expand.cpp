// The expansion of a queue into its flat list: its commands copied, each block
// replaced in place by its layout (an if block's, a loop's), to any depth.
// The blocks nest as deep as the user made them, so the expansion walks them
// with a stack of its own rather than by recursion: a block whose _compile is
// this module's own is expanded in the walk; one whose class gives its own
// _compile is asked for it by a call.
#include "kw.hpp"

#include <zyv/lookup.hpp>
#include <zyv/seq.hpp>

#include <unordered_set>
#include <vector>

namespace kw {

using zyv::append;

namespace {

py::object new_wait(PyObject* self) {
    py::object cls = global(G::QInsWait);
    py::object tag = fresh_tag(self);
    return build(cls.ptr(), ZYV_NAMES("tag"), {tag.ptr()});
}

py::object new_placeholder(PyObject* self) {
    py::object cls = global(G::QInsPlaceholder);
    py::object tag = fresh_tag(self);
    return build(cls.ptr(), ZYV_NAMES("tag"), {tag.ptr()});
}

py::object as_list(py::object items) {
    if (PyList_CheckExact(items.ptr())) return items;
    return zyv::steal(PySequence_List(items.ptr()));
}

// list[i].tag (i < 0 counts from the end).
py::object tag_at(PyObject* list, Py_ssize_t i) { return zyv::getattr(zyv::list_item(list, i).ptr(), ZYV_NAME("tag")); }

// ---------------------------------------------------------------- layouts
// [wait, key jump, wait, wait, else group (3 or more), wait, exit jump, wait,
//  wait, if group, exit marker]
// (if_group: the if block's flattened body, a new list; else_group: its else
// block's, a new list, or empty).
py::object if_layout(PyObject* self, py::object if_group, py::object else_group) {
    while (PyList_GET_SIZE(else_group.ptr()) < 3) append(else_group.ptr(), new_wait(self).ptr());
    py::object marker = new_placeholder(self);
    append(if_group.ptr(), marker.ptr());
    // The key jump is copied, so that every compiled list keeps its own target.
    py::object key = shallow_copy(zyv::getattr(self, ZYV_NAME("key_ins")).ptr());
    zyv::setattr(key.ptr(), ZYV_NAME("target"), tag_at(if_group.ptr(), 0).ptr());
    py::object jump_cls = global(G::QInsJump);
    py::object exit_target = tag_at(if_group.ptr(), -1);
    py::object exit_tag = fresh_tag(self);
    py::object exit_jump = build(jump_cls.ptr(), ZYV_NAMES("tag", "target"), {exit_tag.ptr(), exit_target.ptr()});

    py::list out;
    append(out.ptr(), new_wait(self).ptr());
    append(out.ptr(), key.ptr());
    append(out.ptr(), new_wait(self).ptr());
    append(out.ptr(), new_wait(self).ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(else_group.ptr()); ++i)
        append(out.ptr(), PyList_GET_ITEM(else_group.ptr(), i));
    append(out.ptr(), new_wait(self).ptr());
    append(out.ptr(), exit_jump.ptr());
    append(out.ptr(), new_wait(self).ptr());
    append(out.ptr(), new_wait(self).ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(if_group.ptr()); ++i)
        append(out.ptr(), PyList_GET_ITEM(if_group.ptr(), i));
    return out;
}


py::object counter_mov(PyObject* self, PyObject* reg, PyObject* value, PyObject* type) {
    py::object cls = global(G::QInsMov);
    py::object tag = fresh_tag(self);
    return build(cls.ptr(), ZYV_NAMES("tag", "reg", "value", "type"), {tag.ptr(), reg, value, type});
}

// [counter = 0, body, counter += 1, wait, exit test, wait, wait, jump back,
//  exit marker, wait, wait]
// (times: the loop's count as loop_count takes it; body: its flattened body,
// a new list).
py::object loop_layout(PyObject* self, PyObject* times, py::object body) {
    py::object channel = zyv::getattr(self, ZYV_NAME("channel"));
    py::object var = zyv::getattr(self, ZYV_NAME("var"));
    refuse_counter(channel.ptr(), var.ptr(), times);
    auto counter = [&] { return zyv::call_method(channel.ptr(), ZYV_NAME("_map_var"), var.ptr()); };
    PyObject* zero = zyv::int_const<0>();
    PyObject* one = zyv::int_const<1>();
    static PyObject* assign = PyUnicode_InternFromString("=");
    static PyObject* add = PyUnicode_InternFromString("+");
    py::object start = counter_mov(self, counter().ptr(), zero, assign);
    append(body.ptr(), counter_mov(self, counter().ptr(), one, add).ptr());
    py::object marker = new_placeholder(self);
    py::object marker_tag = zyv::getattr(marker.ptr(), ZYV_NAME("tag"));

    py::list out;
    append(out.ptr(), start.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i) append(out.ptr(), PyList_GET_ITEM(body.ptr(), i));
    append(out.ptr(), new_wait(self).ptr());
    {
        py::object cls = global(G::QInsJumpWithReg);
        py::object reg = counter();
        py::object tag = fresh_tag(self);
        append(out.ptr(), build(cls.ptr(), ZYV_NAMES("tag", "reg", "value", "target"),
                                {tag.ptr(), reg.ptr(), times, marker_tag.ptr()})
                              .ptr());
    }
    append(out.ptr(), new_wait(self).ptr());
    append(out.ptr(), new_wait(self).ptr());
    {
        py::object cls = global(G::QInsJump);
        py::object back = tag_at(body.ptr(), 0);
        py::object tag = fresh_tag(self);
        append(out.ptr(), build(cls.ptr(), ZYV_NAMES("tag", "target"), {tag.ptr(), back.ptr()}).ptr());
    }
    append(out.ptr(), marker.ptr());
    append(out.ptr(), new_wait(self).ptr());
    append(out.ptr(), new_wait(self).ptr());
    return out;
}

// ---------------------------------------------------------------- the walk
// How a queue's _compile expands it: its items flattened, or the layout of
// an if block (its body, then its else block's) or of a loop.
enum class Kind { items, if_block, loop };

// The kind of expansion that the queue's own _compile gives, or false when
// its _compile is not one of this module's (a method of the user's own).
bool own_kind(PyObject* queue, Kind& kind) {
    const Refs& r = refs();
    if (Py_TYPE(queue)->tp_getattro != PyObject_GenericGetAttr) return false;
    if (zyv::in_instance_dict(queue, ZYV_NAME("_compile"))) return false;
    PyObject* found = zyv::type_lookup(Py_TYPE(queue), ZYV_NAME("_compile"));
    if (found == r.own_compile_items) return kind = Kind::items, true;
    if (found == r.own_if_compile) return kind = Kind::if_block, true;
    if (found == r.own_loop_compile) return kind = Kind::loop, true;
    return false;
}

// One queue being expanded.
struct Level {
    Kind kind;
    py::object block;  // the block whose layout this level makes
    py::object iter;   // over the items of the block, or of an if block's else block
    py::list out;      // the items flattened so far
    py::object times;  // a loop's count
    py::object if_group;  // an if block's flattened body, once its else block is walked
};

class Expansion {
public:
    // The expansion of `root` as its _compile of the given kind gives it.
    py::object run(PyObject* root, Kind kind) {
        queue_cls_ = global(G::InstructionQ);
        open(zyv::borrow(root), kind);
        for (;;) {
            PyObject* raw = PyIter_Next(levels_.back().iter.ptr());
            if (raw) {
                take(zyv::steal(raw));
                continue;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object done = close();
            if (!done) continue;  // an if block goes on with its else block
            if (levels_.size() == 1) return done;
            on_stack_.erase(levels_.back().block.ptr());
            levels_.pop_back();
            zyv::extend(levels_.back().out.ptr(), done.ptr());
        }
    }

private:
    void open(py::object block, Kind kind) {
        // A block among its own items would expand without end.
        if (!on_stack_.insert(block.ptr()).second)
            zyv::raise(PyExc_RecursionError, "a block is among its own items: its expansion would never end");
        Level level{kind, block, py::object(), py::list(), py::object(), py::object()};
        // A loop's count is taken before its body (the refusal of a count
        // comes first).
        if (kind == Kind::loop) level.times = loop_count(zyv::getattr(block.ptr(), ZYV_NAME("times")).ptr());
        level.iter = items_iter(block.ptr());
        levels_.push_back(std::move(level));
    }

    static py::object items_iter(PyObject* queue) {
        py::object items = zyv::getattr(queue, ZYV_NAME("i_set"));
        return zyv::steal(PyObject_GetIter(items.ptr()));
    }

    // One item of the innermost queue: a command is copied, a block expanded.
    void take(py::object item) {
        Level& top = levels_.back();
        static IsinstanceTable kept;
        if (!kept_isinstance(kept, item.ptr(), queue_cls_.ptr())) {
            append(top.out.ptr(), shallow_copy(item.ptr()).ptr());
            return;
        }
        Kind kind;
        if (own_kind(item.ptr(), kind)) return open(std::move(item), kind);
        zyv::extend(top.out.ptr(), zyv::call_method(item.ptr(), ZYV_NAME("_compile")).ptr());
    }

    // The innermost queue's items are all taken: its block's expansion, or
    // null when an if block's else block is to be walked first.
    py::object close() {
        Level& top = levels_.back();
        PyObject* self = top.block.ptr();
        switch (top.kind) {
            case Kind::items: return std::move(top.out);
            case Kind::loop: return loop_layout(self, top.times.ptr(), std::move(top.out));
            case Kind::if_block: break;
        }
        if (top.if_group) return if_layout(self, std::move(top.if_group), std::move(top.out));
        top.if_group = std::move(top.out);
        top.out = py::list();
        py::object else_block = expanded_else(self);
        if (!else_block)
            return if_layout(self, std::move(top.if_group), std::move(top.out));
        Kind kind;
        if (!own_kind(else_block.ptr(), kind) || kind != Kind::items) {
            py::object group = as_list(zyv::call_method(else_block.ptr(), ZYV_NAME("_compile")));
            return if_layout(self, std::move(top.if_group), std::move(group));
        }
        top.iter = items_iter(else_block.ptr());
        return py::object();
    }

    py::object queue_cls_;
    std::vector<Level> levels_;
    std::unordered_set<PyObject*> on_stack_;  // the blocks of levels_
};

}  // namespace

py::object queue_compile_items(const Call& c) {
    zyv::bound(c, kQueueCompileItems);
    return Expansion().run(c.self(), Kind::items);
}

py::object if_compile(const Call& c) {
    zyv::bound(c, kIfCompile);
    return Expansion().run(c.self(), Kind::if_block);
}

py::object loop_compile(const Call& c) {
    zyv::bound(c, kLoopCompile);
    return Expansion().run(c.self(), Kind::loop);
}

}  // namespace kw
