// Compilation of a queue into its flat Q-command list: the items flattened
// (expand.cpp), the closing wait and end, and the exit markers resolved.
#include "kw.hpp"

#include <zyv/seq.hpp>

#include <unordered_set>
#include <vector>

namespace kw {

using zyv::append;

namespace {

// The definition records of a frame or envelope table, in ascending key order.
void append_definitions(PyObject* out, PyObject* table) {
    py::object keys = zyv::steal(PySequence_List(table));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        py::object wave = zyv::steal(PyObject_GetItem(table, PyList_GET_ITEM(keys.ptr(), i)));
        append(out, zyv::call_method(wave.ptr(), ZYV_NAME("format")).ptr());
    }
}

// Placeholders hand the jumps aimed at them on to the command that follows
// them, in list order; then they are dropped.  Handling placeholder k maps a
// target equal to its tag f_k to the tag t_k of its successor, so the final
// target of any value v is R_0(v), where R_k(v) = R_k+1(t_k) if v == f_k else
// R_k+1(v).  Built backwards into one dict, that is one pass over the list.
// With `keep_exits`, the placeholders that end the list (the exits of a block
// shown on its own, which lead to whatever follows the block in its queue)
// stay in it, and the jumps aimed at them keep their targets.
py::list resolve_placeholders(PyObject* work, bool keep_exits = false) {
    py::object placeholder_cls = global(G::QInsPlaceholder);
    Py_ssize_t n = PyList_GET_SIZE(work);
    Py_ssize_t exits = n;  // the first of the placeholders kept at the end
    if (keep_exits)
        while (exits > 0 && isinstance(PyList_GET_ITEM(work, exits - 1), placeholder_cls.ptr())) --exits;
    py::list result;
    std::vector<Py_ssize_t> marks;
    std::vector<PyObject*> aimed;  // the elements with a target (borrowed from `work`)
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* el = PyList_GET_ITEM(work, i);
        if (i < exits && isinstance(el, placeholder_cls.ptr())) {
            marks.push_back(i);
        } else {
            append(result.ptr(), el);
            if (zyv::lookup_attr(el, ZYV_NAME("target"))) aimed.push_back(el);
        }
    }
    if (marks.empty()) return result;

