// Building real Python classes from C++: the class is made by calling its
// metaclass (or `type`) with a namespace, and C++ bodies are attached as plain
// fast-call functions that bind like Python functions.  This file is the one
// way to attach them:
//
//   ns["overhead"] = zyv::method("overhead", zyv::entry<overhead_impl>, doc);
//   py::object cls = zyv::make_class(meta, "IRNop", bases, ns, "zyvdriver.korwave._ir");
//   zyv::def_descriptor(cls, "__eq__", fn, doc);      // a method descriptor of the class
//   zyv::def_function(module, "korw_config", fn, doc); // a module function
//
// Each takes an optional `data` object, passed to the C function as its first
// argument (a capsule of a table row, say) and kept alive by the function.
// A body is `py::object f(const zyv::Call& c)`; for a method c.self() is the
// instance.  Never name the C++ function of an initialiser `__init__` through
// pybind11 (it would be taken for a constructor): declare it as a member row.
// Classes declare their members as rows (members.hpp), built on these.
#pragma once

#include "core.hpp"
#include "cpython.hpp"

#include <cstddef>
#include <cstring>
#include <vector>

namespace zyv {


// The method table entry of a fast-call C function; it lives as long as the
// process, like the module that owns it.
inline PyMethodDef* method_def(const char* name, FastFn fn, const char* doc) {
    return new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)),
                           METH_FASTCALL | METH_KEYWORDS, doc};
}
// A builtin function object around a fast-call C function, which receives
// `data` (or null) as its first argument; `module` names its __module__.
inline py::object function(const char* name, FastFn fn, const char* doc = nullptr, PyObject* data = nullptr,
                           PyObject* module = nullptr) {
    return steal(PyCFunction_NewEx(method_def(name, fn, doc), data, module));
}
// ---------------------------------------------------------------- methods
// A callable stored on a class that binds the way a Python function does: read
// through an instance it gives a bound method, read through the class it gives
// itself, so `orig = Cls.m; ...; Cls.m = orig` and `class B: m = A.m` keep
// working.  Calls go to the C body of a fast-call function of ours with the
// method object first (the body's Call::member, which binding errors name),
// to any other callable by vectorcall; the method-descriptor flag lets
// `obj.m(...)` skip building the bound method.  Toward the tools that handle
// functions it is one: weak references, copies that are itself, pickling by
// reference (as getattr(Class, name), as a builtin method descriptor reduces),
// __name__ and __module__ of its class's attribute.
namespace detail {
inline PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    if (!m->direct) return PyObject_Vectorcall(m->func, args, nargsf, kwnames);
    // As the function's own vectorcall does, with the method object first.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = m->direct(self, args, PyVectorcall_NARGS(nargsf), kwnames);
    Py_LeaveRecursiveCall();
    return result;
}
// Bound to an instance, the method object itself is the bound method's
// __func__, so the member's name and calls go through it.
inline PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
inline void method_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    PyObject_GC_UnTrack(self);
    if (m->weaklist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(m->func);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->owner);
    Py_CLEAR(m->name);
    Py_CLEAR(m->module);
    PyObject_GC_Del(self);
}
// Every reference it holds: a class's __module__ (and an attribute's name) may
// be any object.
inline int method_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_VISIT(m->func);
    Py_VISIT(m->qualname);
    Py_VISIT(m->owner);
    Py_VISIT(m->name);
    Py_VISIT(m->module);
    return 0;
}
// The class (whose namespace holds the method) is what a collection may drop;
// calls and names never read it.
inline int method_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<MethodObject*>(self)->owner);
    return 0;
}
// Every other attribute (__text_signature__, __self__) is the wrapped
// callable's.
inline PyObject* method_getattro(PyObject* self, PyObject* name) {
    PyObject* r = PyObject_GenericGetAttr(self, name);
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<MethodObject*>(self)->func, name);
}
inline PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<method %R>", reinterpret_cast<MethodObject*>(self)->func);
}
inline PyObject* method_func(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<MethodObject*>(self)->func); }
// "Class.name" once the class that holds the method is made, else the
// wrapped callable's.
inline PyObject* method_qualname(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    if (m->qualname) return Py_NewRef(m->qualname);
    return PyObject_GetAttrString(m->func, "__qualname__");
}
// The attribute's name and the module of its class once the class is made,
// else the wrapped callable's.
inline PyObject* method_name(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    if (m->name) return Py_NewRef(m->name);
    return PyObject_GetAttrString(m->func, "__name__");
}
inline PyObject* method_module(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    if (m->module) return Py_NewRef(m->module);
    return PyObject_GetAttrString(m->func, "__module__");
}
// __doc__ is the wrapped callable's too (the type's own would shadow it).
inline PyObject* method_doc(PyObject* self, void*) {
    return PyObject_GetAttrString(reinterpret_cast<MethodObject*>(self)->func, "__doc__");
}
// copy.copy and copy.deepcopy give the method itself, as they give a function.
inline PyObject* method_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }
// getattr(Class, name) when that gives this method (a method or staticmethod
// of the class); a property's functions and a classmethod's are reached no
// such way and do not pickle, as a def's do not.
inline PyObject* method_reduce(PyObject* self, PyObject*) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    if (!m->owner) return PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    PyObject* args = PyTuple_Pack(2, m->owner, m->name);  // holds both while getattr runs code
    if (!args) return nullptr;
    PyObject* found = PyObject_GetAttr(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));
    PyObject* result = nullptr;
    if (found == self) {
        PyObject* fn = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");  // borrowed, str keys
        if (fn) result = Py_BuildValue("(OO)", fn, args);
        else PyErr_SetString(PyExc_AttributeError, "getattr");
    } else if (found) {
        PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    }
    Py_XDECREF(found);
    Py_DECREF(args);
    return result;
}
}  // namespace detail

