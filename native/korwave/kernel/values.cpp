// What an expression statement adds: the IR instructions that its value holds,
// through lists and tuples at any depth, each claimed by the kernel at the
// statement's line (fresh.cpp: `placed`, a copy of its own for one placed
// before), a send or an event load only of a register that the kernel holds
// (register_held.cpp).  A value that holds instructions where that walk does not go (an
// iterator, a dict, a set, an object's attributes, another iterable:
// hidden.cpp) is refused at the statement instead of being dropped, and so is
// a function, method, partial or class that stands as an item of those lists
// and tuples, a pulse named without its call.
#include "values.hpp"

#include "evaluation.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

namespace kn {

namespace {

// The most instructions one statement adds.
constexpr size_t kMostAdded = 65536;

// "a generator", "an iterator (map)", "a dict", "a numpy array of objects"
std::string words_of(PyObject* v) {
    if (PyGen_Check(v)) return "a generator";
    py::object name = zyv::steal(PyType_GetName(Py_TYPE(v)));
    std::string n = name ? std::string(zyv::utf8(name.ptr())) : std::string("?");
    if (!name) PyErr_Clear();
    if (PyIter_Check(v)) return "an iterator (" + n + ")";
    if (is_array(v)) return "a numpy array of objects";
    return article(n) + n;
}

[[noreturn]] void refuse_unwalked(PyObject* self, PyObject* stmt, bool top, PyObject* outer, PyObject* inner) {
    std::string what = words_of(outer);
    if (!PyIter_Check(outer)) what += " that holds " + (inner ? words_of(inner) : std::string("IR instructions"));
    parse_error(self, stmt, std::string("the statement's value ") + (top ? "is " : "holds ") + what +
                                ": a statement adds the instructions of lists and tuples; return tuple(...)");
}

// A function, method, functools.partial or class: what a pulse is made by,
// standing where a pulse is expected.
bool pulse_maker(PyObject* v) {
    return PyFunction_Check(v) || PyCFunction_Check(v) || PyMethod_Check(v) || PyType_Check(v) ||
           Py_TYPE(v) == &PyMethodDescr_Type || Py_TYPE(v) == &PyClassMethodDescr_Type ||
           PyObject_TypeCheck(v, partial_type());
}

// The name of a function, method or class (its __name__), else of the
// value's class.
std::string name_of(PyObject* v) {
    py::object name = zyv::lookup_attr(v, ZYV_NAME("__name__"));
    if (!name || !PyUnicode_Check(name.ptr())) name = zyv::steal(zyv::check(PyType_GetName(Py_TYPE(v))));
    return std::string(zyv::utf8(name.ptr()));
}

[[noreturn]] void refuse_uncalled(PyObject* self, PyObject* stmt, PyObject* v) {
    py::object named = zyv::borrow(v);
    std::string what;
    if (PyType_Check(v)) {
        what = "the class ";
    } else if (PyFunction_Check(v)) {
        what = "the function ";
    } else if (PyCFunction_Check(v)) {
        PyObject* owner = PyCFunction_GET_SELF(v);
        what = !owner || PyModule_Check(owner) ? "the function " : "the method ";
    } else if (PyMethod_Check(v) || Py_TYPE(v) == &PyMethodDescr_Type || Py_TYPE(v) == &PyClassMethodDescr_Type) {
        what = "the method ";
    } else {  // a partial (of a partial), named by what it calls
        while (PyObject_TypeCheck(named.ptr(), partial_type())) named = zyv::getattr(named.ptr(), ZYV_NAME("func"));
        what = "a functools.partial of ";
    }
    std::string name = name_of(named.ptr());
    parse_error(self, stmt, "the statement's value holds " + what + name + " where a pulse is expected: call it, " +
                                name + "()");
}

[[noreturn]] void refuse_holds_itself(PyObject* self, PyObject* stmt, PyObject* seq) {
    parse_error(self, stmt, std::string("the statement's value holds a ") + (PyList_Check(seq) ? "list" : "tuple") +
                                " that holds itself, whose instructions have no end");
}

[[noreturn]] void refuse_too_many(PyObject* self, PyObject* stmt) {
    parse_error(self, stmt, "the statement's value holds more than " + std::to_string(kMostAdded) +
                                " IR instructions, more than one statement adds");
}

// The line that a statement's instructions carry: that of its value, where a
// call's is (a statement opened by a bracket begins a line before), else the
// statement's own; 0 for a node made without a position.
py::object statement_line(PyObject* stmt) {
    py::object value = zyv::lookup_attr(stmt, ZYV_NAME("value"));
    for (PyObject* node : {value.ptr(), stmt}) {
        if (!node) continue;
        if (py::object line = zyv::lookup_attr(node, ZYV_NAME("lineno"))) return line;
    }
    return py::int_(0);
}

// The statement's instructions claimed (`placed`) at its line and added to
// the kernel's list, once none sends or loads a register that the kernel
// does not hold.
void place(PyObject* self, PyObject* stmt, std::span<py::object> irs) {
    if (irs.empty()) return;
    py::object line = statement_line(stmt);
    for (py::object& ir : irs) ir = placed(self, ir.ptr(), line.ptr(), stmt);
    check_held_registers(self, stmt, irs);
    py::object list = zyv::getattr(self, ZYV_NAME("instruction_list"));
    for (const py::object& ir : irs) append(list.ptr(), ir.ptr());
}

// One statement's walk.  The instructions are gathered first and added when
// the walk is done, so that a refused statement adds none.
class Walk {
public:
    Walk(PyObject* self, PyObject* stmt) : self_(self), stmt_(stmt), ir_base_(global(N::IRBase)) {}

