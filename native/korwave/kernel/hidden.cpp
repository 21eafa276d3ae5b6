// The search of the values that the walk of a statement's value does not
// reach (values.hpp: HiddenSearch).  It ends on every value: each container
// is searched once (once per parse when it holds no instruction), what lists,
// tuples, dicts, sets, arrays and attributes hold is finite, and the items
// that an iteration written in Python (a class's own) gives (an
// iteration may not end, or give new containers each time) count, with the
// items of the lists, tuples, dicts and sets among them, one of at most
// kMostSearched values.  It keeps a stack of its own: no depth reaches the C
// stack.
#include "values.hpp"

#include <structmember.h>

namespace kn {

namespace {

// The classes a value is judged by, looked up once.
struct Kinds {
    PyObject *Collection, *Mapping, *UserString, *ndarray, *generic;
};
const Kinds& kinds() {
    static const Kinds k = [] {
        py::object abc = py::module_::import("collections.abc");
        py::object collections = py::module_::import("collections");
        py::object np = py::module_::import("numpy");
        auto keep = [](py::object o) { return o.release().ptr(); };
        return Kinds{keep(abc.attr("Collection")), keep(abc.attr("Mapping")), keep(collections.attr("UserString")),
                     keep(np.attr("ndarray")), keep(np.attr("generic"))};
    }();
    return k;
}

bool of_type(PyObject* v, PyObject* cls) { return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(cls)); }

// What a pulse does not hold: modules, classes, functions, methods, code.
bool program_part(PyObject* v) {
    return PyModule_Check(v) || PyType_Check(v) || PyFunction_Check(v) || PyCFunction_Check(v) ||
           PyMethod_Check(v) || PyCode_Check(v) || Py_TYPE(v) == &PyMethodDescr_Type ||
           Py_TYPE(v) == &PyWrapperDescr_Type || Py_TYPE(v) == &PyClassMethodDescr_Type ||
           Py_TYPE(v) == &PyGetSetDescr_Type || Py_TYPE(v) == &PyMemberDescr_Type;
}

// How many items a list, tuple, dict or set holds in its storage; 0 for
// any other value.
size_t stored_size(PyObject* v) {
    Py_ssize_t n = PyList_Check(v)    ? PyList_GET_SIZE(v)
                   : PyTuple_Check(v) ? PyTuple_GET_SIZE(v)
                   : PyDict_Check(v)  ? PyDict_GET_SIZE(v)
                   : PyAnySet_Check(v) ? PySet_GET_SIZE(v)
                                       : 0;
    return static_cast<size_t>(n);
}

}  // namespace

bool plain(PyObject* v) {
    if (v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) ||
        PyComplex_Check(v) || PyByteArray_Check(v) || v == Py_Ellipsis)
        return true;
    // text that is no str, and numpy's scalars
    return of_type(v, kinds().UserString) || of_type(v, kinds().generic);
}

bool is_array(PyObject* v) { return of_type(v, kinds().ndarray); }

bool HiddenSearch::searched(PyObject* v) {
    if (plain(v) || walked(v) || program_part(v)) return false;
    if (is_array(v)) {
        py::object dtype = zyv::getattr(v, ZYV_NAME("dtype"));
        return truth(zyv::getattr(dtype.ptr(), ZYV_NAME("hasobject")).ptr());
    }
    return !(PyObject_CheckBuffer(v) || PyRange_Check(v) || PyMemoryView_Check(v));
}

bool HiddenSearch::count(size_t n) {
    counted_ += n;
    if (counted_ <= kMostSearched) return true;
    unfinished_ = true;
    return false;
}

bool HiddenSearch::meet(PyObject* x, std::vector<py::object>& todo, bool attribute) {
    if (plain(x)) return true;
    py::object held = zyv::borrow(x);  // the checks below may run code
    if (isinstance(x, ir_base_) || (PyIter_Check(x) && (!attribute || PyGen_Check(x)))) {
        found_ = std::move(held);
        return false;
    }
    // An iterator other than a generator that an object keeps as an
    // attribute (a stream, a reader) is its state, not its items: it is
    // neither searched nor drawn on.
    if (PyIter_Check(x)) return true;
    if (walked(x) || searched(x)) todo.push_back(std::move(held));
    return true;
}

// What a container holds, each item met in turn until the search ends.
// Lists, tuples, dicts, sets and arrays give their items from their storage,
// other objects their attributes and what their iteration gives.
namespace {

// Whether the class's iteration (its __iter__, else its __getitem__) is a
// Python function's rather than the C code of a built-in class.
bool python_iteration(PyTypeObject* t) {
    if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* f = zyv::type_lookup(t, t->tp_iter ? ZYV_NAME("__iter__") : ZYV_NAME("__getitem__"));
    return f && !Py_IS_TYPE(f, &PyWrapperDescr_Type) && !Py_IS_TYPE(f, &PyMethodDescr_Type);
}

}  // namespace

