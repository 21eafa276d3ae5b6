// The registers of a channel: 16, numbered 0 to 15, shared by its variables
// (each takes one when first declared) and the counters of its loops (each
// takes one when the channel's compile() meets the loop, and keeps it until the
// channel's clear()).  What takes one beyond the 16 is refused at its call.
#include "kw.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace kw {

namespace {

// The counters (each loop's `var`) of the loops that the channel's compile()
// expands and so gives a register: loops and if blocks known as the
// expansion knows them (expand.cpp: own_kind), so that a loop of the user's
// own _compile, whose counter is its own business, is not counted.  A loop
// met twice is listed once; a block met inside itself is not walked again.
std::vector<py::object> loops_of(PyObject* queue) {
    py::object queue_cls = global(G::InstructionQ);
    struct Level {
        py::object block, iter;
        py::object counter;     // the loop's var, listed once its body is walked
        py::object else_block;  // the if block's else, walked after its body
    };
    std::vector<py::object> out;
    std::vector<Level> levels;
    std::unordered_set<PyObject*> open;  // the blocks being walked
    py::set listed;                      // the counters listed
    auto enter = [&](py::object block, py::object counter, py::object else_block) {
        py::object items = zyv::getattr(block.ptr(), ZYV_NAME("i_set"));
        py::object iter = zyv::steal(PyObject_GetIter(items.ptr()));
        open.insert(block.ptr());
        levels.push_back({std::move(block), std::move(iter), std::move(counter), std::move(else_block)});
    };
    enter(zyv::borrow(queue), py::object(), py::object());
    while (!levels.empty()) {
        PyObject* raw = PyIter_Next(levels.back().iter.ptr());
        if (!raw) {
            if (PyErr_Occurred()) throw py::error_already_set();
            Level done = std::move(levels.back());
            levels.pop_back();
            open.erase(done.block.ptr());
            if (done.counter && !zyv::checked(PySet_Contains(listed.ptr(), done.counter.ptr()))) {
                if (PySet_Add(listed.ptr(), done.counter.ptr()) < 0) throw py::error_already_set();
                out.push_back(done.counter);
            }
            if (done.else_block) enter(done.else_block, py::object(), py::object());
            continue;
        }
        py::object item = zyv::steal(raw);
        static IsinstanceTable kept;
        if (!kept_isinstance(kept, item.ptr(), queue_cls.ptr()) || open.count(item.ptr())) continue;
        py::object counter, else_block;
        Kind kind;
        if (own_kind(item.ptr(), kind) && kind == Kind::loop)
            counter = zyv::getattr(item.ptr(), ZYV_NAME("var"));
        else if (own_kind(item.ptr(), kind) && kind == Kind::if_block)
            else_block = expanded_else(item.ptr());
        enter(std::move(item), std::move(counter), std::move(else_block));
    }
    return out;
}

// The channel's symbol_idx (the register given out last) as a number; false
// when it has none that is a plain int (then nothing is refused here).
bool last_register(PyObject* channel, long& out) {
    py::object idx = zyv::lookup_attr(channel, ZYV_NAME("symbol_idx"));
    if (!idx || !PyLong_CheckExact(idx.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(idx.ptr(), &overflow);
    if (overflow) return false;
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

}  // namespace

void refuse_17th_register(PyObject* channel, PyObject* name) {
    long last;
    if (!last_register(channel, last)) return;
    std::vector<py::object> loops = loops_of(channel);
    py::object table = zyv::getattr(channel, ZYV_NAME("symbol_set"));
    long waiting = 0;  // loops whose counters compile() has yet to give a register
    for (const py::object& counter : loops) waiting += !zyv::contains(table.ptr(), counter.ptr());
    // A seventeenth variable of a channel without loops waiting gets the
    // refusal of the variable table itself.
    if (name && !waiting) return;
    long taken = last + 1 + waiting;
    if (taken < kRegisters) return;
    // The variables: the registers given out (at most 16, though refused
    // variables count on) less those of counters.
    long counted = static_cast<long>(loops.size());
    long variables = std::min(last + 1, kRegisters) - (counted - waiting);
    std::string shares = ": a channel has 16 registers, shared by its variables and its loops' counters (one for "
                         "each loop), and this channel's variables and loops take all 16 (" +
                         std::to_string(variables) + " variables, " + std::to_string(counted) + " loops)";
    if (name) {
        raise_text(PyExc_RuntimeError, {"ins_variable cannot declare the variable ", zyv::shown(name), shares.c_str()});
    }
    raise_text(PyExc_RuntimeError, {"ins_loop cannot open another loop", shares.c_str()});
}

void refuse_counter(PyObject* channel, PyObject* counter, PyObject* times) {
    py::object table = zyv::getattr(channel, ZYV_NAME("symbol_set"));
    if (zyv::contains(table.ptr(), counter)) return;
    long last;
    if (!last_register(channel, last) || last + 1 < kRegisters) return;
    py::object shown = zyv::shown(counter);
    raise_text(PyExc_RuntimeError, {"compile() cannot give the loop ins_loop(", text(times),
                                    ") a register for its counter ", shown,
                                    ": a channel has 16 registers, shared by its variables and its loops' counters "
                                    "(one for each loop), and all 16 of this channel's are taken"});
}

namespace {

// Whether the block's expansion holds a loop: the block itself, one in its
// items, or one in an if block's else block.
bool holds_loop(PyObject* block) {
    Kind kind;
    bool own = own_kind(block, kind);
    if (own && kind == Kind::loop) return true;
    if (!loops_of(block).empty()) return true;
    if (!own || kind != Kind::if_block) return false;
    py::object else_block = expanded_else(block);
    return else_block && !loops_of(else_block.ptr()).empty();
}

}  // namespace

void give_counters_before(PyObject* channel, PyObject* block) {
    // A view shows the counters of the loops in the block only: without
    // any, the channel's loops before it need not be expanded.
    if (holds_loop(block)) expand_until(channel, block);
}

}  // namespace kw
