// The package's one argument binder for fast-call functions: positional-or-
// keyword parameters bound the way the interpreter binds a `def` with defaults,
// with the interpreter's own TypeError texts.
//
//   static const zyv::Params<2> p{"BaseRule.order_ins", true, 1, {"ir_list", "kernel"}, true};
//   std::array<PyObject*, 2> a;
//   py::dict extra;
//   zyv::bind(c, p, a, &extra);        // a[1] == nullptr: left to its default
//
// The bound values are borrowed from the call's own argument array, which the
// caller keeps alive for the whole call.
#pragma once

#include "core.hpp"

#include <array>
#include <string_view>
#include <string>
#include <vector>

namespace zyv {

// A parameter's declaration is its name, and for one with a default, "=" and
// the default as Python writes it ("amp=1.0", "frames=None"): the binder
// matches the name, the text signature (__text_signature__, inspect.signature)
// shows both.
inline std::string_view param_name(const char* decl) {
    std::string_view d(decl);
    return d.substr(0, d.find('='));
}
// Whether the keyword `kn` (a str) names the parameter declared as `decl`.
inline bool names_param(PyObject* kn, const char* decl) {
    std::string_view name = param_name(decl);
    if (name.size() == std::char_traits<char>::length(decl)) return PyUnicode_CompareWithASCIIString(kn, decl) == 0;
    if (PyUnicode_GET_LENGTH(kn) != static_cast<Py_ssize_t>(name.size())) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (PyUnicode_READ_CHAR(kn, static_cast<Py_ssize_t>(i)) != static_cast<Py_UCS4>(name[i])) return false;
    return true;
}

template <size_t N>
struct Params {
    const char* qualname;  // "InstructionQ.play_wave", for messages
    bool is_method;        // args[0] is self (counted in messages)
    size_t required;       // the first `required` names have no default
    std::array<const char*, N> names;  // declarations: "name" or "name=default"
    bool var_kw = false;   // keywords that match no name are collected (**kwargs)
    const char* self_name = "self";  // a method's first parameter ("cls" for a classmethod)
    bool var_args = false;  // positional arguments beyond the names are accepted (*args)
};

[[noreturn]] inline void raise_too_many(const char* qualname, size_t lo, size_t hi, size_t given) {
    std::string takes = lo == hi ? std::to_string(hi) + (hi == 1 ? " positional argument" : " positional arguments")
                                 : "from " + std::to_string(lo) + " to " + std::to_string(hi) + " positional arguments";
    raise(PyExc_TypeError, std::string(qualname) + "() takes " + takes + " but " + std::to_string(given) +
                               (given == 1 ? " was given" : " were given"));
}
// `kind`: "positional" or "keyword-only".
[[noreturn]] inline void raise_missing(const char* qualname, const std::string& names, size_t count,
                                       const char* kind = "positional") {
    raise(PyExc_TypeError, std::string(qualname) + "() missing " + std::to_string(count) + " required " + kind +
                               (count == 1 ? " argument: " : " arguments: ") + names);
}
[[noreturn]] inline void raise_unexpected_kw(const char* qualname, PyObject* kwname) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, kwname);
    throw py::error_already_set();
}
[[noreturn]] inline void raise_multiple(const char* qualname, const char* name) {
    raise(PyExc_TypeError,
          std::string(qualname) + "() got multiple values for argument '" + std::string(param_name(name)) + "'");
}
// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing names.
inline std::string quoted_names(const char* const* names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        out += "'" + std::string(param_name(names[i])) + "'";
    }
    return out;
}

// A parameter list known at run time (a row of a class table).
struct Signature {
    const char* qualname;
    bool is_method;
    size_t required;           // the first `required` names have no default
    const char* const* names;  // `count` names
    size_t count;
    bool var_kw = false;       // keywords that match no name are kept (**kwargs)
    PyObject* const* interned = nullptr;  // the names as interned str, if at hand: matched by identity first
    bool var_args = false;     // positional arguments beyond the names are accepted (*args)
    const char* self_name = "self";  // a method's first parameter, given positionally: never a keyword
};

// A fixed parameter list seen as a Signature (names point into p, which must
// outlive it: a constant of the module, as member rows use).
template <size_t N>
constexpr Signature signature(const Params<N>& p) {
    return Signature{p.qualname, p.is_method, p.required, p.names.data(), N, p.var_kw, nullptr, p.var_args,
                     p.self_name};
}

// The keywords of a call that matched no parameter, as a fast-call keyword
// tail that can be passed on (to the next initialiser of an MRO, say): the
// values are borrowed from the call.
struct KwTail {
    PyObject* const* values = nullptr;
    PyObject* names = nullptr;  // tuple, or nullptr when there are none
    std::vector<PyObject*> kept;
    py::object holder;
};

