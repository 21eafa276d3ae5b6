// Branches: `if` on a kernel-function call goes to the function's hook; `if`
// on a register compared with a literal becomes a conditional jump, the body,
// a jump over the else branch and two placeholders that carry the jumps' tags.
#include <zyv/road.hpp>
#include "kernel.hpp"
#include <cmath>
#include <string>

namespace kn {

bool known_kernel_function(PyObject* name) {
    py::object kf = global(N::KernelFunction);
    return truth(zyv::call_method(kf.ptr(), ZYV_NAME("has_func"), name).ptr());
}

// The common part of the if and for hooks: copies of the call and of the
// statement, the callee replaced by the bare name, then hook(self, statement,
// *rest) when the library knows the function.
py::object kv_func_hook(const Call& c, const zyv::Params<2>& p, PyObject* hook_name) {
    // (self, call_node, <statement>, *args): the arguments after the two named
    // ones go on to the hook.
    const auto a = zyv::bound(c, p);
    PyObject* self = c.self();
    py::object call_copy = shallow_copy(a[0]);
    py::object stmt_copy = shallow_copy(a[1]);
    py::object fname = bare_callee(self, call_copy.ptr(), call_copy.ptr());
    if (py::object hooks = kernel_function(fname.ptr())) {
        std::vector<PyObject*> argv{hooks.ptr(), self, stmt_copy.ptr()};
        for (Py_ssize_t i = 3; i < c.nargs; ++i) argv.push_back(c.args[i]);
        zyv::steal(PyObject_VectorcallMethod(hook_name, argv.data(), argv.size(), nullptr));
    }
    return py::make_tuple(call_copy, stmt_copy);
}

py::object kv_func_on_if(const Call& c) {
    return kv_func_hook(c, kKvFuncOnIf, ZYV_NAME("if_call"));
}

py::object visit_If(const Call& c) {
    const auto a = zyv::bound(c, kVisitIf);
    PyObject *self = c.self(), *node = a[0];
    py::object test = zyv::getattr(node, ZYV_NAME("test"));
    if (is_node(test.ptr(), refs().Call)) {
        // Only a kernel-function call can decide a branch at compile time, and
        // only through the hook of a function the library knows; any other
        // call would drop the body, so it is refused (a kernel function once
        // it has been evaluated).
        py::object fname;
        if (!is_kv_callee(zyv::getattr(test.ptr(), ZYV_NAME("func")).ptr(), &fname)) parse_error(self, node,
                "Unknown judgement type");
        py::object value = visit(self, test.ptr());
        if (!known_kernel_function(fname.ptr())) parse_error(self, node, "Unknown judgement type");
        py::object pair = zyv::call_method(self, ZYV_NAME("_kv_func_on_if"), test.ptr(), node, value.ptr());
        zyv::unpack2(pair.ptr());
        return py::none();
    }
    zyv::call_method(self, ZYV_NAME("_judgment_jump"), node);
    return py::none();
}

bool chained_comparison(PyObject* node) {
    if (!is_node(node, refs().Compare)) return false;
    Py_ssize_t n_ops = PyObject_Length(zyv::getattr(node, ZYV_NAME("ops")).ptr());
    if (n_ops < 0) throw py::error_already_set();
    return n_ops > 1;
}

py::object judgment_jump(const Call& c) {
    const auto a = zyv::bound(c, kJudgmentJump);
    PyObject *self = c.self(), *node = a[0];
    py::object test = zyv::getattr(node, ZYV_NAME("test"));
    if (!is_node(test.ptr(), refs().Compare)) parse_error(self, node, "Unknown judgement type");
    // A chained comparison (r == 1 == 2) is no test of one register.
    Py_ssize_t n_ops = PyObject_Length(zyv::getattr(test.ptr(), ZYV_NAME("ops")).ptr());
    if (n_ops < 0) throw py::error_already_set();
    if (n_ops > 1) parse_error(self, node, "Unknown judgement type");
    visit(self, test.ptr());
    py::object judge_tag = zyv::getattr(last_item(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr()).ptr(),
            ZYV_NAME("tag"));
    visit_all(self, zyv::getattr(node, ZYV_NAME("body")).ptr());
    append(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr(),
            zyv::steal(PyObject_CallNoArgs(global(N::IRJumpInside).ptr())).ptr());
    py::object jail_tag = zyv::getattr(last_item(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr()).ptr(),
            ZYV_NAME("tag"));
    py::object mark = zyv::steal(PyObject_CallNoArgs(global(N::IRTimingPlaceholder).ptr()));
    zyv::setattr(mark.ptr(), ZYV_NAME("tag"), judge_tag.ptr());
    append(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr(), mark.ptr());
    visit_all(self, zyv::getattr(node, ZYV_NAME("orelse")).ptr());
    py::object cycle = zyv::steal(PyFloat_FromDouble(zyv::road::kCycle));
    append(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr(), zyv::call(global(N::IRWait).ptr(),
            cycle.ptr()).ptr());
    py::object end = zyv::steal(PyObject_CallNoArgs(global(N::IRTimingPlaceholder).ptr()));
    zyv::setattr(end.ptr(), ZYV_NAME("tag"), jail_tag.ptr());
    append(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr(), end.ptr());
    return py::none();
}

py::object visit_Compare(const Call& c) {
    const auto a = zyv::bound(c, kVisitCompare);
    PyObject* node = a[0];
    // A chained comparison (r == 1 == 2) is no test of one register: its
    // first comparison alone would be compiled.
    if (chained_comparison(node)) not_in_language(c.self(), node, kChained);
    py::object left = zyv::getattr(node, ZYV_NAME("left"));
    py::object zero = py::int_(0);
    py::object right = zyv::steal(PyObject_GetItem(zyv::getattr(node, ZYV_NAME("comparators")).ptr(), zero.ptr()));
    zyv::call_method(c.self(), ZYV_NAME("_set_judge_symbol"), left.ptr(), right.ptr(), node);
    return py::none();
}

namespace {
// What every refused comparison adds.
constexpr const char* kRegisterTest = "a register test compares with ==";

// The source text of a comparison operator node (its class's object text for
// a class of another module).
std::string operator_text(PyObject* op) {
    static constexpr const char* kOperators[][2] = {
        {"Eq", "=="}, {"NotEq", "!="}, {"Lt", "<"}, {"LtE", "<="}, {"Gt", ">"}, {"GtE", ">="},
        {"Is", "is"}, {"IsNot", "is not"}, {"In", "in"}, {"NotIn", "not in"}};
    if (builtin_node(Py_TYPE(op))) {
        py::object name = zyv::steal(PyType_GetName(Py_TYPE(op)));
        for (const auto& o : kOperators)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), o[0]) == 0) return o[1];
    }
    return std::string(zyv::utf8(zyv::text(op).ptr()));
}
}  // namespace