// One method type for the whole package: the first module that loads makes it
// and leaves it on the `zyvdriver` package as `_method_type`; every other module
// takes that one, so that a method made by any module is recognised by all
// (cooperative __init__, call_next, overrides).  Its layout is MethodObject's.
inline PyTypeObject* method_type() {
    static PyTypeObject* type = []() -> PyTypeObject* {
        py::object pkg = steal(PyImport_ImportModule("zyvdriver"));
        if (py::object found = lookup_attr(pkg.ptr(), ZYV_NAME("_method_type"))) {
            auto* t = reinterpret_cast<PyTypeObject*>(found.ptr());
            if (!PyType_Check(found.ptr()) || t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(MethodObject)) ||
                t->tp_vectorcall_offset != static_cast<Py_ssize_t>(offsetof(MethodObject, vectorcall)) ||
                t->tp_weaklistoffset != static_cast<Py_ssize_t>(offsetof(MethodObject, weaklist)))
                raise(PyExc_ImportError, "zyvdriver._method_type is not the package's method type");
            return t;  // kept alive by the package, like the module that made it
        }
        static PyGetSetDef getset[] = {{"__func__", detail::method_func, nullptr, nullptr, nullptr},
                                        {"__doc__", detail::method_doc, nullptr, nullptr, nullptr},
                                        {"__qualname__", detail::method_qualname, nullptr, nullptr, nullptr},
                                        {"__name__", detail::method_name, nullptr, nullptr, nullptr},
                                        {"__module__", detail::method_module, nullptr, nullptr, nullptr},
                                        {}};
        static PyMethodDef methods[] = {{"__reduce__", detail::method_reduce, METH_NOARGS, nullptr},
                                        {"__copy__", detail::method_copy, METH_NOARGS, nullptr},
                                        {"__deepcopy__", detail::method_copy, METH_O, nullptr},
                                        {}};
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "zyvdriver.method";
        t.tp_basicsize = sizeof(MethodObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_descr_get = detail::method_get;
        t.tp_dealloc = detail::method_dealloc;
        t.tp_traverse = detail::method_traverse;
        t.tp_clear = detail::method_clear;
        t.tp_weaklistoffset = offsetof(MethodObject, weaklist);
        t.tp_methods = methods;
        t.tp_getattro = detail::method_getattro;
        t.tp_repr = detail::method_repr;
        t.tp_getset = getset;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        setattr(pkg.ptr(), ZYV_NAME("_method_type"), reinterpret_cast<PyObject*>(&t));
        return &t;
    }();
    detail::method_type_seen = type;
    return type;
}

