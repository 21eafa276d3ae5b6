// The cache of the parameters of kernel functions that take a register: what
// is read of a function, a functools.wraps chain or a functools.partial is
// kept while what its signature is made of stays the same, holding none of it
// alive.

#include "evaluation.hpp"

#include <zyv/cpython.hpp>

#include <unordered_map>
#include <vector>

namespace kn {

namespace {

// An entry's print tells whether what a signature is made of is still what
// the entry was read from.  It holds nothing that could hold the function:
// a weak reference to each object whose identity counts (the function, its
// code, each link of a chain, inspect's `signature`, an annotation that takes
// one), an exact str (a name, an annotation's text: it holds nothing), or a
// number (a count, whether a default is None, whether an annotation that
// takes no weak reference is the marker).  A weak reference is no identity
// that a new object at the address of a dead one can take: the print of a
// function that died matches nothing.
//
// What it is made of: for each object on the way, the object, and for a
// function its __wrapped__ (followed) or else its code, its defaults (their
// count and which are None), its keyword defaults (each name and whether its
// value is None) and its annotations (each name and value); for a partial
// its function, the count of its arguments and the names of its keywords;
// then inspect's `signature`.  The values of defaults and of what a partial
// binds are no part of it: the parameters keep none (a refusal reads the
// value afresh).  An object of another kind, one with a __signature__ or a
// _partialmethod of its own, a chain longer than kMostLinks, an object that
// counts by identity and takes no weak reference, or a name that is no
// exact str is read at every call.  Reading the print runs no code but what
// a lookup in a function's or a partial's own dictionary may run.  A plain
// function (no __wrapped__, no __signature__) is kept under a print of its
// own: itself and its parts.
constexpr int kMostLinks = 32;
constexpr size_t kMostEntries = 256;

struct Mark {
    enum Kind : char { weak, text, number };
    Kind kind;
    py::object held;  // the weak reference, or the str
    Py_ssize_t n = 0;
};
using Print = std::vector<Mark>;

// Makes a print: false when an object cannot be kept in one.
class Maker {
public:
    explicit Maker(Print& out) : out_(out) {}
    bool weak(PyObject* obj) {
        if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(obj))) return false;
        PyObject* ref = PyWeakref_NewRef(obj, nullptr);
        if (!ref) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        out_.push_back({Mark::weak, zyv::steal(ref)});
        return true;
    }
    bool text(PyObject* str) {
        if (!PyUnicode_CheckExact(str)) return false;
        out_.push_back({Mark::text, zyv::borrow(str)});
        return true;
    }
    bool number(Py_ssize_t n) {
        out_.push_back({Mark::number, {}, n});
        return true;
    }
    bool done() const { return true; }

private:
    Print& out_;
};

// Compares what a signature is made of now with a print: false at the first
// difference.
class Matcher {
public:
    explicit Matcher(const Print& print) : print_(print) {}
    bool weak(PyObject* obj) {
        const Mark* m = next(Mark::weak);
        return m && zyv::referent(m->held.ptr()) == obj;
    }
    bool text(PyObject* str) {
        const Mark* m = next(Mark::text);
        return m && m->held.ptr() == str;
    }
    bool number(Py_ssize_t n) {
        const Mark* m = next(Mark::number);
        return m && m->n == n;
    }
    bool done() const { return at_ == print_.size(); }

private:
    const Mark* next(Mark::Kind kind) {
        if (at_ >= print_.size() || print_[at_].kind != kind) return nullptr;
        return &print_[at_++];
    }
    const Print& print_;
    size_t at_ = 0;
};

// An annotation's value: its text, the object itself when it takes a weak
// reference, else whether it is the marker (which reading runs no code).
template <class Visit>
bool annotation_part(PyObject* value, Visit& v) {
    if (PyUnicode_CheckExact(value)) return v.text(value);
    if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(value))) return v.weak(value);
    return v.number(reg_marker(value) ? 1 : 0);
}

