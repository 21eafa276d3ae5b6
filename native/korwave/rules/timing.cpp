// TimingRule: real waits for the top level and for the ir_sub of each
// instruction of unfixed duration, then every instruction followed by the
// padding that fills what it leaves: no-ops, a delay and three no-ops, or a
// wait for external memory and three no-ops.  Its steps call one another
// through the instance, so a subclass may replace any of them.
#include <zyv/road.hpp>
#include "rules.hpp"

namespace rules {
namespace {

constexpr long kWitiOverhead = zyv::road::kDelayOverhead;  // cycles a delay padding adds to its own IRDelay

// The methods as TimingRule holds them (set when the class is made).
const Refs::Timing& own = refs().timing;

// Short names for zyv::getattr and an attribute set as the instruction's class
// sets it (zyv::written::store), local to the padding code
// below.
py::object attr(PyObject* obj, PyObject* name) { return zyv::getattr(obj, name); }
// The same for a name that the instruction classes define as a property.
py::object prop(PyObject* obj, PyObject* name) { return zyv::getattr_property(obj, name); }
void set(PyObject* obj, PyObject* name, PyObject* value) { zyv::written::store(obj, name, value); }

// ---------------------------------------------------------------- padding
void nops(Ctx& ctx, PyObject* out, Py_ssize_t n, PyObject* line) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object nop = ctx.make(N_IRNop);
        if (line) zyv::written::store_made(nop.ptr(), ZYV_NAME("line"), line);
        append(out, nop.ptr());
    }
}
// An IRDelay of n - 5 cycles and three no-ops, standing for n cycles.
// The unfolding of the translator (translate/unfold.cpp, append_padding)
// writes this padding again for an unfixed-duration instruction, from what it
// reads back of it: the delay's own width (n - 5 here), which it writes as it
// is (no second 5 taken off), or the no-ops counted plus one.  It also makes
// its own choice between a delay and no-ops (a delay above 5 cycles of width,
// where the callers here choose on n: from 5 after a fixed-duration
// instruction, above 5 after an unfixed one).
void delay(Ctx& ctx, PyObject* out, PyObject* n, PyObject* line) {
    py::object width;
    long long k;
    if (exact_long_long(n, k) && k > -(1LL << 52) && k < (1LL << 52)) {
        width = zyv::steal(PyFloat_FromDouble(static_cast<double>(k - kWitiOverhead) * zyv::road::kCycle));
    } else {
        py::object five = int_obj(kWitiOverhead), cycle = zyv::steal(PyFloat_FromDouble(zyv::road::kCycle));
        py::object left = zyv::steal(PyNumber_Subtract(n, five.ptr()));
        width = zyv::steal(PyNumber_Multiply(left.ptr(), cycle.ptr()));
    }
    py::object d = zyv::call(ctx.get(N_IRDelay), width.ptr());
    zyv::written::store_made(d.ptr(), ZYV_NAME("line"), line);
    append(out, d.ptr());
    nops(ctx, out, zyv::road::kDelayNops, line);
}

// ---------------------------------------------------------------- expansions
// Each appends the instruction and its padding to `out`.
void expand_pre(Ctx& ctx, PyObject* ir, PyObject* out) {
    py::object n = subtract(prop(ir, ZYV_NAME("wait_time")).ptr(), prop(ir, ZYV_NAME("overhead")).ptr());
    append(out, ir);
    if (greater(n.ptr(), 0) && !ctx.is(ir, K_ENVELOPE))
        nops(ctx, out, count_of(n.ptr()), attr(ir, ZYV_NAME("line")).ptr());
}

void expand_overlap(Ctx& ctx, PyObject* ir, PyObject* out) {
    py::object n = subtract(attr(ir, ZYV_NAME("real_wait_time")).ptr(), prop(ir, ZYV_NAME("overhead")).ptr());
    append(out, ir);
    if (greater(n.ptr(), 0)) nops(ctx, out, count_of(n.ptr()), attr(ir, ZYV_NAME("line")).ptr());
}

