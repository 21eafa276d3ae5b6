// The parameters of a kernel function that take a register, read from its
// code or as inspect.signature reports them (the cache that keeps them is
// register_cache.cpp).

#include "evaluation.hpp"

#include <zyv/cpython.hpp>
#include <zyv/handling.hpp>

#include <algorithm>
#include <vector>

namespace kn {

// functools.partial.
PyTypeObject* partial_type() {
    static PyObject* type = py::object(py::module_::import("functools").attr("partial")).release().ptr();
    return reinterpret_cast<PyTypeObject*>(type);
}

// The register parameters of a plain function, read from its code, defaults
// and annotations.
RegisterParams function_register_params(PyObject* fn) {
    RegisterParams params;
    py::object annotations = zyv::lookup_attr(fn, ZYV_NAME("__annotations__"));
    if (!annotations || !PyDict_Check(annotations.ptr()) || PyDict_GET_SIZE(annotations.ptr()) == 0) return params;
    py::object code = zyv::lookup_attr(fn, ZYV_NAME("__code__"));
    if (!code || !PyCode_Check(code.ptr())) return params;
    const zyv::CodeCounts co = zyv::code_counts(code.ptr());
    py::object varnames = zyv::getattr(code.ptr(), ZYV_NAME("co_varnames"));
    py::object defaults = zyv::lookup_attr(fn, ZYV_NAME("__defaults__"));
    py::object kwdefaults = zyv::lookup_attr(fn, ZYV_NAME("__kwdefaults__"));
    const Py_ssize_t argc = co.argcount, kwonly = co.kwonlyargcount;
    const Py_ssize_t first_default =
        defaults && PyTuple_Check(defaults.ptr()) ? argc - PyTuple_GET_SIZE(defaults.ptr()) : argc;
    Py_ssize_t n = argc + kwonly + ((co.flags & CO_VARARGS) ? 1 : 0);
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
        RegisterParam p{zyv::borrow(name), {}, RegisterParam::absent, slot < argc ? slot : -1};
        if (slot < argc && slot >= first_default) {
            p.fallback = zyv::borrow(PyTuple_GET_ITEM(defaults.ptr(), slot - first_default));
        } else if (slot >= argc && kwdefaults && PyDict_Check(kwdefaults.ptr())) {
            PyObject* v = PyDict_GetItemWithError(kwdefaults.ptr(), name);
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v) p.fallback = zyv::borrow(v);
        }
        if (p.fallback) p.given = p.fallback.ptr() == Py_None ? RegisterParam::none : RegisterParam::value;
        if (slot >= co.posonlyargcount) params.names.push_back(p.name);
        params.regs.push_back(std::move(p));
    }
    return params;
}

namespace {

// The first value that the functools.partial that inspect.signature meets on
// its way from `fn` (through __wrapped__) binds to a parameter that takes a
// register, into `params`.
void find_partial_binding(PyObject* fn, RegisterParams& params, bool fresh) {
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
        SharedParams shared = fresh ? fresh_register_params(func.ptr()) : register_params(func.ptr());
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

}  // namespace

// The register parameters as inspect.signature reports them.
RegisterParams signature_register_params(PyObject* fn, bool fresh) {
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
        RegisterParam::Given given = RegisterParam::value;
        if (fallback.ptr() == zyv::getattr(p.ptr(), ZYV_NAME("empty")).ptr()) {
            fallback = py::object();
            given = RegisterParam::absent;
        } else if (fallback.ptr() == Py_None) {
            given = RegisterParam::none;
        }
        if (kind != 0) params.names.push_back(name);
        params.regs.push_back({name, fallback, given, at});
    });
    find_partial_binding(fn, params, fresh);
    return params;
}

// Whether `fn` is a plain function whose signature is its code's: no
// __wrapped__ or __signature__ for inspect.signature to follow instead.
bool plain_function(PyObject* fn) {
    return PyFunction_Check(fn) && !zyv::in_instance_dict(fn, ZYV_NAME("__wrapped__")) &&
           !zyv::in_instance_dict(fn, ZYV_NAME("__signature__"));
}

const SharedParams& no_register_params() {
    static const SharedParams none = std::make_shared<const RegisterParams>();
    return none;
}

bool unannotated(PyObject* fn) {
    PyObject* annotations = PyFunction_GetAnnotations(fn);
    return !annotations || (PyDict_CheckExact(annotations) && PyDict_GET_SIZE(annotations) == 0);
}

// The register parameters of `fn` read afresh: from its code when it is a
// plain function, else as inspect.signature reports them.
SharedParams fresh_register_params(PyObject* fn) {
    if (!plain_function(fn)) return std::make_shared<const RegisterParams>(signature_register_params(fn, true));
    if (unannotated(fn)) return no_register_params();
    return std::make_shared<const RegisterParams>(function_register_params(fn));
}

namespace {

// An error of reading the parameters of the callee of the call `node`,
// being handled, raised again as a RuntimeError that tells what was
// inspected (the error its __context__).
[[noreturn]] void parameters_unread(PyObject* node) {
    zyv::Handling cause;
    py::object text = zyv::steal(zyv::check(PyObject_Str(cause.value())));
    py::object func = zyv::getattr(node, ZYV_NAME("func"));
    py::object id = name_id(func.ptr());
    py::object message = zyv::steal(PyUnicode_FromFormat(
        "the parameters of %S could not be read (%s: %U)", id ? id.ptr() : func.ptr(),
        Py_TYPE(cause.value())->tp_name, text.ptr()));
    cause.raise(PyExc_RuntimeError, message.ptr());
}

}  // namespace

// register_params for the call `node`: an error of the inspection is raised
// as parameters_unread says.
SharedParams register_params_of(PyObject* node, PyObject* fn) {
    try {
        return register_params(fn);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
    }
    parameters_unread(node);
}

// The default of the refused parameter, or the value its partial binds, read
// afresh: the cache keeps no value.  None when a second reading finds it no
// more.
py::object refused_value(PyObject* node, PyObject* fn, const Refused& refused) {
    SharedParams params;
    try {
        params = fresh_register_params(fn);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
        parameters_unread(node);
    }
    py::object value;
    if (refused.why == Refused::bound) {
        if (params->bound_name && same_name(params->bound_name.ptr(), refused.param.ptr())) value = params->bound_value;
    } else {
        for (const RegisterParam& p : params->regs)
            if (same_name(p.name.ptr(), refused.param.ptr())) value = p.fallback;
    }
    return value ? value : zyv::borrow(Py_None);
}

}  // namespace kn
