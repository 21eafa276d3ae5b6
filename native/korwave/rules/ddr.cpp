// PlayDDRRule: every external-memory play gets the configured sample width,
// and the first play in the body of each trigger wait gets bit 0 of its mode.
#include "rules.hpp"

namespace rules {
namespace {

PyObject* own_order_ins = nullptr;

py::object ddr_init(const Call& c) {
    zyv::no_args(c, "PlayDDRRule.__init__");
    PyObject* self = c.self();
    super_init(self, ZYV_NAME("PlayDDRRule"));
    set(self, ZYV_NAME("enable"), Py_False);
    return py::none();
}

py::object prepare(Ctx& ctx, PyObject* self, PyObject* ir_list, const zyv::HandOn& kw) {
    static PyObject* const callee = zyv::interned("zyvdriver.korwave._rules.PlayDDRRule.order_ins()");
    PyObject* width = kw.get(ZYV_NAME("ddr_play_bwidth"));
    if (!width) width = zyv::int_const<2>();
    PyObject* wait_trig = kw.get(ZYV_NAME("wait_trig"));
    if (!wait_trig) wait_trig = Py_False;
    py::object ordered = new_list();
    int own = -1;
    Walk walk(ir_list);
    while (py::object ir = walk.next()) {
        append(ordered.ptr(), ir.ptr());
        if (ctx.is(ir.ptr(), K_UNFIX)) {
            if (own < 0) own = zyv::finds_own_member(self, ZYV_NAME("order_ins"), own_order_ins);
            py::object sub = attr(ir.ptr(), ZYV_NAME("ir_sub"));
            PyObject* trig = ctx.is(ir.ptr(), K_WAITTRIG) ? Py_True : Py_False;
            py::object result;
            if (own)
                result = checked_result(prepare(ctx, self, sub.ptr(), kw.with(ZYV_NAME("wait_trig"), trig, callee)),
                                        "PlayDDRRule.order_ins");
            else
                result = kw.call(attr(self, ZYV_NAME("order_ins")).ptr(), sub.ptr(), ZYV_NAME("wait_trig"), trig,
                                 zyv::HandOn::kMarkerFirst);
            set(ir.ptr(), ZYV_NAME("ir_sub"), result.ptr());
        } else if (ctx.is(ir.ptr(), K_LOADDDR)) {
            set(self, ZYV_NAME("enable"), Py_True);
            set(ir.ptr(), ZYV_NAME("b_width"), width);
            if (truth(wait_trig)) {
                py::object mode = attr(ir.ptr(), ZYV_NAME("mode"));
                set(ir.ptr(), ZYV_NAME("mode"), zyv::steal(PyNumber_Or(mode.ptr(), zyv::int_const<1>())).ptr());
                wait_trig = Py_False;
            }
        }
    }
    if (truth(attr(self, ZYV_NAME("enable")).ptr())) return ordered;
    return zyv::borrow(ir_list);
}

py::object order_ins(const Call& c) {
    static const zyv::Params<1> p{"PlayDDRRule.order_ins", true, 1, {"ir_list"}, true};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    Ctx ctx;  // shared with the recursion into each ir_sub
    return checked_result(prepare(ctx, c.self(), a[0], zyv::HandOn::of(c)), p.qualname);
}

}  // namespace

py::dict play_ddr_rule_ns() {
    py::dict ns;
    def(ns, "__init__", zyv::entry<ddr_init>, "self");
    own_order_ins = def(ns, "order_ins", zyv::entry<order_ins>, "self, ir_list, **kwargs");
    return ns;
}

}  // namespace rules
