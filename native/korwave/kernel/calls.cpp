// Expression statements, assignments and calls.

#include "evaluation.hpp"
#include "values.hpp"

#include <zyv/cpython.hpp>

namespace kn {

namespace {

// [self.<name> for name in names]; the list grows as the attributes are read
// (reading one may run code that must not meet a list with empty slots).
py::object tables_list(PyObject* self, std::initializer_list<PyObject*> names) {
    py::object list = new_list();
    for (PyObject* n : names) zyv::append(list.ptr(), zyv::getattr(self, n).ptr());
    return list;
}

constexpr const char* kUnallowedCall = "Unallowed function call";

// A kernel function's call is refused with keywords: the functions take
// positional arguments only.
void refuse_keywords(PyObject* self, PyObject* call, PyObject* fname) {
    if (!truth(zyv::getattr(call, ZYV_NAME("keywords")).ptr())) return;
    py::object detail = zyv::steal(PyUnicode_FromFormat("Function kv.%S could not have keywords", fname));
    parse_error(self, call, detail.ptr());
}

// Whether a callee is an attribute of numpy (np.<name> or numpy.<name>).
bool numpy_callee(PyObject* func) {
    if (!is_node(func, refs().Attribute)) return false;
    py::object id = name_id(zyv::getattr(func, ZYV_NAME("value")).ptr());
    return id && PyUnicode_Check(id.ptr()) &&
           (PyUnicode_CompareWithASCIIString(id.ptr(), "np") == 0 ||
            PyUnicode_CompareWithASCIIString(id.ptr(), "numpy") == 0);
}

// Whether `f` is a function of the library's own module, which changes none
// of the values a kernel hands it.
bool library_function(PyObject* f) {
    PyObject* module = f && PyFunction_Check(f) ? PyFunction_GET_MODULE(f) : nullptr;
    return module && PyUnicode_Check(module) &&
           PyUnicode_CompareWithASCIIString(module, "zyvdriver.korwave._functions") == 0;
}
// The function that the kernel module binds under `name`, borrowed, or null.
PyObject* bound_function(PyObject* name) {
    PyObject* f = PyDict_GetItemWithError(refs().globals, name);
    if (!f && PyErr_Occurred()) throw py::error_already_set();
    return f;
}

// Whether a call may have run code of the user's, which may have changed a
// value that the searches of this parse found clean (a kernel function that
// keeps a pulse in the settings it is handed): a callee other than a function
// of the library's own module (`kv_name`, the bare name that a kernel-function
// call calls) or numpy's (`kv_name` null), or such a call among its arguments.
bool may_run_user_code(PyObject* node, PyObject* kv_name) {
    if (kv_name && !library_function(bound_function(kv_name))) return true;
    // Every call inside it, among its arguments and keywords, at any depth.
    py::object nodes = zyv::call_method(refs().ast_module, ZYV_NAME("walk"), node);
    bool user = false;
    zyv::for_each(nodes.ptr(), [&](const py::object& n) {
        if (user || n.ptr() == node || !is_node(n.ptr(), refs().Call)) return;
        py::object func = zyv::getattr(n.ptr(), ZYV_NAME("func"));
        if (numpy_callee(func.ptr())) return;
        py::object fname;
        if (is_kv_callee(func.ptr(), &fname) && library_function(bound_function(fname.ptr()))) return;
        user = true;
    });
    return user;
}

}  // namespace

py::object kernel_function(PyObject* name) {
    py::object kf = global(N::KernelFunction);
    py::object has = zyv::call_method(kf.ptr(), ZYV_NAME("has_func"), name);
    if (!truth(has.ptr())) return py::object();
    return zyv::call_method(kf.ptr(), ZYV_NAME("get_func"), name);
}

py::object bare_callee(PyObject* self, PyObject* written, PyObject* copy) {
    py::object func = zyv::getattr(written, ZYV_NAME("func"));
    py::object fname = zyv::getattr(func.ptr(), ZYV_NAME("attr"));
    zyv::setattr(copy, ZYV_NAME("func"), make_name(fname.ptr()).ptr());
    refuse_keywords(self, copy, fname.ptr());
    return fname;
}

void check_call(PyObject* self, PyObject* call, bool precall) {
    py::object func = zyv::getattr(call, ZYV_NAME("func"));
    py::object fname;
    if (is_kv_callee(func.ptr(), &fname)) {
        if (precall) refuse_keywords(self, call, fname.ptr());
    } else if (!is_node(func.ptr(), refs().Name) && !numpy_callee(func.ptr())) {
        parse_error(self, call, kUnallowedCall);
    }
}

py::object kv_func_precall(const Call& c) {
    const auto a = zyv::bound(c, kKvFuncPrecall);
    PyObject *self = c.self(), *node = a[0];
    py::object copy = shallow_copy(node);
    py::object fname = bare_callee(self, node, copy.ptr());
    py::object hooks = kernel_function(fname.ptr());
    if (hooks) zyv::call_method(hooks.ptr(), ZYV_NAME("pre_call"), self, copy.ptr());
    return copy;
}

py::object visit_Call(const Call& c) {
    const auto a = zyv::bound(c, kVisitCall);
    PyObject *self = c.self(), *node = a[0];
    py::object func = zyv::getattr(node, ZYV_NAME("func"));
    py::object value;
    if (is_kv_callee(func.ptr())) {
        // The kernel's own precall gives a new copy of the written call each
        // time, which stands for it in the code cache.
        bool own = zyv::finds_own_member(self, ZYV_NAME("_kv_func_precall"), refs().precall_member);
        py::object copy = zyv::call_method(self, ZYV_NAME("_kv_func_precall"), node);
        py::object tables = tables_list(self, {ZYV_NAME("var_symbol"), ZYV_NAME("envelope_symbol"),
                                               ZYV_NAME("frame_symbol"), ZYV_NAME("register_symbol")});
        value = evaluate(self, copy.ptr(), tables.ptr(), own ? node : copy.ptr(), 3, node);
        if (ParseScope* parse = ParseScope::current(); parse && !parse->searched_clean.empty()) {
            py::object callee = zyv::getattr(copy.ptr(), ZYV_NAME("func"));
            py::object bare = name_id(callee.ptr());
            if (!bare || may_run_user_code(copy.ptr(), bare.ptr())) forget_searched_clean();
        }
    } else if (is_node(func.ptr(), refs().Attribute)) {
        if (!numpy_callee(func.ptr())) parse_error(self, node, kUnallowedCall);
        value = evaluate_as_written(self, node);
        if (ParseScope* parse = ParseScope::current(); parse && !parse->searched_clean.empty() &&
                                                       may_run_user_code(node, nullptr))
            forget_searched_clean();
    } else if (is_node(func.ptr(), refs().Name)) {
        py::object tables = new_list();
        value = evaluate(self, node, tables.ptr(), node);
        forget_searched_clean();
    } else {
        parse_error(self, node, kUnallowedCall);
    }
    py::object ir_base = global(N::IRBase);
    if (isinstance(value.ptr(), ir_base.ptr())) {
        value = unclaimed(self, value.ptr(), node);
        zyv::setattr(value.ptr(), ZYV_NAME("line"), zyv::getattr(node, ZYV_NAME("lineno")).ptr());
        zyv::setattr(value.ptr(), ZYV_NAME("kernel"), self);
    }
    return value;
}

py::object visit_Constant(const Call& c) {
    const auto a = zyv::bound(c, kVisitConstant);
    return zyv::getattr(a[0], ZYV_NAME("value"));
}

py::object evaluate_as_written(PyObject* self, PyObject* node) {
    py::object tables = tables_list(self, {ZYV_NAME("var_symbol")});
    return evaluate(self, node, tables.ptr(), node);
}

py::object visit_BinOp(const Call& c) {
    const auto a = zyv::bound(c, kVisitBinOp);
    return evaluate_as_written(c.self(), a[0]);
}

py::object visit_Subscript(const Call& c) {
    const auto a = zyv::bound(c, kVisitSubscript);
    return evaluate_as_written(c.self(), a[0]);
}

void refuse_expression(PyObject* self, PyObject* stmt, PyObject* expr) {
    py::object what;
    py::object fname;
    if (is_kv_callee(expr, &fname)) {
        py::object owner = name_id(zyv::getattr(expr, ZYV_NAME("value")).ptr());
        what = zyv::steal(PyUnicode_FromFormat("%S.%S without its call", owner.ptr(), fname.ptr()));
    } else if (py::object id = name_id(expr)) {
        what = zyv::steal(PyUnicode_FromFormat("the name %S as a statement", id.ptr()));
    } else {
        what = str(expression_words(expr) + " as a statement");
    }
    not_in_language(self, stmt, std::string(zyv::utf8(what.ptr())));
}

// An expression statement adds the IR instructions that its value holds
// (add_instructions).  An expression without a visitor of its kind is
// refused, unless the kernel's own generic_visit takes it.
py::object visit_Expr(const Call& c) {
    const auto a = zyv::bound(c, kVisitExpr);
    PyObject* self = c.self();
    py::object expr = zyv::getattr(a[0], ZYV_NAME("value"));
    py::object value = visit_by_kind(self, expr.ptr(), a[0]);
    if (!value) {
        if (default_traversal(self)) refuse_expression(self, a[0], expr.ptr());
        value = zyv::call_method(self, ZYV_NAME("generic_visit"), expr.ptr());
    }
    add_instructions(self, a[0], value.ptr());
    return py::none();
}

py::object visit_Assign(const Call& c) {
    const auto a = zyv::bound(c, kVisitAssign);
    PyObject *self = c.self(), *node = a[0];
    py::object targets = zyv::getattr(node, ZYV_NAME("targets"));
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > 1) parse_error(self, node, "assign must have only one target");
    py::object zero = py::int_(0);
    py::object target = zyv::steal(PyObject_GetItem(targets.ptr(), zero.ptr()));
    py::object id = name_id(target.ptr());
    bool declared = false;
    if (id) {
        for (PyObject* t : {ZYV_NAME("var_symbol"), ZYV_NAME("envelope_symbol"), ZYV_NAME("register_symbol")}) {
            if (contains(zyv::getattr(self, t).ptr(), id.ptr())) {
                declared = true;
                break;
            }
        }
    }
    if (!declared) parse_error(self, node, "Defining a variable requires a variable type");
    py::object kind = zyv::call_method(self, ZYV_NAME("_get_value_type"), node);
    py::object value = visit(self, zyv::getattr(node, ZYV_NAME("value")).ptr());
    auto kind_is = [&](N fname) {
        py::object f = global(fname);
        return equal(kind.ptr(), zyv::getattr(f.ptr(), ZYV_NAME("__name__")).ptr());
    };
    if (kind_is(N::capture)) {
        check_held_registers(self, node, value.ptr());
        py::object list = zyv::getattr(self, ZYV_NAME("instruction_list"));
        append(list.ptr(), value.ptr());
        py::object width = zyv::steal(PyFloat_FromDouble(120e-9));
        append(list.ptr(), zyv::call(global(N::IRWait).ptr(), width.ptr()).ptr());
        py::object regs = zyv::getattr(self, ZYV_NAME("register_symbol"));
        py::object idx = zyv::steal(PyObject_GetItem(regs.ptr(), id.ptr()));
        append(list.ptr(), zyv::call(global(N::IRJmov).ptr(), idx.ptr()).ptr());
    } else if (kind_is(N::receive)) {
        py::object regs = zyv::getattr(self, ZYV_NAME("register_symbol"));
        py::object idx = zyv::steal(PyObject_GetItem(regs.ptr(), id.ptr()));
        zyv::call_method(value.ptr(), ZYV_NAME("set_idx"), idx.ptr());
        // The register now holds what the receive read: its feedback channel
        // is the channel of the receive.
        py::object channel = zyv::getattr(value.ptr(), ZYV_NAME("feedback_rd_chnl"));
        py::object key = zyv::steal(PyUnicode_FromFormat("feedbackchnl_%U", id.ptr()));
        if (PyObject_SetItem(regs.ptr(), key.ptr(), channel.ptr()) < 0) throw py::error_already_set();
        check_held_registers(self, node, value.ptr());
        append(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr(), value.ptr());
    } else if (kind_is(N::ins_envelope)) {
        py::object envelope = global(N::Envelope);
        zyv::call_method(self, ZYV_NAME("_set_variable_symbol"), zyv::getattr(envelope.ptr(),
                ZYV_NAME("__name__")).ptr(), value.ptr(), node, id.ptr());
    } else {
        parse_error(self, node, "Unallowed exp declaration");
    }
    return py::none();
}

py::object visit_AugAssign(const Call& c) {
    const auto a = zyv::bound(c, kVisitAugAssign);
    PyObject* node = a[0];
    py::object target = zyv::getattr(node, ZYV_NAME("target"));
    py::handle binop_cls(refs().BinOp), assign_cls(refs().Assign);
    py::object binop = binop_cls(py::arg("left") = target, py::arg("op") = zyv::getattr(node, ZYV_NAME("op")),
                                 py::arg("right") = zyv::getattr(node, ZYV_NAME("value")));
    py::list targets;
    targets.append(target);
    py::object assign = assign_cls(py::arg("targets") = targets, py::arg("value") = binop);
    py::object ast = global(N::ast);
    zyv::call_method(ast.ptr(), ZYV_NAME("copy_location"), assign.ptr(), node);
    visit(c.self(), assign.ptr());
    return py::none();
}

}  // namespace kn
