// BranchRule nests every instruction that follows an instruction of unfixed
// duration into that instruction's ir_sub; ReTagRule gives each placeholder
// the tag of the first real instruction behind it.
#include "rules.hpp"

#include <unordered_set>

namespace rules {
py::object branch_init(const Call& c) {
    zyv::no_args(c, "BranchRule.__init__");
    super_init(c.self(), ZYV_NAME("BranchRule"));
    return py::none();
}
py::object retag_init(const Call& c) {
    zyv::no_args(c, "ReTagRule.__init__");
    super_init(c.self(), ZYV_NAME("ReTagRule"));
    return py::none();
}

namespace {

void list_append(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list))
        append(list, item);
    else
        zyv::call_method(list, ZYV_NAME("append"), item);
}
void list_clear(PyObject* list) {
    if (PyList_CheckExact(list)) {
        if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr) < 0) throw py::error_already_set();
    } else {
        zyv::call_method(list, ZYV_NAME("clear"));
    }
}

}  // namespace

py::object branch_order_ins(const Call& c) {
    const auto& p = kBranchOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    py::object top = new_list();
    py::object group;  // ir_sub of the latest instruction of unfixed duration
    // An ir_sub is emptied when its owner is first met, so that a list that
    // has been through this rule before is nested afresh, not twice.
    std::unordered_set<PyObject*> emptied;  // owners stay alive in `top`
    Walk walk(ir_list);
    while (py::object ir = walk.next()) {
        if (ctx.is(ir.ptr(), K_PRE)) {
            append(top.ptr(), ir.ptr());
        } else if (ctx.is(ir.ptr(), K_UNFIX)) {
            append(top.ptr(), ir.ptr());
            group = zyv::getattr(ir.ptr(), ZYV_NAME("ir_sub"));
            if (emptied.insert(ir.ptr()).second) {
                zyv::written::changing_list(ir.ptr(), ZYV_NAME("ir_sub"), group.ptr());
                list_clear(group.ptr());
            }
        } else if (group) {
            list_append(group.ptr(), ir.ptr());
        } else {
            append(top.ptr(), ir.ptr());
        }
    }
    return checked_result(top, p.qualname);
}

namespace {
// Retags the placeholders of one list and, one level down, of the ir_sub of
// each instruction of unfixed duration; returns the list given.
py::object retag(Ctx& ctx, PyObject* self, PyObject* ir_list, const zyv::HandOn& kw) {
    static PyObject* const callee = zyv::interned("zyvdriver.korwave._rules.ReTagRule.order_ins()");
    // The walk and the look-ahead read the list as it is on entry.
    py::object seq = PyList_CheckExact(ir_list) || PyTuple_CheckExact(ir_list) ? zyv::borrow(ir_list)
                                                                               : zyv::steal(PySequence_List(ir_list));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<py::object> items(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items[i] = zyv::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    seq = py::object();
    // real[i]: position of the first instruction at or after i that is not a
    // placeholder (n when there is none), so each placeholder finds its tag in
    // one step.
    std::vector<Py_ssize_t> real(static_cast<size_t>(n));
    for (Py_ssize_t i = n - 1, next = n; i >= 0; --i) {
        if (!ctx.is(items[i].ptr(), K_FAKE)) next = i;
        real[i] = next;
    }
    bool own = false, own_known = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* ir = items[i].ptr();
        if (ctx.is(ir, K_UNFIX)) {
            if (!own_known) {
                own = zyv::finds_own_member(self, ZYV_NAME("order_ins"), refs().retag_order_ins);
                own_known = true;
            }
            py::object sub = zyv::getattr(ir, ZYV_NAME("ir_sub"));
            py::object result;
            if (own)
                result = checked_result(retag(ctx, self, sub.ptr(), kw.with(ZYV_NAME("is_unfix"), Py_True, callee)),
                                        "ReTagRule.order_ins");
            else
                result = kw.call(zyv::getattr(self, ZYV_NAME("order_ins")).ptr(), sub.ptr(), ZYV_NAME("is_unfix"), Py_True,
                                 zyv::HandOn::kMarkerFirst);
            zyv::written::set_list(ir, ZYV_NAME("ir_sub"), result.ptr());
        } else if (ctx.is(ir, K_FAKE) && real[i] < n) {
            zyv::written::set(ir, ZYV_NAME("tag"), zyv::getattr(items[real[i]].ptr(), ZYV_NAME("tag")).ptr());
        }
    }
    return zyv::borrow(ir_list);
}

}  // namespace

py::object retag_order_ins(const Call& c) {
    const auto& p = kRetagOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;  // shared with the recursion into each ir_sub
    return checked_result(retag(ctx, c.self(), ir_list, zyv::HandOn::of(c)), p.qualname);
}

}  // namespace rules