void HiddenSearch::contents(PyObject* c, std::vector<py::object>& todo) {
    auto meet_all = [&](PyObject* items, bool attributes = false) {  // a list or tuple, held by the caller
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i)
            if (!meet(PySequence_Fast_GET_ITEM(items, i), todo, attributes)) return false;
        return true;
    };
    if (PyTuple_Check(c)) {
        meet_all(c);
        return;
    }
    if (PyList_Check(c)) {
        py::object items = zyv::steal(zyv::check(PyList_AsTuple(c)));
        meet_all(items.ptr());
        return;
    }
    if (PyDict_Check(c)) {
        py::object keys = zyv::steal(zyv::check(PyDict_Keys(c)));
        py::object values = zyv::steal(zyv::check(PyDict_Values(c)));
        if (meet_all(keys.ptr())) meet_all(values.ptr());
        return;
    }
    if (PyAnySet_Check(c)) {
        py::object items = zyv::steal(zyv::check(PySequence_Tuple(c)));
        meet_all(items.ptr());
        return;
    }
    if (is_array(c)) {
        py::object flat = zyv::getattr(c, ZYV_NAME("flat"));
        py::object items = zyv::steal(zyv::check(PySequence_Tuple(flat.ptr())));
        meet_all(items.ptr());
        return;
    }
    // An object's attributes: its __dict__, then the slots its classes declare.
    if (PyObject* dict = zyv::peek_instance_dict(c)) {
        py::object held = zyv::borrow(dict);
        py::object values = zyv::steal(zyv::check(PyDict_Values(dict)));
        if (!meet_all(values.ptr(), true)) return;
    }
    py::object mro = zyv::borrow(Py_TYPE(c)->tp_mro);
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i));
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || !t->tp_members) continue;
        for (PyMemberDef* m = t->tp_members; m->name; ++m) {
            if (m->type != T_OBJECT_EX) continue;
            PyObject* x = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(c) + m->offset);
            if (x && !meet(x, todo, true)) return;
        }
    }
    // What its iteration gives, as for x in c gives it (by __iter__, or by
    // __getitem__ alone), and a mapping's values besides its keys.
    PyTypeObject* t = Py_TYPE(c);
    bool iterates = t->tp_iter ? zyv::type_lookup(t, ZYV_NAME("__iter__")) != Py_None : PySequence_Check(c);
    if (!iterates) return;
    // The items of a class whose iteration is written in Python count, and
    // so do those of the lists, tuples, dicts and sets among them (its
    // iteration may not end, or give new containers each time); a built-in
    // iteration (a deque's, also where the interpreter makes deque a heap
    // type, or a subclass's that keeps it) gives what the object holds.
    const bool counted = python_iteration(t);
    auto meet_each = [&](PyObject* iterable) {
        py::object it = zyv::steal(zyv::check(PyObject_GetIter(iterable)));
        while (!counted || count()) {
            py::object x = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
            if (!x) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return true;
            }
            if (counted && !count(stored_size(x.ptr()))) return false;
            if (!meet(x.ptr(), todo)) return false;
        }
        return false;
    };
    // A collection that fails to give its items is reported; an object that
    // is none, whose iteration fails (a settings class read by key, a
    // quantity that refuses to be iterated), holds what its attributes hold.
    try {
        if (counted && !t->tp_iter) {
            if (!in_made_up_) read_by_index(c, todo);
            return;
        }
        if (!meet_each(c)) return;
        if (isinstance(c, kinds().Mapping)) {
            py::object values = zyv::call_method(c, ZYV_NAME("values"));
            meet_each(values.ptr());
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || isinstance(c, kinds().Collection)) throw;
    }
}

// Read by index as for x in c reads it, until an IndexError.  A class whose
// indexing answers every index (settings with defaults, a calibration that
// answers any key) makes up more than kMostSearched values before that: its
// reading stops there, uncounted, and the containers among what it gave are
// searched after all else, an object among them read by index alone by its
// attributes (so that settings made up by settings are searched once each).
// An IR instruction or a generator among the items ends the search as soon
// as it is met; the containers among them are searched once the reading has
// ended, its values counted then.
bool HiddenSearch::read_by_index(PyObject* c, std::vector<py::object>& todo) {
    py::object it = zyv::steal(zyv::check(PyObject_GetIter(c)));
    std::vector<py::object> met;
    size_t made = 0;
    for (;;) {
        py::object x = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        made += 1 + stored_size(x.ptr());
        if (made > kMostSearched) {
            for (py::object& m : met) made_up_.push_back(std::move(m));
            return true;
        }
        if (!meet(x.ptr(), met)) return false;
    }
    if (!count(made)) return false;
    for (py::object& x : met) todo.push_back(std::move(x));
    return true;
}

void HiddenSearch::keep_clean(std::unordered_map<PyObject*, py::object>& clean) {
    for (auto at = searched_.begin(); at != searched_.end() && clean.size() < kMostKeptClean;) {
        clean.emplace(at->first, std::move(at->second));
        at = searched_.erase(at);
    }
}

void forget_searched_clean() {
    ParseScope* parse = ParseScope::current();
    if (!parse || parse->searched_clean.empty()) return;
    std::unordered_map<PyObject*, py::object> held;  // released after the parse's table is empty: it may run code
    held.swap(parse->searched_clean);
}

HiddenSearch::Found HiddenSearch::run(const py::object& root) {
    // A parse keeps what a search found clean; a statement visited outside
    // one (a kernel's visit called by hand) keeps it for its own searches.
    ParseScope* parse = ParseScope::current();  // lives while this search runs
    std::vector<py::object> todo{root};
    made_up_.clear();
    while (!found_ && !unfinished_) {
        std::vector<py::object>& from = todo.empty() ? made_up_ : todo;
        if (from.empty()) break;
        in_made_up_ = &from == &made_up_;
        py::object c = std::move(from.back());
        from.pop_back();
        if (parse && parse->searched_clean.count(c.ptr())) continue;
        if (searched_.count(c.ptr())) continue;
        // One searched among what a reading gave is not kept for the parse:
        // met elsewhere, it is searched as a whole.
        if (!(in_made_up_ ? searched_made_up_ : searched_).emplace(c.ptr(), c).second) continue;
        contents(c.ptr(), from);
    }
    made_up_.clear();
    in_made_up_ = false;
    Found result{std::move(found_), unfinished_};
    if (!result.what && !result.unfinished && parse) keep_clean(parse->searched_clean);
    found_ = py::object();
    unfinished_ = false;
    return result;
}

}  // namespace kn
