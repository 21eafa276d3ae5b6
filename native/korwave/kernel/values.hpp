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

// The most values that an iteration written in Python (a class's own) may make
// up in one statement's search (values.cpp refuses a value whose search does
// not end within it); a class read by index alone whose reading gives more
// is taken to answer every index.
constexpr size_t kMostSearched = 100000;
// The most containers that one parse keeps as searched and clean (ParseScope);
// past them, a value is searched again in each statement that meets it.
constexpr size_t kMostKeptClean = 4 * kMostSearched;

// Drops what the parse that runs on this thread keeps as searched and clean
// (a call of the user's code may have changed those values since), so that
// each is searched again when a statement meets it next.
void forget_searched_clean();

// The search of values that the walk does not reach, for what they hold at
// any depth as the interpreter hands it out: an object's attributes (its
// __dict__, its __slots__), a dict's keys and values, a mapping's keys and
// values, the items of any other iterable (by __iter__, or __getitem__
// alone).  Not searched: what `plain` names, numeric buffers (a numpy array
// of numbers, bytes-like objects), ranges, and modules, classes, functions,
// methods and code, which a pulse does not hold.  Each container is searched
// once per statement (the searches of one statement share what they met),
// and once per parse when its search ends without an instruction (the
// parse keeps it: ParseScope::searched_clean).  Lists, tuples, dicts, sets,
// arrays and attributes are searched to their end whatever their size; only
// what an iteration written in Python gives is counted.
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
    // The items of an object of a class written in Python read by index
    // alone, as far as its indexing ends within kMostSearched values: false
    // when the search ends with them.
    bool read_by_index(PyObject* c, std::vector<py::object>& todo);
    // Hands what this statement's searches met to the parse (search ended clean).
    void keep_clean(std::unordered_map<PyObject*, py::object>& clean);

    PyObject* ir_base_;
    size_t counted_ = 0;
    py::object found_;
    bool unfinished_ = false;
    std::unordered_map<PyObject*, py::object> searched_;  // held, so that an address is not reused
    // The containers among what readings by index without end gave, searched
    // after all else (in_made_up_ while they are), those read by index alone
    // by their attributes only.
    std::vector<py::object> made_up_;
    bool in_made_up_ = false;
    std::unordered_map<PyObject*, py::object> searched_made_up_;  // those searched so, held
};

}  // namespace kn
