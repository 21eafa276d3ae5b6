// What an expression statement adds: the IR instructions that its value holds,
// through lists and tuples at any depth.  A value that holds instructions
// where that walk does not go (an iterator, a dict, a set, a deque, an array
// of objects) is refused at the statement instead of being dropped.
#include "kernel.hpp"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace kn {

namespace {

// The most instructions one statement adds: a program's jumps address 65536
// words.
constexpr size_t kMostAdded = 65536;

// The classes a value is judged by, looked up once (immutable built-ins and
// numpy's array type).
struct Kinds {
    PyObject *Collection, *Mapping, *ndarray;
};
const Kinds& kinds() {
    static const Kinds k = [] {
        py::object abc = py::module_::import("collections.abc");
        py::object np = py::module_::import("numpy");
        auto keep = [](py::object o) { return o.release().ptr(); };
        return Kinds{keep(abc.attr("Collection")), keep(abc.attr("Mapping")), keep(np.attr("ndarray"))};
    }();
    return k;
}

// Values that hold nothing: None, numbers, text and bytes.
bool plain(PyObject* v) {
    return v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) ||
           PyComplex_Check(v) || PyByteArray_Check(v) || v == Py_Ellipsis;
}

bool walked(PyObject* v) { return PyTuple_Check(v) || PyList_Check(v); }

// "a generator", "an iterator (map)", "a dict", "a numpy array of objects"
std::string words_of(PyObject* v) {
    if (PyGen_Check(v)) return "a generator";
    py::object name = zyv::steal(PyType_GetName(Py_TYPE(v)));
    std::string n = name ? std::string(zyv::utf8(name.ptr())) : std::string("?");
    if (!name) PyErr_Clear();
    if (PyIter_Check(v)) return "an iterator (" + n + ")";
    if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(kinds().ndarray))) return "a numpy array of objects";
    bool vowel = !n.empty() && std::strchr("aeiouAEIOU", n[0]);
    return (vowel ? "an " : "a ") + n;
}

[[noreturn]] void refuse_unwalked(PyObject* self, PyObject* stmt, bool top, PyObject* outer, PyObject* inner) {
    std::string what = words_of(outer);
    if (!PyIter_Check(outer)) what += " that holds " + (inner ? words_of(inner) : std::string("IR instructions"));
    parse_error(self, stmt, std::string("the statement's value ") + (top ? "is " : "holds ") + what +
                                ": a statement adds the instructions of lists and tuples; return tuple(...)");
}

[[noreturn]] void refuse_holds_itself(PyObject* self, PyObject* stmt, PyObject* seq) {
    parse_error(self, stmt, std::string("the statement's value holds a ") + (PyList_Check(seq) ? "list" : "tuple") +
                                " that holds itself, whose instructions have no end");
}

