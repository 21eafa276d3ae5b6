// A class, or a module's functions, as a table of member rows.  A row is the
// member's whole declaration: its Python name, its kind, the C entry of its
// C++ body, the parameter list its body binds with (zyv::Params, a constant of
// the module shared by the row and the body), its docstring and optional row
// data.  The text signature that inspect.signature and help() read is made from
// the same parameter list, so the two cannot disagree:
//
//   constexpr zyv::Params<1> kOptimizeIr{"JumpImmOptimizer.optimize_ir", true, 1, {"ir_list"}};
//   py::object optimize_ir(const zyv::Call& c) { auto [ir_list] = zyv::bound(c, kOptimizeIr); ... }
//
//   const zyv::Member kJumpImm[] = {
//       zyv::row::method("optimize_ir", zyv::entry<optimize_ir>, kOptimizeIr, "A shallow copy of ir_list."),
//   };
//   py::object cls = zyv::install_class(type, "JumpImmOptimizer", bases, kJumpImm, kModule);
//
// A member that takes only its instance needs no parameter list (zyv::no_args
// refuses anything else).  A parameter with a default is declared with its
// default as Python writes it ("amp=1.0"); one without a default text where
// the list says it has one stops the module's import, so every signature is
// complete.
#pragma once

#include "args.hpp"
#include "pyclass.hpp"

#include <cstdint>
#include <deque>
#include <span>
#include <string>

namespace zyv {

enum class Kind : std::uint8_t {
    method,        // binds like a Python function (zyv::as_method)
    classmethod,   // classmethod of a builtin function
    staticmethod,  // staticmethod of a builtin function
    property,      // property(getter[, setter])
    descriptor,    // a method descriptor of the class, made once the class exists (special methods the
                   // interpreter's slots call); its body is a zyv::descriptor_entry
    function,      // a module function (install_functions)
};

struct Member {
    const char* name;
    Kind kind;
    FastFn fn;                      // zyv::entry<F>, zyv::data_entry<F> or zyv::descriptor_entry<F>
    Signature params{};             // the parameters after the instance; empty: none
    const char* doc = nullptr;      // what it is, its arguments and their units
    FastFn setter = nullptr;        // a property's setter
    PyObject* data = nullptr;       // row data: the body's first argument (data_entry), held for the process
    const char* first = nullptr;    // the instance's parameter in the text signature, when not the kind's
                                    // own ("" for a function bound to nothing)
};

// ------------------------------------------------------------ row builders
// zyv::row::method("clear", zyv::entry<clear>, "Empties the queue.")
namespace row {
template <size_t N>
constexpr Member method(const char* name, FastFn fn, const Params<N>& p, const char* doc = nullptr) {
    return Member{name, Kind::method, fn, signature(p), doc};
}
constexpr Member method(const char* name, FastFn fn, const char* doc = nullptr) {
    return Member{name, Kind::method, fn, Signature{}, doc};
}
template <size_t N>
constexpr Member classmethod(const char* name, FastFn fn, const Params<N>& p, const char* doc = nullptr) {
    return Member{name, Kind::classmethod, fn, signature(p), doc};
}
template <size_t N>
constexpr Member staticmethod(const char* name, FastFn fn, const Params<N>& p, const char* doc = nullptr) {
    return Member{name, Kind::staticmethod, fn, signature(p), doc};
}
constexpr Member property(const char* name, FastFn getter, FastFn setter = nullptr, const char* doc = nullptr,
                          PyObject* data = nullptr) {
    return Member{name, Kind::property, getter, Signature{}, doc, setter, data};
}
template <size_t N>
constexpr Member descriptor(const char* name, FastFn fn, const Params<N>& p, const char* doc = nullptr) {
    return Member{name, Kind::descriptor, fn, signature(p), doc};
}
constexpr Member descriptor(const char* name, FastFn fn, const char* doc = nullptr) {
    return Member{name, Kind::descriptor, fn, Signature{}, doc};
}
template <size_t N>
constexpr Member function(const char* name, FastFn fn, const Params<N>& p, const char* doc = nullptr) {
    return Member{name, Kind::function, fn, signature(p), doc};
}
}  // namespace row

// ------------------------------------------------------------ text signatures
namespace detail {
// Member texts live as long as the process: method tables point into them.
inline const char* keep_text(std::string s) {
    static auto* store = new std::deque<std::string>();
    store->push_back(std::move(s));
    return store->back().c_str();
}
}  // namespace detail

// "name(<parameters>)\n--\n\n<doc>": the interpreter's form of a builtin's
// signature.  `first` is the instance's parameter as inspect should read it:
// "self" as a def writes it (the binder, like a def's, takes it positionally
// and calls a keyword of its name a second value), "$self" / "$module" for a
// parameter that inspect drops once the callable is bound, or null or "" for
// none.
inline std::string text_signature(const char* name, const char* first, const Signature& s, const char* doc,
                                  const char* extra = nullptr) {
    std::string out = std::string(name) + "(";
    bool any = false;
    auto put = [&](std::string_view part) {
        if (any) out += ", ";
        out += part;
        any = true;
    };
    if (first && *first) put(first);
    for (size_t i = 0; i < s.count; ++i) {
        std::string_view decl(s.names[i]);
        bool has_default = decl.find('=') != std::string_view::npos;
        if (has_default != (i >= s.required))
            throw std::logic_error(std::string(s.qualname ? s.qualname : name) + ": parameter '" +
                                   std::string(param_name(s.names[i])) +
                                   (has_default ? "' has a default text but is required" : "' has no default text"));
        put(decl);
    }
    if (s.var_args) put("*args");
    if (extra) put(extra);
    if (s.var_kw) put("**kwargs");
    out += ")\n--\n\n";
    if (doc) out += doc;
    return out;
}

// A method, property or classmethod reads as a def in a class body does
// ("(self, ir_list)"): a method object binds it as a Python function, so
// inspect drops the instance once bound.  A method descriptor and a module
// function are builtins bound to their instance or module: "$self", "$module".
inline const char* member_doc(const Member& m, const char* extra = nullptr) {
    const char* first = nullptr;
    switch (m.kind) {
        case Kind::method:
        case Kind::property: first = m.params.self_name ? m.params.self_name : "self"; break;
        case Kind::classmethod:
            first = m.params.self_name && std::string_view(m.params.self_name) != "self" ? m.params.self_name : "cls";
            break;
        case Kind::descriptor: first = "$self"; break;
        case Kind::function: first = "$module"; break;
        case Kind::staticmethod: break;
    }
    if (m.first) first = m.first;
    return detail::keep_text(text_signature(m.name, first, m.params, m.doc, extra));
}

// A row whose text signature shows its instance as a def in a class body
// writes it, "name(self, x)", whatever its kind (a descriptor, say).
namespace row {
constexpr Member with_self(Member m) {
    m.first = "self";
    return m;
}
}  // namespace row
// The text signature of a row made into a function bound to no object
// (zyv::OwnFunction): no leading parameter.
inline const char* unbound_doc(const Member& m) {
    Member f = m;
    f.first = "";
    return member_doc(f);
}

// ------------------------------------------------------------ installing rows
// Puts every row that is not a descriptor into `ns` (a class namespace).
inline void install(py::dict& ns, std::span<const Member> rows) {
    for (const Member& m : rows) {
        switch (m.kind) {
            case Kind::method: ns[m.name] = method(m.name, m.fn, member_doc(m), m.data); break;
            case Kind::classmethod: ns[m.name] = classmethod(m.name, m.fn, member_doc(m), m.data); break;
            case Kind::staticmethod: ns[m.name] = staticmethod(m.name, m.fn, member_doc(m), m.data); break;
            case Kind::property: {
                py::object get = method(m.name, m.fn, member_doc(m), m.data);
                py::object set = py::none();
                if (m.setter) {
                    Member s = m;
                    s.doc = nullptr;
                    set = method(m.name, m.setter, member_doc(s, "value, /"), m.data);
                }
                // property's own __doc__ would be the getter's, signature line and all: give it the text
                static PyObject* prop = reinterpret_cast<PyObject*>(&PyProperty_Type);
                py::object doc = m.doc ? py::object(py::str(m.doc)) : py::object(py::none());
                ns[m.name] = call(prop, get.ptr(), set.ptr(), Py_None, doc.ptr());
                break;
            }
            case Kind::descriptor: break;
            case Kind::function: throw std::logic_error(std::string(m.name) + ": a module function in a class table");
        }
    }
}
// Makes the method descriptors of the rows of kind descriptor on `cls`.
inline void install_descriptors(py::handle cls, std::span<const Member> rows) {
    for (const Member& m : rows)
        if (m.kind == Kind::descriptor) def_descriptor(cls, m.name, m.fn, member_doc(m));
}
// metaclass(name, bases, namespace) of the rows (and whatever `ns` holds
// already), then its descriptors: the whole class from its table.
inline py::object install_class(py::handle metaclass, const char* name, py::tuple bases, std::span<const Member> rows,
                                const char* module, py::dict ns = py::dict(), py::dict kwds = py::dict()) {
    install(ns, rows);
    py::object cls = make_class(metaclass, name, bases, ns, module, kwds);
    install_descriptors(cls, rows);
    return cls;
}
inline py::object install_class(const char* name, py::tuple bases, std::span<const Member> rows, const char* module,
                                py::dict ns = py::dict()) {
    return install_class(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), name, bases, rows, module, ns);
}
// The module functions of the rows (kind function).
inline void install_functions(py::module_& m, std::span<const Member> rows) {
    for (const Member& r : rows) {
        if (r.kind != Kind::function) throw std::logic_error(std::string(r.name) + ": not a module function");
        def_function(m, r.name, r.fn, member_doc(r));
    }
}

