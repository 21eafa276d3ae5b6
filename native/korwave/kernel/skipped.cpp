// Statements that a kernel does not compile (the branch that `if kv.when(...)`
// does not take, the body of a loop that runs no time) are still checked for
// what the kernel refuses wherever it stands: a statement or an expression
// statement that the kernel language has no meaning for, a nested def, a
// return before the end, a chained comparison, an augmented assignment, an
// assignment, an if test or a while test refused whatever the tables hold.  So a kernel is refused or not
// whatever its arguments.  Nothing is evaluated and nothing is compiled.
#include "kernel.hpp"

namespace kn {

namespace {
// The visitors of Kernel whose rules the check follows, as the class holds
// them (a kernel whose class replaces one takes that node kind as it likes).
enum Visitor : size_t {
    kIf, kFor, kWhile, kExpr, kReturn, kFunctionDef, kCompare, kAugAssign, kAssign, kValueType, kJudgment,
    kVisitors
};
constexpr const char* kVisitorNames[kVisitors] = {
    "visit_If",      "visit_For",       "visit_While",  "visit_Expr",      "visit_Return",  "visit_FunctionDef",
    "visit_Compare", "visit_AugAssign", "visit_Assign", "_get_value_type", "_judgment_jump"};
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
// a value that is no call.  (Whether its name is declared depends on the
// declarations compiled before it.)
bool always_refused(PyObject* assign) {
    py::object targets = zyv::getattr(assign, ZYV_NAME("targets"));
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 1) return n > 1;
    py::object zero = py::int_(0);
    py::object target = zyv::steal(PyObject_GetItem(targets.ptr(), zero.ptr()));
    if (!is_node(target.ptr(), refs().Name)) return true;
    return !is_node(zyv::getattr(assign, ZYV_NAME("value")).ptr(), refs().Call);
}

void check_statement(PyObject* self, PyObject* stmt);

void check_field(PyObject* self, PyObject* node, PyObject* field) {
    py::object stmts = zyv::getattr(node, field);
    check_skipped(self, stmts.ptr());
}

// The test of an if statement, refused where it is no test whatever the
// tables hold: a call of anything but a kernel function (kv.<name>), or
// neither such a call nor a comparison of one operator.
void check_test(PyObject* self, PyObject* stmt) {
    py::object test = zyv::getattr(stmt, ZYV_NAME("test"));
    if (is_node(test.ptr(), refs().Call)) {
        if (!is_kv_callee(zyv::getattr(test.ptr(), ZYV_NAME("func")).ptr())) parse_error(self, stmt,
                "Unknown judgement type");
        return;
    }
    if (keeps(self, kJudgment) && (!is_node(test.ptr(), refs().Compare) || chained_comparison(test.ptr())))
        parse_error(self, stmt, "Unknown judgement type");
}

// An expression statement: refused where the kernel would refuse it.
void check_expression(PyObject* self, PyObject* stmt) {
    py::object expr = zyv::getattr(stmt, ZYV_NAME("value"));
    if (has_visitor(self, expr.ptr())) {
        py::object name = visitor_name(expr.ptr());
        if (kernel_visitor(self, name.ptr()) == kCompare && chained_comparison(expr.ptr()))
            not_in_language(self, expr.ptr(), kChained);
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
            check_test(self, stmt);
            check_field(self, stmt, ZYV_NAME("body"));
            check_field(self, stmt, ZYV_NAME("orelse"));
            break;
        case kWhile: {
            py::object test = zyv::getattr(stmt, ZYV_NAME("test"));
            if (!is_node(test.ptr(), refs().Constant) || zyv::getattr(test.ptr(), ZYV_NAME("value")).ptr() != Py_True)
                parse_error(self, stmt, "not allowed while");
            check_field(self, stmt, ZYV_NAME("body"));
            break;
        }
        case kFor:  // the else of a for is refused with the loop, a while's never compiled
            check_field(self, stmt, ZYV_NAME("body"));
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
            break;
        default:  // declarations and assignments, whose refusals depend on their values; a visitor of the class's own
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