void expand_fix(Ctx& ctx, PyObject* ir, PyObject* out) {
    py::object n = subtract(attr(ir, ZYV_NAME("real_wait_time")).ptr(), prop(ir, ZYV_NAME("overhead")).ptr());
    append(out, ir);
    if (ctx.is(ir, K_LOADDDR)) {
        append(out, ctx.make(N_IRWaitDDR).ptr());
        nops(ctx, out, zyv::road::kDelayNops, nullptr);
    } else if (greater_equal(n.ptr(), kWitiOverhead)) {
        delay(ctx, out, n.ptr(), attr(ir, ZYV_NAME("line")).ptr());
    } else {
        Py_ssize_t count = count_of(n.ptr());
        if (count > 0) nops(ctx, out, count, attr(ir, ZYV_NAME("line")).ptr());
    }
}

// The expansion of one instruction by a method of `self`: our own body when
// the method is not replaced, else the method's result, extended into `out`.
using Expand = void (*)(Ctx&, PyObject*, PyObject*);
struct Step {
    PyObject* name;
    PyObject* own_member;
    Expand body;
    int own = -1;  // learnt on first use
    // The method is still this module's own on self's class.
    bool is_own(PyObject* self) {
        if (own < 0) own = zyv::finds_own_member(self, name, own_member);
        return own != 0;
    }
    // extend(out, self.<name>(ir)), for a replaced method.
    void call(PyObject* self, PyObject* ir, PyObject* out) { extend(out, zyv::call_method(self, name, ir).ptr()); }
    void run(Ctx& ctx, PyObject* self, PyObject* ir, PyObject* out) {
        if (!is_own(self))
            call(self, ir, out);
        else if (body)
            body(ctx, ir, out);
    }
};

// insert_ir / append_unfixir dispatch: one Step per method, for one call.
struct Steps {
    Step pre{ZYV_NAME("append_preir"), own.append_preir, expand_pre};
    Step unfix{ZYV_NAME("append_unfixir"), own.append_unfixir, nullptr};
    Step overlap{ZYV_NAME("append_overlapir"), own.append_overlapir, expand_overlap};
    Step fix{ZYV_NAME("append_fixir"), own.append_fixir, expand_fix};
    Step recon{ZYV_NAME("append_reconstitutionir"), own.append_reconstitutionir, nullptr};
};

void expand_unfix_with(Ctx& ctx, Steps& steps, PyObject* self, PyObject* ir, PyObject* out) {
    py::object n = subtract(attr(ir, ZYV_NAME("real_wait_time")).ptr(), attr(ir, ZYV_NAME("irhead")).ptr());
    py::object copy = ctx.copy(ir);
    py::object nested = new_list();
    set(copy.ptr(), ZYV_NAME("ir_sub"), nested.ptr());
    py::object sub = attr(ir, ZYV_NAME("ir_sub"));
    static const std::array<Kind, 4> order{K_PRE, K_FIX, K_OVERLAP, K_RECON};
    Walk walk(sub.ptr());
    while (py::object x = walk.next()) {
        switch (ctx.first(x.ptr(), order)) {
            case K_PRE: steps.pre.run(ctx, self, x.ptr(), nested.ptr()); break;
            case K_FIX: steps.fix.run(ctx, self, x.ptr(), nested.ptr()); break;
            case K_OVERLAP: steps.overlap.run(ctx, self, x.ptr(), nested.ptr()); break;
            case K_RECON: steps.recon.run(ctx, self, x.ptr(), nested.ptr()); break;
            default: break;
        }
    }
    append(out, copy.ptr());
    if (greater(n.ptr(), kWitiOverhead)) {
        delay(ctx, out, n.ptr(), attr(ir, ZYV_NAME("line")).ptr());
    } else if (greater(n.ptr(), 0)) {
        nops(ctx, out, count_of(n.ptr()), attr(ir, ZYV_NAME("line")).ptr());
    }
}