// The binder itself: c's arguments (after self for a method) go to out[0..count),
// borrowed from the call's own argument array, nullptr for a parameter left to
// its default.  With `var_kw`, the keywords that match no name go into *extra
// (a new dict when there are any) and/or *tail; without it they raise.
inline void bind_signature(const Call& c, const Signature& s, PyObject** out, py::dict* extra = nullptr,
                           KwTail* tail = nullptr) {
    const size_t n = s.count;
    const size_t skip = static_cast<size_t>(c.self_slots(s.is_method));
    const size_t shown = s.is_method ? 1 : 0;  // the instance, counted in messages
    // The name in errors: the member called, else the list's own (looked up only there).
    auto who = [&] { return c.member_name(s.qualname); };
    if (skip && c.nargs < 1) raise_missing(who().c_str(), "'self'", 1);
    size_t npos = static_cast<size_t>(c.nargs) - skip;
    if (npos > n && !s.var_args) raise_too_many(who().c_str(), s.required + shown, n + shown, npos + shown);
    for (size_t i = 0; i < n; ++i) out[i] = i < npos ? c.args[i + skip] : nullptr;
    const Py_ssize_t nk = c.nkw();
    bool consumed = false;
    std::vector<PyObject*> tail_names;
    if (tail) tail->kept.clear();
    for (Py_ssize_t k = 0; k < nk; ++k) {
        PyObject* kn = c.kwname(k);
        size_t slot = n;
        if (s.interned)
            for (size_t i = 0; i < n && slot == n; ++i)
                if (s.interned[i] == kn) slot = i;
        for (size_t i = 0; i < n && slot == n; ++i)
            if (names_param(kn, s.names[i])) slot = i;
        if (slot == n) {
            // A method's instance came positionally: its name as a keyword is a
            // second value (**kwargs never takes it), as for a `def`.
            if (s.is_method && s.self_name && PyUnicode_CompareWithASCIIString(kn, s.self_name) == 0)
                raise_multiple(who().c_str(), s.self_name);
            if (!s.var_kw) raise_unexpected_kw(who().c_str(), kn);
            if (extra) {
                if (!*extra) *extra = py::dict();
                if (PyDict_SetItem(extra->ptr(), kn, c.kwvalue(k)) < 0) throw py::error_already_set();
            }
            if (tail) {
                tail->kept.push_back(c.kwvalue(k));
                tail_names.push_back(kn);
            }
            continue;
        }
        if (out[slot]) raise_multiple(who().c_str(), s.names[slot]);
        out[slot] = c.kwvalue(k);
        consumed = true;
    }
    if (tail) {
        if (tail->kept.empty()) {
            tail->values = nullptr;
            tail->names = nullptr;
        } else if (!consumed) {  // every keyword passes on: the call's own tail
            tail->values = c.args + c.nargs;
            tail->names = c.kwnames;
        } else {
            tail->holder = steal(PyTuple_New(static_cast<Py_ssize_t>(tail_names.size())));
            for (size_t k = 0; k < tail_names.size(); ++k)
                PyTuple_SET_ITEM(tail->holder.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(tail_names[k]));
            tail->values = tail->kept.data();
            tail->names = tail->holder.ptr();
        }
    }
    size_t count = 0;
    for (size_t i = 0; i < s.required; ++i) count += !out[i];
    if (count) {
        std::vector<const char*> missing;
        for (size_t i = 0; i < s.required; ++i)
            if (!out[i]) missing.push_back(s.names[i]);
        raise_missing(who().c_str(), quoted_names(missing.data(), count), count);
    }
}

// The same for a fixed parameter list (Params<N>), the usual case.
//
// `bind` is a function object, not a function: an unqualified call never finds
// std::bind by argument-dependent lookup (which, for a non-const Params, would
// be the better match and silently bind nothing).
struct Binder {
    template <size_t N>
    void operator()(const Call& c, const Params<N>& p, std::array<PyObject*, N>& out,
                    py::dict* extra = nullptr) const {
        bind_signature(c, signature(p), out.data(), extra);
    }
    void operator()(const Call& c, const Signature& s, PyObject** out, py::dict* extra = nullptr,
                    KwTail* tail = nullptr) const {
        bind_signature(c, s, out, extra, tail);
    }
};
inline constexpr Binder bind{};

// The bound values as an array: `auto [ir_list, kernel] = zyv::bound(c, kOrderIns);`
template <size_t N>
std::array<PyObject*, N> bound(const Call& c, const Params<N>& p) {
    std::array<PyObject*, N> out;
    bind(c, p, out);
    return out;
}

// A parameter value or its default (borrowed).
inline PyObject* or_default(PyObject* value, PyObject* dflt) { return value ? value : dflt; }

// A method that takes only self.
inline void no_args(const Call& c, const char* qualname) {
    if (c.nargs == c.self_slots(true) && !c.nkw()) return;
    std::array<PyObject*, 0> none;
    bind(c, Params<0>{qualname, true, 0, {}}, none);
}

// A property getter (n = 1) or setter (n = 2): exactly n positional arguments.
inline void need_args(const Call& c, Py_ssize_t n, const char* qualname) {
    if (c.nargs != n || c.nkw())
        raise(PyExc_TypeError,
              c.member_name(qualname) + (n == 1 ? "() takes exactly one argument" : "() takes exactly two arguments"));
}

}  // namespace zyv
