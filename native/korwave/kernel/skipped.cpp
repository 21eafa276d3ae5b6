// Statements that a kernel does not compile (the branch that `if kv.when(...)`
// does not take, the body of a loop that runs no time) are still checked for
// what the kernel refuses wherever it stands, whatever its tables and
// arguments hold: a statement or an expression statement that the kernel
// language has no meaning for, a nested def, a return before the end, a
// chained comparison, an augmented assignment, an assignment, an if test or a
// while test refused whatever the tables hold, a register test's operator and
// compared value, the source of a loop over a compile-time variable that is
// neither a name nor a call, an else on a loop the kernel unrolls, a
// declaration's target and type, keywords to a kernel function and a callee
// that is none.  So a kernel is refused or not whatever its arguments.
// Nothing is evaluated and nothing is compiled; the statements of an if or a
// for handed to a hook of a user's own are the hook's to judge.
#include "kernel.hpp"

namespace kn {

namespace {
// The visitors of Kernel whose rules the check follows, as the class holds
// them (a kernel whose class replaces one takes that node kind as it likes).
enum Visitor : size_t {
    kIf, kFor, kWhile, kExpr, kReturn, kFunctionDef, kCompare, kAugAssign, kAssign, kValueType, kJudgment,
    kAnnAssign, kCall, kPrecall, kJudgeSymbol, kHandleEq, kHandleGt, kHandleLt, kAnnotationType, kBinding,
    kLoopVar, kLoopFunc, kVisitors
};
constexpr const char* kVisitorNames[kVisitors] = {
    "visit_If",      "visit_For",       "visit_While",  "visit_Expr",      "visit_Return",  "visit_FunctionDef",
    "visit_Compare", "visit_AugAssign", "visit_Assign", "_get_value_type", "_judgment_jump",
    "visit_AnnAssign", "visit_Call", "_kv_func_precall", "_set_judge_symbol", "_handle_eq", "_handle_gt",
    "_handle_lt", "_get_annotation_type", "_set_variable_symbol", "_is_compile_loop_var",
    "_is_compile_loop_func"};
PyObject* g_visitors[kVisitors] = {};

// Which of Kernel's visitors the kernel keeps under `name` (a visitor name),
// kVisitors for any other.
size_t kernel_visitor(PyObject* self, PyObject* name) {
    for (size_t i = 0; i < kVisitors; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, kVisitorNames[i]) != 0) continue;
        return g_visitors[i] && zyv::class_defines_as(self, name, g_visitors[i]) ? i : kVisitors;
    }
    return kVisitors;
}

// Whether the kernel keeps Kernel's member of that row.
bool keeps(PyObject* self, Visitor v) {
    return g_visitors[v] && zyv::class_defines_as(self, zyv::interned(kVisitorNames[v]), g_visitors[v]);
}

// Whether an assignment is refused whatever the kernel's tables hold, before
// its value is evaluated: more than one target, a target that is no name, or
// a value that is no call of an attribute (kv.<name>, np.<name>).  (Whether
// its name is declared depends on the declarations compiled before it.)
bool always_refused(PyObject* assign) {
    py::object targets = zyv::getattr(assign, ZYV_NAME("targets"));
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 1) return n > 1;
    py::object zero = py::int_(0);
    py::object target = zyv::steal(PyObject_GetItem(targets.ptr(), zero.ptr()));
    if (!is_node(target.ptr(), refs().Name)) return true;
    py::object value = zyv::getattr(assign, ZYV_NAME("value"));
    return !is_node(value.ptr(), refs().Call) ||
           !is_node(zyv::getattr(value.ptr(), ZYV_NAME("func")).ptr(), refs().Attribute);
}

// Which of Kernel's visitors the kernel keeps for the kind of an expression.
size_t visitor_of(PyObject* self, PyObject* expr) {
    if (!has_visitor(self, expr)) return kVisitors;
    py::object name = visitor_name(expr);
    return kernel_visitor(self, name.ptr());
}

// A comparison that Kernel's visit_Compare takes, refused as a register test
// is whatever the tables hold: a chained one, an operator other than ==, a
// compared value that is no integer literal of the branch word.
void check_comparison(PyObject* self, PyObject* cmp) {
    if (chained_comparison(cmp)) not_in_language(self, cmp, kChained);
    if (!keeps(self, kJudgeSymbol)) return;
    py::object zero = py::int_(0);
    py::object op = zyv::steal(PyObject_GetItem(zyv::getattr(cmp, ZYV_NAME("ops")).ptr(), zero.ptr()));
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(op.ptr()));
    if (cls == refs().Eq) {
        if (!keeps(self, kHandleEq)) return;
        py::object right = zyv::steal(PyObject_GetItem(zyv::getattr(cmp, ZYV_NAME("comparators")).ptr(), zero.ptr()));
        tested_value(self, zyv::getattr(cmp, ZYV_NAME("left")).ptr(), right.ptr(), cmp);
    } else if (cls == refs().Gt || cls == refs().Lt) {
        if (keeps(self, cls == refs().Gt ? kHandleGt : kHandleLt)) refuse_comparison(self, cmp);
    } else {
        refuse_operator(self, op.ptr(), cmp);
    }
}

