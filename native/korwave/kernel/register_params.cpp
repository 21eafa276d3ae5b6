// The parameters of a kernel function that take a register, read once per
// function object while what its signature is made of stays the same.

#include "evaluation.hpp"

#include <zyv/cpython.hpp>
#include <zyv/handling.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace kn {

namespace {

// The library's Reg, as its module holds it when first asked for.
PyObject* reg_class() {
    static PyObject* reg = py::object(py::module_::import("zyvdriver.korwave._functions").attr("Reg")).release().ptr();
    return reg;
}

// functools.partial.
PyTypeObject* partial_type() {
    static PyObject* type = py::object(py::module_::import("functools").attr("partial")).release().ptr();
    return reinterpret_cast<PyTypeObject*>(type);
}

// Whether an annotation is the marker Reg: the library's class itself, or its
// name as a string ("Reg", "kv.Reg", "korwave.Reg").  A class of another
// module that is also named Reg is no marker.
bool reg_marker(PyObject* annotation) {
    if (annotation == reg_class()) return true;
    if (!PyUnicode_Check(annotation)) return false;
    for (const char* text : {"Reg", "kv.Reg", "korwave.Reg"})
        if (PyUnicode_CompareWithASCIIString(annotation, text) == 0) return true;
    return false;
}

// The register parameters of a plain function, read from its code, defaults
// and annotations.
RegisterParams function_register_params(PyObject* fn) {
    RegisterParams params;
    py::object annotations = zyv::lookup_attr(fn, ZYV_NAME("__annotations__"));
    if (!annotations || !PyDict_Check(annotations.ptr()) || PyDict_GET_SIZE(annotations.ptr()) == 0) return params;
    py::object code = zyv::lookup_attr(fn, ZYV_NAME("__code__"));
    if (!code || !PyCode_Check(code.ptr())) return params;
    auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
    py::object varnames = zyv::getattr(code.ptr(), ZYV_NAME("co_varnames"));
    py::object defaults = zyv::lookup_attr(fn, ZYV_NAME("__defaults__"));
    py::object kwdefaults = zyv::lookup_attr(fn, ZYV_NAME("__kwdefaults__"));
    const Py_ssize_t argc = co->co_argcount, kwonly = co->co_kwonlyargcount;
    const Py_ssize_t first_default =
        defaults && PyTuple_Check(defaults.ptr()) ? argc - PyTuple_GET_SIZE(defaults.ptr()) : argc;
    Py_ssize_t n = argc + kwonly + ((co->co_flags & CO_VARARGS) ? 1 : 0);
    n = std::min(n, PyTuple_GET_SIZE(varnames.ptr()));
    for (Py_ssize_t slot = 0; slot < n; ++slot) {
        PyObject* name = PyTuple_GET_ITEM(varnames.ptr(), slot);
        PyObject* found = PyDict_GetItemWithError(annotations.ptr(), name);  // a str key: runs no code
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        bool reg = found && reg_marker(found);
        if (slot < argc) params.at.push_back(reg);
        if (!reg) continue;
        if (slot == argc + kwonly) {
            params.rest = true;
            params.rest_name = zyv::borrow(name);
            continue;
        }
        RegisterParam p{zyv::borrow(name), {}, slot < argc ? slot : -1};
        if (slot < argc && slot >= first_default) {
            p.fallback = zyv::borrow(PyTuple_GET_ITEM(defaults.ptr(), slot - first_default));
        } else if (slot >= argc && kwdefaults && PyDict_Check(kwdefaults.ptr())) {
            PyObject* v = PyDict_GetItemWithError(kwdefaults.ptr(), name);
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v) p.fallback = zyv::borrow(v);
        }
        if (slot >= co->co_posonlyargcount) params.names.push_back(p.name);
        params.regs.push_back(std::move(p));
    }
    return params;
}

SharedParams register_params(PyObject* fn);

