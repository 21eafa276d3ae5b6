// Branches: `if` on a kernel-function call goes to the function's hook; `if`
// on a register compared with a literal becomes a conditional jump, the body,
// a jump over the else branch and two placeholders that carry the jumps' tags.
#include <zyv/road.hpp>
#include "kernel.hpp"

namespace kn {

namespace {
using P1 = zyv::Params<1>;
using P3 = zyv::Params<3>;

}  // namespace

bool known_kernel_function(PyObject* name) {
    py::object kf = G("KernelFunction");
    return truth(zyv::call_method(kf.ptr(), ZYV_NAME("has_func"), name).ptr());
}

// The common part of the if and for hooks: copies of the call and of the
// statement, the callee replaced by the bare name, then hook(self, statement,
// *rest) when the library knows the function.
py::object kv_func_hook(const Call& c, const char* qualname, const char* second, PyObject* hook_name) {
    // (self, call_node, <second>, *args): the arguments after the two named
    // ones go on to the hook.
    const char* const names[2] = {"call_node", second};
    PyObject* a[2];
    zyv::bind(c, zyv::Signature{qualname, true, 2, names, 2, false, nullptr, true}, a);
    PyObject* self = c.self();
    py::object call_copy = shallow_copy(a[0]);
    py::object stmt_copy = shallow_copy(a[1]);
    py::object fname = bare_callee(self, call_copy.ptr(), call_copy.ptr());
    if (py::object hooks = kernel_function(fname.ptr())) {
        std::vector<PyObject*> argv{hooks.ptr(), self, stmt_copy.ptr()};
        for (Py_ssize_t i = 3; i < c.nargs; ++i) argv.push_back(c.args[i]);
        zyv::CallerGc as_caller;
        zyv::steal(PyObject_VectorcallMethod(hook_name, argv.data(), argv.size(), nullptr));
    }
    return py::make_tuple(call_copy, stmt_copy);
}

py::object kv_func_on_if(const Call& c) {
    return kv_func_hook(c, "Kernel._kv_func_on_if", "if_node", ZYV_NAME("if_call"));
}

py::object visit_If(const Call& c) {
    static const P1 p{"Kernel.visit_If", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *node = a[0];
    py::object test = A(node, "test");
    if (is_node(test.ptr(), H.Call)) {
        // Only a kernel-function call can decide a branch at compile time, and
        // only through the hook of a function the library knows; any other
        // call would drop the body, so it is refused (a kernel function once
        // it has been evaluated).
        py::object fname;
        if (!is_kv_callee(A(test.ptr(), "func").ptr(), &fname)) parse_error(self, node, "Unknown judgement type");
        py::object value = visit(self, test.ptr());
        if (!known_kernel_function(fname.ptr())) parse_error(self, node, "Unknown judgement type");
        py::object pair = CALL(self, "_kv_func_on_if", test.ptr(), node, value.ptr());
        zyv::unpack2(pair.ptr());
        return py::none();
    }
    CALL(self, "_judgment_jump", node);
    return py::none();
}

py::object judgment_jump(const Call& c) {
    static const P1 p{"Kernel._judgment_jump", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *node = a[0];
    py::object test = A(node, "test");
    if (!is_node(test.ptr(), H.Compare)) parse_error(self, node, "Unknown judgement type");
    visit(self, test.ptr());
    py::object judge_tag = A(last_item(A(self, "instruction_list").ptr()).ptr(), "tag");
    visit_all(self, A(node, "body").ptr());
    append(A(self, "instruction_list").ptr(), zyv::steal(PyObject_CallNoArgs(G("IRJumpInside").ptr())).ptr());
    py::object jail_tag = A(last_item(A(self, "instruction_list").ptr()).ptr(), "tag");
    py::object mark = zyv::steal(PyObject_CallNoArgs(G("IRTimingPlaceholder").ptr()));
    SET(mark.ptr(), "tag", judge_tag.ptr());
    append(A(self, "instruction_list").ptr(), mark.ptr());
    visit_all(self, A(node, "orelse").ptr());
    py::object cycle = zyv::steal(PyFloat_FromDouble(zyv::road::kCycle));
    append(A(self, "instruction_list").ptr(), zyv::call(G("IRWait").ptr(), cycle.ptr()).ptr());
    py::object end = zyv::steal(PyObject_CallNoArgs(G("IRTimingPlaceholder").ptr()));
    SET(end.ptr(), "tag", jail_tag.ptr());
    append(A(self, "instruction_list").ptr(), end.ptr());
    return py::none();
}

py::object visit_Compare(const Call& c) {
    static const P1 p{"Kernel.visit_Compare", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject* node = a[0];
    py::object left = A(node, "left");
    py::object zero = py::int_(0);
    py::object right = zyv::steal(PyObject_GetItem(A(node, "comparators").ptr(), zero.ptr()));
    CALL(c.self(), "_set_judge_symbol", left.ptr(), right.ptr(), node);
    return py::none();
}

py::object set_judge_symbol(const Call& c) {
    static const P3 p{"Kernel._set_judge_symbol", true, 3, {"left_node", "right_node", "node"}};
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *node = a[2];
    py::object zero = py::int_(0);
    py::object op = zyv::steal(PyObject_GetItem(A(node, "ops").ptr(), zero.ptr()));
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(op.ptr()));
    PyObject* handler = cls == H.Eq ? ZYV_NAME("_handle_eq")
                      : cls == H.Gt ? ZYV_NAME("_handle_gt")
                      : cls == H.Lt ? ZYV_NAME("_handle_lt")
                                    : nullptr;
    if (!handler) {
        py::object detail = zyv::steal(PyUnicode_FromFormat("Unknown comparison operator %S", op.ptr()));
        parse_error(self, node, detail.ptr());
    }
    py::object bound = attr(self, handler);  // the map holds bound methods
    zyv::call(bound.ptr(), a[0], a[1], node);
    return py::none();
}

py::object handle_eq(const Call& c) {
    static const P3 p{"Kernel._handle_eq", true, 3, {"left_node", "right_node", "node"}};
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *left = a[0], *right = a[1];
    py::object id = name_id(left);
    if (!id || !is_node(right, H.Constant)) parse_error(self, a[2], "Symbol comparisons are not allowed");
    py::object result = A(right, "value");
    py::object regs = A(self, "register_symbol");
    py::object prefix = str("feedbackchnl_");
    py::object key = zyv::steal(PyNumber_Add(prefix.ptr(), id.ptr()));
    py::object channel = zyv::steal(PyObject_GetItem(regs.ptr(), key.ptr()));
    py::object idx = zyv::steal(PyObject_GetItem(regs.ptr(), id.ptr()));
    py::object jump = zyv::call(G("IRJumpConditional").ptr(), idx.ptr(), result.ptr(), channel.ptr());
    append(A(self, "instruction_list").ptr(), jump.ptr());
    return py::none();
}

py::object handle_other(const Call& c) {
    static const P3 p{"Kernel._handle_gt", true, 3, {"left_node", "right_node", "node"}};
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    py::object detail = zyv::steal(PyUnicode_FromFormat("%S are not allowed", a[2]));
    parse_error(c.self(), a[2], detail.ptr());
}

py::object get_compare_type(const Call& c) {
    static const P1 p{"Kernel._get_compare_type", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    py::object test = A(a[0], "test");
    if (!is_node(test.ptr(), H.Compare)) parse_error(c.self(), a[0], "Unallowed variable declaration");
    return A(test.ptr(), "ops");
}

}  // namespace kn