// A value that the kernel visits (an expression statement's, a declaration's,
// an assignment's): a call or a comparison that Kernel's visitors take.
void check_value(PyObject* self, PyObject* value) {
    switch (visitor_of(self, value)) {
    case kCall:
        check_call(self, value, keeps(self, kPrecall));
        break;
    case kCompare:
        check_comparison(self, value);
        break;
    default:
        break;
    }
}

// Whether the statements of an `if` over, or a `for` over, the kernel
// function call `call` are the kernel's own: the function's hook (`hook`,
// "if_call" or "for_call") compiles them as any statement of the kernel (the
// library's when and repeat, which say so), rather than a hook of a user's
// own, which judges them itself.
bool kernels_statements(PyObject* call, const char* hook) {
    py::object fname;
    if (!is_kv_callee(zyv::getattr(call, ZYV_NAME("func")).ptr(), &fname)) return false;
    py::object function = kernel_function(fname.ptr());
    if (!function) return false;
    py::object ask = zyv::lookup_attr(function.ptr(), ZYV_NAME("compiles_statements"));
    if (!ask) return false;
    py::object hook_name = str(hook);
    return truth(zyv::call(ask.ptr(), hook_name.ptr()).ptr());
}

// A declaration: its target, its type (the class's own reading of
// annotations takes them as it likes), its value or the lack of one.
void check_declaration(PyObject* self, PyObject* stmt) {
    declared_name(self, stmt);
    if (!keeps(self, kAnnotationType)) return;
    py::object type = zyv::call_method(self, ZYV_NAME("_get_annotation_type"), stmt);
    py::object value = zyv::getattr(stmt, ZYV_NAME("value"));
    if (value.ptr() == Py_None) value_without(self, type.ptr(), stmt);
    else check_value(self, value.ptr());
    if (keeps(self, kBinding) && !known_type(type.ptr())) refuse_type(self, type.ptr(), stmt);
}

// A for statement: the source of a loop over a compile-time variable (one
// declared before the statements not compiled, so one where it is compiled)
// that is neither a name nor a call, refused whatever the tables hold (a
// literal list or tuple, a subscript, a constant; whether a name is declared
// is the tables' to say), and of a loop over a register or a kv.Int name
// (declared so before) that is no kernel function's call; the call it runs
// over, its body and its else, unless they go to a hook of a user's own (a
// loop over a kernel function's call whose variable is no compile-time
// variable).
void check_for(PyObject* self, PyObject* stmt) {
    py::object iter = zyv::getattr(stmt, ZYV_NAME("iter"));
    py::object id = name_id(zyv::getattr(stmt, ZYV_NAME("target")).ptr());
    bool compile_time = id && contains(zyv::getattr(self, ZYV_NAME("var_symbol")).ptr(), id.ptr());
    bool call = is_node(iter.ptr(), refs().Call);
    if (compile_time && !call && !is_node(iter.ptr(), refs().Name) && keeps(self, kLoopVar) && keeps(self, kLoopFunc))
        parse_error(self, stmt, kCompileTimeSource);
    bool kv_call = call && is_kv_callee(zyv::getattr(iter.ptr(), ZYV_NAME("func")).ptr());
    if (id && !compile_time && !kv_call && contains(zyv::getattr(self, ZYV_NAME("register_symbol")).ptr(), id.ptr()))
        parse_error(self, stmt, kRegisterSource);
    if (kv_call && visitor_of(self, iter.ptr()) == kCall) check_call(self, iter.ptr(), keeps(self, kPrecall));
    if (kv_call && !compile_time && !kernels_statements(iter.ptr(), "for_call")) return;
    check_skipped(self, zyv::getattr(stmt, ZYV_NAME("body")).ptr());
    if (truth(zyv::getattr(stmt, ZYV_NAME("orelse")).ptr())) parse_error(self, stmt, kLoopElse);
}

void check_statement(PyObject* self, PyObject* stmt);

void check_field(PyObject* self, PyObject* node, PyObject* field) {
    py::object stmts = zyv::getattr(node, field);
    check_skipped(self, stmts.ptr());
}

