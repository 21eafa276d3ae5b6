// The registers of a channel: 16, numbered 0 to 15, shared by its variables
// (each takes one when first declared) and the counters of its loops (each
// takes one when the channel's compile() meets the loop, and keeps it until the
// channel's clear()).  What takes one beyond the 16 is refused at its call.
//
// The exact count walks the channel's whole program.  So that a call far from
// the limit walks nothing, each channel counted once keeps the counters of the
// loops its program may hold (those the walk found, and those of the loops
// and blocks added since): what waits for a register is at most those not in
// the variable table, and only where that bound reaches the limit is the
// program walked again (and the kept counters made exact).
#include "kw.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
    py::object listed;                   // set: the counters listed, made at the first
    auto enter = [&](py::object block, py::object counter, py::object else_block) {
        py::object items = zyv::getattr(block.ptr(), ZYV_NAME("i_set"));
        // An empty block (a loop's or if block's, just opened) is done at once.
        if (PyList_CheckExact(items.ptr()) && PyList_GET_SIZE(items.ptr()) == 0 && !counter && !else_block) return;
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
            if (done.counter && !listed) listed = zyv::steal(PySet_New(nullptr));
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
        if (Kind kind; own_kind(item.ptr(), kind)) {
            if (kind == Kind::loop) counter = zyv::getattr(item.ptr(), ZYV_NAME("var"));
            else if (kind == Kind::if_block) else_block = expanded_else(item.ptr());
        }
        enter(std::move(item), std::move(counter), std::move(else_block));
    }
    return out;
}

// The counters of the loops that the block's expansion holds: the block
// itself when it is a loop, its items' loops, and an if block's else block's.
std::vector<py::object> counters_in(PyObject* block) {
    Kind kind;
    bool own = own_kind(block, kind);
    std::vector<py::object> out;
    if (own && kind == Kind::loop) out.push_back(zyv::getattr(block, ZYV_NAME("var")));
    for (py::object& c : loops_of(block)) out.push_back(std::move(c));
    if (own && kind == Kind::if_block) {
        py::object else_block = expanded_else(block);
        if (else_block)
            for (py::object& c : loops_of(else_block.ptr())) out.push_back(std::move(c));
    }
    return out;
}

// ---------------------------------------------------------------- kept counters
struct Kept {
    py::object ref;       // a weak reference to the channel, whose callback drops the entry
    py::object counters;  // set: the counters of the loops the program may hold
};

// By the channel's identity; an entry lives as long as its channel (the
// weak reference's callback drops it before the channel's memory is freed).
// Never destroyed: the interpreter may be gone when static objects are.
std::unordered_map<PyObject*, Kept>& kept_counters() {
    static auto* table = new std::unordered_map<PyObject*, Kept>();
    return *table;
}

PyObject* drop_kept(PyObject* key, PyObject* /*ref*/) {
    zyv::Inside inside;
    auto& table = kept_counters();
    auto it = table.find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
    if (PyErr_Occurred()) return nullptr;
    if (it == table.end()) Py_RETURN_NONE;
    // Released once out of the table: releasing the counters may run code.
    Kept gone = std::move(it->second);
    table.erase(it);
    Py_RETURN_NONE;
}

PyMethodDef drop_kept_def{"drop_kept_counters", reinterpret_cast<PyCFunction>(drop_kept), METH_O, nullptr};

// Keeps `counters` as the channel's, found by a walk of its whole program.  A
// channel that takes no weak reference is not kept: each call walks.
void keep(PyObject* channel, const std::vector<py::object>& counters) {
    py::object set = zyv::steal(PySet_New(nullptr));
    for (const py::object& c : counters)
        if (PySet_Add(set.ptr(), c.ptr()) < 0) throw py::error_already_set();
    auto& table = kept_counters();
    if (auto it = table.find(channel); it != table.end()) {
        std::swap(it->second.counters, set);  // the old set released on return
        return;
    }
    py::object ref = zyv::address_weakref(channel, &drop_kept_def);
    if (!ref) return;
    kept_counters()[channel] = Kept{std::move(ref), std::move(set)};
}

// At least the number of loops of the channel's program whose counters
// `table` has no register for; -1 when the channel's counters are not kept.
long waiting_at_most(PyObject* channel, PyObject* table) {
    auto& kept = kept_counters();
    auto it = kept.find(channel);
    if (it == kept.end()) return -1;
    // A copy: the table's lookups may run code that changes the kept set.
    py::object counters = zyv::steal(PySequence_Tuple(it->second.counters.ptr()));
    long n = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(counters.ptr()); ++i)
        n += !zyv::contains(table, PyTuple_GET_ITEM(counters.ptr(), i));
    return n;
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
    {
        py::object table = zyv::getattr(channel, ZYV_NAME("symbol_set"));
        long most = waiting_at_most(channel, table.ptr());
        if (most == 0 && name) return;
        if (most >= 0 && last + 1 + most < kRegisters) return;
    }
    std::vector<py::object> loops = loops_of(channel);
    keep(channel, loops);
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

void note_added(PyObject* queue, PyObject* item) {
    if (kept_counters().empty()) return;
    static IsinstanceTable kept;
    py::object queue_cls = global(G::InstructionQ);
    if (!kept_isinstance(kept, item, queue_cls.ptr())) return;
    py::object channel = channel_of(queue);
    if (!kept_counters().count(channel.ptr())) return;
    std::vector<py::object> counters = counters_in(item);
    // Found again: the walk may have run code that dropped the entry.
    auto it = kept_counters().find(channel.ptr());
    if (it == kept_counters().end()) return;
    py::object set = it->second.counters;
    for (const py::object& c : counters)
        if (PySet_Add(set.ptr(), c.ptr()) < 0) throw py::error_already_set();
}

void give_counters_before(PyObject* channel, PyObject* block) {
    // A view shows the counters of the loops in the block only: without
    // any, the channel's loops before it need not be expanded.
    if (!counters_in(block).empty()) expand_until(channel, block);
}

}  // namespace kw
