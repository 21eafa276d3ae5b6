// The bodies of the checker classes' methods; the classes themselves are the
// rows of module.cpp, built as ordinary Python classes.
#include "checkers.hpp"

#include <string>

namespace chk {

namespace {
using zyv::new_list;
py::object pair(py::object a, py::object b) { return py::make_tuple(a, b); }

// ------------------------------------------------------------------ calls through the module
void call_check_envelope(Ctx& ctx, PyObject* list, Py_ssize_t index, py::object& error, py::object& addr) {
    // Converts the position to a Python int before the lookup, so both paths get the same object.
    // When check_envelope is still this module's own, the two list checks stand in for the
    // argument checks the function would make. A replacement must return two items; they become
    // the new `error` and `addr`.
    py::object pos = py_index(index);
    bool own;
    py::object fn = fn_now(F_check_envelope, own);
    if (own) {
        zyv::require_list(list, "check_envelope", "ir_list");
        zyv::require_list(error.ptr(), "check_envelope", "error");
        check_envelope_impl(ctx, list, pos.ptr(), error, addr);
        return;
    }
    PyObject* argv[3] = {list, pos.ptr(), error.ptr()};
    py::object r = call_foreign(ctx, fn.ptr(), argv, 3);
    zyv::unpack2(r.ptr(), error, addr);
}

// Returns the error list to carry forward: the body's result, or whatever a replacement returns.
py::object call_check_overlap_time(Ctx& ctx, PyObject* list, py::object error) {
    bool own;
    py::object fn = fn_now(F_check_overlap_time, own);
    if (own) {
        zyv::require_list(list, "check_overlap_time", "ir_list");
        zyv::require_list(error.ptr(), "check_overlap_time", "error");
        return check_overlap_time_impl(ctx, list, std::move(error));
    }
    PyObject* argv[2] = {list, error.ptr()};
    return call_foreign(ctx, fn.ptr(), argv, 2);
}

py::object call_check_ply(Ctx& ctx, PyObject* list, Py_ssize_t index, py::object error) {
    py::object pos = py_index(index);
    bool own;
    py::object fn = fn_now(F_check_ply, own);
    if (own) {
        zyv::require_list(list, "check_ply", "ir_list");
        zyv::require_list(error.ptr(), "check_ply", "error");
        return check_ply_impl(ctx, list, pos.ptr(), std::move(error));
    }
    PyObject* argv[3] = {list, pos.ptr(), error.ptr()};
    return call_foreign(ctx, fn.ptr(), argv, 3);
}

// `error` and `before` are threaded through every step and rebound to its two results. A null
// `code` means the caller gives no error code.
void call_step(Ctx& ctx, const Step& st, PyObject* list, Py_ssize_t index, py::object& error,
               py::object& before, PyObject* msg, PyObject* code) {
    bool own;
    py::object fn = fn_now(st.fn, own);
    if (own) {
        // `pass_code` tells the body whether a code was given, so its own default applies
        // otherwise.
        step_impl(ctx, st, list, index, error, before, msg, code, code != nullptr);
        return;
    }
    py::object pos = py_index(index);
    PyObject* argv[6] = {list, pos.ptr(), error.ptr(), before.ptr(), msg, code};
    // Without a code only five arguments go to a replacement, so its own default for the sixth
    // parameter is used.
    py::object r = call_foreign(ctx, fn.ptr(), argv, code ? 6 : 5);
    zyv::unpack2(r.ptr(), error, before);
}

// Read on each use rather than kept, so the sub-list reflects the attribute at that moment.
py::object ir_sub_of(PyObject* ir) { return zyv::getattr(ir, ZYV_NAME("ir_sub")); }

// ------------------------------------------------------------------ BaseChecker, SequenceChecker
// copy.copy(ir_list), which must be a list (or None).
py::object shallow_copy(PyObject* arg, const char* qualname) {
    // `copy` is whatever module-level name is bound now, not an imported module held by C++.
    py::object mod = global(ZYV_NAME("copy"));
    py::object r = zyv::copy_through(mod.ptr(), arg);
    // Any result other than None or an exact list is a TypeError named after the calling method.
    if (r.ptr() != Py_None && !PyList_CheckExact(r.ptr()))
        zyv::raise(PyExc_TypeError, std::string(qualname) + "() must return list, not " + zyv::type_name(r.ptr()));
    return r;
}

}  // namespace

// The base checker reports nothing: its whole result is the copy.
py::object base_check_ir(const Call& c) {
    const auto& p = kBaseCheckIr;
    return shallow_copy(zyv::bound(c, p)[0], p.qualname);
}
py::object sequence_check_ir(const Call& c) {
    const auto& p = kSequenceCheckIr;
    return shallow_copy(zyv::bound(c, p)[0], p.qualname);
}

// ------------------------------------------------------------------ OverlapChecker
py::object overlap_check_ir(const Call& c) {
    const auto& p = kOverlapCheckIr;
    auto [ir_list] = zyv::bound(c, p);
    zyv::require_list(ir_list, p.qualname, "ir_list");
    Ctx ctx;
    // The returned list is a copy taken before any check runs.
    py::object checked = zyv::list_copy(ir_list);
    // The first check runs on that copy with a fresh error list. The loop below walks the original
    // list.
    py::object error = call_check_overlap_time(ctx, checked.ptr(), new_list());
    enumerate(ir_list, [&](Py_ssize_t, PyObject* ir) {
        if (!ctx.is(ir, K_UnfixIR)) return;
        py::object sub = ir_sub_of(ir);
        // Records from each UnfixIR's ir_sub are appended to the same list as the top-level
        // records.
        error = call_check_overlap_time(ctx, sub.ptr(), std::move(error));
    });
    return pair(checked, error);
}

// ------------------------------------------------------------------ EnvelopeChecker
py::object envelope_check_ir(const Call& c) {
    const auto& p = kEnvelopeCheckIr;
    static PyObject* msg = zyv::interned("The total length of the envelope is more than 131072 points");
    PyObject* limit = zyv::int_const<131072>();
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    py::object checked = new_list(), error = new_list();
    Num total = Num::small(0);
    enumerate(ir_list, [&](Py_ssize_t index, PyObject* ir) {
        // Envelope instructions are left out of the returned list. Each one's length, the second
        // result of check_envelope, adds to the running total.
        if (ctx.is(ir, K_IREnvelope)) {
            py::object length;
            call_check_envelope(ctx, ir_list, index, error, length);
            total = add(total, Num::of(length.ptr()));
            return;
        }
        zyv::append(checked.ptr(), ir);
        // Adding zero matters only once the total has left 64 bits. From then on, each
        // non-envelope item also goes through Python's addition.
        if (total.o) total = add(total, Num::small(0));
    });
    // The limit is exceeded only when the total is strictly greater. Exactly 131072 points passes.
    if (greater(total, Num::of(limit))) {
        // The record needs an instruction: a list of one item reports at its only item.
        Py_ssize_t n = PyObject_Length(ir_list);
        if (n < 0) throw py::error_already_set();
        // The record normally goes at position 1. A one-item list uses position 0 instead (n=1
        // gives 0, n=5 gives 1). An empty list never gets here, because its total stays 0.
        py::object pos = py_index(n - 1 < 1 ? n - 1 : 1);
        append(ctx, pos.ptr(), ir_list, error, msg, global(ZYV_NAME("PlayError")).ptr(), nullptr);
    }
    return pair(checked, error);
}

// ------------------------------------------------------------------ PlyChecker, CapiChecker
py::object ply_check_ir(const Call& c) {
    const auto& p = kPlyCheckIr;
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    py::object error = new_list();
    enumerate(ir_list, [&](Py_ssize_t index, PyObject* ir) {
        // Top-level play instructions are checked against the outer list. Those inside an UnfixIR
        // are checked at their index in its ir_sub.
        if (ctx.is(ir, K_IRPlayImm)) {
            error = call_check_ply(ctx, ir_list, index, std::move(error));
        } else if (ctx.is(ir, K_UnfixIR)) {
            py::object sub = ir_sub_of(ir);
            enumerate(sub.ptr(), [&](Py_ssize_t idx, PyObject* item) {
                if (ctx.is(item, K_IRPlayImm)) error = call_check_ply(ctx, sub.ptr(), idx, std::move(error));
            });
        }
    });
    // The list itself is returned as the first item, not a copy.
    return pair(zyv::borrow(ir_list), error);
}

namespace {
// round(acq_width * 1e9) % 16 != 0
bool width_not_divisible(PyObject* capture) {
    py::object width = zyv::getattr(capture, ZYV_NAME("acq_width"));
    double x;
    // Fast path for an exact float whose nanosecond value fits a long long. Half-even rounding and
    // floor modulo match Python's round and %. For example, 2e-6 gives 2000 ns and 2000 % 16 is 0,
    // so it divides. 1.5e-8 gives 15 ns, which does not.
    if (zyv::exact_double(width.ptr(), x)) {
        double ns = x * 1e9;
        if (std::isfinite(ns) && std::fabs(ns) < 4e18) {
            auto n = static_cast<long long>(zyv::round_half_even(ns));
            return zyv::floor_mod(n, 16) != 0;
        }
    }
    static PyObject* giga = PyFloat_FromDouble(1e9);
    PyObject* sixteen = zyv::int_const<16>();
    PyObject* zero = zyv::int_const<0>();
    // Any other width (an int, another number type, or a huge or non-finite float) goes through
    // Python's *, round and %.
    py::object ns = zyv::steal(PyNumber_Multiply(width.ptr(), giga));
    py::object n = zyv::py_round(ns.ptr());
    py::object rest = zyv::steal(PyNumber_Remainder(n.ptr(), sixteen));
    int ne = PyObject_RichCompareBool(rest.ptr(), zero, Py_NE);
    if (ne < 0) throw py::error_already_set();
    return ne != 0;
}
}  // namespace

py::object capi_check_ir(const Call& c) {
    const auto& p = kCapiCheckIr;
    static PyObject* msg = zyv::interned("capi acq_time is not divisible");
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    py::object error = new_list();
    auto report = [&](PyObject* list, Py_ssize_t index) {
        py::object pos = py_index(index);
        append(ctx, pos.ptr(), list, error, msg, global(ZYV_NAME("CaptureError")).ptr(), nullptr);
    };
    enumerate(ir_list, [&](Py_ssize_t index, PyObject* ir) {
        // A capture whose width divides still reaches the UnfixIR test below.
        if (ctx.is(ir, K_IRCapture) && width_not_divisible(ir)) {
            report(ir_list, index);
        } else if (ctx.is(ir, K_UnfixIR)) {
            py::object sub = ir_sub_of(ir);
            enumerate(sub.ptr(), [&](Py_ssize_t idx, PyObject* item) {
                // Records inside a sub-list carry that sub-list and the item's index within it.
                if (ctx.is(item, K_IRCapture) && width_not_divisible(item)) report(sub.ptr(), idx);
            });
        }
    });
    return pair(zyv::borrow(ir_list), error);
}

// ------------------------------------------------------------------ DrstChecker, TwoCapiChecker
namespace {
py::object walk(PyObject* ir_list, const Step& st, PyObject* msg, PyObject* code) {
    Ctx ctx;
    py::object error = new_list(), before = new_list();
    enumerate(ir_list, [&](Py_ssize_t index, PyObject* ir) {
        // Every top-level item is stepped, including an UnfixIR, before its sub-items are. Because
        // `before` carries across both levels, a sub-list's steps continue the same sequence.
        call_step(ctx, st, ir_list, index, error, before, msg, code);
        if (!ctx.is(ir, K_UnfixIR)) return;
        py::object sub = ir_sub_of(ir);
        enumerate(sub.ptr(), [&](Py_ssize_t idx, PyObject*) {
            call_step(ctx, st, sub.ptr(), idx, error, before, msg, code);
        });
    });
    return pair(zyv::borrow(ir_list), error);
}
}  // namespace

py::object drst_check_ir(const Call& c) {
    const auto& p = kDrstCheckIr;
    static PyObject* msg = zyv::interned("drst position is wrong");
    // No code is given, so a replaced drst_before_check is called with five arguments.
    return walk(zyv::bound(c, p)[0], kDrst, msg, nullptr);
}
py::object two_capi_check_ir(const Call& c) {
    const auto& p = kTwoCapiCheckIr;
    static PyObject* msg = zyv::interned("Two consecutive capture is forbidden");
    static PyObject* code = zyv::interned("0x1001");
    // This check passes its own code, 0x1001, as the sixth argument.
    return walk(zyv::bound(c, p)[0], kTwoCapi, msg, code);
}

// ------------------------------------------------------------------ FmsiChecker
py::object fmsi_check_ir(const Call& c) {
    const auto& p = kFmsiCheckIr;
    static PyObject* msg = zyv::interned("Additional frequencies exceed 10GHz");
    // Frequencies are compared with a float 10e9 through Python's >. A frequency of exactly 10 GHz
    // is not reported.
    static PyObject* limit = PyFloat_FromDouble(10e9);
    auto [ir_list] = zyv::bound(c, p);
    Ctx ctx;
    py::object error = new_list();
    auto test = [&](PyObject* list, Py_ssize_t index, PyObject* ir) {
        if (!ctx.is(ir, K_IRFrame)) return;
        py::object freq = zyv::getattr(ir, ZYV_NAME("freq"));
        int above = PyObject_RichCompareBool(freq.ptr(), limit, Py_GT);
        if (above < 0) throw py::error_already_set();
        if (!above) return;
        py::object pos = py_index(index);
        append(ctx, pos.ptr(), list, error, msg, global(ZYV_NAME("PlayError")).ptr(), nullptr);
    };
    enumerate(ir_list, [&](Py_ssize_t index, PyObject* ir) {
        // Each item is tested first. If it is an UnfixIR, each item of its ir_sub is then tested
        // at its own index.
        test(ir_list, index, ir);
        if (!ctx.is(ir, K_UnfixIR)) return;
        py::object sub = ir_sub_of(ir);
        enumerate(sub.ptr(), [&](Py_ssize_t idx, PyObject* item) { test(sub.ptr(), idx, item); });
    });
    return pair(zyv::borrow(ir_list), error);
}

// ------------------------------------------------------------------ IRNumberChecker
py::object number_check_ir(const Call& c) {
    const auto& p = kNumberCheckIr;
    static PyObject* head = zyv::interned("The number of instructions exceeds ");
    auto [ir_list] = zyv::bound(c, p);
    PyObject* self = c.self();
    Ctx ctx;
    py::object error = new_list();
    // The message is built from the limit as read before counting.
    py::object limit = zyv::getattr(self, ZYV_NAME("max_ir_number"));
    py::object msg = zyv::steal(PyUnicode_Concat(head, zyv::text(limit.ptr()).ptr()));
    long long count = 0;
    enumerate(ir_list, [&](Py_ssize_t, PyObject* ir) {
        // An UnfixIR that is also an IRBase counts itself as well as each IRBase in its ir_sub.
        // For example, [a, U(b, c)] counts 4, which is reported when max_ir_number is 3.
        if (ctx.is(ir, K_IRBase)) ++count;
        if (!ctx.is(ir, K_UnfixIR)) return;
        py::object sub = ir_sub_of(ir);
        enumerate(sub.ptr(), [&](Py_ssize_t, PyObject* item) {
            if (ctx.is(item, K_IRBase)) ++count;
        });
    });
    // The limit is read again after counting, and this second value decides the comparison.
    limit = zyv::getattr(self, ZYV_NAME("max_ir_number"));
    py::object total = zyv::steal(PyLong_FromLongLong(count));
    int over = PyObject_RichCompareBool(total.ptr(), limit.ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (over) {
        py::object pos = py_index(0);
        // The single record is placed at position 0.
        append(ctx, pos.ptr(), ir_list, error, msg.ptr(), global(ZYV_NAME("PlayError")).ptr(), nullptr);
    }
    return pair(zyv::borrow(ir_list), error);
}

// ------------------------------------------------------------------ EmptyWtgChecker
py::object empty_wtg_check_ir(const Call& c) {
    const auto& p = kEmptyWtgCheckIr;
    static PyObject* msg = zyv::interned("There must be a 'play' between two 'wait_for_trig' statements.");
    static PyObject* code = zyv::interned("0x2000");
    auto [ir_list] = zyv::bound(c, p);
    PyObject* self = c.self();
    Ctx ctx;
    py::object error = new_list();
    // any(isinstance(ir, LoadDDRIR) for ir in seq), stopping at the first.
    auto holds_play = [&](PyObject* seq) {
        // Works on any iterable and stops at the first LoadDDRIR.
        zyv::Walk walk(seq);
        while (py::object item = walk.next())
            if (ctx.is(item.ptr(), K_LoadDDRIR)) return true;
        return false;
    };
    // A load instruction anywhere at top level turns `enable` on.
    if (holds_play(ir_list)) zyv::setattr(self, ZYV_NAME("enable"), Py_True);
    enumerate(ir_list, [&](Py_ssize_t index, PyObject* ir) {
        // Only trigger waits are examined. Each one whose ir_sub holds no load instruction is
        // reported at its index with TimingError and code 0x2000.
        if (!ctx.is(ir, K_IRWaitTrig)) return;
        py::object sub = ir_sub_of(ir);
        if (holds_play(sub.ptr())) {
            zyv::setattr(self, ZYV_NAME("enable"), Py_True);
        } else {
            py::object pos = py_index(index);
            append(ctx, pos.ptr(), ir_list, error, msg, global(ZYV_NAME("TimingError")).ptr(), code);
        }
    });
    py::object enable = zyv::getattr(self, ZYV_NAME("enable"));
    // Records are returned only if `enable` is truthy at the end. It starts False from __init__,
    // so with no load instruction seen, the result carries an empty error list.
    return pair(zyv::borrow(ir_list), zyv::truth(enable.ptr()) ? error : new_list());
}

// ------------------------------------------------------------------ constructors
namespace {

// super(<the class bound to this row's name now>, self).__init__()
void init_base(PyObject* self, size_t row) {
    // Names are interned on first use, one per row.
    static PyObject* names[C_COUNT] = {};
    if (!names[row]) names[row] = zyv::interned(kCheckers[row].name);
    // The class is looked up by name on every call, so rebinding the name changes which class
    // super() starts from.
    py::object cls = global(names[row]);
    zyv::super_init(cls.ptr(), self);
}

template <size_t R>
py::object init_body(const Call& c) {
    static const std::string qualname = std::string(kCheckers[R].name) + ".__init__";
    zyv::no_args(c, qualname.c_str());
    // BaseChecker has no base but object, so its __init__ only checks that no arguments were
    // given.
    if constexpr (R != C_Base) init_base(c.self(), R);
    // `enable` is set after the base __init__ runs, so a base that sets it is overridden.
    if constexpr (R == C_EmptyWtg) zyv::setattr(c.self(), ZYV_NAME("enable"), Py_False);
    return py::none();
}

template <size_t... R>
constexpr std::array<zyv::FastFn, sizeof...(R)> init_table(std::index_sequence<R...>) {
    // One entry per row, from 0 to C_COUNT - 1, in Checker order, so kCheckerInits[position]
    // matches kCheckers[position].
    return {zyv::entry<init_body<R>>...};
}

}  // namespace

const std::array<zyv::FastFn, C_COUNT> kCheckerInits = init_table(std::make_index_sequence<C_COUNT>{});

}  // namespace chk
