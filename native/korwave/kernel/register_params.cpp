// The parameters of a kernel function that take a register.

#include "evaluation.hpp"

#include <zyv/cpython.hpp>
#include <zyv/handling.hpp>

#include <algorithm>
#include <vector>

namespace kn {

namespace {

// Whether an annotation is the marker Reg: the class (its __name__), or its
// name as a string ("Reg", "kv.Reg").
bool reg_marker(PyObject* annotation) {
    py::object marker = zyv::borrow(annotation);
    if (PyUnicode_Check(marker.ptr()))
        return PyUnicode_CompareWithASCIIString(marker.ptr(), "Reg") == 0 ||
               PyUnicode_Tailmatch(marker.ptr(), ZYV_NAME(".Reg"), 0, PY_SSIZE_T_MAX, 1) == 1;
    py::object name = zyv::lookup_attr(marker.ptr(), ZYV_NAME("__name__"));
    return name && PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "Reg") == 0;
}

}  // namespace

// Whether `fn` is a plain function whose signature is its code's: no
// __wrapped__ or __signature__ for inspect.signature to follow instead.
bool plain_function(PyObject* fn) {
    return PyFunction_Check(fn) && !zyv::in_instance_dict(fn, ZYV_NAME("__wrapped__")) &&
           !zyv::in_instance_dict(fn, ZYV_NAME("__signature__"));
}

// The same for a plain function, read from its code and annotations.
RegisterParams function_register_params(PyObject* fn) {
    RegisterParams params;
    py::object annotations = zyv::lookup_attr(fn, ZYV_NAME("__annotations__"));
    if (!annotations || !PyDict_Check(annotations.ptr()) || PyDict_GET_SIZE(annotations.ptr()) == 0) return params;
    py::object code = zyv::lookup_attr(fn, ZYV_NAME("__code__"));
    if (!code || !PyCode_Check(code.ptr())) return params;
    auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
    py::object varnames = zyv::getattr(code.ptr(), ZYV_NAME("co_varnames"));
    Py_ssize_t n = co->co_argcount + co->co_kwonlyargcount + ((co->co_flags & CO_VARARGS) ? 1 : 0);
    n = std::min(n, PyTuple_GET_SIZE(varnames.ptr()));
    for (Py_ssize_t slot = 0; slot < n; ++slot) {
        PyObject* name = PyTuple_GET_ITEM(varnames.ptr(), slot);
        PyObject* found = PyDict_GetItemWithError(annotations.ptr(), name);  // a str key: runs no code
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        bool reg = found && reg_marker(found);
        if (slot < co->co_argcount) params.at.push_back(reg);
        if (slot == co->co_argcount + co->co_kwonlyargcount) params.rest = reg;
        else if (reg && slot >= co->co_posonlyargcount) params.names.push_back(zyv::borrow(name));
    }
    return params;
}

// The parameters of `fn` that take a register, as inspect.signature reports
// them (through __wrapped__, a functools.partial, a bound method,
// __signature__).  A plain function without __wrapped__ and __signature__ is
// read from its code; a callable without a signature (ValueError, TypeError)
// takes none; any other error of the inspection is raised.
RegisterParams register_params(PyObject* fn) {
    if (plain_function(fn)) return function_register_params(fn);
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
    zyv::for_each(values.ptr(), [&](const py::object& p) {
        py::object kind_obj = zyv::getattr(p.ptr(), ZYV_NAME("kind"));
        Py_ssize_t kind = PyNumber_AsSsize_t(kind_obj.ptr(), PyExc_OverflowError);
        if (kind == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (kind == 4) return;  // VAR_KEYWORD
        bool reg = reg_marker(zyv::getattr(p.ptr(), ZYV_NAME("annotation")).ptr());
        if (kind < 2) params.at.push_back(reg);  // POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD
        if (kind == 2) params.rest = reg;        // VAR_POSITIONAL
        else if (reg && kind != 0) params.names.push_back(zyv::getattr(p.ptr(), ZYV_NAME("name")));
    });
    return params;
}

// register_params for the call `node`: an error of the inspection is raised
// again as a RuntimeError that tells what was inspected (the error its
// __context__).
RegisterParams register_params_of(PyObject* node, PyObject* fn) {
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
