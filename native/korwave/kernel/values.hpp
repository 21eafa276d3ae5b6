// What the walk of a statement's value (values.cpp) and the search of the
// values that walk does not reach (hidden.cpp) share.
#pragma once

#include "kernel.hpp"

#include <unordered_map>

namespace kn {

// Values that hold nothing: None, numbers, text (a str-like
// collections.UserString too) and bytes.
bool plain(PyObject* v);
// Lists and tuples (of a subclass too): what the walk goes through.
inline bool walked(PyObject* v) { return PyTuple_Check(v) || PyList_Check(v); }
// Whether v is a numpy array.
bool is_array(PyObject* v);

// The most values one search looks at (values.cpp refuses a value whose
// search does not end within it).
constexpr size_t kMostSearched = 100000;

// The search of values that the walk does not reach, for what they hold at
// any depth as the interpreter hands it out: an object's attributes (its
// __dict__, its __slots__), a dict's keys and values, a mapping's keys and
// values, the items of any other iterable (by __iter__, or __getitem__
// alone).  Not searched: what `plain` names, numeric buffers (a numpy array
// of numbers, bytes-like objects), ranges, and modules, classes, functions,
// methods and code, which a pulse does not hold.  Each container is searched
// once per statement (the searches of one statement share what they met).
class HiddenSearch {
public:
    explicit HiddenSearch(PyObject* ir_base) : ir_base_(ir_base) {}

    // Whether a value other than a list, a tuple or an instruction may hold
    // instructions, so that it is searched.
    static bool searched(PyObject* v);

    struct Found {
        py::object what;    // the first IR instruction or iterator met, else null
        bool unfinished;    // the search met kMostSearched values before its end
    };
    // Searches `root` (a value that `searched` takes).  An exception that
    // reading a value raises passes through.
    Found run(const py::object& root);

private:
    // Takes one value met inside a container: false when the search ends
    // with it (an instruction or an iterator, kept in found_).
    // An iterator other than a generator met as an object's attribute is
    // passed over.
    bool meet(PyObject* x, std::vector<py::object>& todo, bool attribute = false);
    // Counts n values more: false once the search has met kMostSearched.
    bool count(size_t n = 1);
    void contents(PyObject* c, std::vector<py::object>& todo);

    PyObject* ir_base_;
    size_t counted_ = 0;
    py::object found_;
    bool unfinished_ = false;
    std::unordered_map<PyObject*, py::object> searched_;  // held, so that an address is not reused
};

}  // namespace kn