// A function's parts but itself: its code, defaults, keyword defaults and
// annotations (an exact dict, or none when `annotated` does not ask for one).
template <class Visit>
bool function_parts(PyObject* fn, Visit& v, bool annotated) {
    PyObject* annotations = PyFunction_GetAnnotations(fn);
    py::object held_annotations = zyv::borrow(annotations);  // the visits may run code that rebinds them
    const bool dict = annotations && PyDict_CheckExact(annotations);
    if (annotated && !dict) return false;
    if (!v.weak(PyFunction_GetCode(fn))) return false;
    PyObject* defaults = PyFunction_GetDefaults(fn);
    if (defaults && PyTuple_Check(defaults)) {
        if (!v.number(PyTuple_GET_SIZE(defaults))) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults); ++i)
            if (!v.number(PyTuple_GET_ITEM(defaults, i) == Py_None)) return false;
    } else if (!v.number(-1)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *value;
    PyObject* kwdefaults = PyFunction_GetKwDefaults(fn);
    if (kwdefaults && PyDict_Check(kwdefaults)) {
        if (!v.number(PyDict_GET_SIZE(kwdefaults))) return false;
        while (PyDict_Next(kwdefaults, &pos, &k, &value))
            if (!v.text(k) || !v.number(value == Py_None)) return false;
    } else if (!v.number(-1)) {
        return false;
    }
    if (!dict) return v.number(-1);
    if (!v.number(PyDict_GET_SIZE(annotations))) return false;
    pos = 0;
    while (PyDict_Next(annotations, &pos, &k, &value)) {
        py::object key = zyv::borrow(k), held = zyv::borrow(value);  // the marker's test may run code
        if (!v.text(key.ptr()) || !annotation_part(held.ptr(), v)) return false;
    }
    return true;
}

// A plain function's print: itself and its parts; false while its
// annotations are no dict (the interpreter makes the dict at the first read
// of __annotations__).
template <class Visit>
bool plain_print(PyObject* fn, Visit& v) {
    return v.weak(fn) && function_parts(fn, v, true) && v.done();
}

