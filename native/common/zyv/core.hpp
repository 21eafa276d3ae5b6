// Helpers shared by every extension module of the package: argument access for
// fast-call functions, interned names, error raising, the interpreter's own text
// and number semantics.  Header-only; each module compiles its own copy.
#pragma once

#include <pybind11/pybind11.h>

// ZYV_PRIVATE_API: whether the modules use the interpreter's private functions
// and structures where those pay (zyv/cpython.hpp holds nearly all of them).
// Only on the interpreter versions they are tested with, 3.11 to 3.13, and not
// in a build with ZYV_PUBLIC_API_ONLY (the CMake option of that name): every
// other build takes the public path beside each use, slower and alike in
// results.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(ZYV_PUBLIC_API_ONLY)
#define ZYV_PRIVATE_API 1
#else
#define ZYV_PRIVATE_API 0
#endif

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "parked.hpp"

namespace zyv {
namespace py = pybind11;

// ---------------------------------------------------------------- names
// An attribute name interned once per call site: ZYV_NAME("tag").
#define ZYV_NAME(literal)                                                   \
    ([]() -> PyObject* {                                                    \
        static PyObject* interned_ = PyUnicode_InternFromString(literal);   \
        return interned_;                                                   \
    }())

// A tuple of names interned once per call site, for a call's keyword names:
// ZYV_NAMES("frame", "tag").
inline PyObject* make_names(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (!s) {
            Py_DECREF(t);
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}
#define ZYV_NAMES(...)                                                   \
    ([]() -> PyObject* {                                                 \
        static PyObject* names_ = ::zyv::make_names({__VA_ARGS__});      \
        return names_;                                                   \
    }())

// The interned str of a table's string (a literal, kept for the process),
// made once per string and found again by its address.
inline PyObject* interned(const char* literal) {
    static std::unordered_map<const char*, PyObject*> made;
    auto it = made.find(literal);
    if (it != made.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(literal);
    if (!s) throw py::error_already_set();
    made.emplace(literal, s);
    return s;
}

// ---------------------------------------------------------------- errors
// Raise `type(message)` as a C++ exception that the function wrappers turn back
// into the pending Python error.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(py::handle type, const std::string& message) {
    raise(type.ptr(), message);
}
// Raise `type(args...)` built by calling the exception class (any arguments).
[[noreturn]] inline void raise_obj(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}
// Throw if the C API reported an error through a null result.
inline PyObject* check(PyObject* result) {
    if (!result) throw py::error_already_set();
    return result;
}
inline py::object steal(PyObject* result) { return py::reinterpret_steal<py::object>(check(result)); }
inline py::object borrow(PyObject* obj) { return py::reinterpret_borrow<py::object>(obj); }

// Translate whatever a C++ body threw into the pending Python error; no C++
// exception ever reaches the interpreter.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

// ---------------------------------------------------------------- calls
// The arguments of a METH_FASTCALL | METH_KEYWORDS call.  For a method, args[0]
// is the instance (or the class, for a classmethod).
// A fast-call C function, as the method tables hold them.
using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The package's method object (zyv::as_method, pyclass.hpp): a callable on a
// class that binds like a Python function.  When it holds one of our fast-call
// functions it calls that function's C body directly, with itself as the first
// argument, so the body knows the member that was called.
struct MethodObject {
    PyObject_HEAD
    PyObject* func;
    vectorcallfunc vectorcall;
    FastFn direct;       // func's C body, or null
    PyObject* qualname;  // "Class.name" once the class that holds it is made, else null
    // Set with qualname: the class, the attribute name and the class's module.
    PyObject* owner;
    PyObject* name;
    PyObject* module;
    PyObject* weaklist;
};
namespace detail {
// The package's method type, once this module has looked it up (pyclass.hpp).
inline PyTypeObject* method_type_seen = nullptr;
}  // namespace detail
// `obj` as a method object of ours, or null.
inline MethodObject* as_method_object(PyObject* obj) {
    return obj && Py_TYPE(obj) == detail::method_type_seen ? reinterpret_cast<MethodObject*>(obj) : nullptr;
}

// The method definition that the package gave a method descriptor it made
// (zyv::def_descriptor), or null (see below).
inline PyMethodDef* registered_descriptor_def(PyObject* descr);

struct Call {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;  // tuple of keyword names or nullptr; values follow args
    // A method descriptor's instance, which the interpreter hands over apart
    // from the arguments (zyv::descriptor_entry); nullptr when the instance,
    // if any, is args[0].
    PyObject* bound = nullptr;
    // The method object the call came through (borrowed; the caller holds it),
    // or nullptr: binding errors name it.
    PyObject* member = nullptr;
    // A method descriptor's C function (zyv::descriptor_entry), by which
    // binding errors find the class that holds the descriptor.
    FastFn descriptor_fn = nullptr;

    // The name that binding errors give: the qualified name of the member that
    // was called ("Class.name"), else `fallback` ("Class.name" of the
    // parameter list).  Only for error paths.
    std::string member_name(const char* fallback) const {
        std::string out = fallback ? fallback : "";
        if (MethodObject* m = as_method_object(member); m && m->qualname) {
            if (const char* text = PyUnicode_AsUTF8(m->qualname)) return text;
            PyErr_Clear();
        } else if (descriptor_fn && bound) {
            // The first class of the instance's MRO whose method descriptor of
            // that name runs this C function.
            std::string_view name(out);
            name = name.substr(name.rfind('.') + 1);
            PyObject* mro = Py_XNewRef(Py_TYPE(bound)->tp_mro);  // held: reading __qualname__ may run code
            const std::string key(name);
            for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
                PyObject* t = PyTuple_GET_ITEM(mro, i);
                PyObject* dict = reinterpret_cast<PyTypeObject*>(t)->tp_dict;
                PyObject* d = dict ? PyDict_GetItemString(dict, key.c_str()) : nullptr;  // str keys: no code runs
                if (!d || Py_TYPE(d) != &PyMethodDescr_Type) continue;
                const PyMethodDef* def = registered_descriptor_def(d);
                if (!def || reinterpret_cast<void*>(def->ml_meth) != reinterpret_cast<void*>(descriptor_fn)) continue;
                PyObject* qualname = PyObject_GetAttrString(t, "__qualname__");
                const char* text = qualname && PyUnicode_Check(qualname) ? PyUnicode_AsUTF8(qualname) : nullptr;
                if (text) out = std::string(text) + "." + key;
                Py_XDECREF(qualname);
                PyErr_Clear();
                break;
            }
            Py_XDECREF(mro);
        }
        return out;
    }

    // The instance (or class); a method read from its class and called with
    // nothing raises TypeError, as an unbound Python method does.
    PyObject* self() const {
        if (bound) return bound;
        if (nargs < 1) raise(PyExc_TypeError, "method called without its instance: missing 1 required positional argument: 'self'");
        return args[0];
    }
    // How many of args are the instance: 1 for a method called the usual way,
    // 0 for a descriptor's (or a function's) call.
    Py_ssize_t self_slots(bool is_method) const { return is_method && !bound ? 1 : 0; }
    Py_ssize_t nkw() const { return kwnames ? PyTuple_GET_SIZE(kwnames) : 0; }
    PyObject* kwname(Py_ssize_t i) const { return PyTuple_GET_ITEM(kwnames, i); }
    PyObject* kwvalue(Py_ssize_t i) const { return args[nargs + i]; }
    // The value passed for keyword `name` (an interned str), or nullptr.
    PyObject* kwarg(PyObject* name) const {
        Py_ssize_t n = nkw();
        for (Py_ssize_t i = 0; i < n; ++i)
            if (kwname(i) == name) return kwvalue(i);
        for (Py_ssize_t i = 0; i < n; ++i) {
            int eq = PyObject_RichCompareBool(kwname(i), name, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) return kwvalue(i);
        }
        return nullptr;
    }
    // Positional argument i, else keyword `name`, else nullptr.
    PyObject* arg(Py_ssize_t i, PyObject* name) const {
        if (i < nargs) return args[i];
        return name ? kwarg(name) : nullptr;
    }
    // The keywords as a new dict (only for cold paths).
    py::dict kwargs() const {
        py::dict d;
        for (Py_ssize_t i = 0, n = nkw(); i < n; ++i) d[kwname(i)] = kwvalue(i);
        return d;
    }
};

using Body = py::object (*)(const Call&);

// The C entry point for a C++ body: catches everything, returns a new reference.
template <Body F>
PyObject* entry(PyObject* first, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Inside inside;
    try {
        return F(Call{args, PyVectorcall_NARGS(nargs), kwnames, nullptr, first}).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The same for a body that serves every row of a table: it receives the row's
// data object (the function's __self__, see zyv::Member::data) first; called
// through a method object, that object's function's __self__.
using DataBody = py::object (*)(PyObject* data, const Call&);
template <DataBody F>
PyObject* data_entry(PyObject* first, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Inside inside;
    try {
        PyObject* data = first;
        if (MethodObject* m = as_method_object(first)) data = PyCFunction_GET_SELF(m->func);
        return F(data, Call{args, PyVectorcall_NARGS(nargs), kwnames, nullptr, first}).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The same for a method descriptor of a class (zyv::Kind::descriptor): the
// interpreter passes the instance apart from the arguments, and the body sees
// it as c.self() without any copy of the arguments.
template <Body F>
PyObject* descriptor_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Inside inside;
    try {
        return F(Call{args, PyVectorcall_NARGS(nargs), kwnames, self, nullptr, &descriptor_entry<F>}).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Call `callable(*args, **kw)` through vectorcall; args and values borrowed.
inline py::object vcall(PyObject* callable, PyObject* const* args, size_t nargs,
                        PyObject* kwnames = nullptr) {
    return steal(PyObject_Vectorcall(callable, args, nargs, kwnames));
}
template <class... A>
inline py::object call(PyObject* callable, A... a) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(a)...};
    return steal(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
inline py::object call_method(PyObject* obj, PyObject* name, A... a) {
    PyObject* argv[] = {obj, static_cast<PyObject*>(a)...};
    return steal(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------- attributes
inline py::object getattr(PyObject* obj, PyObject* name) { return steal(PyObject_GetAttr(obj, name)); }
// getattr(obj, name, None) without raising: the attribute, or a null object
// when it is missing; any other error propagates.
inline py::object lookup_attr(PyObject* obj, PyObject* name) {
    PyObject* result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int r = PyObject_GetOptionalAttr(obj, name, &result);
#elif ZYV_PRIVATE_API
    int r = _PyObject_LookupAttr(obj, name, &result);
#else
    result = PyObject_GetAttr(obj, name);
    int r = result ? 1 : 0;
    if (!result) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
#endif
    if (r < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    if (PyObject_SetAttr(obj, name, value) < 0) throw py::error_already_set();
}

// The method definitions of the method descriptors the package made, by
// descriptor: one table for every module, left on the `zyvdriver` package
// (`_descriptor_defs`, a capsule) by the first module that needs it.  The
// descriptors are the classes' and live as long as the process.
inline std::unordered_map<PyObject*, PyMethodDef*>& descriptor_defs() {
    using Table = std::unordered_map<PyObject*, PyMethodDef*>;
    static Table* table = []() -> Table* {
        py::object pkg = steal(PyImport_ImportModule("zyvdriver"));
        if (py::object found = lookup_attr(pkg.ptr(), ZYV_NAME("_descriptor_defs"))) {
            void* p = PyCapsule_GetPointer(found.ptr(), "zyvdriver._descriptor_defs");
            if (!p) throw py::error_already_set();
            return static_cast<Table*>(p);
        }
        auto* made = new Table();
        py::object capsule = steal(PyCapsule_New(made, "zyvdriver._descriptor_defs", nullptr));
        setattr(pkg.ptr(), ZYV_NAME("_descriptor_defs"), capsule.ptr());
        return made;
    }();
    return *table;
}
inline PyMethodDef* registered_descriptor_def(PyObject* descr) {
    auto& table = descriptor_defs();
    auto at = table.find(descr);
    return at == table.end() ? nullptr : at->second;
}
// A weak reference to obj whose callback, the C function `def`, gets obj's
// address (a Python int, the key of a side table kept by address) as its self
// and the reference as its argument: it runs as obj goes, before its memory
// can serve another object.  A null object when obj's class takes no weak
// references.
inline py::object address_weakref(PyObject* obj, PyMethodDef* def) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(obj))) return {};
    py::object key = steal(PyLong_FromVoidPtr(obj));
    py::object callback = steal(PyCFunction_NewEx(def, key.ptr(), nullptr));
    return steal(PyWeakref_NewRef(obj, callback.ptr()));
}
// ---------------------------------------------------------------- globals
// A name of a module's namespace, looked up when it is used (so that a
// rebinding is seen) and held: user code that runs while it is in use may
// rebind the name and drop the namespace's reference.  NameError when missing.
inline py::object global(PyObject* module_dict, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(module_dict, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}
// global_config[key] of a module's namespace (the table looked up each time).
inline py::object config_item(PyObject* module_dict, PyObject* key) {
    py::object table = global(module_dict, ZYV_NAME("global_config"));
    return steal(PyObject_GetItem(table.ptr(), key));
}

// ---------------------------------------------------------------- lists and ints
// list.append(item) on an exact list.
inline void append(PyObject* list, PyObject* item) {
    if (PyList_Append(list, item) < 0) throw py::error_already_set();
}
// [items...] as a new list (the items borrowed, the list holds them).
inline py::object new_list(std::initializer_list<PyObject*> items = {}) {
    py::object l = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* it : items) PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(it));
    return l;
}
// The int N, made once and kept for the process: the small constants of the
// tables and word layouts (borrowed).
template <long N>
inline PyObject* int_const() {
    static PyObject* v = PyLong_FromLong(N);
    return v;
}

// ---------------------------------------------------------------- text
// One part of a message: a str object, or a UTF-8 literal.
struct TextPart {
    py::object owned;
    PyObject* obj;
    TextPart(const char* s) : owned(steal(PyUnicode_FromString(s))), obj(owned.ptr()) {}
    TextPart(const py::object& o) : obj(o.ptr()) {}
    TextPart(PyObject* o) : obj(o) {}
};
// The parts joined into one str: the one message builder.
inline py::object join(std::initializer_list<TextPart> parts) {
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (const TextPart& p : parts) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(p.obj));
    static PyObject* empty = PyUnicode_InternFromString("");
    return steal(PyUnicode_Join(empty, t.ptr()));
}
// Raises type(message) with the parts joined as the message.
[[noreturn]] inline void raise_text(PyObject* type, std::initializer_list<TextPart> parts) {
    py::object message = join(parts);
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}
// A value's repr for a message about it: at most `most` characters (the rest
// given as "..."), and "<T object>" when its repr raises an Exception.
inline py::object shown(PyObject* value, Py_ssize_t most = 80) {
    PyObject* r = PyObject_Repr(value);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return steal(PyUnicode_FromFormat("<%s object>", Py_TYPE(value)->tp_name));
    }
    py::object repr = steal(r);
    if (PyUnicode_GET_LENGTH(r) <= most) return repr;
    py::object head = steal(PyUnicode_Substring(r, 0, most));
    return steal(PyUnicode_FromFormat("%U...", head.ptr()));
}
// The interpreter's own text of a value: format(value, "").
inline py::str text(PyObject* value) {
    return py::reinterpret_steal<py::str>(check(PyObject_Format(value, nullptr)));
}
// UTF-8 view of a str (valid while the str lives).
inline std::string_view utf8(PyObject* s) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) throw py::error_already_set();
    return {p, static_cast<size_t>(n)};
}
// Appends a str as UTF-8; lone surrogates (valid in a str, not in UTF-8) are
// kept by the "surrogatepass" encoding, which decode_text reads back.
inline void append_text(std::string& out, PyObject* s) {
    Py_ssize_t n;
    if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) {
        out.append(p, static_cast<size_t>(n));
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    out.append(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
}
// The str of text built by append_text.
inline py::object decode_text(const char* data, size_t size) {
    return steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogatepass"));
}
inline std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }
// An exception as a message quotes it: "KeyError: 'a'", or its type's name
// alone when its text is empty.
inline std::string exception_words(PyObject* exc) {
    py::object text = steal(check(PyObject_Str(exc)));
    std::string said(utf8(text.ptr()));
    return std::string(Py_TYPE(exc)->tp_name) + (said.empty() ? "" : ": " + said);
}

// ---------------------------------------------------------------- numbers
// round(x) for a float: ties to even, like the builtin.
inline double round_half_even(double x) { return std::nearbyint(x); }
// Python's floor division and modulo on 64-bit integers (b != 0).
inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
inline int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }
// round(x) for a float x as an int: nearest, ties to even; infinities and NaN
// raise OverflowError / ValueError as the builtin does.  The one rounding of a
// double to a Python int.
inline py::object round_float(double x) { return steal(PyLong_FromDouble(std::nearbyint(x))); }
// The builtin round(value) / round(value, ndigits), on any object (the builtin
// as found at first use, held for the process).
inline py::object py_round(PyObject* value, PyObject* ndigits = nullptr) {
    static PyObject* fn = Py_NewRef(PyDict_GetItemString(PyEval_GetBuiltins(), "round"));
    return ndigits ? call(fn, value, ndigits) : call(fn, value);
}
// int(value): truncation toward zero for floats, the object's __int__ otherwise.
inline py::object py_int(PyObject* value) { return steal(PyNumber_Long(value)); }
// int(text, base), with all of its rules (whitespace, underscores, signs).
inline py::object parse_int(PyObject* text_obj, int base) { return steal(PyLong_FromUnicodeObject(text_obj, base)); }