// ------------------------------------------------------------ class signatures
// inspect.signature, imported at first use and kept for the process.
inline PyObject* inspect_signature() {
    static PyObject* signature = [] {
        py::object inspect = steal(PyImport_ImportModule("inspect"));
        return getattr(inspect.ptr(), ZYV_NAME("signature")).release().ptr();
    }();
    return signature;
}
// inspect.signature(fn) without its first parameter: what a class shows for
// its initialiser (self), or a metaclass for its __new__ (the metaclass), as
// inspect gives for ones written in Python.  The `__signature__` descriptors
// of the IR base class and of Abi answer with it.
inline py::object signature_without_first(PyObject* fn) {
    py::object sig = call(inspect_signature(), fn);
    py::object params = getattr(sig.ptr(), ZYV_NAME("parameters"));
    py::object values = call_method(params.ptr(), ZYV_NAME("values"));
    py::object list = steal(PySequence_List(values.ptr()));
    py::object rest = steal(PyList_GetSlice(list.ptr(), 1, PY_SSIZE_T_MAX));
    py::object replace = getattr(sig.ptr(), ZYV_NAME("replace"));
    PyObject* argv[] = {nullptr, rest.ptr()};
    return vcall(replace.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, ZYV_NAMES("parameters"));
}

// The object that class `cls` holds under `name` (a member a table put there),
// kept for the process: by it zyv::finds_own_member tells the member from an
// override.
inline PyObject* keep_member(py::handle cls, const char* name) {
    PyObject* m = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);  // str keys only
    if (!m) throw std::logic_error(std::string(name) + ": not a member of the class");
    return Py_NewRef(m);
}

}  // namespace zyv
