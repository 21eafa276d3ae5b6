// The refusals of what a call hands to a kernel function's parameters.

#include "evaluation.hpp"

#include <zyv/cpython.hpp>

namespace kn {

[[noreturn]] void refuse_register_read(PyObject* self, PyObject* node, PyObject* name) {
    py::object detail = zyv::steal(PyUnicode_FromFormat(
        "%U is a register: its value is known only when the program runs; test it with if %U == value:", name,
        name));
    parse_error(self, node, detail.ptr());
}

// A register handed whole to a register parameter in a call whose code reads
// the evaluation's names as a whole (`reader`: the name of what does, else
// null): such code would see the register's entry, which is no value, so the
// register is left out of the names and the call is refused, naming what
// reads them.
[[noreturn]] void refuse_whole_names_beside(PyObject* self, PyObject* node, PyObject* name, const char* reader) {
    std::string what = reader ? std::string(reader) + "()" : std::string("code that reads every name");
    py::object detail = zyv::steal(PyUnicode_FromFormat(
        "%s is refused in a call that hands the register %U on whole: eval(), exec(), locals(), vars() and dir() "
        "would see every name of the call, and a register has no value while the kernel compiles; compute the "
        "value outside the call (x: kv.Var = ...) and pass x",
        what.c_str(), name));
    parse_error(self, node, detail.ptr());
}

// A call with arguments that `fn` does not take (too many, too few, a keyword
// it has no parameter for) is refused in the words the call would fail with:
// the interpreter's for a plain function, which it says before any of the
// function's code runs (asked only once the signature's bind has refused
// them), else those of the bind.  A call with a starred argument, or one
// whose signature cannot be read, is left as it is.
void refuse_arity(PyObject* self, PyObject* node, PyObject* fn) {
    py::object args = zyv::steal(zyv::check(PySequence_Tuple(zyv::getattr(node, ZYV_NAME("args")).ptr())));
    py::object kwargs = zyv::steal(zyv::check(PyDict_New()));
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (is_node(PyTuple_GET_ITEM(args.ptr(), i), binders().Starred)) return;
    py::object values = zyv::steal(zyv::check(PyTuple_New(n)));  // None for each argument
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(values.ptr(), i, zyv::borrow(Py_None).release().ptr());
    bool spread = false;
    zyv::for_each(zyv::getattr(node, ZYV_NAME("keywords")).ptr(), [&](const py::object& kw) {
        py::object name = zyv::getattr(kw.ptr(), ZYV_NAME("arg"));
        if (!PyUnicode_Check(name.ptr())) spread = true;
        else if (PyDict_SetItem(kwargs.ptr(), name.ptr(), Py_None) < 0) throw py::error_already_set();
    });
    if (spread) return;
    py::object text;
    try {
        py::object signature = zyv::call_method(refs().inspect, ZYV_NAME("signature"), fn);
        py::object bind = zyv::getattr(signature.ptr(), ZYV_NAME("bind"));
        zyv::steal(zyv::check(PyObject_Call(bind.ptr(), values.ptr(), kwargs.ptr())));
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) {
            if (!e.matches(PyExc_Exception)) throw;
            return;  // no signature: the refusal at hand stands
        }
        text = zyv::steal(zyv::check(PyObject_Str(e.value().ptr())));
    }
    if (plain_function(fn)) {
        try {
            zyv::steal(zyv::check(PyObject_Call(fn, values.ptr(), kwargs.ptr())));
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            text = zyv::steal(zyv::check(PyObject_Str(e.value().ptr())));
        }
    } else {
        py::object id = name_id(zyv::getattr(node, ZYV_NAME("func")).ptr());
        text = zyv::steal(PyUnicode_FromFormat("%S(): %U", id ? id.ptr() : Py_None, text.ptr()));
    }
    py::object detail = zyv::steal(PyUnicode_FromFormat("Function Parse Error, %U", text.ptr()));
    parse_error(self, node, detail.ptr());
}