// Wrap any callable so that it binds like a Python function on a class.
inline py::object as_method(py::handle func) {
    auto* m = PyObject_GC_New(MethodObject, method_type());
    if (!m) throw py::error_already_set();
    m->func = Py_NewRef(func.ptr());
    m->vectorcall = detail::method_vectorcall;
    m->direct = nullptr;
    m->qualname = nullptr;
    m->owner = m->name = m->module = m->weaklist = nullptr;
    if (Py_TYPE(func.ptr()) == &PyCFunction_Type &&
        PyCFunction_GET_FLAGS(func.ptr()) == (METH_FASTCALL | METH_KEYWORDS))
        m->direct = reinterpret_cast<FastFn>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(func.ptr())));
    PyObject_GC_Track(m);
    return steal(reinterpret_cast<PyObject*>(m));
}
// The callable behind a method of ours, or `attr` itself.
inline PyObject* method_function(PyObject* attr) {
    if (Py_TYPE(attr) == method_type()) return reinterpret_cast<MethodObject*>(attr)->func;
    if (Py_TYPE(attr) == &PyInstanceMethod_Type) return PyInstanceMethod_GET_FUNCTION(attr);
    return attr;
}

// Binds like a Python function: instance.m(...) calls fn(instance, ...).
inline py::object method(const char* name, FastFn fn, const char* doc = nullptr, PyObject* data = nullptr) {
    return as_method(function(name, fn, doc, data));
}
inline py::object classmethod(const char* name, FastFn fn, const char* doc = nullptr, PyObject* data = nullptr) {
    return steal(PyClassMethod_New(method(name, fn, doc, data).ptr()));
}
inline py::object staticmethod(const char* name, FastFn fn, const char* doc = nullptr, PyObject* data = nullptr) {
    return steal(PyStaticMethod_New(method(name, fn, doc, data).ptr()));
}
#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 inspect.signature(cls) reads the class's __init__ statically and
// binds it to the class itself, which a method descriptor refuses, so it fails
// where earlier versions give the initialiser's parameters after self.  A
// class whose __init__ is a method descriptor therefore answers __signature__:
// read on a class that finds such an __init__, its signature without the
// first parameter, as earlier versions make it; read anywhere else (an
// instance, a subclass with an __init__ of another kind), the AttributeError
// of a class that has none, so inspect goes on as it would.
namespace detail {
inline PyObject* init_signature_get(PyObject*, PyObject* obj, PyObject* type) noexcept {
    Inside inside;
    PyObject* name = ZYV_NAME("__signature__");
    if (obj && obj != Py_None) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
        return nullptr;
    }
    if (!type || !PyType_Check(type)) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    PyObject* init = type_lookup(t, ZYV_NAME("__init__"));
    if (!init || Py_TYPE(init) != &PyMethodDescr_Type) {
        PyErr_Format(PyExc_AttributeError, "type object '%.100s' has no attribute '%U'", t->tp_name, name);
        return nullptr;
    }
    try {
        py::object held = borrow(init);
        py::object inspect = steal(PyImport_ImportModule("inspect"));
        py::object sig = call_method(inspect.ptr(), ZYV_NAME("signature"), init);
        py::object values = call_method(getattr(sig.ptr(), ZYV_NAME("parameters")).ptr(), ZYV_NAME("values"));
        py::object params = steal(PySequence_Tuple(values.ptr()));
        if (PyTuple_GET_SIZE(params.ptr()) > 0) {
            py::object kind = getattr(PyTuple_GET_ITEM(params.ptr(), 0), ZYV_NAME("kind"));
            py::object positional = getattr(kind.ptr(), ZYV_NAME("name"));
            if (PyUnicode_CompareWithASCIIString(positional.ptr(), "POSITIONAL_ONLY") == 0 ||
                PyUnicode_CompareWithASCIIString(positional.ptr(), "POSITIONAL_OR_KEYWORD") == 0)
                params = steal(PyTuple_GetSlice(params.ptr(), 1, PY_SSIZE_T_MAX));
        }
        py::object replace = getattr(sig.ptr(), ZYV_NAME("replace"));
        py::object args = steal(PyTuple_New(0));
        py::object kwargs = steal(PyDict_New());
        if (PyDict_SetItem(kwargs.ptr(), ZYV_NAME("parameters"), params.ptr()) < 0) throw py::error_already_set();
        return PyObject_Call(replace.ptr(), args.ptr(), kwargs.ptr());
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "__signature__ could not be read");
        return nullptr;
    }
}
// The descriptor's type, made once per module and kept for the process.
inline PyObject* init_signature() {
    static PyObject* descriptor = [] {
        static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(&init_signature_get)}, {0, nullptr}};
        static PyType_Spec spec = {"zyvdriver.InitSignature", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
        py::object t = steal(PyType_FromSpec(&spec));
        return steal(PyObject_CallNoArgs(t.ptr())).release().ptr();
    }();
    return descriptor;
}
}  // namespace detail
#endif