void refuse_operator(PyObject* self, PyObject* op, PyObject* node) {
    py::object detail = zyv::steal(PyUnicode_FromFormat("Unknown comparison operator %s: %s",
                                                        operator_text(op).c_str(), kRegisterTest));
    parse_error(self, node, detail.ptr());
}

py::object set_judge_symbol(const Call& c) {
    const auto a = zyv::bound(c, kSetJudgeSymbol);
    PyObject *self = c.self(), *node = a[2];
    py::object zero = py::int_(0);
    py::object op = zyv::steal(PyObject_GetItem(zyv::getattr(node, ZYV_NAME("ops")).ptr(), zero.ptr()));
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(op.ptr()));
    PyObject* handler = cls == refs().Eq ? ZYV_NAME("_handle_eq")
                      : cls == refs().Gt ? ZYV_NAME("_handle_gt")
                      : cls == refs().Lt ? ZYV_NAME("_handle_lt")
                                    : nullptr;
    if (!handler) refuse_operator(self, op.ptr(), node);
    py::object bound = zyv::getattr(self, handler);  // the map holds bound methods
    zyv::call(bound.ptr(), a[0], a[1], node);
    return py::none();
}

namespace {

// The literal of `r == value` fills the four hex digits after the channel in
// the branch word (0xae, channel, value): an integer 0 to 65535, an integral
// float taken as that int; a bool is no value. Anything else is refused at
// the comparison, a number as it prints and any other literal as its repr.
py::object branch_value(PyObject* self, PyObject* node, PyObject* value) {
    constexpr long kMax = 0xFFFF;
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(value, &overflow);  // an int's conversion raises nothing
        if (!overflow && v >= 0 && v <= kMax) return zyv::borrow(value);
    } else if (PyFloat_CheckExact(value)) {
        const double d = PyFloat_AS_DOUBLE(value);
        if (d >= 0 && d <= kMax && std::floor(d) == d) return zyv::steal(PyLong_FromDouble(d));
    }
    py::object detail = zyv::steal(PyUnicode_FromFormat(PyNumber_Check(value)
            ? "compared value must be an integer from 0 to 65535, not %S"
            : "compared value must be an integer from 0 to 65535, not %R", value));
    parse_error(self, node, detail.ptr());
}

}  // namespace

