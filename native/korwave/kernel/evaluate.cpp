// The evaluation of kernel expressions in the module namespace with the
// symbol tables as local names.

#include "evaluation.hpp"

#include <zyv/cpython.hpp>
#include <zyv/handling.hpp>

namespace kn {

namespace {

// An assignment expression that binds a kernel name (one of the symbol
// tables) is refused: an evaluation binds in local names of its own, so the
// kernel would never see the value.  Looked for only where the parsed text
// holds ":=".
void refuse_kernel_name_assignment(PyObject* self, PyObject* node) {
    ParseScope* parse = ParseScope::current();
    if ((parse && !parse->may_assign) || !is_node(node, refs().AST)) return;
    py::object nodes = zyv::call_method(refs().ast_module, ZYV_NAME("walk"), node);
    zyv::for_each(nodes.ptr(), [&](const py::object& n) {
        if (!is_node(n.ptr(), refs().NamedExpr)) return;
        py::object id = name_id(zyv::getattr(n.ptr(), ZYV_NAME("target")).ptr());
        if (id && truth(zyv::call_method(self, ZYV_NAME("_is_repeat_symbol"), id.ptr()).ptr()))
            not_in_language(self, n.ptr(), "assigning to the kernel name " +
                                               std::string(zyv::utf8(zyv::text(id.ptr()).ptr())) + " with :=");
    });
}

// The name that a call `name(...)` calls when one of the tables holds that
// name too, else null: kv.<name>(...) names the library's function, which a
// kernel's parameter or declaration of the same name must not hide.
py::object hidden_callee(PyObject* node, PyObject* tables) {
    if (!is_node(node, refs().Call) || !PyList_CheckExact(tables) || PyList_GET_SIZE(tables) == 0) return {};
    // the fields of an interpreter's node, read from its dictionary
    py::object func = zyv::instance_value(node, ZYV_NAME("func"));
    py::object id = func && is_node(func.ptr(), refs().Name) ? zyv::instance_value(func.ptr(), ZYV_NAME("id"))
                                                             : py::object();
    if (!id || !PyUnicode_CheckExact(id.ptr()) || !held_by(tables, id.ptr())) return {};
    return id;
}

// What `name` means in the module namespace: its global, else the builtin;
// NameError as evaluation raises it when there is neither.
py::object namespace_value(PyObject* name) { return zyv::global_or_builtin(refs().globals, name); }

// A name for the function of a hidden callee that no table holds.  The names
// tried are bounded: a table that answers that it holds every name (a
// mapping whose `in` is always true) ends the search with an error.
constexpr int kAliasTries = 16;
py::object callee_alias(PyObject* name, PyObject* tables) {
    py::object first = zyv::steal(PyUnicode_FromFormat("_kv_%U", name));
    py::object alias = first;
    for (int tried = 1; held_by(tables, alias.ptr()); ++tried) {
        if (tried == kAliasTries) {
            py::object text = zyv::steal(PyUnicode_FromFormat(
                "the kernel's tables answer that they hold %U and every one of %d names tried for its function "
                "(%U to %U)", name, kAliasTries, first.ptr(), alias.ptr()));
            PyErr_SetObject(PyExc_LookupError, text.ptr());
            throw py::error_already_set();
        }
        alias = zyv::steal(PyUnicode_FromFormat("_%U", alias.ptr()));
    }
    return alias;
}

// Whether the module namespace (its globals, then the builtins) binds `name`.
bool namespace_binds(PyObject* name) {
    if (zyv::find_global(refs().globals, name)) return true;
    PyObject* v = PyDict_GetItemWithError(zyv::builtins_dict(), name);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v != nullptr;
}

// "kv.<name> is no kernel function" for the written call kv.<name>(...) whose
// name the module namespace does not bind, with how a function is made one.
[[noreturn]] void refuse_unknown_function(PyObject* self, PyObject* node, PyObject* written) {
    py::object func = zyv::getattr(written, ZYV_NAME("func"));
    py::object owner = name_id(zyv::getattr(func.ptr(), ZYV_NAME("value")).ptr());
    if (!owner) owner = zyv::borrow(ZYV_NAME("kv"));  // a tree changed since the call was visited
    py::object fname = zyv::getattr(func.ptr(), ZYV_NAME("attr"));
    py::object detail = zyv::steal(PyUnicode_FromFormat(
        "Function Parse Error, %S.%S is no kernel function: %S.<name> calls the function that the module %s binds "
        "under that name; to make a function of your own one, register it and bind it there, as %s.%S = "
        "KernelFunction.wrap(%S)",
        owner.ptr(), fname.ptr(), owner.ptr(), kModule, kModule, fname.ptr(), fname.ptr()));
    parse_error(self, node, detail.ptr());
}

// Whether the written call kv.<name>(...) (`written`), evaluated as `node`,
// calls a name that the module namespace does not bind: its evaluation fails
// on that name before any argument is read.
bool calls_unbound_name(PyObject* node, PyObject* written) {
    py::object id = name_id(zyv::getattr(node, ZYV_NAME("func")).ptr());
    if (!id || !PyUnicode_Check(id.ptr())) return false;
    py::object func = zyv::getattr(written, ZYV_NAME("func"));
    py::object fname = zyv::getattr(func.ptr(), ZYV_NAME("attr"));
    return same_name(fname.ptr(), id.ptr()) && !namespace_binds(id.ptr());
}

// What an evaluation that reads its names as a whole left out of them: the
// registers (`hidden`), those among them handed whole to a register parameter
// (`handed`), and the name of what reads the names (`reader`, or null).
struct LeftOut {
    Names hidden, handed;
    const char* reader = nullptr;
};

// An evaluation's failure, reported at the node while the cause is being
// handled (__context__): a register's name that the local names do not hold
// (an expression evaluated with the variables only, or a register left out of
// the names: `hidden`, which a lookup of locals() or vars() misses) as a
// register read, or, for a register handed whole beside code that reads the
// names as a whole, as that code refused; the name of a kernel-function call
// kv.<name>(...) (`written`) that the namespace does not bind as no kernel
// function; anything else as "Function Parse Error, " and the cause's text.
[[noreturn]] void evaluation_failed(PyObject* self, PyObject* node, PyObject* written = nullptr,
                                    const LeftOut& left = {}) {
    const Names& hidden = left.hidden;
    zyv::Handling cause;
    try {
        if (PyErr_GivenExceptionMatches(cause.value(), PyExc_NameError)) {
            py::object name = zyv::lookup_attr(cause.value(), ZYV_NAME("name"));
            py::object registers = zyv::getattr(self, ZYV_NAME("register_symbol"));
            if (name && PyUnicode_Check(name.ptr()) && table_holds(registers.ptr(), name.ptr()) &&
                is_register(registers.ptr(), name.ptr())) {
                if (among(left.handed, name.ptr())) refuse_whole_names_beside(self, node, name.ptr(), left.reader);
                refuse_register_read(self, node, name.ptr());
            }
            if (name && PyUnicode_Check(name.ptr()) && written) {
                py::object func = zyv::getattr(written, ZYV_NAME("func"));
                py::object fname = zyv::getattr(func.ptr(), ZYV_NAME("attr"));
                if (same_name(fname.ptr(), name.ptr()) && !namespace_binds(fname.ptr()))
                    refuse_unknown_function(self, node, written);
            }
        } else if (!hidden.empty() && PyErr_GivenExceptionMatches(cause.value(), PyExc_KeyError)) {
            py::object args = zyv::getattr(cause.value(), ZYV_NAME("args"));
            if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
                PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)) && among(hidden, PyTuple_GET_ITEM(args.ptr(), 0)))
                refuse_register_read(self, node, PyTuple_GET_ITEM(args.ptr(), 0));
        }
        py::object text = zyv::steal(zyv::check(PyObject_Str(cause.value())));
        py::object detail = zyv::steal(PyUnicode_FromFormat("Function Parse Error, %U", text.ptr()));
        parse_error(self, node, detail.ptr());
    } catch (py::error_already_set& e) {
        e.restore();
        cause.rethrow();
    }
}