// A method descriptor of an existing class, as the methods of built-in types
// are: the interpreter's slots and obj.m(...) call it without a bound method,
// and it refuses an instance of another type.  fn receives the instance first
// and the call's arguments after it (not in `args`).
inline void def_descriptor(py::handle cls, const char* name, FastFn fn, const char* doc = nullptr) {
    PyMethodDef* def = method_def(name, fn, doc);
    py::object d = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    descriptor_defs()[Py_NewRef(d.ptr())] = def;  // held for the process: the address names it
    if (PyObject_SetAttrString(cls.ptr(), name, d.ptr()) < 0) throw py::error_already_set();
#if PY_VERSION_HEX >= 0x030D0000
    // (a class that finds the descriptor along its bases is given none of its own)
    auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (std::strcmp(name, "__init__") == 0 && PyType_Check(cls.ptr()) &&
        type_lookup(t, ZYV_NAME("__signature__")) != detail::init_signature())
        if (PyObject_SetAttr(cls.ptr(), ZYV_NAME("__signature__"), detail::init_signature()) < 0)
            throw py::error_already_set();
#endif
}
// A function of a module: fn receives the module first.
inline void def_function(py::module_& m, const char* name, FastFn fn, const char* doc = nullptr) {
    py::object modname = steal(PyModule_GetNameObject(m.ptr()));
    py::object f = steal(PyCFunction_NewEx(method_def(name, fn, doc), m.ptr(), modname.ptr()));
    if (PyObject_SetAttrString(m.ptr(), name, f.ptr()) < 0) throw py::error_already_set();
}

// Gives the method objects that class `cls` holds (as methods, in a classmethod
// or staticmethod, or as a property's functions) and that have no name of a
// class yet the name "<cls.__qualname__>.<attribute>", the attribute's name and
// the class's module, as a def in the class body gets them; the class is kept
// for pickling.
inline void name_methods(py::handle cls) {
    py::object qualname = getattr(cls.ptr(), ZYV_NAME("__qualname__"));
    py::object module = getattr(cls.ptr(), ZYV_NAME("__module__"));
    py::object items = steal(PyDict_Items(type_dict(reinterpret_cast<PyTypeObject*>(cls.ptr())).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(item, 0), *value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(key)) continue;
        py::object held[3];
        if (Py_TYPE(value) == &PyClassMethod_Type || Py_TYPE(value) == &PyStaticMethod_Type) {
            held[0] = getattr(value, ZYV_NAME("__func__"));
        } else if (Py_TYPE(value) == &PyProperty_Type) {
            held[0] = getattr(value, ZYV_NAME("fget"));
            held[1] = getattr(value, ZYV_NAME("fset"));
            held[2] = getattr(value, ZYV_NAME("fdel"));
        } else {
            held[0] = borrow(value);
        }
        for (py::object& h : held) {
            MethodObject* m = as_method_object(h.ptr());
            if (!m || m->qualname) continue;
            m->qualname = check(PyUnicode_FromFormat("%U.%U", qualname.ptr(), key));
            m->owner = Py_NewRef(cls.ptr());
            m->name = Py_NewRef(key);
            m->module = Py_NewRef(module.ptr());
        }
    }
}