// The first value that the functools.partial that inspect.signature meets on
// its way from `fn` (through __wrapped__) binds to a parameter that takes a
// register, into `params`.
void find_partial_binding(PyObject* fn, RegisterParams& params) {
    py::object obj = zyv::borrow(fn);
    for (int depth = 0; depth < 64; ++depth) {
        bool partial = PyObject_TypeCheck(obj.ptr(), partial_type());
        if (!PyFunction_Check(obj.ptr()) && !partial) return;
        if (zyv::in_instance_dict(obj.ptr(), ZYV_NAME("__signature__"))) return;
        if (py::object wrapped = zyv::instance_attr(obj.ptr(), ZYV_NAME("__wrapped__"))) {
            obj = wrapped;
            continue;
        }
        if (!partial) return;
        py::object func = zyv::getattr(obj.ptr(), ZYV_NAME("func"));
        py::object args = zyv::getattr(obj.ptr(), ZYV_NAME("args"));
        py::object keywords = zyv::getattr(obj.ptr(), ZYV_NAME("keywords"));
        SharedParams shared = register_params(func.ptr());
        const RegisterParams& inner = *shared;
        if (inner.bound_name) {
            params.bound_name = inner.bound_name;
            params.bound_value = inner.bound_value;
            return;
        }
        const Py_ssize_t given = PyTuple_Check(args.ptr()) ? PyTuple_GET_SIZE(args.ptr()) : 0;
        for (const RegisterParam& p : inner.regs) {
            PyObject* value = nullptr;
            if (p.position >= 0 && p.position < given) {
                value = PyTuple_GET_ITEM(args.ptr(), p.position);
            } else if (PyDict_Check(keywords.ptr())) {
                value = PyDict_GetItemWithError(keywords.ptr(), p.name.ptr());
                if (!value && PyErr_Occurred()) throw py::error_already_set();
            }
            if (value) {
                params.bound_name = p.name;
                params.bound_value = zyv::borrow(value);
                return;
            }
        }
        Py_ssize_t positional = static_cast<Py_ssize_t>(inner.at.size());
        if (inner.rest && given > positional) {
            params.bound_name = inner.rest_name;
            params.bound_value = zyv::borrow(PyTuple_GET_ITEM(args.ptr(), positional));
        }
        return;
    }
}

// The register parameters as inspect.signature reports them.
RegisterParams signature_register_params(PyObject* fn) {
    RegisterParams params;
    py::object signature;
    try {
        signature = zyv::call_method(refs().inspect, ZYV_NAME("signature"), fn);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return params;
        throw;
    }
    py::object parameters = zyv::getattr(signature.ptr(), ZYV_NAME("parameters"));
    py::object values = zyv::call_method(parameters.ptr(), ZYV_NAME("values"));
    Py_ssize_t position = 0;
    zyv::for_each(values.ptr(), [&](const py::object& p) {
        py::object kind_obj = zyv::getattr(p.ptr(), ZYV_NAME("kind"));
        Py_ssize_t kind = PyNumber_AsSsize_t(kind_obj.ptr(), PyExc_OverflowError);
        if (kind == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (kind == 4) return;  // VAR_KEYWORD
        bool reg = reg_marker(zyv::getattr(p.ptr(), ZYV_NAME("annotation")).ptr());
        Py_ssize_t at = kind < 2 ? position++ : -1;  // POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD
        if (at >= 0) params.at.push_back(reg);
        if (!reg) return;
        py::object name = zyv::getattr(p.ptr(), ZYV_NAME("name"));
        if (kind == 2) {  // VAR_POSITIONAL
            params.rest = true;
            params.rest_name = name;
            return;
        }
        py::object fallback = zyv::getattr(p.ptr(), ZYV_NAME("default"));
        if (fallback.ptr() == zyv::getattr(p.ptr(), ZYV_NAME("empty")).ptr()) fallback = py::object();
        if (kind != 0) params.names.push_back(name);
        params.regs.push_back({name, fallback, at});
    });
    find_partial_binding(fn, params);
    return params;
}

// ------------------------------------------------------------------ the cache
// What inspect.signature reads of a function, a functools.wraps chain or a
// functools.partial is kept with the parameters read from it, so that a
// function's signature is inspected once while none of it changes.  Its
// print is the objects that the signature is made of, compared by identity:
// inspect's `signature`; for each object on the way, the object, and for a
// function its __wrapped__ (followed) or else its code, defaults, keyword
// defaults and annotations with their items; for a partial its function,
// arguments and keywords with their items.  An object of another kind, one
// with a __signature__ or a _partialmethod of its own, or a chain longer than
// kMostLinks is read at every call.  Reading the print runs no code but what
// a lookup in a function's or a partial's own dictionary may run.  A plain
// function (no __wrapped__, no __signature__) is kept under a print of its
// own: itself, its code, defaults, keyword defaults and annotations.
constexpr int kMostLinks = 32;
constexpr size_t kMostEntries = 256;

void push_items(Names& out, PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        out.push_back(zyv::borrow(k));
        out.push_back(zyv::borrow(v));
    }
}