// The function that a call of a bare name calls, when the module namespace
// binds the name (null otherwise).
py::object bare_function(PyObject* node) {
    py::object id = name_id(zyv::getattr(node, ZYV_NAME("func")).ptr());
    return id && PyUnicode_CheckExact(id.ptr()) ? zyv::find_global(refs().globals, id.ptr()) : py::object();
}

// kernel_eval of a call kv.<name>(...) as written (`written`), or of any
// expression (null).
py::object evaluate_node(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* key, Py_ssize_t registers,
                         PyObject* written) {
    // kv.<name>(...) calls the bare name: when a table holds that name as
    // well, the call is evaluated through an alias bound to the namespace's
    // function, so that the arguments still see the table's value.
    py::object alias, function, code;
    Refused refused;
    LeftOut left;
    Names& hidden = left.hidden;
    bool compiled = true;
    try {
        py::object target = zyv::borrow(node);
        if (py::object callee = hidden_callee(node, locals_list)) {
            function = namespace_value(callee.ptr());
            alias = callee_alias(callee.ptr(), locals_list);
            target = shallow_copy(node);
            zyv::setattr(target.ptr(), ZYV_NAME("func"), make_name(alias.ptr()).ptr());
            key = nullptr;
        }
        code = code_of(target.ptr(), key, compiled);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
        evaluation_failed(self, node, written);
    }
    // Whether the code reads its names as a whole: eval, exec, locals(), ...
    bool whole = !compiled || !PyCode_Check(code.ptr()) || (left.reader = reads_all_names(code.ptr())) != nullptr;
    if (registers == kFindRegisters) registers = register_table_at(self, locals_list);
    if (registers >= 0 && !(PyList_CheckExact(locals_list) && registers < PyList_GET_SIZE(locals_list)))
        registers = -1;
    try {  // the tables and the function's signature are read here: what they raise is reported at the node
        SharedParams params = no_register_params();
        if (is_node(node, refs().Call)) {
            if (!function) function = bare_function(node);
            if (function) params = register_params_of(node, function.ptr());
        }
        refused = register_reads(node, code.ptr(), whole, locals_list, registers, *params, hidden, left.handed);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
        evaluation_failed(self, node, written);
    }
    if (refused) {
        // kv.<name>(r) of a name that nothing binds fails on the name first,
        // and a call with arguments its function does not take on those
        if (written && !alias && calls_unbound_name(node, written)) refuse_unknown_function(self, node, written);
        if (function) refuse_arity(self, node, function.ptr());
        if (refused.why == Refused::unmarked) refuse_unmarked(self, node, written, function.ptr(), refused);
        if (refused.read) refuse_register_read(self, node, refused.read.ptr());
        if (refused.why != Refused::none) {
            if (!refused.value && function) refused.value = refused_value(node, function.ptr(), refused);
            refuse_register_param(self, node, written, refused);
        }
        refuse_register_argument(self, node, written, refused.arg.ptr(), refused.param.ptr(), registers >= 0);
    }
    try {
        py::object locals = make_locals(self, node, locals_list, code.ptr(), whole, hidden);
        if (alias && PyDict_SetItem(locals.ptr(), alias.ptr(), function.ptr()) < 0) throw py::error_already_set();
        if (compiled) {  // with the audit event that eval() raises for the code it runs
            if (PySys_Audit("exec", "O", code.ptr()) < 0) throw py::error_already_set();
            return zyv::steal(PyEval_EvalCode(code.ptr(), refs().globals, locals.ptr()));
        }
        static PyObject* builtin_eval = zyv::builtin(ZYV_NAME("eval")).release().ptr();
        return zyv::call(builtin_eval, code.ptr(), refs().globals, locals.ptr());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
    }
    evaluation_failed(self, node, written, left);
}

}  // namespace

// self._kernel_eval(node, tables), straight to the evaluator when the kernel
// keeps its own; `key` is the node that stands for `node` in the code cache,
// `registers` the position of the register table among the tables (or -1).
// `written`: the call kv.<name>(...) as written, when `node` is its copy.
py::object evaluate(PyObject* self, PyObject* node, PyObject* tables, PyObject* key, Py_ssize_t registers,
                    PyObject* written) {
    refuse_kernel_name_assignment(self, node);
    if (zyv::finds_own_member(self, ZYV_NAME("_kernel_eval"), refs().kernel_eval_member))
        return evaluate_node(self, node, tables, key, registers, written);
    return zyv::call_method(self, ZYV_NAME("_kernel_eval"), node, tables);
}

py::object kernel_eval(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* key, Py_ssize_t registers) {
    return evaluate_node(self, node, locals_list, key, registers, nullptr);
}

py::object kernel_eval_m(const Call& c) {
    const auto a = zyv::bound(c, kKernelEval);
    return kernel_eval(c.self(), a[0], a[1], nullptr, kFindRegisters);
}

}  // namespace kn