    void run(PyObject* value) {
        if (walked(value)) {
            enter(zyv::borrow(value));
            loop();
        } else {
            item(zyv::borrow(value), true);
        }
        place(self_, stmt_, out_);
    }

private:
    struct Level {
        py::object seq, items;  // the list or tuple, its items as a tuple
        Py_ssize_t next;
    };
    // A list or tuple met: open (on the stack), or done, its instructions
    // those at [start, start + count) of out_.
    struct Met {
        size_t start, count;
        bool open;
    };

    void add(py::object ir) {
        if (out_.size() == kMostAdded) refuse_too_many(self_, stmt_);
        out_.push_back(std::move(ir));
    }

    // A list or tuple (of a subclass too): its items are read once, from its
    // storage, so that no code of a subclass runs and a change made while it
    // is walked is not seen.  One met again adds again what it added, without
    // a second walk (a list shared at many levels is walked once); one met
    // inside itself is refused.
    void enter(py::object seq) {
        auto [at, fresh] = met_.try_emplace(seq.ptr(), Met{out_.size(), 0, true});
        if (!fresh) {
            if (at->second.open) refuse_holds_itself(self_, stmt_, seq.ptr());
            const Met m = at->second;
            if (out_.size() + m.count > kMostAdded) refuse_too_many(self_, stmt_);
            out_.reserve(out_.size() + m.count);
            for (size_t i = 0; i < m.count; ++i) out_.push_back(out_[m.start + i]);
            return;
        }
        py::object items = PyTuple_Check(seq.ptr()) ? seq : zyv::steal(zyv::check(PyList_AsTuple(seq.ptr())));
        stack_.push_back({std::move(seq), std::move(items), 0});
    }

    void loop() {
        while (!stack_.empty()) {
            Level& top = stack_.back();
            if (top.next == PyTuple_GET_SIZE(top.items.ptr())) {
                Met& m = met_.at(top.seq.ptr());
                m.count = out_.size() - m.start;
                m.open = false;
                kept_.push_back(std::move(top.seq));  // its address stays its own while it is a key
                stack_.pop_back();
                continue;
            }
            // A field of a record (a tuple of a subclass: a namedtuple) is
            // read as an attribute is: a callable there is a callback, not a
            // pulse named without its call.
            const bool record = PyTuple_Check(top.seq.ptr()) && !PyTuple_CheckExact(top.seq.ptr());
            py::object it = zyv::borrow(PyTuple_GET_ITEM(top.items.ptr(), top.next++));  // held: checks may run code
            if (walked(it.ptr())) enter(std::move(it));
            else item(std::move(it), false, record);
        }
    }

    // A value that is no list or tuple: an instruction is added; a value
    // that holds instructions where the walk does not go, or whose search
    // does not end within its bound, is refused; any other adds nothing.
    void item(py::object v, bool top, bool field = false) {
        if (plain(v.ptr())) return;
        if (isinstance(v.ptr(), ir_base_.ptr())) return add(std::move(v));
        if (!top && !field && pulse_maker(v.ptr())) refuse_uncalled(self_, stmt_, v.ptr());
        if (PyIter_Check(v.ptr())) refuse_unwalked(self_, stmt_, top, v.ptr(), nullptr);
        if (!HiddenSearch::searched(v.ptr())) return;
        HiddenSearch::Found found;
        try {
            found = hidden_.run(v);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // a value of the user's that fails to give its items, reported at the statement
            std::string detail = std::string("the statement's value ") + (top ? "is " : "holds ") + words_of(v.ptr()) +
                                 ", whose items could not be read (" + exception_words(e.value().ptr()) + ")";
            parse_error(self_, stmt_, detail);
        }
        if (found.unfinished)
            parse_error(self_, stmt_, std::string("the statement's value ") + (top ? "is " : "holds ") +
                                          words_of(v.ptr()) + ", whose search for IR instructions does not end within " +
                                          std::to_string(kMostSearched) + " values");
        if (found.what)
            refuse_unwalked(self_, stmt_, top, v.ptr(), PyIter_Check(found.what.ptr()) ? found.what.ptr() : nullptr);
    }

    PyObject *self_, *stmt_;
    py::object ir_base_;
    std::vector<py::object> out_;
    std::vector<Level> stack_;
    std::unordered_map<PyObject*, Met> met_;
    std::vector<py::object> kept_;
    HiddenSearch hidden_{ir_base_.ptr()};
};

}  // namespace

void add_instructions(PyObject* self, PyObject* stmt, PyObject* value) {
    // The common statement, one instruction, is added as the walk would add it.
    if (!walked(value)) {
        py::object ir_base = global(N::IRBase);
        if (PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(ir_base.ptr()))) {
            py::object one = zyv::borrow(value);
            return place(self, stmt, {&one, 1});
        }
    }
    Walk(self, stmt).run(value);
}

}  // namespace kn