void push_or_none(Names& out, PyObject* obj) { out.push_back(zyv::borrow(obj ? obj : Py_None)); }

bool print_of(PyObject* fn, Names& out, int depth) {
    bool partial = Py_TYPE(fn) == partial_type();
    if (depth > kMostLinks || (!PyFunction_Check(fn) && !partial)) return false;
    out.push_back(zyv::borrow(fn));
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
            out.push_back(link);
            return print_of(link.ptr(), out, depth + 1);
        }
    }
    push_or_none(out, nullptr);  // no __wrapped__
    if (partial) {
        py::object func = zyv::getattr(fn, ZYV_NAME("func"));
        py::object args = zyv::getattr(fn, ZYV_NAME("args"));
        py::object keywords = zyv::getattr(fn, ZYV_NAME("keywords"));
        out.push_back(args);
        out.push_back(keywords);
        if (PyDict_Check(keywords.ptr())) push_items(out, keywords.ptr());
        out.push_back(func);
        return print_of(func.ptr(), out, depth + 1);
    }
    auto* f = reinterpret_cast<PyFunctionObject*>(fn);
    for (PyObject* part : {f->func_code, f->func_defaults, f->func_kwdefaults, f->func_annotations}) {
        push_or_none(out, part);
        if (part && PyDict_Check(part)) push_items(out, part);
    }
    return true;
}

struct Entry {
    Names print;
    SharedParams params;
};
// Entries by the address of their function, which the entry's print holds.
// Made on first use and kept for the process; emptied when it is full.
std::unordered_map<PyObject*, Entry>& entries() {
    static auto* map = new std::unordered_map<PyObject*, Entry>();
    return *map;
}

bool same_print(const Names& a, const Names& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ptr() != b[i].ptr()) return false;
    return true;
}

// A plain function's print, part by part: the function, its code, defaults,
// and its keyword defaults and annotations with their items; false while its
// annotations are no dict (the interpreter makes the dict at the first read
// of __annotations__).  Runs no code.
template <class Part>
bool each_plain_part(PyObject* fn, Part&& part) {
    auto* f = reinterpret_cast<PyFunctionObject*>(fn);
    PyObject* annotations = f->func_annotations;
    if (!annotations || !PyDict_CheckExact(annotations)) return false;
    for (PyObject* o : {fn, f->func_code, f->func_defaults, f->func_kwdefaults, annotations}) {
        part(o ? o : Py_None);
        if (!o || !PyDict_Check(o) || o == fn) continue;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) {
            part(k);
            part(v);
        }
    }
    return true;
}

bool same_plain_print(const Names& print, PyObject* fn) {
    size_t i = 0;
    bool same = true;
    bool read = each_plain_part(fn, [&](PyObject* o) {
        same = same && i < print.size() && print[i].ptr() == o;
        ++i;
    });
    return read && same && i == print.size();
}