// The answer of a C API predicate (1 or 0, or -1 with an error set) as a bool.
inline bool checked(int r) {
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// bool(obj), with the object's own __bool__ / __len__.
inline bool truth(PyObject* obj) { return checked(PyObject_IsTrue(obj)); }
// isinstance(obj, cls), with the class's own __instancecheck__.
inline bool isinstance(PyObject* obj, PyObject* cls) { return checked(PyObject_IsInstance(obj, cls)); }
// a == b, with the objects' own __eq__.
inline bool equal(PyObject* a, PyObject* b) { return checked(PyObject_RichCompareBool(a, b, Py_EQ)); }
// item in container.
inline bool contains(PyObject* container, PyObject* item) { return checked(PySequence_Contains(container, item)); }
// issubclass(cls, base), with the base's own __subclasscheck__.
inline bool is_subclass(PyObject* cls, PyObject* base) { return checked(PyObject_IsSubclass(cls, base)); }
// An exact int that fits in 64 bits, as a long long; false for anything else
// (the caller then takes the general object path).
inline bool exact_long_long(PyObject* v, long long& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return false;
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// A float, or an int small enough to be one exactly, as a double; false for
// anything else (the caller then takes the general object path).
inline bool exact_double(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || x > (1LL << 53) || x < -(1LL << 53)) return false;
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        out = static_cast<double>(x);
        return true;
    }
    return false;
}

