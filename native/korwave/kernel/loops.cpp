// Loops: compile-time `for` unrolled in the kernel, register `for` handed to
// the kernel function's hook, `while True` compiled twice in scope kernels
// (a copy that runs once, then the endless loop).
#include "kernel.hpp"

namespace kn {


// Binds the for statement and takes the id that name_id gives for its iter; the result is True
// only when that id is non-null and is a key of var_symbol, so a loop over an undeclared name or a
// non-name iter gives False.
py::object is_compile_loop_var(const Call& c) {
    const auto a = zyv::bound(c, kIsCompileLoopVar);
    py::object id = name_id(zyv::getattr(a[0], ZYV_NAME("iter")).ptr());
    return py::bool_(id && contains(zyv::getattr(c.self(), ZYV_NAME("var_symbol")).ptr(), id.ptr()));
}

// Gives False unless iter is a Call node; then the loop counts as compile-time when the target's
// id is declared in var_symbol, whatever the call is.
py::object is_compile_loop_func(const Call& c) {
    const auto a = zyv::bound(c, kIsCompileLoopFunc);
    if (!is_node(zyv::getattr(a[0], ZYV_NAME("iter")).ptr(), refs().Call)) return py::bool_(false);
    py::object id = zyv::getattr(zyv::getattr(a[0], ZYV_NAME("target")).ptr(), ZYV_NAME("id"));
    return py::bool_(contains(zyv::getattr(c.self(), ZYV_NAME("var_symbol")).ptr(), id.ptr()));
}

// Passes the call to kv_func_hook with the for_call hook name; the hook receives the for statement
// and any further arguments.
py::object kv_func_on_for(const Call& c) {
    return kv_func_hook(c, kKvFuncOnFor, ZYV_NAME("for_call"));
}

// Chooses the loop kind from the target name. A key of var_symbol gives an unrolled compile-time
// loop, and a key of register_symbol hands the loop to a kernel function's hook; anything else is
// refused. var_symbol is tested first, so a name in both tables unrolls.
py::object visit_For(const Call& c) {
    const auto a = zyv::bound(c, kVisitFor);
    PyObject *self = c.self(), *node = a[0];
    py::object target = zyv::getattr(node, ZYV_NAME("target"));
    py::object id = name_id(target.ptr());
    if (id && contains(zyv::getattr(self, ZYV_NAME("var_symbol")).ptr(), id.ptr())) {
        // compile-time loop
        bool by_var = truth(zyv::call_method(self, ZYV_NAME("_is_compile_loop_var"), node).ptr());
        if (!by_var && !truth(zyv::call_method(self, ZYV_NAME("_is_compile_loop_func"), node).ptr()))
            parse_error(self, node, kCompileTimeSource);
        py::object iter_node = zyv::getattr(node, ZYV_NAME("iter"));
        py::object source;
        // The two tests exclude each other: a var loop needs a Name iter, while a func loop needs
        // a Call. A call iter is visited to produce its value; a name iter takes its current value
        // from var_symbol.
        if (truth(zyv::call_method(self, ZYV_NAME("_is_compile_loop_func"), node).ptr()))
            source = visit(self, iter_node.ptr());
        else
            source = zyv::steal(PyObject_GetItem(zyv::getattr(self, ZYV_NAME("var_symbol")).ptr(),
                    zyv::getattr(iter_node.ptr(), ZYV_NAME("id")).ptr()));
        // Refuses a source that is not an Iterable. For a variable the message names it; for a
        // call it quotes the call's source text.
        if (!isinstance(source.ptr(), global(N::Iterable).ptr())) {
            py::object label = by_var ? zyv::getattr(iter_node.ptr(),
                    ZYV_NAME("id")) : zyv::call_method(self, ZYV_NAME("_get_line_source"), iter_node.ptr());
            py::object detail = zyv::join(
                {"veriable ", zyv::text(label.ptr()), "=", zyv::text(source.ptr()), " Unallowed for loop"});
            parse_error(self, node, detail.ptr());
        }
        py::object body = zyv::getattr(node, ZYV_NAME("body"));
        bool ran = false;
        // Each item is bound to the loop variable before the whole body is visited again, so the
        // body compiles once per item. After the loop the variable keeps the last item.
        zyv::for_each(source.ptr(), [&](const py::object& item) {
            ran = true;
            if (PyObject_SetItem(zyv::getattr(self, ZYV_NAME("var_symbol")).ptr(), id.ptr(),
                    item.ptr()) < 0) throw py::error_already_set();
            visit_all(self, body.ptr());
        });
        // A loop that runs no time compiles nothing, but refuses what the
        // kernel refuses wherever it stands, as it would with items.
        if (!ran) check_skipped(self, body.ptr());
        // An else clause is refused only after the body has been compiled, so errors inside the
        // body are reported first.
        if (truth(zyv::getattr(node, ZYV_NAME("orelse")).ptr())) parse_error(self, node, kLoopElse);
        return py::none();
    }
    if (id && contains(zyv::getattr(self, ZYV_NAME("register_symbol")).ptr(), id.ptr())) {
        // register loop: only the hook of a kernel function that the library
        // knows can produce it (an unknown one is refused once evaluated)
        py::object iter_node = zyv::getattr(node, ZYV_NAME("iter"));
        py::object fname;
        // A register loop needs a kv.<name>(...) call; is_kv_callee fills fname with the called
        // name.
        if (!is_node(iter_node.ptr(), refs().Call) || !is_kv_callee(zyv::getattr(iter_node.ptr(),
                ZYV_NAME("func")).ptr(), &fname))
            parse_error(self, node, kRegisterSource);
        // The call is visited before the library check, so an error while evaluating it is raised
        // before the unknown-function refusal.
        py::object res = visit(self, iter_node.ptr());
        if (!known_kernel_function(fname.ptr())) parse_error(self, node, kRegisterSource);
        zyv::call_method(self, ZYV_NAME("_kv_func_on_for"), iter_node.ptr(), node, res.ptr());
        return py::none();
    }
    // A target in neither table is reported by its id, or, for a target that is not a plain name
    // such as a tuple, by its source text.
    py::object label = id ? id : zyv::call_method(self, ZYV_NAME("_get_line_source"), target.ptr());
    py::object detail =
        zyv::steal(PyUnicode_FromFormat("the iter variable %S is not defined", zyv::text(label.ptr()).ptr()));
    parse_error(self, node, detail.ptr());
}

py::object visit_While(const Call& c) {
    const auto a = zyv::bound(c, kVisitWhile);
    PyObject *self = c.self(), *node = a[0];
    py::object test = zyv::getattr(node, ZYV_NAME("test"));
    // Only the constant True object is accepted, compared by identity, so `while 1` is refused.
    if (!is_node(test.ptr(), refs().Constant) || zyv::getattr(test.ptr(), ZYV_NAME("value")).ptr() != Py_True)
        parse_error(self, node, "not allowed while");
    // Both scopes share this kernel's tables. loop_scope compiles the endless body. pre_loop_scope
    // compiles the copy that runs once before the loop begins.
    py::object loop_scope = zyv::call_method(self, ZYV_NAME("create_scope"));
    py::object pre_loop_scope = zyv::call_method(self, ZYV_NAME("create_scope"));
    py::object loop_placeholder = zyv::steal(PyObject_CallNoArgs(global(N::IRPlaceholder).ptr()));
    py::object jump_cls = global(N::IRJumpImmNormal);
    auto jump_to = [&](PyObject* target) {
        // The empty first slot lets vectorcall use PY_VECTORCALL_ARGUMENTS_OFFSET. The call builds
        // IRJumpImmNormal(target, kernel=self).
        PyObject* argv[] = {nullptr, target, self};
        return zyv::vcall(jump_cls.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, ZYV_NAMES("kernel"));
    };
    py::object footer_jump = jump_to(loop_placeholder.ptr());
    py::object rules = zyv::steal(PyObject_GetItem(zyv::getattr(self, ZYV_NAME("pass_params")).ptr(),
            ZYV_NAME("rules")));
    bool has_play_ddr_rule = contains(rules.ptr(), global(N::PlayDDRRule).ptr());

    py::object stmts = zyv::steal(PySequence_List(zyv::getattr(node, ZYV_NAME("body")).ptr()));
    py::object pre_body, body;
    // Without the rule, each statement is visited in the pre-loop scope and then in the loop scope
    // before the next statement is visited. The copy therefore holds the whole body.
    if (!has_play_ddr_rule) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stmts.ptr()); ++i) {
            py::object stmt = zyv::borrow(PyList_GET_ITEM(stmts.ptr(), i));
            visit(pre_loop_scope.ptr(), stmt.ptr());
            visit(loop_scope.ptr(), stmt.ptr());
        }
        body = zyv::getattr(loop_scope.ptr(), ZYV_NAME("instruction_list"));
        pre_body = zyv::getattr(pre_loop_scope.ptr(), ZYV_NAME("instruction_list"));
    } else {
        // With the rule, every statement goes to the loop scope. The pre-loop scope stops after
        // the first statement whose instructions end in an IRPlayDDRImm.
        py::object ir = py::module_::import("zyvdriver.korwave._ir");
        py::object play_cls = zyv::getattr(ir.ptr(), ZYV_NAME("IRPlayDDRImm"));
        Py_ssize_t first_play_found = -1;
        pre_body = new_list();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stmts.ptr()); ++i) {
            py::object stmt = zyv::borrow(PyList_GET_ITEM(stmts.ptr(), i));
            visit(loop_scope.ptr(), stmt.ptr());
            if (first_play_found != -1) continue;
            visit(pre_loop_scope.ptr(), stmt.ptr());
            py::object pre = zyv::getattr(pre_loop_scope.ptr(), ZYV_NAME("instruction_list"));
            Py_ssize_t n = PyObject_Length(pre.ptr());
            if (n < 0) throw py::error_already_set();
            if (n == 0 || !isinstance(last_item(pre.ptr()).ptr(), play_cls.ptr())) continue;
            first_play_found = 0;
            // Copies the pre-loop instructions up to and including the first play, counting them.
            // For [a, b, P], pre_body becomes [a, b, P] and the count is 3.
            zyv::Walk walk(pre.ptr());
            while (py::object item = walk.next()) {
                append(pre_body.ptr(), item.ptr());
                ++first_play_found;
                if (isinstance(item.ptr(), play_cls.ptr())) break;
            }
        }
        body = zyv::getattr(loop_scope.ptr(), ZYV_NAME("instruction_list"));
        // The copy ends with a jump to a new placeholder, inserted into body at the counted index.
        // It lands after the matching play only where both scopes emitted the same instructions
        // for those statements.
        if (first_play_found >= 0) {
            py::object jp_target = zyv::steal(PyObject_CallNoArgs(global(N::IRPlaceholder).ptr()));
            append(pre_body.ptr(), jump_to(jp_target.ptr()).ptr());
            py::object at = zyv::steal(PyLong_FromSsize_t(first_play_found));
            zyv::call_method(body.ptr(), ZYV_NAME("insert"), at.ptr(), jp_target.ptr());
        } else {
            // No statement ends in an external-memory play: the copy of the
            // whole body runs once and falls into the loop, as without the rule.
            pre_body = zyv::getattr(pre_loop_scope.ptr(), ZYV_NAME("instruction_list"));
        }
    }
    // The emitted layout is: copy, loop head placeholder, body, then a jump back to the head. An
    // exact list is extended directly; any other list type goes through its own extend method.
    py::object list = zyv::getattr(self, ZYV_NAME("instruction_list"));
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
