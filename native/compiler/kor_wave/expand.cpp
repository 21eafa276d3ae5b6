// The expansion of a queue into its flat list: its commands copied, each block
// replaced in place by its layout (an if block's, a loop's), to any depth.
// The blocks nest as deep as the user made them, so the expansion walks them
// with a stack of its own rather than by recursion: a block whose _compile is
// this module's own is expanded in the walk; one whose class gives its own
// _compile is asked for it by a call.
#include "kw.hpp"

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

// ---------------------------------------------------------------- segments
// The expansion's output, built as the walk unwinds without copying what a
// level made into the level around it: each level writes a segment, whose
// pieces are commands or whole segments of the levels within it, placed
// where its layout puts them; the root segment is flattened into one list at
// the end.  So the expansion takes time linear in its output at any depth.
struct Piece {
    py::object item;     // a command, or null for a segment
    std::size_t seg = 0;  // the segment, where item is null
};

struct Segment {
    std::vector<Piece> pieces;
    Py_ssize_t size = 0;  // the commands it holds, its segments' included
};

class Segments {
public:
    std::size_t open() {
        all_.emplace_back();
        return all_.size() - 1;
    }
    void add(std::size_t seg, py::object item) {
        all_[seg].pieces.push_back({std::move(item), 0});
        ++all_[seg].size;
    }
    void add(std::size_t seg, PyObject* item) { add(seg, zyv::borrow(item)); }
    void add_segment(std::size_t seg, std::size_t inner) {
        all_[seg].size += all_[inner].size;
        all_[seg].pieces.push_back({py::object(), inner});
    }
    void add_all(std::size_t seg, PyObject* list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) add(seg, PyList_GET_ITEM(list, i));
    }
    Py_ssize_t size(std::size_t seg) const { return all_[seg].size; }

    // The segment's first command (it holds one).
    PyObject* first(std::size_t seg) const {
        for (;;) {
            for (const Piece& p : all_[seg].pieces) {
                if (p.item) return p.item.ptr();
                if (all_[p.seg].size) {
                    seg = p.seg;
                    break;
                }
            }
        }
    }

    // The segment's commands as one list.
    py::object flatten(std::size_t root) const {
        py::object out = zyv::steal(PyList_New(all_[root].size));
        Py_ssize_t n = 0;
        std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};  // (segment, next piece)
        while (!stack.empty()) {
            auto& [seg, next] = stack.back();
            if (next == all_[seg].pieces.size()) {
                stack.pop_back();
                continue;
            }
            const Piece& p = all_[seg].pieces[next++];
            if (!p.item) {
                stack.emplace_back(p.seg, 0);
                continue;
            }
            PyList_SET_ITEM(out.ptr(), n++, Py_NewRef(p.item.ptr()));
        }
        return out;
    }

private:
    std::vector<Segment> all_;
};

// ---------------------------------------------------------------- layouts
// [wait, key jump, wait, wait, else group (3 or more), wait, exit jump, wait,
//  wait, if group, exit marker]
// (if_group: the if block's flattened body; else_group: its else block's, or
// empty).  Returns the layout's segment.
std::size_t if_layout(Segments& segs, PyObject* self, std::size_t if_group, std::size_t else_group) {
    while (segs.size(else_group) < 3) segs.add(else_group, new_wait(self));
    py::object marker = new_placeholder(self);
    segs.add(if_group, marker);
    // The key jump is copied, so that every compiled list keeps its own target.
    py::object key = shallow_copy(zyv::getattr(self, ZYV_NAME("key_ins")).ptr());
    zyv::setattr(key.ptr(), ZYV_NAME("target"), zyv::getattr(segs.first(if_group), ZYV_NAME("tag")).ptr());
    py::object jump_cls = global(G::QInsJump);
    py::object exit_target = zyv::getattr(marker.ptr(), ZYV_NAME("tag"));
    py::object exit_tag = fresh_tag(self);
    py::object exit_jump = build(jump_cls.ptr(), ZYV_NAMES("tag", "target"), {exit_tag.ptr(), exit_target.ptr()});

    std::size_t out = segs.open();
    segs.add(out, new_wait(self));
    segs.add(out, std::move(key));
    segs.add(out, new_wait(self));
    segs.add(out, new_wait(self));
    segs.add_segment(out, else_group);
    segs.add(out, new_wait(self));
    segs.add(out, std::move(exit_jump));
    segs.add(out, new_wait(self));
    segs.add(out, new_wait(self));
    segs.add_segment(out, if_group);
    return out;
}


py::object counter_mov(PyObject* self, PyObject* reg, PyObject* value, PyObject* type) {
    py::object cls = global(G::QInsMov);
    py::object tag = fresh_tag(self);
    return build(cls.ptr(), ZYV_NAMES("tag", "reg", "value", "type"), {tag.ptr(), reg, value, type});
}