[[noreturn]] void refuse_too_many(PyObject* self, PyObject* stmt) {
    parse_error(self, stmt, "the statement's value holds more than " + std::to_string(kMostAdded) +
                                " IR instructions, more than one kernel can hold (its jumps address 65536 words)");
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
        if (out_.empty()) return;
        py::object list = zyv::getattr(self_, ZYV_NAME("instruction_list"));
        for (const py::object& ir : out_) append(list.ptr(), ir.ptr());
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
            py::object it = zyv::borrow(PyTuple_GET_ITEM(top.items.ptr(), top.next++));  // held: checks may run code
            if (walked(it.ptr())) enter(std::move(it));
            else item(std::move(it), false);
        }
    }

    // A value that is no list or tuple: an instruction is added; a value
    // that holds instructions where the walk does not go is refused; any
    // other adds nothing.
    void item(py::object v, bool top) {
        if (plain(v.ptr())) return;
        if (isinstance(v.ptr(), ir_base_.ptr())) return add(std::move(v));
        if (PyIter_Check(v.ptr())) refuse_unwalked(self_, stmt_, top, v.ptr(), nullptr);
        if (!container(v.ptr())) return;
        py::object found;
        try {
            found = search(v);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // a container of the user's that fails to give its items, reported at the statement
            py::object text = zyv::steal(zyv::check(PyObject_Str(e.value().ptr())));
            std::string detail = std::string("the statement's value ") + (top ? "is " : "holds ") + words_of(v.ptr()) +
                                 ", whose items could not be read (" + Py_TYPE(e.value().ptr())->tp_name + ": " +
                                 std::string(zyv::utf8(text.ptr())) + ")";
            parse_error(self_, stmt_, detail);
        }
        if (found) refuse_unwalked(self_, stmt_, top, v.ptr(), PyIter_Check(found.ptr()) ? found.ptr() : nullptr);
    }

    // Whether a value may hold other values where the walk does not go: a
    // dict, a set, or another collection (a deque, an array of objects),
    // but no buffer of numbers.
    bool container(PyObject* v) {
        if (PyDict_Check(v) || PyAnySet_Check(v)) return true;
        if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(kinds().ndarray))) {
            py::object dtype = zyv::getattr(v, ZYV_NAME("dtype"));
            return truth(zyv::getattr(dtype.ptr(), ZYV_NAME("hasobject")).ptr());
        }
        if (PyObject_CheckBuffer(v) || PyRange_Check(v) || PyMemoryView_Check(v)) return false;
        return isinstance(v, kinds().Collection);
    }

    // The items of a container as a list: a dict's keys and values, an
    // array's elements, a mapping's keys and values, any other's items.
    py::object contents(PyObject* v) {
        if (PyTuple_Check(v)) return zyv::steal(zyv::check(PySequence_List(v)));
        if (PyList_Check(v)) return zyv::steal(zyv::check(PyList_GetSlice(v, 0, PY_SSIZE_T_MAX)));
        py::object list = new_list();
        if (PyDict_Check(v)) {
            py::object items = zyv::steal(zyv::check(PyDict_Items(v)));
            zyv::for_each(items.ptr(), [&](const py::object& kv) {
                zyv::append(list.ptr(), PyTuple_GET_ITEM(kv.ptr(), 0));
                zyv::append(list.ptr(), PyTuple_GET_ITEM(kv.ptr(), 1));
            });
            return list;
        }
        if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(kinds().ndarray)))
            return zyv::steal(zyv::check(PySequence_List(zyv::getattr(v, ZYV_NAME("flat")).ptr())));
        zyv::for_each(v, [&](const py::object& x) { zyv::append(list.ptr(), x.ptr()); });
        if (!PyAnySet_Check(v) && isinstance(v, kinds().Mapping)) {
            py::object values = zyv::call_method(v, ZYV_NAME("values"));
            zyv::for_each(values.ptr(), [&](const py::object& x) { zyv::append(list.ptr(), x.ptr()); });
        }
        return list;
    }

    // The first IR instruction or iterator that a container holds at any
    // depth, else null.  Each container is searched once per statement.
    py::object search(const py::object& root) {
        std::vector<py::object> todo{root};
        while (!todo.empty()) {
            py::object c = std::move(todo.back());
            todo.pop_back();
            if (!searched_.emplace(c.ptr(), c).second) continue;
            py::object items = contents(c.ptr());
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                py::object x = zyv::borrow(PyList_GET_ITEM(items.ptr(), i));
                if (plain(x.ptr())) continue;
                if (isinstance(x.ptr(), ir_base_.ptr()) || PyIter_Check(x.ptr())) return x;
                if (walked(x.ptr()) || container(x.ptr())) todo.push_back(std::move(x));
            }
        }
        return {};
    }

    PyObject *self_, *stmt_;
    py::object ir_base_;
    std::vector<py::object> out_;
    std::vector<Level> stack_;
    std::unordered_map<PyObject*, Met> met_;
    std::vector<py::object> kept_;
    std::unordered_map<PyObject*, py::object> searched_;  // held, so that an address is not reused
};

}  // namespace

void add_instructions(PyObject* self, PyObject* stmt, PyObject* value) {
    Walk(self, stmt).run(value);
}

}  // namespace kn
