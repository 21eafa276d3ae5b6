// PlayDDRRule: every external-memory play gets the configured sample width,
// and the first play in the body of each trigger wait gets bit 0 of its mode.
#include "rules.hpp"

namespace rules {

// enable starts False; prepare sets it True once it meets an external-memory play.
py::object ddr_init(const Call& c) {
    zyv::no_args(c, "PlayDDRRule.__init__");
    PyObject* self = c.self();
    super_init(self, ZYV_NAME("PlayDDRRule"));
    zyv::setattr(self, ZYV_NAME("enable"), Py_False);
    return py::none();
}

namespace {
py::object prepare(Ctx& ctx, PyObject* self, PyObject* ir_list, const zyv::HandOn& kw) {
    static PyObject* const callee = zyv::interned("zyvdriver.korwave._rules.PlayDDRRule.order_ins()");
    // Keywords not passed default to a width of 2 and no pending trigger wait.
    PyObject* width = kw.get(ZYV_NAME("ddr_play_bwidth"));
    if (!width) width = zyv::int_const<2>();
    PyObject* wait_trig = kw.get(ZYV_NAME("wait_trig"));
    if (!wait_trig) wait_trig = Py_False;
    py::object ordered = new_list();
    // -1 while unknown; the lookup runs once, at the first unfixed instruction, and decides
    // whether nested lists recurse here in C++ or go through an overriding order_ins.
    int own = -1;
    Walk walk(ir_list);
    while (py::object ir = walk.next()) {
        append(ordered.ptr(), ir.ptr());
        if (ctx.is(ir.ptr(), K_UNFIX)) {
            if (own < 0) own = zyv::finds_own_member(self, ZYV_NAME("order_ins"), refs().ddr_order_ins);
            py::object sub = zyv::getattr(ir.ptr(), ZYV_NAME("ir_sub"));
            // A nested list gets True only under a trigger wait, so an outer True does not carry
            // into other unfixed bodies.
            PyObject* trig = ctx.is(ir.ptr(), K_WAITTRIG) ? Py_True : Py_False;
            py::object result;
            if (own)
                result = checked_result(prepare(ctx, self, sub.ptr(), kw.with(ZYV_NAME("wait_trig"), trig, callee)),
                                        "PlayDDRRule.order_ins");
            else
                result = kw.call(zyv::getattr(self, ZYV_NAME("order_ins")).ptr(), sub.ptr(), ZYV_NAME("wait_trig"), trig,
                                 zyv::HandOn::kMarkerFirst);
            zyv::written::set_list(ir.ptr(), ZYV_NAME("ir_sub"), result.ptr());
        } else if (ctx.is(ir.ptr(), K_LOADDDR)) {
            zyv::setattr(self, ZYV_NAME("enable"), Py_True);
            zyv::written::set(ir.ptr(), ZYV_NAME("b_width"), width);
            // Only the first such play takes the bit, e.g. mode 4 becomes 5; clearing wait_trig
            // leaves later plays of this list as they are.
            if (truth(wait_trig)) {
                py::object mode = zyv::getattr(ir.ptr(), ZYV_NAME("mode"));
                zyv::written::set(ir.ptr(), ZYV_NAME("mode"),
                                  zyv::steal(PyNumber_Or(mode.ptr(), zyv::int_const<1>())).ptr());
                wait_trig = Py_False;
            }
        }
    }
    // enable is read from self, so a play met in a nested list or an earlier call also selects the
    // rebuilt list; otherwise the caller's own list object comes back.
    if (truth(zyv::getattr(self, ZYV_NAME("enable")).ptr())) return ordered;
    return zyv::borrow(ir_list);
}

}  // namespace

py::object ddr_order_ins(const Call& c) {
    const auto& p = kDdrOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;  // shared with the recursion into each ir_sub
    return checked_result(prepare(ctx, c.self(), ir_list, zyv::HandOn::of(c)), p.qualname);
}

}  // namespace rules