    std::vector<std::pair<py::object, py::object>> steps;  // (f_k, t_k) in list order
    steps.reserve(marks.size());
    for (Py_ssize_t i : marks) {
        py::object from = zyv::getattr(PyList_GET_ITEM(work, i), ZYV_NAME("tag"));
        if (i + 1 >= n) zyv::raise(PyExc_IndexError, "list index out of range");
        py::object to = zyv::getattr(PyList_GET_ITEM(work, i + 1), ZYV_NAME("tag"));
        steps.emplace_back(std::move(from), std::move(to));
    }
    bool hashable = true;
    for (auto& s : steps) {
        if (PyObject_Hash(s.first.ptr()) == -1 || PyObject_Hash(s.second.ptr()) == -1) {
            PyErr_Clear();
            hashable = false;
            break;
        }
    }
    py::dict final_target;
    if (hashable) {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            PyObject* next = PyDict_GetItemWithError(final_target.ptr(), it->second.ptr());
            if (!next && PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_SetItem(final_target.ptr(), it->first.ptr(), next ? next : it->second.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    std::unordered_set<PyObject*> done;  // an object listed twice is retargeted once
    for (PyObject* el : aimed) {
        if (!done.insert(el).second) continue;
        py::object target = zyv::lookup_attr(el, ZYV_NAME("target"));
        if (!target) continue;
        if (hashable) {
            PyObject* to = PyDict_GetItemWithError(final_target.ptr(), target.ptr());
            if (to) {
                zyv::setattr(el, ZYV_NAME("target"), to);
                continue;
            }
            if (!PyErr_Occurred()) continue;
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // an unhashable target: compare step by step
        }
        py::object value = target;
        bool moved = false;
        for (auto& s : steps) {
            int eq = PyObject_RichCompareBool(value.ptr(), s.first.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) {
                value = s.second;
                moved = true;
            }
        }
        if (moved) zyv::setattr(el, ZYV_NAME("target"), value.ptr());
    }
    return result;
}

// What a block's _compile() gives, with its channel's register table as it
// was before: the loop counters that the expansion takes there are for the
// channel's own compile() to take, in the order in which it meets them, so
// that compiling a block changes no register of the channel's program.  The
// expansion works on a copy of the table, in which the loops that the
// channel's compile() meets before the block have their counters first, so
// that the block's counters are those the channel's compile() gives them;
// the channel gets its own table and count back whether or not the expansion
// succeeds.
py::object block_items(PyObject* block) {
    py::object channel = instance_value(block, ZYV_NAME("channel"));
    py::object table, count;
    if (channel && !channel.is_none()) {
        table = zyv::lookup_attr(channel.ptr(), ZYV_NAME("symbol_set"));
        count = zyv::lookup_attr(channel.ptr(), ZYV_NAME("symbol_idx"));
    }
    if (!table || !count) return zyv::call_method(block, ZYV_NAME("_compile"));
    auto put_back = [&] {
        zyv::setattr(channel.ptr(), ZYV_NAME("symbol_set"), table.ptr());
        zyv::setattr(channel.ptr(), ZYV_NAME("symbol_idx"), count.ptr());
    };
    zyv::setattr(channel.ptr(), ZYV_NAME("symbol_set"), shallow_copy(table.ptr()).ptr());
    py::object items;
    try {
        give_counters_before(channel.ptr(), block);
        items = zyv::call_method(block, ZYV_NAME("_compile"));
    } catch (...) {
        // The expansion's error goes on; an error of putting the table back is dropped for it.
        try {
            put_back();
        } catch (...) {
        }
        throw;
    }
    put_back();
    return items;
}

}  // namespace

py::object queue_compile(const Call& c) {
    zyv::bound(c, kQueueCompile);
    return compile_queue(c.self(), "compile()");
}

py::object compile_queue(PyObject* self, const char* verb) {
    // A block that clear() dropped, or whose queue has ended, is refused
    // before it is expanded: its view would show nothing of the program.
    bool block = is_block(self);
    if (block) refuse_closed_block_compile(self, verb);
    py::list work;
    append_definitions(work.ptr(), zyv::getattr(self, ZYV_NAME("f_set")).ptr());
    append_definitions(work.ptr(), zyv::getattr(self, ZYV_NAME("e_set")).ptr());
    zyv::extend(work.ptr(), (block ? block_items(self) : zyv::call_method(self, ZYV_NAME("_compile"))).ptr());
    // A block that stands in an open queue is shown as its queue holds it:
    // without a closing wait and end (its program goes on after it), its
    // exits left at the end of the list, and with nothing added to it.
    if (block && in_open_queue(self)) return resolve_placeholders(work.ptr(), true);
    // A queue with no frame, envelope or command has no last command to
    // close after: IndexError, and nothing is appended to it.
    if (PyList_GET_SIZE(work.ptr()) == 0)
        raise_text(PyExc_IndexError, {verb, " of an empty queue: it holds no frame, envelope or command, so there "
                                            "is no program to close with a wait and an end"});
    py::object last = zyv::list_item(work.ptr(), -1);
    bool ended = isinstance(last.ptr(), G::QInsEnd);
    // A queue that takes no more commands (a block that clear() dropped, or
    // whose channel has ended) refuses the closing commands.
    if (!ended) refuse_closed_compile(self, verb);
    if (!ended && !isinstance(last.ptr(), G::QInsWait))
        append(work.ptr(), zyv::call_method(self, ZYV_NAME("wait")).ptr());
    if (!isinstance(zyv::list_item(work.ptr(), -1).ptr(), G::QInsEnd))
        append(work.ptr(), zyv::call_method(self, ZYV_NAME("end")).ptr());
    return resolve_placeholders(work.ptr());
}

}  // namespace kw
