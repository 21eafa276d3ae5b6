// Loops: compile-time `for` unrolled in the kernel, register `for` handed to
// the kernel function's hook, `while True` compiled twice in scope kernels
// (a copy that runs once, then the endless loop).
#include "kernel.hpp"

namespace kn {

namespace {
using P1 = zyv::Params<1>;

}  // namespace

py::object is_compile_loop_var(const Call& c) {
    static const P1 p{"Kernel._is_compile_loop_var", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    py::object id = name_id(A(a[0], "iter").ptr());
    return py::bool_(id && contains(A(c.self(), "var_symbol").ptr(), id.ptr()));
}

py::object is_compile_loop_func(const Call& c) {
    static const P1 p{"Kernel._is_compile_loop_func", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    if (!is_node(A(a[0], "iter").ptr(), H.Call)) return py::bool_(false);
    py::object id = A(A(a[0], "target").ptr(), "id");
    return py::bool_(contains(A(c.self(), "var_symbol").ptr(), id.ptr()));
}

py::object kv_func_on_for(const Call& c) {
    return kv_func_hook(c, "Kernel._kv_func_on_for", "for_node", ZYV_NAME("for_call"));
}

py::object visit_For(const Call& c) {
    static const P1 p{"Kernel.visit_For", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *node = a[0];
    py::object target = A(node, "target");
    py::object id = name_id(target.ptr());
    if (id && contains(A(self, "var_symbol").ptr(), id.ptr())) {
        // compile-time loop
        bool by_var = truth(CALL(self, "_is_compile_loop_var", node).ptr());
        if (!by_var && !truth(CALL(self, "_is_compile_loop_func", node).ptr()))
            parse_error(self, node, "Unallowed if condition");
        py::object iter_node = A(node, "iter");
        py::object source;
        if (truth(CALL(self, "_is_compile_loop_func", node).ptr()))
            source = visit(self, iter_node.ptr());
        else
            source = zyv::steal(PyObject_GetItem(A(self, "var_symbol").ptr(), A(iter_node.ptr(), "id").ptr()));
        if (!isinstance(source.ptr(), G("Iterable").ptr())) {
            py::object label = by_var ? A(iter_node.ptr(), "id") : CALL(self, "_get_line_source", iter_node.ptr());
            py::object detail = zyv::steal(PyUnicode_FromFormat("veriable %S=%S Unallowed for loop",
                                                                zyv::text(label.ptr()).ptr(),
                                                                zyv::text(source.ptr()).ptr()));
            parse_error(self, node, detail.ptr());
        }
        py::object body = A(node, "body");
        zyv::for_each(source.ptr(), [&](const py::object& item) {
            if (PyObject_SetItem(A(self, "var_symbol").ptr(), id.ptr(), item.ptr()) < 0) throw py::error_already_set();
            visit_all(self, body.ptr());
        });
        if (truth(A(node, "orelse").ptr())) parse_error(self, node, "Unallowed else condition in Compile-time loops");
        return py::none();
    }
    if (id && contains(A(self, "register_symbol").ptr(), id.ptr())) {
        // register loop: only the hook of a kernel function that the library
        // knows can produce it (an unknown one is refused once evaluated)
        py::object iter_node = A(node, "iter");
        py::object fname;
        if (!is_node(iter_node.ptr(), H.Call) || !is_kv_callee(A(iter_node.ptr(), "func").ptr(), &fname))
            parse_error(self, node, "Unallowed if condition");
        py::object res = visit(self, iter_node.ptr());
        if (!known_kernel_function(fname.ptr())) parse_error(self, node, "Unallowed if condition");
        CALL(self, "_kv_func_on_for", iter_node.ptr(), node, res.ptr());
        return py::none();
    }
    py::object label = id ? id : CALL(self, "_get_line_source", target.ptr());
    py::object detail =
        zyv::steal(PyUnicode_FromFormat("the iter variable %S is not defined", zyv::text(label.ptr()).ptr()));
    parse_error(self, node, detail.ptr());
}

py::object visit_While(const Call& c) {
    static const P1 p{"Kernel.visit_While", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *node = a[0];
    py::object test = A(node, "test");
    if (!is_node(test.ptr(), H.Constant) || A(test.ptr(), "value").ptr() != Py_True)
        parse_error(self, node, "not allowed while");
    py::object loop_scope = CALL(self, "create_scope");
    py::object pre_loop_scope = CALL(self, "create_scope");
    py::object loop_placeholder = zyv::steal(PyObject_CallNoArgs(G("IRPlaceholder").ptr()));
    py::object jump_cls = G("IRJumpImmNormal");
    auto jump_to = [&](PyObject* target) {
        PyObject* argv[] = {nullptr, target, self};
        return zyv::vcall(jump_cls.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, H.kwnames_kernel);
    };
    py::object footer_jump = jump_to(loop_placeholder.ptr());
    py::object rules = zyv::steal(PyObject_GetItem(A(self, "pass_params").ptr(), ZYV_NAME("rules")));
    bool has_play_ddr_rule = contains(rules.ptr(), G("PlayDDRRule").ptr());

    py::object stmts = zyv::steal(PySequence_List(A(node, "body").ptr()));
    py::object pre_body, body;
    if (!has_play_ddr_rule) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stmts.ptr()); ++i) {
            py::object stmt = zyv::borrow(PyList_GET_ITEM(stmts.ptr(), i));
            visit(pre_loop_scope.ptr(), stmt.ptr());
            visit(loop_scope.ptr(), stmt.ptr());
        }
        body = A(loop_scope.ptr(), "instruction_list");
        pre_body = A(pre_loop_scope.ptr(), "instruction_list");
    } else {
        py::object ir = py::module_::import("zyvdriver.korwave._ir");
        py::object play_cls = A(ir.ptr(), "IRPlayDDRImm");
        Py_ssize_t first_play_found = -1;
        pre_body = new_list();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stmts.ptr()); ++i) {
            py::object stmt = zyv::borrow(PyList_GET_ITEM(stmts.ptr(), i));
            visit(loop_scope.ptr(), stmt.ptr());
            if (first_play_found != -1) continue;
            visit(pre_loop_scope.ptr(), stmt.ptr());
            py::object pre = A(pre_loop_scope.ptr(), "instruction_list");
            Py_ssize_t n = PyObject_Length(pre.ptr());
            if (n < 0) throw py::error_already_set();
            if (n == 0 || !isinstance(last_item(pre.ptr()).ptr(), play_cls.ptr())) continue;
            first_play_found = 0;
            zyv::Walk walk(pre.ptr());
            while (py::object item = walk.next()) {
                append(pre_body.ptr(), item.ptr());
                ++first_play_found;
                if (isinstance(item.ptr(), play_cls.ptr())) break;
            }
        }
        body = A(loop_scope.ptr(), "instruction_list");
        if (first_play_found >= 0) {
            py::object jp_target = zyv::steal(PyObject_CallNoArgs(G("IRPlaceholder").ptr()));
            append(pre_body.ptr(), jump_to(jp_target.ptr()).ptr());
            py::object at = zyv::steal(PyLong_FromSsize_t(first_play_found));
            zyv::call_method(body.ptr(), ZYV_NAME("insert"), at.ptr(), jp_target.ptr());
        } else {
            // No statement ends in an external-memory play: the copy of the
            // whole body runs once and falls into the loop, as without the rule.
            pre_body = A(pre_loop_scope.ptr(), "instruction_list");
        }
    }
    py::object list = A(self, "instruction_list");
    py::object all = new_list();
    zyv::extend(all.ptr(), pre_body.ptr());
    append(all.ptr(), loop_placeholder.ptr());
    zyv::extend(all.ptr(), body.ptr());
    append(all.ptr(), footer_jump.ptr());
    if (PyList_CheckExact(list.ptr())) {
        zyv::extend(list.ptr(), all.ptr());
    } else {
        zyv::call_method(list.ptr(), ZYV_NAME("extend"), all.ptr());
    }
    return py::none();
}

}  // namespace kn
