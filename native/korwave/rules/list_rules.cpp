// BaseRule and the rules that rewrite the top-level list without nesting or
// timing it: EnvelopeRule, PreConfigRule, WitiRule, WtgAlign, AddJumpRule and
// JumpRule.  Each returns a new list and leaves the given one as it was.
#include "rules.hpp"

namespace rules {

py::object base_init(const Call& c) {
    zyv::no_args(c, "BaseRule.__init__");
    zyv::setattr(c.self(), ZYV_NAME("ir_list"), new_list().ptr());
    return py::none();
}

// The __init__ of a rule class: only the base class's, found after the class
// that the module name `cls` denotes.
#define RULES_INIT(fn, cls)                           \
    py::object fn(const Call& c) {                    \
        zyv::no_args(c, #cls ".__init__");            \
        super_init(c.self(), ZYV_NAME(#cls));         \
        return py::none();                            \
    }
RULES_INIT(jump_init, JumpRule)
RULES_INIT(envelope_init, EnvelopeRule)
RULES_INIT(pre_config_init, PreConfigRule)
RULES_INIT(witi_init, WitiRule)
RULES_INIT(wtg_align_init, WtgAlign)
RULES_INIT(add_jump_init, AddJumpRule)
#undef RULES_INIT

py::object base_order_ins(const Call& c) {
    const auto& p = kBaseOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    require_list(ir_list, p.qualname, "ir_list");
    Ctx ctx;
    return checked_result(ctx.copy(ir_list), p.qualname);
}

py::object jump_order_ins(const Call& c) {
    const auto& p = kJumpOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    return checked_result(ctx.copy(ir_list), p.qualname);
}

// Envelopes get consecutive sample slices in list order and move to the front.
py::object envelope_order_ins(const Call& c) {
    const auto& p = kEnvelopeOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    require_list(ir_list, p.qualname, "ir_list");
    Ctx ctx;
    py::object envelopes = new_list(), others = new_list();
    py::object one = int_obj(1);
    long long addr = 0;
    Walk walk(ir_list);
    while (py::object ir = walk.next()) {
        if (!ctx.is(ir.ptr(), K_ENVELOPE)) {
            append(others.ptr(), ir.ptr());
            continue;
        }
        Py_ssize_t n = PyObject_Size(ir.ptr());
        if (n < 0) throw py::error_already_set();
        py::object start = int_obj(addr), stop = int_obj(addr + n);
        py::object slice = zyv::steal(PySlice_New(start.ptr(), stop.ptr(), one.ptr()));
        zyv::written::set(ir.ptr(), ZYV_NAME("envelope_slice"), slice.ptr());
        addr += n;
        append(envelopes.ptr(), ir.ptr());
    }
    extend(envelopes.ptr(), others.ptr());
    return envelopes;
}

// A stable partition: pre-configuration instructions first.
py::object pre_config_order_ins(const Call& c) {
    const auto& p = kPreConfigOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    py::object front = new_list(), back = new_list();
    Walk walk(ir_list);
    while (py::object ir = walk.next()) append(ctx.is(ir.ptr(), K_PRE) ? front.ptr() : back.ptr(), ir.ptr());
    extend(front.ptr(), back.ptr());
    return checked_result(front, p.qualname);
}

// Waits of zero cycles are left out.
py::object witi_order_ins(const Call& c) {
    const auto& p = kWitiOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    py::object kept = new_list();
    Walk walk(ir_list);
    while (py::object ir = walk.next()) {
        if (ctx.is(ir.ptr(), K_WAIT) && equals(zyv::getattr_property(ir.ptr(), ZYV_NAME("wait_time")).ptr(), 0))
            continue;
        append(kept.ptr(), ir.ptr());
    }
    return checked_result(kept, p.qualname);
}

// Every trigger wait gets the configured wait, stored as given.
py::object wtg_align_order_ins(const Call& c) {
    const auto& p = kWtgAlignOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    PyObject* align = c.kwarg(ZYV_NAME("trig_align_time"));
    py::object dflt = int_obj(10);
    if (!align) align = dflt.ptr();
    Ctx ctx;
    py::object out = new_list();
    Walk walk(ir_list);
    while (py::object ir = walk.next()) {
        append(out.ptr(), ir.ptr());
        if (ctx.is(ir.ptr(), K_WAITTRIG)) zyv::written::set(ir.ptr(), ZYV_NAME("wait_time"), align);
    }
    return checked_result(out, p.qualname);
}

// Three no-ops in front; behind, a jump back to the first of them and three no-ops.
py::object add_jump_order_ins(const Call& c) {
    const auto& p = kAddJumpOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    py::object body = ctx.copy(ir_list);
    py::object head = ctx.make(N_IRNop);
    py::object header = new_list();
    append(header.ptr(), head.ptr());
    append(header.ptr(), ctx.make(N_IRNop).ptr());
    append(header.ptr(), ctx.make(N_IRNop).ptr());
    py::object footer = new_list();
    append(footer.ptr(), zyv::call(ctx.get(N_IRJumpImmNormal), head.ptr()).ptr());
    for (int i = 0; i < 3; ++i) append(footer.ptr(), ctx.make(N_IRNop).ptr());
    py::object front = zyv::steal(PyNumber_Add(header.ptr(), body.ptr()));
    return checked_result(zyv::steal(PyNumber_Add(front.ptr(), footer.ptr())), p.qualname);
}

}  // namespace rules