// metaclass(name, bases, namespace) with __module__ and __qualname__ set, so the
// class reads "<class 'module.Name'>" and pickles and reprs like a Python one.
inline py::object make_class(py::handle metaclass, const char* name, py::tuple bases, py::dict ns,
                             const char* module, py::dict kwds = py::dict()) {
    if (!ns.contains("__module__")) ns["__module__"] = module;
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    py::object cls = metaclass(py::str(name), bases, ns, **kwds);
    name_methods(cls);
    return cls;
}
inline py::object make_class(const char* name, py::tuple bases, py::dict ns, const char* module) {
    return make_class(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), name, bases, ns, module);
}

namespace detail {
// The member `name` of the first class after `cls` in type(self).__mro__ that
// holds one (held: the class may drop it); AttributeError when none does.  The
// MRO is held: a key of another type with the same hash compares by its own
// __eq__, which may replace it.
inline py::object next_member(PyObject* cls, PyObject* self, PyObject* name) {
    py::object mro = borrow(Py_TYPE(self)->tp_mro);
    Py_ssize_t n = PyTuple_GET_SIZE(mro.ptr()), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.ptr(), i) != cls) ++i;
    for (++i; i < n; ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i));
        py::object dict = type_dict(t);
        PyObject* found = PyDict_GetItemWithError(dict.ptr(), name);  // borrowed
        if (found) return borrow(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_AttributeError, name);
    throw py::error_already_set();
}
}  // namespace detail

// Cooperative call of `name` (e.g. "__init__") on the class that follows `cls`
// in type(self).__mro__, as super(cls, self).name(*args, **kw) does, without
// building a super object.  args/kwnames are the caller's own arguments without
// self.
inline py::object call_next(PyObject* cls, PyObject* self, PyObject* name, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
    py::object keep = detail::next_member(cls, self, name);
    PyObject* f = keep.ptr();
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    descrgetfunc get = Py_TYPE(f)->tp_descr_get;
    bool wrapped = Py_TYPE(f) == method_type() || Py_TYPE(f) == &PyInstanceMethod_Type;
    if (PyFunction_Check(f) || wrapped || !get) {
        // Plain function: call with self in front, no bound object needed.
        std::vector<PyObject*> argv(static_cast<size_t>(nargs + nkw) + 2);
        argv[1] = self;
        for (Py_ssize_t k = 0; k < nargs + nkw; ++k) argv[static_cast<size_t>(k) + 2] = args[k];
        PyObject* target = f;  // a method object of ours is called itself: it names the member
        if (Py_TYPE(f) == &PyInstanceMethod_Type) target = PyInstanceMethod_GET_FUNCTION(f);
        return vcall(target, argv.data() + 1, static_cast<size_t>(nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                     kwnames);
    }
    py::object bound = steal(get(f, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
    return vcall(bound.ptr(), args, static_cast<size_t>(nargs), kwnames);
}

// super(cls, self).name: the member `name` of the class that follows `cls` in
// type(self).__mro__, bound to self as its descriptor binds it.
inline py::object next_attr(PyObject* cls, PyObject* self, PyObject* name) {
    py::object f = detail::next_member(cls, self, name);
    descrgetfunc get = Py_TYPE(f.ptr())->tp_descr_get;
    if (!get) return f;
    return steal(get(f.ptr(), self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
}

}  // namespace zyv
