// A module's own names as its Python code would see them: sibling modules,
// star imports, globals looked up at the time of use, and the module's own
// functions and methods told from a user's replacement, so that C++ may run
// them directly while they are still the ones bound.
//
//   static zyv::OwnFunction order_process;
//   order_process.define(m, "order_process", zyv::entry<order_process_body>, doc);
//   py::object fn = zyv::global(ns, order_process.name());
//   if (order_process.is(fn.ptr())) ... run the C++ body ... else zyv::call(fn.ptr(), ...)
#pragma once

#include "pyclass.hpp"

#include <initializer_list>
#include <string>

namespace zyv {

// ---------------------------------------------------------------- modules
// The module sys.modules holds under `name`, or a null object while it is not
// loaded (nothing is imported).
inline py::object loaded_module(PyObject* name) {
    PyObject* m = PyImport_GetModule(name);
    if (!m && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// The class `attr` of the loaded module `name`, or a null object while the
// module is not loaded or names no class so.
inline py::object loaded_type(PyObject* name, PyObject* attr) {
    py::object module = loaded_module(name);
    if (!module) return module;
    py::object found = lookup_attr(module.ptr(), attr);
    return found && PyType_Check(found.ptr()) ? found : py::object();
}

// The namespace of module m, kept for the process (never released).
inline PyObject* keep_namespace(py::module_& m) { return Py_NewRef(PyModule_GetDict(m.ptr())); }

// The full name of module m's sibling `name` ("pkg.sub._ir" for "_ir" beside
// "pkg.sub._rules"; `name` itself for a top-level module).
inline std::string sibling(py::module_& m, const char* name) {
    std::string own = py::str(m.attr("__name__"));
    size_t dot = own.rfind('.');
    return dot == std::string::npos ? std::string(name) : own.substr(0, dot + 1) + name;
}

// `from <module> import *` into m (the names of module's __all__); returns
// the module.
inline py::module_ star_import(py::module_& m, const std::string& module) {
    py::module_ src = py::module_::import(module.c_str());
    for (py::handle n : src.attr("__all__")) m.attr(n) = src.attr(n);
    return src;
}

// m.__all__ = [names...]
inline void set_all(py::module_& m, std::initializer_list<const char*> names) {
    py::list all;
    for (const char* n : names) all.append(n);
    m.attr("__all__") = all;
}

// ---------------------------------------------------------------- globals
// zyv::global (core.hpp) is the lookup of a module's own name; these are its
// two variants.
//
// The builtins module's namespace, as the package's modules saw it at import;
// kept for the process.
inline PyObject* builtins_dict() {
    static PyObject* builtins = Py_NewRef(PyEval_GetBuiltins());
    return builtins;
}
// A builtin by name (`max`, `print`, `eval`), looked up when used, so that a
// user's replacement in the builtins module is seen; held.  NameError when
// the builtins do not bind it.
inline py::object builtin(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(builtins_dict(), name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}

// A name as a function body finds it: the module's namespace, then the
// builtins (NameError when neither binds it); held.
inline py::object global_or_builtin(PyObject* module_dict, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(module_dict, name);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(builtins_dict(), name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}
// The module's name held, or a null object when it is not bound.
inline py::object find_global(PyObject* module_dict, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(module_dict, name);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? borrow(v) : py::object();
}

// ---------------------------------------------------------------- own functions
// A module function as the module made it, kept for the process: its identity
// tells it from a user's replacement of the module's name, after which the
// replacement is called instead (no other object can take its address).
class OwnFunction {
public:
    // Makes the function, binds it in m under `name` and keeps it.  With
    // `module_self` the function is bound to the module (its __self__), as a
    // function of an extension module's method table is; else to nothing.
    PyObject* define(py::module_& m, const char* name, FastFn fn, const char* doc, bool module_self = false) {
        name_ = interned(name);
        py::object modname = steal(PyModule_GetNameObject(m.ptr()));
        py::object f = zyv::function(name, fn, doc, module_self ? m.ptr() : nullptr, modname.ptr());
        if (PyObject_SetAttr(m.ptr(), name_, f.ptr()) < 0) throw py::error_already_set();
        fn_ = f.release().ptr();
        return fn_;
    }
    PyObject* name() const { return name_; }     // interned
    PyObject* function() const { return fn_; }  // borrowed, alive for the process
    // Whether `bound` (what the module's name holds now) is this function.
    bool is(PyObject* bound) const { return bound == fn_; }
    // The module's binding of the name now (held; NameError when unbound), and
    // whether it is still this function.
    py::object now(PyObject* module_dict, bool& own) const {
        py::object f = global(module_dict, name_);
        own = f.ptr() == fn_;
        return f;
    }

private:
    PyObject* name_ = nullptr;
    PyObject* fn_ = nullptr;
};

// The members a class defines, found as the interpreter finds a method on the
// class: along type(obj)'s MRO, or in the instance's own __dict__, which
// default attribute access reads first; the instance's attribute hooks
// (__getattr__, a __getattribute__ of the class's) are not asked, so that what
// they answer for a name the class does not define counts for nothing.
//
// Whether `own` (a member that the module put on a class, kept for the process
// by the caller) is what obj's class defines under `name`.
inline bool class_defines_as(PyObject* obj, PyObject* name, PyObject* own) {
    return type_lookup(Py_TYPE(obj), name) == own && !in_instance_dict(obj, name);
}
// Whether obj's class (or the instance's __dict__) defines `name`.
inline bool class_defines(PyObject* obj, PyObject* name) {
    return type_lookup(Py_TYPE(obj), name) || in_instance_dict(obj, name);
}

// Whether obj.name finds the member `own` that the module put on a class (kept
// for the process by the caller): default attribute access, no override along
// type(obj)'s MRO, no instance attribute of that name.
inline bool finds_own_member(PyObject* obj, PyObject* name, PyObject* own) {
    return Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr && class_defines_as(obj, name, own);
}

// copy.copy(obj) through a module's global `copy` (the module found there now):
// while its `copy` is copy.copy itself, the common cases are taken here as
// copy.copy takes them (a list is sliced; a class's own __copy__ is called
// when copy's dispatch table has no entry for the class); anything else is
// left to the function found.
inline py::object copy_through(PyObject* copy_module, PyObject* obj) {
    py::object fn = getattr(copy_module, ZYV_NAME("copy"));
    if (fn.ptr() != detail::copy_handles().copy_fn) return call(fn.ptr(), obj);
    if (PyList_CheckExact(obj)) return steal(PyList_GetSlice(obj, 0, PY_SSIZE_T_MAX));
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    py::object table = lookup_attr(copy_module, ZYV_NAME("_copy_dispatch"));
    if (table && PyDict_CheckExact(table.ptr()) && !PyType_IsSubtype(Py_TYPE(obj), &PyType_Type)) {
        PyObject* own = PyDict_GetItemWithError(table.ptr(), cls);  // a type key: runs no Python code
        if (!own && PyErr_Occurred()) throw py::error_already_set();
        if (!own) {
            py::object copier = lookup_attr(cls, ZYV_NAME("__copy__"));
            if (copier && !copier.is_none()) return call(copier.ptr(), obj);
        }
    }
    return call(fn.ptr(), obj);
}

// super(cls, self).__init__() with no arguments, for a class the caller looked
// up (a module global, held by the caller): super()'s own checks, then the
// next __init__ along type(self).__mro__.
inline void super_init(PyObject* cls, PyObject* self) {
    if (!PyType_Check(cls)) raise(PyExc_TypeError, "super() argument 1 must be a type, not " + type_name(cls));
    if (!PyType_IsSubtype(Py_TYPE(self), reinterpret_cast<PyTypeObject*>(cls)))
        raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    call_next(cls, self, ZYV_NAME("__init__"), nullptr, 0, nullptr);
}

}  // namespace zyv
