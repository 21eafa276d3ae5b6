// Building real Python classes from C++: the class is made by calling its
// metaclass (or `type`) with a namespace, and C++ bodies are attached as plain
// fast-call functions that bind like Python functions.
//
//   py::dict ns;
//   zyv::def_method(ns, "overhead", zyv::entry<overhead_impl>);
//   zyv::def_property(ns, "duration", zyv::entry<duration_get>);
//   py::object cls = zyv::make_class(meta, "IRNop", bases, ns, "zyvdriver.korwave._ir");
//
// A body is `py::object f(const zyv::Call& c)`; for a method c.self() is the
// instance.  Never name the C++ function of an initialiser `__init__` through
// pybind11 (it would be taken for a constructor): define it with def_method.
#pragma once

#include "core.hpp"

#include <vector>

namespace zyv {

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A builtin function object around a fast-call C function.  The method table
// entry lives as long as the process, like the module that owns it.
inline py::object function(const char* name, FastFn fn, const char* doc = nullptr) {
    auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)),
                                METH_FASTCALL | METH_KEYWORDS, doc};
    return steal(PyCFunction_NewEx(def, nullptr, nullptr));
}
// Binds like a Python function: instance.m(...) calls fn(instance, ...).
inline py::object method(const char* name, FastFn fn, const char* doc = nullptr) {
    return steal(PyInstanceMethod_New(function(name, fn, doc).ptr()));
}
inline py::object classmethod(const char* name, FastFn fn, const char* doc = nullptr) {
    return steal(PyClassMethod_New(function(name, fn, doc).ptr()));
}
inline py::object staticmethod(const char* name, FastFn fn, const char* doc = nullptr) {
    return steal(PyStaticMethod_New(function(name, fn, doc).ptr()));
}
// property(getter[, setter]); the getter is called with the instance, the
// setter with the instance and the value.
inline py::object property(const char* name, FastFn getter, FastFn setter = nullptr, const char* doc = nullptr) {
    static PyObject* prop = PyDict_GetItemString(PyEval_GetBuiltins(), "property");
    py::object g = function(name, getter, doc);
    py::object s = setter ? function(name, setter) : py::none();
    return call(prop, g.ptr(), s.ptr());
}

inline void def_method(py::dict& ns, const char* name, FastFn fn, const char* doc = nullptr) {
    ns[name] = method(name, fn, doc);
}
inline void def_classmethod(py::dict& ns, const char* name, FastFn fn, const char* doc = nullptr) {
    ns[name] = classmethod(name, fn, doc);
}
inline void def_staticmethod(py::dict& ns, const char* name, FastFn fn, const char* doc = nullptr) {
    ns[name] = staticmethod(name, fn, doc);
}
inline void def_property(py::dict& ns, const char* name, FastFn getter, FastFn setter = nullptr,
                         const char* doc = nullptr) {
    ns[name] = property(name, getter, setter, doc);
}

// metaclass(name, bases, namespace) with __module__ and __qualname__ set, so the
// class reads "<class 'module.Name'>" and pickles and reprs like a Python one.
inline py::object make_class(py::handle metaclass, const char* name, py::tuple bases, py::dict ns,
                             const char* module, py::dict kwds = py::dict()) {
    if (!ns.contains("__module__")) ns["__module__"] = module;
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    py::object cls = metaclass(py::str(name), bases, ns, **kwds);
    return cls;
}
inline py::object make_class(const char* name, py::tuple bases, py::dict ns, const char* module) {
    return make_class(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), name, bases, ns, module);
}

// The namespace of a type (tp_dict is not filled for built-in types on 3.12+).
inline py::object type_dict(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
    return steal(PyType_GetDict(t));
#else
    return borrow(t->tp_dict);
#endif
}

// Cooperative call of `name` (e.g. "__init__") on the class that follows `cls`
// in type(self).__mro__, as super(cls, self).name(*args, **kw) does, without
// building a super object.  args/kwnames are the caller's own arguments without
// self.
inline py::object call_next(PyObject* cls, PyObject* self, PyObject* name, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* mro = Py_TYPE(self)->tp_mro;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
    for (++i; i < n; ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        py::object dict = type_dict(t);
        PyObject* found = PyDict_GetItemWithError(dict.ptr(), name);  // borrowed
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object keep = borrow(found);
        PyObject* f = found;
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        descrgetfunc get = Py_TYPE(f)->tp_descr_get;
        if (PyFunction_Check(f) || Py_TYPE(f) == &PyInstanceMethod_Type || !get) {
            // Plain function: call with self in front, no bound object needed.
            std::vector<PyObject*> argv(static_cast<size_t>(nargs + nkw) + 2);
            argv[1] = self;
            for (Py_ssize_t k = 0; k < nargs + nkw; ++k) argv[static_cast<size_t>(k) + 2] = args[k];
            PyObject* target = f;
            if (Py_TYPE(f) == &PyInstanceMethod_Type) target = PyInstanceMethod_GET_FUNCTION(f);
            return vcall(target, argv.data() + 1, static_cast<size_t>(nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                         kwnames);
        }
        py::object bound = steal(get(f, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
        return vcall(bound.ptr(), args, static_cast<size_t>(nargs), kwnames);
    }
    PyErr_SetObject(PyExc_AttributeError, name);
    throw py::error_already_set();
}

}  // namespace zyv