namespace {

// The callee as the call names it: kv.<name> (`written`), else its name.
py::object callee_text(PyObject* node, PyObject* written, py::object& id) {
    id = name_id(zyv::getattr(node, ZYV_NAME("func")).ptr());
    if (!id) id = zyv::borrow(ZYV_NAME("f"));  // a callee rewritten since the call was read
    if (!written) return id;
    py::object func = zyv::getattr(written, ZYV_NAME("func"));
    py::object owner = name_id(zyv::getattr(func.ptr(), ZYV_NAME("value")).ptr());
    return zyv::steal(PyUnicode_FromFormat("%S.%S", owner ? owner.ptr() : ZYV_NAME("kv"),
                                           zyv::getattr(func.ptr(), ZYV_NAME("attr")).ptr()));
}

// The name of the parameter of `fn` that takes the positional argument at
// `position` (a *args one as "*args"), as inspect.signature reports it, or
// null.
py::object parameter_at(PyObject* fn, Py_ssize_t position) {
    py::object signature = zyv::call_method(refs().inspect, ZYV_NAME("signature"), fn);
    py::object parameters = zyv::getattr(signature.ptr(), ZYV_NAME("parameters"));
    py::object values = zyv::call_method(parameters.ptr(), ZYV_NAME("values"));
    py::object found;
    Py_ssize_t at = 0;
    zyv::for_each(values.ptr(), [&](const py::object& p) {
        if (found) return;
        py::object kind_obj = zyv::getattr(p.ptr(), ZYV_NAME("kind"));
        Py_ssize_t kind = PyNumber_AsSsize_t(kind_obj.ptr(), PyExc_OverflowError);
        if (kind == -1 && PyErr_Occurred()) throw py::error_already_set();
        py::object name = zyv::getattr(p.ptr(), ZYV_NAME("name"));
        if (kind < 2 && at++ == position) found = name;
        if (kind == 2) found = zyv::steal(PyUnicode_FromFormat("*%S", name.ptr()));
    });
    return found;
}

}  // namespace

[[noreturn]] void refuse_unmarked(PyObject* self, PyObject* node, PyObject* written, PyObject* fn,
                                  const Refused& refused) {
    py::object param = refused.param;
    if (!param && fn && refused.position >= 0) {
        try {
            param = parameter_at(fn, refused.position);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (!param) refuse_register_read(self, node, refused.read.ptr());
    py::object id;
    py::object callee = callee_text(node, written, id);
    py::object detail = zyv::steal(PyUnicode_FromFormat(
        "%U is a register: its value is known only when the program runs, and the parameter %S of %S takes no "
        "register; a kernel function's parameter takes one when it is annotated Reg (%S: Reg)",
        refused.read.ptr(), param.ptr(), callee.ptr(), param.ptr()));
    parse_error(self, node, detail.ptr());
}

[[noreturn]] void refuse_register_param(PyObject* self, PyObject* node, PyObject* written, const Refused& refused) {
    py::object id;
    py::object callee = callee_text(node, written, id);
    py::object how;
    if (refused.why == Refused::starred) {
        py::object text = zyv::call_method(refs().ast_module, ZYV_NAME("unparse"), refused.value.ptr());
        how = zyv::steal(PyUnicode_FromFormat("which the starred argument %U may fill", text.ptr()));
    } else if (refused.why == Refused::defaulted) {
        py::object value = zyv::shown(refused.value.ptr());
        how = zyv::steal(PyUnicode_FromFormat("which the call leaves to its default, %U", value.ptr()));
    } else {
        py::object value = zyv::shown(refused.value.ptr());
        how = zyv::steal(PyUnicode_FromFormat("to which its functools.partial binds %U", value.ptr()));
    }
    py::object detail = zyv::steal(PyUnicode_FromFormat(
        "%S takes a register for its parameter %S, %U: hand it a register of the kernel by its name in the call",
        callee.ptr(), refused.param.ptr(), how.ptr()));
    parse_error(self, node, detail.ptr());
}

// An argument for a parameter that takes a register that is no register of
// the kernel named whole (`arg`, for the parameter `param` when its name is
// known), in the call `node` (of kv.<name>(...) as `written`, when it is
// one); `tables`: whether the call sees the register table.
[[noreturn]] void refuse_register_argument(PyObject* self, PyObject* node, PyObject* written, PyObject* arg,
                                           PyObject* param, bool tables) {
    py::object id;
    py::object callee = callee_text(node, written, id);
    py::object takes = param ? zyv::steal(PyUnicode_FromFormat("%S takes a register for its parameter %S",
                                                               callee.ptr(), param))
                             : zyv::steal(PyUnicode_FromFormat("%S takes a register", callee.ptr()));
    py::object detail;
    if (!tables) {
        detail = zyv::steal(PyUnicode_FromFormat(
            "%U, and a call of the bare name sees no register of the kernel: call kv.%S(r)", takes.ptr(), id.ptr()));
    } else if (py::object name = name_id(arg)) {
        detail = zyv::steal(PyUnicode_FromFormat(
            "%U: %S is no register of the kernel; declare one as r: kv.Reg = 0", takes.ptr(), name.ptr()));
    } else {
        py::object text = zyv::call_method(refs().ast_module, ZYV_NAME("unparse"), arg);
        detail = zyv::steal(PyUnicode_FromFormat(
            "%U: %S is no register of the kernel; hand it one by its name, as %S(r)", takes.ptr(), text.ptr(),
            callee.ptr()));
    }
    parse_error(self, node, detail.ptr());
}

}  // namespace kn