namespace {
// The number that a negative literal (a unary minus on an int or float
// constant, -1) stands for, else null.
py::object negative_literal(PyObject* node) {
    if (!is_node(node, refs().UnaryOp) || !is_node(zyv::getattr(node, ZYV_NAME("op")).ptr(), refs().USub))
        return {};
    py::object operand = zyv::getattr(node, ZYV_NAME("operand"));
    if (!is_node(operand.ptr(), refs().Constant)) return {};
    py::object value = zyv::getattr(operand.ptr(), ZYV_NAME("value"));
    if (!PyLong_CheckExact(value.ptr()) && !PyFloat_CheckExact(value.ptr())) return {};
    return zyv::steal(PyNumber_Negative(value.ptr()));
}
}  // namespace

py::object tested_value(PyObject* self, PyObject* left, PyObject* right, PyObject* node) {
    // A negative literal is a literal out of the branch word's range.
    py::object result = is_node(left, refs().Name) ? negative_literal(right) : py::object();
    if (!result) {
        if (!is_node(left, refs().Name) || !is_node(right, refs().Constant))
            parse_error(self, node, "Symbol comparisons are not allowed");
        result = zyv::getattr(right, ZYV_NAME("value"));
    }
    return branch_value(self, node, result.ptr());
}

py::object handle_eq(const Call& c) {
    const auto a = zyv::bound(c, kHandleEq);
    PyObject *self = c.self(), *left = a[0], *right = a[1];
    // The literal is judged before the register is looked up: what the test
    // may compare with does not depend on the tables.
    py::object result = tested_value(self, left, right, a[2]);
    py::object id = name_id(left);
    py::object regs = zyv::getattr(self, ZYV_NAME("register_symbol"));
    py::object prefix = str("feedbackchnl_");
    py::object key = zyv::steal(PyNumber_Add(prefix.ptr(), id.ptr()));
    py::object channel = zyv::steal(PyObject_GetItem(regs.ptr(), key.ptr()));
    py::object idx = zyv::steal(PyObject_GetItem(regs.ptr(), id.ptr()));
    py::object jump = zyv::call(global(N::IRJumpConditional).ptr(), idx.ptr(), result.ptr(), channel.ptr());
    append(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr(), jump.ptr());
    return py::none();
}

py::object handle_other(const Call& c) {
    const auto a = zyv::bound(c, kHandleOther);
    refuse_comparison(c.self(), a[2]);
}

void refuse_comparison(PyObject* self, PyObject* node) {
    // The comparison's operator, where the node is a comparison that has one.
    py::object ops = is_node(node, refs().Compare) ? zyv::lookup_attr(node, ZYV_NAME("ops")) : py::object();
    py::object op = ops && PyList_Check(ops.ptr()) && PyList_GET_SIZE(ops.ptr()) > 0
                        ? zyv::borrow(PyList_GET_ITEM(ops.ptr(), 0))
                        : py::object();
    py::object detail = op ? zyv::steal(PyUnicode_FromFormat("comparisons with %s are not allowed: %s",
                                                             operator_text(op.ptr()).c_str(), kRegisterTest))
                           : zyv::steal(PyUnicode_FromFormat("%S are not allowed", node));
    parse_error(self, node, detail.ptr());
}

py::object get_compare_type(const Call& c) {
    const auto a = zyv::bound(c, kGetCompareType);
    py::object test = zyv::getattr(a[0], ZYV_NAME("test"));
    if (!is_node(test.ptr(), refs().Compare)) parse_error(c.self(), a[0], "Unallowed variable declaration");
    return zyv::getattr(test.ptr(), ZYV_NAME("ops"));
}

}  // namespace kn