// An if statement: its test, refused where it is no test whatever the tables
// hold (a call of anything but a kernel function, kv.<name>, or neither such
// a call nor a comparison of one operator; keywords to the kernel function; a
// comparison refused as a register test), then its branches, unless the test
// calls a kernel function whose hook is a user's own.
void check_if(PyObject* self, PyObject* stmt) {
    py::object test = zyv::getattr(stmt, ZYV_NAME("test"));
    if (is_node(test.ptr(), refs().Call)) {
        if (!is_kv_callee(zyv::getattr(test.ptr(), ZYV_NAME("func")).ptr())) parse_error(self, stmt,
                "Unknown judgement type");
        if (visitor_of(self, test.ptr()) == kCall) check_call(self, test.ptr(), keeps(self, kPrecall));
        if (!kernels_statements(test.ptr(), "if_call")) return;
    } else if (keeps(self, kJudgment)) {
        if (!is_node(test.ptr(), refs().Compare) || chained_comparison(test.ptr()))
            parse_error(self, stmt, "Unknown judgement type");
        if (visitor_of(self, test.ptr()) == kCompare) check_comparison(self, test.ptr());
    }
    check_field(self, stmt, ZYV_NAME("body"));
    check_field(self, stmt, ZYV_NAME("orelse"));
}

// An expression statement: refused where the kernel would refuse it.
void check_expression(PyObject* self, PyObject* stmt) {
    py::object expr = zyv::getattr(stmt, ZYV_NAME("value"));
    if (has_visitor(self, expr.ptr())) {
        check_value(self, expr.ptr());
        return;
    }
    if (default_traversal(self)) refuse_expression(self, stmt, expr.ptr());
}

void check_statement(PyObject* self, PyObject* stmt) {
    NativeDepth depth;
    py::object keep = zyv::borrow(stmt);
    if (has_visitor(self, stmt)) {
        py::object name = visitor_name(stmt);
        switch (kernel_visitor(self, name.ptr())) {
        case kIf:
            check_if(self, stmt);
            break;
        case kWhile: {
            py::object test = zyv::getattr(stmt, ZYV_NAME("test"));
            if (!is_node(test.ptr(), refs().Constant) || zyv::getattr(test.ptr(), ZYV_NAME("value")).ptr() != Py_True)
                parse_error(self, stmt, "not allowed while");
            check_field(self, stmt, ZYV_NAME("body"));
            break;
        }
        case kFor:  // a while's else is never compiled
            check_for(self, stmt);
            break;
        case kExpr:
            check_expression(self, stmt);
            break;
        case kReturn:
            refuse_early_return(self, stmt);
            break;
        case kFunctionDef:
            refuse_nested_def(self, stmt);
            break;
        case kAugAssign:  // always refused, before anything is evaluated, when the assignment's rules are Kernel's
            if (keeps(self, kAssign) && keeps(self, kValueType)) zyv::call_method(self, name.ptr(), stmt);
            break;
        case kAssign:
            if (keeps(self, kValueType) && always_refused(stmt)) zyv::call_method(self, name.ptr(), stmt);
            if (keeps(self, kValueType)) check_value(self, zyv::getattr(stmt, ZYV_NAME("value")).ptr());
            break;
        case kAnnAssign:
            check_declaration(self, stmt);
            break;
        default:  // a visitor of the class's own
            break;
        }
        return;
    }
    if (!default_traversal(self)) return;  // the class's own generic_visit takes it
    if (const char* words = refused_words(stmt)) not_in_language(self, stmt, words);
    // Any other statement is walked into by the generic traversal: the
    // statements among its fields are checked.
    py::object fields = zyv::lookup_attr(stmt, ZYV_NAME("_fields"));
    if (!fields) return;
    zyv::for_each(fields.ptr(), [&](const py::object& field) {
        py::object value = PyUnicode_Check(field.ptr()) ? zyv::lookup_attr(stmt, field.ptr()) : py::object();
        if (!value || !PyList_Check(value.ptr())) return;
        zyv::for_each(value.ptr(), [&](const py::object& item) {
            if (is_node(item.ptr(), refs().stmt)) check_statement(self, item.ptr());
        });
    });
}
}  // namespace

void check_skipped(PyObject* self, PyObject* stmts) {
    zyv::for_each(stmts, [&](const py::object& stmt) { check_statement(self, stmt.ptr()); });
}

void keep_kernel_visitors(py::handle kernel_cls) {
    for (size_t i = 0; i < kVisitors; ++i) g_visitors[i] = zyv::keep_member(kernel_cls, kVisitorNames[i]);
}

py::object check_skipped_m(const Call& c) {
    const auto a = zyv::bound(c, kCheckSkipped);
    check_skipped(a[0], a[1]);
    return py::none();
}

}  // namespace kn