// [counter = 0, body, counter += 1, wait, exit test, wait, wait, jump back,
//  exit marker, wait, wait]
// (times: the loop's count as loop_count takes it; body: its flattened body).
// Returns the layout's segment.
std::size_t loop_layout(Segments& segs, PyObject* self, PyObject* times, std::size_t body) {
    py::object channel = zyv::getattr(self, ZYV_NAME("channel"));
    py::object var = zyv::getattr(self, ZYV_NAME("var"));
    refuse_counter(channel.ptr(), var.ptr(), times);
    auto counter = [&] { return zyv::call_method(channel.ptr(), ZYV_NAME("_map_var"), var.ptr()); };
    PyObject* zero = zyv::int_const<0>();
    PyObject* one = zyv::int_const<1>();
    static PyObject* assign = PyUnicode_InternFromString("=");
    static PyObject* add = PyUnicode_InternFromString("+");
    py::object start = counter_mov(self, counter().ptr(), zero, assign);
    segs.add(body, counter_mov(self, counter().ptr(), one, add));
    py::object marker = new_placeholder(self);
    py::object marker_tag = zyv::getattr(marker.ptr(), ZYV_NAME("tag"));

    std::size_t out = segs.open();
    segs.add(out, std::move(start));
    segs.add_segment(out, body);
    segs.add(out, new_wait(self));
    {
        py::object cls = global(G::QInsJumpWithReg);
        py::object reg = counter();
        py::object tag = fresh_tag(self);
        segs.add(out, build(cls.ptr(), ZYV_NAMES("tag", "reg", "value", "target"),
                            {tag.ptr(), reg.ptr(), times, marker_tag.ptr()}));
    }
    segs.add(out, new_wait(self));
    segs.add(out, new_wait(self));
    {
        py::object cls = global(G::QInsJump);
        py::object back = zyv::getattr(segs.first(body), ZYV_NAME("tag"));
        py::object tag = fresh_tag(self);
        segs.add(out, build(cls.ptr(), ZYV_NAMES("tag", "target"), {tag.ptr(), back.ptr()}));
    }
    segs.add(out, std::move(marker));
    segs.add(out, new_wait(self));
    segs.add(out, new_wait(self));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- the walk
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

namespace {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One queue being expanded.
struct Level {
    Kind kind;
    py::object block;  // the block whose layout this level makes
    py::object iter;   // over the items of the block, or of an if block's else block
    std::size_t out;   // the segment of the items flattened so far
    py::object times;  // a loop's count
    std::size_t if_group = kNone;  // an if block's flattened body, once its else block is walked
};

class Expansion {
public:
    // With `stop`, the expansion ends, giving a null object, when it comes
    // to that block.
    explicit Expansion(PyObject* stop = nullptr) : stop_(stop) {}

    // The expansion of `root` as its _compile of the given kind gives it.
    py::object run(PyObject* root, Kind kind) {
        queue_cls_ = global(G::InstructionQ);
        open(zyv::borrow(root), kind);
        for (;;) {
            PyObject* raw = PyIter_Next(levels_.back().iter.ptr());
            if (raw) {
                if (raw == stop_) return Py_DECREF(raw), py::object();
                take(zyv::steal(raw));
                continue;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            std::size_t done = close();
            if (done == kStopped) return py::object();
            if (done == kNone) continue;  // an if block goes on with its else block
            if (levels_.size() == 1) return segs_.flatten(done);
            on_stack_.erase(levels_.back().block.ptr());
            levels_.pop_back();
            segs_.add_segment(levels_.back().out, done);
        }
    }

private:
    void open(py::object block, Kind kind) {
        // A block among its own items would expand without end.
        if (!on_stack_.insert(block.ptr()).second)
            zyv::raise(PyExc_RecursionError, "a block is among its own items: its expansion would never end");
        Level level{kind, block, py::object(), segs_.open(), py::object()};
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
            segs_.add(top.out, shallow_copy(item.ptr()));
            return;
        }
        Kind kind;
        if (own_kind(item.ptr(), kind)) return open(std::move(item), kind);
        py::object items = as_list(zyv::call_method(item.ptr(), ZYV_NAME("_compile")));
        segs_.add_all(levels_.back().out, items.ptr());
    }

    // The innermost queue's items are all taken: its block's expansion, or
    // null when an if block's else block is to be walked first.
    std::size_t close() {
        Level& top = levels_.back();
        PyObject* self = top.block.ptr();
        switch (top.kind) {
            case Kind::items: return top.out;
            case Kind::loop: return loop_layout(segs_, self, top.times.ptr(), top.out);
            case Kind::if_block: break;
        }
        if (top.if_group != kNone) return if_layout(segs_, self, top.if_group, top.out);
        top.if_group = top.out;
        top.out = segs_.open();
        py::object else_block = expanded_else(self);
        if (!else_block) return if_layout(segs_, self, top.if_group, top.out);
        if (else_block.ptr() == stop_) return kStopped;
        Kind kind;
        if (!own_kind(else_block.ptr(), kind) || kind != Kind::items) {
            py::object group = as_list(zyv::call_method(else_block.ptr(), ZYV_NAME("_compile")));
            // Padded to three commands in the list that the call returned.
            while (PyList_GET_SIZE(group.ptr()) < 3) append(group.ptr(), new_wait(self).ptr());
            segs_.add_all(top.out, group.ptr());
            return if_layout(segs_, self, top.if_group, top.out);
        }
        top.iter = items_iter(else_block.ptr());
        return kNone;
    }

    static constexpr std::size_t kStopped = kNone - 1;

    PyObject* stop_;  // held by the caller
    py::object queue_cls_;
    Segments segs_;
    std::vector<Level> levels_;
    std::unordered_set<PyObject*> on_stack_;  // the blocks of levels_
};

}  // namespace

void expand_until(PyObject* channel, PyObject* block) { Expansion(block).run(channel, Kind::items); }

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