void insert(Ctx& ctx, PyObject* self, PyObject* ir_list, PyObject* out) {
    Steps steps;
    static const std::array<Kind, 5> order{K_PRE, K_UNFIX, K_OVERLAP, K_FIX, K_RECON};
    Walk walk(ir_list);
    while (py::object ir = walk.next()) {
        switch (ctx.first(ir.ptr(), order)) {
            case K_PRE: steps.pre.run(ctx, self, ir.ptr(), out); break;
            case K_UNFIX:
                if (steps.unfix.is_own(self))
                    expand_unfix_with(ctx, steps, self, ir.ptr(), out);
                else
                    steps.unfix.call(self, ir.ptr(), out);
                break;
            case K_OVERLAP: steps.overlap.run(ctx, self, ir.ptr(), out); break;
            case K_FIX: steps.fix.run(ctx, self, ir.ptr(), out); break;
            case K_RECON: steps.recon.run(ctx, self, ir.ptr(), out); break;
            default: break;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- methods
py::object timing_init(const Call& c) {
    zyv::no_args(c, "TimingRule.__init__");
    super_init(c.self(), ZYV_NAME("TimingRule"));
    return py::none();
}

py::object timing_order_ins(const Call& c) {
    const auto& p = kTimingOrderIns;
    auto [ir_list] = zyv::bound(c, p);
    require_list(ir_list, p.qualname, "ir_list");
    PyObject* self = c.self();
    Ctx ctx;
    py::object top = zyv::list_copy(ir_list);
    if (zyv::finds_own_member(self, ZYV_NAME("order_overlap"), own.order_overlap))
        order_overlap(ctx, top.ptr());
    else
        zyv::call_method(self, ZYV_NAME("order_overlap"), top.ptr());
    call_order_process(ctx, top.ptr());
    for (Py_ssize_t i = 0;; ++i) {
        py::object ir = zyv::list_item_or_null(top.ptr(), i);
        if (!ir) break;
        if (!ctx.is(ir.ptr(), K_UNFIX)) continue;
        py::object timed = call_order_process(ctx, attr(ir.ptr(), ZYV_NAME("ir_sub")).ptr());
        zyv::written::set(ir.ptr(), ZYV_NAME("sub"), timed.ptr());
        py::object sub = attr(ir.ptr(), ZYV_NAME("ir_sub"));
        if (!truth(sub.ptr())) continue;
        py::object first = zyv::steal(PySequence_GetItem(sub.ptr(), 0));
        py::object charge = successor_charge(ctx, first.ptr());
        py::object wait = attr(ir.ptr(), ZYV_NAME("wait_time"));
        zyv::written::set(ir.ptr(), ZYV_NAME("real_wait_time"), subtract(wait.ptr(), charge.ptr()).ptr());
    }
    py::object result;
    if (zyv::finds_own_member(self, ZYV_NAME("insert_ir"), own.insert_ir)) {
        result = new_list();
        insert(ctx, self, top.ptr(), result.ptr());
    } else {
        result = zyv::call_method(self, ZYV_NAME("insert_ir"), top.ptr());
    }
    return checked_result(result, p.qualname);
}

py::object insert_ir(const Call& c) {
    auto [ir_list_ordered] = zyv::bound(c, kInsertIr);
    Ctx ctx;
    py::object out = new_list();
    insert(ctx, c.self(), ir_list_ordered, out.ptr());
    return out;
}

py::object append_preir(const Call& c) {
    auto [ir] = zyv::bound(c, kAppendPreir);
    Ctx ctx;
    py::object out = new_list();
    expand_pre(ctx, ir, out.ptr());
    return out;
}

py::object append_unfixir(const Call& c) {
    auto [ir] = zyv::bound(c, kAppendUnfixir);
    Ctx ctx;
    Steps steps;
    py::object out = new_list();
    expand_unfix_with(ctx, steps, c.self(), ir, out.ptr());
    return out;
}

py::object append_fixir(const Call& c) {
    auto [ir] = zyv::bound(c, kAppendFixir);
    Ctx ctx;
    py::object out = new_list();
    expand_fix(ctx, ir, out.ptr());
    return out;
}

py::object append_overlapir(const Call& c) {
    auto [ir] = zyv::bound(c, kAppendOverlapir);
    Ctx ctx;
    py::object out = new_list();
    expand_overlap(ctx, ir, out.ptr());
    return out;
}

// A reconstitution instruction leaves the list: extending by "" adds nothing.
py::object append_reconstitutionir(const Call& c) {
    zyv::bound(c, kAppendReconstitutionir);
    return zyv::steal(PyUnicode_FromStringAndSize("", 0));
}

py::object order_overlap_method(const Call& c) {
    auto [ir_list_ordered] = zyv::bound(c, kOrderOverlap);
    Ctx ctx;
    order_overlap(ctx, ir_list_ordered);
    return zyv::borrow(ir_list_ordered);
}

}  // namespace rules