// A buffer view held for a scope; `ok` is false (and no error pending) when the
// object offers no buffer with the requested flags.
struct BufferView {
    Py_buffer view{};
    bool ok = false;
    BufferView(PyObject* obj, int flags) {
        ok = PyObject_GetBuffer(obj, &view, flags) == 0;
        if (!ok) PyErr_Clear();
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (ok) PyBuffer_Release(&view);
    }
};

// Imports an optional module: binds it in `m` as `alias` and sets the flag
// `flag` to whether it was found.  Only its absence is tolerated; any other
// failure while importing it propagates.
inline void import_optional(py::module_ m, const char* module, const char* alias, const char* flag) {
    PyObject* mod = PyImport_ImportModule(module);
    if (mod) {
        m.attr(alias) = py::reinterpret_steal<py::object>(mod);
        m.attr(flag) = true;
    } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        m.attr(flag) = false;
    } else {
        throw py::error_already_set();
    }
}

// ---------------------------------------------------------------- checks
// An argument declared as a built-in type accepts exactly that type.
inline void require_exact(PyObject* value, PyTypeObject* type, const char* what) {
    if (Py_TYPE(value) != type)
        raise(PyExc_TypeError, std::string(what) + " must be " + type->tp_name + ", not " + type_name(value));
}

}  // namespace zyv
