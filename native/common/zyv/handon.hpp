// Keyword arguments handed on to another call together with a marker keyword
// of the caller's own, as `f(arg, marker=value, **received)` or
// `f(arg, **received, marker=value)` do: the keywords one call received (or a
// dict's items), passed on by vectorcall without building a dict.
//
//   zyv::HandOn kw = zyv::HandOn::of(c);        // the call's own keywords
//   kw.call(method, sub, ZYV_NAME("is_unfix"), Py_True, zyv::HandOn::kMarkerFirst);
#pragma once

#include "cpython.hpp"

#include <vector>

namespace zyv {

// "<callee> got multiple values for keyword argument '<name>'"
[[noreturn]] inline void raise_repeated_keyword(PyObject* callee_text, PyObject* name) {
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'", callee_text, name);
    throw py::error_already_set();
}

class HandOn {
public:
    enum Order { kMarkerFirst, kMarkerLast };

    // The keywords of a call, borrowed from its argument array.
    static HandOn of(const Call& c) {
        HandOn h;
        h.values_ = c.args + c.nargs;
        h.names_ = c.kwnames;
        return h;
    }
    // The items of a dict (held, with the values): the mapping handed on as
    // **mapping.  A key that is not a str is refused when the call is made.
    static HandOn of_dict(py::object dict) {
        HandOn h;
        Py_ssize_t n = PyDict_GET_SIZE(dict.ptr()), pos = 0, i = 0;
        h.names_holder_ = steal(PyTuple_New(n));
        h.store_.reserve(static_cast<size_t>(n));
        PyObject *key, *value;
        // The dict is the caller's own copy and no Python code runs here.
        while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) h.bad_key_ = true;
            PyTuple_SET_ITEM(h.names_holder_.ptr(), i++, Py_NewRef(key));
            h.store_.push_back(value);
        }
        h.dict_ = std::move(dict);
        h.names_ = h.names_holder_.ptr();
        h.values_ = h.store_.data();
        return h;
    }
    HandOn(const HandOn& o)
        : values_(o.values_), names_(o.names_), extra_name_(o.extra_name_), extra_value_(o.extra_value_),
          bad_key_(o.bad_key_), dict_(o.dict_), names_holder_(o.names_holder_), store_(o.store_) {
        if (!store_.empty()) values_ = store_.data();
    }
    HandOn& operator=(const HandOn&) = delete;

    // The value received for `name` (a str), or null.
    PyObject* get(PyObject* name) const {
        for (Py_ssize_t i = 0, n = size(); i < n; ++i)
            if (same_name(PyTuple_GET_ITEM(names_, i), name)) return values_[i];
        if (extra_name_ && same_name(extra_name_, name)) return extra_value_;
        return nullptr;
    }
    // The same keywords plus name=value, for a direct recursion into the
    // caller's own body (`callee`: the text of the method as the interpreter
    // would name it); TypeError when `name` was received already.
    HandOn with(PyObject* name, PyObject* value, PyObject* callee_text) const {
        if (get(name)) raise_repeated_keyword(callee_text, name);
        HandOn h(*this);
        h.extra_name_ = name;
        h.extra_value_ = value;
        return h;
    }
    // callable(arg, marker=value, **received) (kMarkerFirst) or
    // callable(arg, **received, marker=value) (kMarkerLast), by vectorcall.
    py::object call(PyObject* callable, PyObject* arg, PyObject* marker, PyObject* value, Order order) const {
        if (get(marker)) raise_repeated_keyword(function_str(callable).ptr(), marker);
        if (bad_key_) raise(PyExc_TypeError, "keywords must be strings");
        const Py_ssize_t n = size(), extra = extra_name_ ? 1 : 0;
        py::object kwnames = steal(PyTuple_New(n + 1 + extra));
        // argv[0] is scratch space for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
        std::vector<PyObject*> argv;
        argv.reserve(static_cast<size_t>(n + extra) + 3);
        argv.push_back(nullptr);
        argv.push_back(arg);
        Py_ssize_t k = 0;
        auto put = [&](PyObject* name, PyObject* v) {
            PyTuple_SET_ITEM(kwnames.ptr(), k++, Py_NewRef(name));
            argv.push_back(v);
        };
        if (order == kMarkerFirst) put(marker, value);
        for (Py_ssize_t i = 0; i < n; ++i) put(PyTuple_GET_ITEM(names_, i), values_[i]);
        if (extra_name_) put(extra_name_, extra_value_);
        if (order == kMarkerLast) put(marker, value);
        return vcall(callable, argv.data() + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
    }

private:
    HandOn() = default;
    Py_ssize_t size() const { return names_ ? PyTuple_GET_SIZE(names_) : 0; }
    static bool same_name(PyObject* a, PyObject* b) {
        if (a == b) return true;
        if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
        int r = PyUnicode_Compare(a, b);  // both str: runs no Python code
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        return r == 0;
    }

    PyObject* const* values_ = nullptr;
    PyObject* names_ = nullptr;  // a tuple of str, or null
    PyObject* extra_name_ = nullptr;
    PyObject* extra_value_ = nullptr;
    bool bad_key_ = false;
    py::object dict_, names_holder_;
    std::vector<PyObject*> store_;
};

}  // namespace zyv