// Keeps `params` for `fn` under `print`.  What leaves the cache is released
// once it is whole again: releasing may run code (a finalizer) that uses it.
void keep(PyObject* fn, Names print, const SharedParams& params) {
    auto& map = entries();
    Entry stale;
    std::unordered_map<PyObject*, Entry> dropped;
    if (auto it = map.find(fn); it != map.end()) {
        stale = std::move(it->second);
        map.erase(it);
    }
    if (map.size() >= kMostEntries) dropped.swap(map);
    map.emplace(fn, Entry{std::move(print), params});
}

// A plain function's register parameters, read from its code once while its
// print stays the same.  One without annotations takes none, and is not kept.
SharedParams plain_register_params(PyObject* fn) {
    PyObject* annotations = reinterpret_cast<PyFunctionObject*>(fn)->func_annotations;
    if (!annotations || (PyDict_CheckExact(annotations) && PyDict_GET_SIZE(annotations) == 0))
        return no_register_params();
    auto& map = entries();
    if (auto found = map.find(fn); found != map.end() && same_plain_print(found->second.print, fn))
        return found->second.params;
    auto params = std::make_shared<const RegisterParams>(function_register_params(fn));
    Names print;
    if (each_plain_part(fn, [&](PyObject* o) { print.push_back(zyv::borrow(o)); })) keep(fn, std::move(print), params);
    return params;
}

// The parameters of `fn` that take a register, as inspect.signature reports
// them (through __wrapped__, a functools.partial, a bound method,
// __signature__).  A plain function without __wrapped__ and __signature__ is
// read from its code; a callable without a signature (ValueError, TypeError)
// takes none; any other error of the inspection is raised (and nothing is
// kept).
SharedParams register_params(PyObject* fn) {
    if (plain_function(fn)) return plain_register_params(fn);
    Names print;
    PyObject* signature = PyDict_GetItemWithError(PyModule_GetDict(refs().inspect), ZYV_NAME("signature"));
    if (!signature && PyErr_Occurred()) throw py::error_already_set();
    push_or_none(print, signature);
    if (!print_of(fn, print, 0)) return std::make_shared<const RegisterParams>(signature_register_params(fn));
    auto& map = entries();
    auto found = map.find(fn);
    if (found != map.end() && same_print(found->second.print, print)) return found->second.params;
    // may run code that uses the cache
    auto params = std::make_shared<const RegisterParams>(signature_register_params(fn));
    keep(fn, std::move(print), params);
    return params;
}

}  // namespace

// Whether `fn` is a plain function whose signature is its code's: no
// __wrapped__ or __signature__ for inspect.signature to follow instead.
bool plain_function(PyObject* fn) {
    return PyFunction_Check(fn) && !zyv::in_instance_dict(fn, ZYV_NAME("__wrapped__")) &&
           !zyv::in_instance_dict(fn, ZYV_NAME("__signature__"));
}

// register_params for the call `node`: an error of the inspection is raised
// again as a RuntimeError that tells what was inspected (the error its
// __context__).
const SharedParams& no_register_params() {
    static const SharedParams none = std::make_shared<const RegisterParams>();
    return none;
}

SharedParams register_params_of(PyObject* node, PyObject* fn) {
    try {
        return register_params(fn);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
    }
    zyv::Handling cause;
    py::object text = zyv::steal(zyv::check(PyObject_Str(cause.value())));
    py::object func = zyv::getattr(node, ZYV_NAME("func"));
    py::object id = name_id(func.ptr());
    py::object message = zyv::steal(PyUnicode_FromFormat(
        "the parameters of %S could not be read (%s: %U)", id ? id.ptr() : func.ptr(),
        Py_TYPE(cause.value())->tp_name, text.ptr()));
    cause.raise(PyExc_RuntimeError, message.ptr());
}

}  // namespace kn