// The print of the objects on the way from `fn` to its signature.
template <class Visit>
bool chain_print(PyObject* fn, Visit& v, int depth) {
    const bool partial = Py_TYPE(fn) == partial_type();
    if (depth > kMostLinks || (!PyFunction_Check(fn) && !partial)) return false;
    if (!v.weak(fn)) return false;
    if (PyObject* dict = zyv::peek_instance_dict(fn)) {
        py::object held = zyv::borrow(dict);
        for (PyObject* name : {ZYV_NAME("__signature__"), ZYV_NAME("_partialmethod")}) {
            if (PyDict_GetItemWithError(held.ptr(), name)) return false;
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        PyObject* wrapped = PyDict_GetItemWithError(held.ptr(), ZYV_NAME("__wrapped__"));
        if (!wrapped && PyErr_Occurred()) throw py::error_already_set();
        if (wrapped) {
            py::object link = zyv::borrow(wrapped);  // held: the dictionary may drop it
            return v.number(1) && chain_print(link.ptr(), v, depth + 1);
        }
    }
    if (!v.number(0)) return false;  // no __wrapped__
    if (!partial) return function_parts(fn, v, false);
    py::object func = zyv::getattr(fn, ZYV_NAME("func"));
    py::object args = zyv::getattr(fn, ZYV_NAME("args"));
    py::object keywords = zyv::getattr(fn, ZYV_NAME("keywords"));
    if (!v.number(PyTuple_Check(args.ptr()) ? PyTuple_GET_SIZE(args.ptr()) : -1)) return false;
    if (PyDict_Check(keywords.ptr())) {
        if (!v.number(PyDict_GET_SIZE(keywords.ptr()))) return false;
        Py_ssize_t pos = 0;
        PyObject *k, *value;
        while (PyDict_Next(keywords.ptr(), &pos, &k, &value))
            if (!v.text(k)) return false;
    } else if (!v.number(-1)) {
        return false;
    }
    return chain_print(func.ptr(), v, depth + 1);
}

// The chain from `fn` (whose first mark is `fn`), then inspect's `signature`.
template <class Visit>
bool signature_print(PyObject* fn, Visit& v) {
    if (!chain_print(fn, v, 0)) return false;
    PyObject* signature = PyDict_GetItemWithError(PyModule_GetDict(refs().inspect), ZYV_NAME("signature"));
    if (!signature && PyErr_Occurred()) throw py::error_already_set();
    if (!signature) return false;
    py::object held = zyv::borrow(signature);
    return v.weak(held.ptr()) && v.done();
}

struct Entry {
    Print print;
    SharedParams params;
};
// Entries by the address of their function, which the first mark of their
// print refers to.  Made on first use and kept for the process; when it is
// full, the entries of the functions that are gone leave it, and all of them
// when none is.
std::unordered_map<PyObject*, Entry>& entries() {
    static auto* map = new std::unordered_map<PyObject*, Entry>();
    return *map;
}

// The parameters as the cache keeps them: without the values of defaults
// and of what a partial binds, every name an exact str.  Null when a name is
// no str.
std::shared_ptr<const RegisterParams> kept_params(const RegisterParams& read) {
    auto exact = [](py::object& name) {
        if (!name || PyUnicode_CheckExact(name.ptr())) return true;
        if (!PyUnicode_Check(name.ptr())) return false;
        name = zyv::steal(zyv::check(PyUnicode_FromObject(name.ptr())));  // an exact copy
        return true;
    };
    RegisterParams kept = read;
    kept.bound_value = py::object();
    bool names = exact(kept.rest_name) && exact(kept.bound_name);
    for (py::object& n : kept.names) names = names && exact(n);
    for (RegisterParam& p : kept.regs) {
        p.fallback = py::object();
        names = names && exact(p.name);
    }
    return names ? std::make_shared<const RegisterParams>(std::move(kept)) : nullptr;
}

// Keeps what was read of `fn` under `print`.  What leaves the cache is
// released once it is whole again.
void keep(PyObject* fn, Print print, const RegisterParams& read) {
    auto params = kept_params(read);
    if (!params) return;
    auto& map = entries();
    Entry stale;
    std::vector<Entry> dropped;
    if (auto it = map.find(fn); it != map.end()) {
        stale = std::move(it->second);
        map.erase(it);
    }
    if (map.size() >= kMostEntries) {
        for (auto it = map.begin(); it != map.end();) {
            if (zyv::referent(it->second.print.front().held.ptr())) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second));
            it = map.erase(it);
        }
        if (map.size() >= kMostEntries) {
            for (auto& [key, entry] : map) dropped.push_back(std::move(entry));
            map.clear();
        }
    }
    map.emplace(fn, Entry{std::move(print), std::move(params)});
}

// A plain function's register parameters, read from its code once while its
// print stays the same.  One without annotations takes none, and is not kept.
SharedParams plain_register_params(PyObject* fn) {
    if (unannotated(fn)) return no_register_params();
    auto& map = entries();
    if (auto found = map.find(fn); found != map.end()) {
        Matcher matcher(found->second.print);
        if (plain_print(fn, matcher)) return found->second.params;
    }
    Print print;
    Maker maker(print);
    bool kept = plain_print(fn, maker);
    auto params = std::make_shared<const RegisterParams>(function_register_params(fn));
    if (kept) keep(fn, std::move(print), *params);
    return params;
}

}  // namespace

// The parameters of `fn` that take a register, as inspect.signature reports
// them (through __wrapped__, a functools.partial, a bound method,
// __signature__).  A plain function without __wrapped__ and __signature__ is
// read from its code; a callable without a signature (ValueError, TypeError)
// takes none; any other error of the inspection is raised (and nothing is
// kept).
SharedParams register_params(PyObject* fn) {
    if (plain_function(fn)) return plain_register_params(fn);
    auto& map = entries();
    if (auto found = map.find(fn); found != map.end()) {
        Matcher matcher(found->second.print);
        if (signature_print(fn, matcher)) return found->second.params;
    }
    Print print;
    Maker maker(print);
    bool kept = signature_print(fn, maker);  // before the reading, which may run code that changes it
    auto params = std::make_shared<const RegisterParams>(signature_register_params(fn, false));
    if (kept) keep(fn, std::move(print), *params);
    return params;
}

}  // namespace kn
