// The module functions: error records, the padding count, the timing-window
// walk, the envelope and play tests and the steps of the sequence checks.
#include <zyv/road.hpp>
#include "checkers.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace chk {

namespace {

// An int argument as a list position.  `huge` is +1/-1 when it does not fit.
Py_ssize_t position(PyObject* index, int& huge) {
    // An int that fits Py_ssize_t comes back with huge 0. On overflow the result is -1 and huge
    // carries the sign: 2**70 gives huge 1, -2**70 gives -1. Errors other than OverflowError
    // propagate.
    huge = 0;
    Py_ssize_t i = PyLong_AsSsize_t(index);
    if (i == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        int positive = PyObject_RichCompareBool(index, zyv::int_const<0>(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        huge = positive ? 1 : -1;
    }
    return i;
}
[[noreturn]] void index_too_big() { zyv::raise(PyExc_IndexError, "cannot fit 'int' into an index-sized integer"); }

}  // namespace

// ------------------------------------------------------------------ append_error
// The body of append_error (`code` null: its default).
static void append_error_body(PyObject* index, PyObject* list, PyObject* error, PyObject* msg, PyObject* cls,
                              PyObject* code) {
    // Type checks run before anything is read, so a wrong argument raises even for an empty list.
    zyv::require_int(index, "append_error", "index");
    zyv::require_list(list, "append_error", "ir_list");
    zyv::require_list(error, "append_error", "error");
    // The default error code, used when the caller passes none.
    static PyObject* dflt = zyv::interned("0x1000");
    int huge;
    Py_ssize_t i = position(index, huge);
    // A position past the end names no instruction; so does any position of an empty list.
    if (huge > 0 || PyList_GET_SIZE(list) == 0) return;
    // A negative index too large for Py_ssize_t raises IndexError, unlike a too-large positive
    // one, which returns quietly.
    if (huge < 0) index_too_big();
    append_record(i, list, error, msg, cls, zyv::or_default(code, dflt));
}

py::object append_error_entry(const Call& c) {
    const auto& p = kAppendError;
    std::array<PyObject*, 6> a;
    zyv::bind(c, p, a);
    append_error_body(a[0], a[1], a[2], a[3], a[4], a[5]);
    // Returns the same error list that was passed in, after any append.
    return zyv::borrow(a[2]);
}

// ------------------------------------------------------------------ count_nops
// The translator's module has functions of the same names (translate/unfold.cpp,
// which read the padding again when unfolding): count_nops counts alike there;
// its ir_calculate_time gives a following delay's wait_time as it is (here a
// fixed-duration instruction's delay counts wait_time + 5, the delay's own
// cycles, and an unfixed one's padding is always counted in no-ops), and its
// list parameter is named ir_list (here IR_list).
py::object count_nops_impl(Ctx& ctx, PyObject* start, PyObject* list) {
    // huge starts at 1 so that a start that is not an exact int skips the fast path. The count
    // starts at 1 for the start instruction itself, and at most 100 followers are looked at, so
    // the result lies in 1..101. For [x, nop, nop, y] and start 0 the result is 3.
    int huge = 1;
    Py_ssize_t first = PyLong_CheckExact(start) ? position(start, huge) : 0;
    if (PyList_CheckExact(list) && !huge && first >= 0) {
        long count = 1;
        for (Py_ssize_t i = 0; i < 100; ++i) {
            Py_ssize_t next = first + i + 1;
            if (next >= PyList_GET_SIZE(list)) break;
            py::object item = zyv::borrow(PyList_GET_ITEM(list, next));
            if (!ctx.is(item.ptr(), K_IRNop)) break;
            ++count;
        }
        return zyv::steal(PyLong_FromLong(count));
    }
    // Any other start or sequence: the same steps with the interpreter's operators.
    long count = 1;
    // Each step recomputes start + i + 1 and len(list) with Python operators and indexes with
    // list[next]. A negative start therefore indexes from the end: start -3 on a list of 4 looks
    // at list[-2] first.
    for (long i = 0; i < 100; ++i) {
        py::object step = zyv::steal(PyLong_FromLong(i));
        static PyObject* one = zyv::int_const<1>();
        py::object next = zyv::steal(PyNumber_Add(zyv::steal(PyNumber_Add(start, step.ptr())).ptr(), one));
        Py_ssize_t n = PyObject_Length(list);
        if (n < 0) throw py::error_already_set();
        py::object len = zyv::steal(PyLong_FromSsize_t(n));
        int past = PyObject_RichCompareBool(next.ptr(), len.ptr(), Py_GE);
        if (past < 0) throw py::error_already_set();
        if (past) break;
        py::object item = zyv::steal(PyObject_GetItem(list, next.ptr()));
        if (!ctx.is(item.ptr(), K_IRNop)) break;
        ++count;
    }
    return zyv::steal(PyLong_FromLong(count));
}

py::object count_nops_entry(const Call& c) {
    const auto& p = kCountNops;
    std::array<PyObject*, 2> a;
    zyv::bind(c, p, a);
    Ctx ctx;
    return count_nops_impl(ctx, a[0], a[1]);
}

// Calls the module's current count_nops(start, list).
static py::object call_count_nops(Ctx& ctx, PyObject* start, PyObject* list) {
    // When fn_now reports own, the native count runs without a Python call. Otherwise whatever
    // object is now bound to count_nops in the module is called, and ctx is reset after it.
    bool own;
    py::object fn = fn_now(F_count_nops, own);
    if (own) return count_nops_impl(ctx, start, list);
    PyObject* argv[2] = {start, list};
    return call_foreign(ctx, fn.ptr(), argv, 2);
}

// ------------------------------------------------------------------ ir_calculate_time
py::object ir_calculate_time_impl(Ctx& ctx, PyObject* index, PyObject* list) {
    int huge;
    Py_ssize_t i = position(index, huge);
    Py_ssize_t n = PyList_GET_SIZE(list);
    // The last position also raises, although only the fixed-duration branch reads position i + 1.
    if (huge > 0 || (!huge && i >= n - 1)) zyv::raise(PyExc_IndexError, "Index out of bounds");
    if (huge < 0) index_too_big();
    py::object current = zyv::list_item(list, i);
    // FixIR is tested first, so an item that is also of another kind takes this branch.
    if (ctx.is(current.ptr(), K_FixIR)) {
        py::object next = zyv::list_item(list, i + 1);
        if (ctx.is(next.ptr(), K_IRDelay)) {
            py::object wait = zyv::getattr_property(next.ptr(), ZYV_NAME("wait_time"));
            static PyObject* five = zyv::int_const<zyv::road::kDelayOverhead>();
            // A delay directly after a fixed-duration instruction counts wait_time plus
            // kDelayOverhead: wait_time 10 gives 15 with an overhead of 5.
            return zyv::steal(PyNumber_Add(wait.ptr(), five));
        }
        return call_count_nops(ctx, index, list);
    }
    if ((ctx.is(current.ptr(), K_PreIR) && !ctx.is(current.ptr(), K_IRNop)) || ctx.is(current.ptr(), K_UnfixIR) ||
        ctx.is(current.ptr(), K_OverlapIR))
        return call_count_nops(ctx, index, list);
    // Any other kind, IRNop included, has no padding.
    return zyv::borrow(zyv::int_const<0>());
}

py::object ir_calculate_time_entry(const Call& c) {
    const auto& p = kIrCalculateTime;
    std::array<PyObject*, 2> a;
    zyv::bind(c, p, a);
    zyv::require_int(a[0], "ir_calculate_time", "index");
    zyv::require_list(a[1], "ir_calculate_time", "IR_list");
    Ctx ctx;
    return ir_calculate_time_impl(ctx, a[0], a[1]);
}

// ------------------------------------------------------------------ check_wait_time
py::object check_wait_time_entry(const Call& c) {
    const auto& p = kCheckWaitTime;
    std::array<PyObject*, 2> a;
    zyv::bind(c, p, a);
    zyv::require_list(a[0], "check_wait_time", "ir_list");
    zyv::require_list(a[1], "check_wait_time", "error");
    // Interned once and reused for every record this function appends.
    static PyObject* msg = zyv::interned("instructions can not arrange");
    Ctx ctx;
    py::object error = zyv::borrow(a[1]);
    PyObject* list = a[0];
    // fn_now is consulted for each item, so the binding of ir_calculate_time is read at every
    // position.
    enumerate(list, [&](Py_ssize_t p_, PyObject* ir) {
        if (ctx.is(ir, K_IRNop)) return;
        py::object pos = py_index(p_);
        bool own;
        py::object fn = fn_now(F_ir_calculate_time, own);
        py::object t;
        if (own) {
            t = ir_calculate_time_impl(ctx, pos.ptr(), list);
        } else {
            PyObject* argv[2] = {pos.ptr(), list};
            t = call_foreign(ctx, fn.ptr(), argv, 2);
        }
        // An UnfixIR is held to its irhead, every other kind to its overhead; a time strictly
        // below that limit is reported.
        py::object limit = zyv::getattr_property(ir, ctx.is(ir, K_UnfixIR) ? ZYV_NAME("irhead") : ZYV_NAME("overhead"));
        int below = PyObject_RichCompareBool(t.ptr(), limit.ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        // No code is passed, so the current append_error binding gets five arguments and applies
        // its own default.
        if (below) append(ctx, pos.ptr(), list, error, msg, global(ZYV_NAME("TimingError")).ptr(), nullptr);
    });
    return error;
}

// ------------------------------------------------------------------ timing windows
static py::object check_limit_at(Ctx& ctx, Py_ssize_t at, PyObject* list, py::object error) {
    static PyObject* msg = zyv::interned("Instructions can not arrange");
    py::object opener = zyv::list_item(list, at);
    // The opener is read with the index as given, and only then is a negative position turned into
    // one counted from the front, so the walk starts right after it.
    if (at < 0) at += PyList_GET_SIZE(list);
    // window = opener.wait_time - opener.overhead; current sums the time of the followers, at most
    // 100 of them.
    Num window = sub(Num::of(zyv::getattr_property(opener.ptr(), ZYV_NAME("wait_time")).ptr()),
                     Num::of(zyv::getattr_property(opener.ptr(), ZYV_NAME("overhead")).ptr()));
    Num current = Num::small(0);
    for (Py_ssize_t k = at + 1; k <= at + 100 && k < PyList_GET_SIZE(list); ++k) {
        py::object f = zyv::borrow(PyList_GET_ITEM(list, k));
        PyObject* F = f.ptr();
        // The kind tests run in this order, so a delay that is also FixIR is summed and does not
        // end the walk.
        if (ctx.is(F, K_IRDelay)) {
            Num w = Num::of(zyv::getattr_property(F, ZYV_NAME("wait_time")).ptr());
            current = add(current, add(w, Num::of(zyv::getattr_property(F, ZYV_NAME("overhead")).ptr())));
        } else if (ctx.is(F, K_FixIR)) {
            // The first fixed-duration follower ends the walk. Example: opener wait_time 20,
            // overhead 4, so window 16; a delay with wait_time 5 and overhead 5 makes current 10;
            // a FixIR with overhead 7 gives 17 > 16 and is reported.
            if (greater(add(current, Num::of(zyv::getattr_property(F, ZYV_NAME("overhead")).ptr())), window))
                append(ctx, py_index(k).ptr(), list, error, msg, global(ZYV_NAME("TimingError")).ptr(), nullptr);
            break;
        } else if (ctx.is(F, K_OverlapIR)) {
            // An overlapping instruction is tested by its wait_time but adds only its overhead
            // before the walk goes on.
            if (greater(add(current, Num::of(zyv::getattr_property(F, ZYV_NAME("wait_time")).ptr())), window))
                append(ctx, py_index(k).ptr(), list, error, msg, global(ZYV_NAME("TimingError")).ptr(), nullptr);
            current = add(current, Num::of(zyv::getattr_property(F, ZYV_NAME("overhead")).ptr()));
        } else {
            current = add(current, Num::of(zyv::getattr_property(F, ZYV_NAME("wait_time")).ptr()));
        }
    }
    return error;
}

py::object check_limit_impl(Ctx& ctx, PyObject* index, PyObject* list, py::object error) {
    int huge;
    Py_ssize_t at = position(index, huge);
    // Unlike append_error, both too-large signs raise IndexError here.
    if (huge) index_too_big();
    return check_limit_at(ctx, at, list, std::move(error));
}

py::object check_limit_entry(const Call& c) {
    const auto& p = kCheckLimit;
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    zyv::require_int(a[0], "check_limit", "index");
    zyv::require_list(a[1], "check_limit", "ir_list");
    zyv::require_list(a[2], "check_limit", "error");
    Ctx ctx;
    return check_limit_impl(ctx, a[0], a[1], zyv::borrow(a[2]));
}

py::object check_overlap_time_impl(Ctx& ctx, PyObject* list, py::object error) {
    enumerate(list, [&](Py_ssize_t p_, PyObject* ir) {
        // Every fixed-duration instruction that is not a delay opens a window.
        if (!ctx.is(ir, K_FixIR) || ctx.is(ir, K_IRDelay)) return;
        bool own;
        py::object fn = fn_now(F_check_limit, own);
        // error is threaded through each call: the list a foreign check_limit returns is what the
        // next opener receives. The native path checks again that it is still a list.
        if (own) {
            zyv::require_list(error.ptr(), "check_limit", "error");
            error = check_limit_at(ctx, p_, list, std::move(error));
        } else {
            py::object pos = py_index(p_);
            PyObject* argv[3] = {pos.ptr(), list, error.ptr()};
            error = call_foreign(ctx, fn.ptr(), argv, 3);
        }
    });
    return error;
}

py::object check_overlap_time_entry(const Call& c) {
    const auto& p = kCheckOverlapTime;
    std::array<PyObject*, 2> a;
    zyv::bind(c, p, a);
    zyv::require_list(a[0], "check_overlap_time", "ir_list");
    zyv::require_list(a[1], "check_overlap_time", "error");
    Ctx ctx;
    return check_overlap_time_impl(ctx, a[0], zyv::borrow(a[1]));
}

// ------------------------------------------------------------------ envelopes
namespace {
// max(abs(envelope)) as the builtin max takes it (the first item, replaced by
// every later one that compares greater), then `> 1`.  An empty envelope has
// no largest sample and passes.
bool amplitude_above_one(PyObject* envelope) {
    // numpy.ndarray is looked up once; release keeps the type referenced for the life of the
    // process.
    static PyObject* ndarray = [] {
        py::object np = py::module_::import("numpy");
        return py::object(np.attr("ndarray")).release().ptr();
    }();
    // Only an exact ndarray, 1-D, with format exactly "d" or "f", takes the raw-buffer path.
    // Subclasses, other dtypes, byte-order-prefixed formats and failed buffers take the generic
    // path below.
    if (Py_TYPE(envelope) == reinterpret_cast<PyTypeObject*>(ndarray)) {
        zyv::BufferView b(envelope, PyBUF_FORMAT | PyBUF_STRIDES);
        if (b.ok && b.view.ndim == 1 && b.view.format &&
            (std::string_view(b.view.format) == "d" || std::string_view(b.view.format) == "f")) {
            bool is_double = b.view.format[0] == 'd';
            Py_ssize_t n = b.view.shape[0], stride = b.view.strides[0];
            if (n == 0) return false;
            // stride may be negative; i * stride follows it from buf in either direction.
            auto at = [&](Py_ssize_t i) -> double {
                const char* p = static_cast<const char*>(b.view.buf) + i * stride;
                if (is_double) {
                    double x;
                    std::memcpy(&x, p, sizeof x);
                    return std::fabs(x);
                }
                float x;
                std::memcpy(&x, p, sizeof x);
                return std::fabs(static_cast<double>(x));
            };
            double largest = at(0);
            for (Py_ssize_t i = 1; i < n; ++i) {
                double x = at(i);
                // A strict > keeps the first of equal values. A NaN first sample stays largest,
                // since no comparison with it is true, and the result is then false. [0.5, -1.5,
                // 0.2] gives 1.5, so true.
                if (x > largest) largest = x;
            }
            return largest > 1.0;
        }
    }
    // Generic path: Python abs() of the whole envelope, then an iteration with the same
    // first-then-greater rule; an empty iteration returns false.
    py::object magnitudes = zyv::steal(PyNumber_Absolute(envelope));
    zyv::Walk walk(magnitudes.ptr());
    py::object largest = walk.next();
    if (!largest) return false;
    while (py::object x = walk.next()) {
        int gt = PyObject_RichCompareBool(x.ptr(), largest.ptr(), Py_GT);
        if (gt < 0) throw py::error_already_set();
        if (gt) largest = std::move(x);
    }
    // Compared with the int 1, so exactly 1.0 passes.
    int gt = PyObject_RichCompareBool(largest.ptr(), zyv::int_const<1>(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return gt != 0;
}
}  // namespace

void check_envelope_impl(Ctx& ctx, PyObject* list, PyObject* index, py::object& error, py::object& addr) {
    static PyObject* msg = zyv::interned("Envelope amplitude is more than 1");
    // Any index the list's __getitem__ accepts works here; index is not type-checked.
    py::object ir = zyv::steal(PyObject_GetItem(list, index));
    Py_ssize_t n = PyObject_Length(ir.ptr());
    if (n < 0) throw py::error_already_set();
    // addr is len() of the instruction object itself, taken before its envelope is read.
    addr = zyv::steal(PyLong_FromSsize_t(n));
    py::object envelope = zyv::getattr(ir.ptr(), ZYV_NAME("envelope"));
    if (amplitude_above_one(envelope.ptr()))
        append(ctx, index, list, error, msg, global(ZYV_NAME("PlayError")).ptr(), nullptr);
}

py::object check_envelope_entry(const Call& c) {
    const auto& p = kCheckEnvelope;
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    zyv::require_list(a[0], "check_envelope", "ir_list");
    zyv::require_list(a[2], "check_envelope", "error");
    Ctx ctx;
    py::object error = zyv::borrow(a[2]), addr;
    check_envelope_impl(ctx, a[0], a[1], error, addr);
    // Returns (error, addr); error may be a new object if a foreign append_error returned one.
    return py::make_tuple(error, addr);
}

// ------------------------------------------------------------------ plays
py::object check_ply_impl(Ctx& ctx, PyObject* list, PyObject* index, py::object error) {
    static PyObject* msg_amp = zyv::interned("Play-Wave has a playback amplitude of more than 1");
    static PyObject* msg_len = zyv::interned("The play-wave length is less than 2");
    // An amp above 32767 is reported; 32767 itself passes.
    static PyObject* full = zyv::int_const<32767>();
    static PyObject* two = zyv::int_const<2>();
    py::object play = zyv::steal(PyObject_GetItem(list, index));
    py::object amp = zyv::getattr(play.ptr(), ZYV_NAME("amp"));
    int loud = PyObject_RichCompareBool(amp.ptr(), full, Py_GT);
    if (loud < 0) throw py::error_already_set();
    if (loud) append(ctx, index, list, error, msg_amp, global(ZYV_NAME("PlayError")).ptr(), nullptr);
    // length = wait_time - overhead. One play can get both the amplitude record and the length
    // record.
    Num length = sub(Num::of(zyv::getattr_property(play.ptr(), ZYV_NAME("wait_time")).ptr()),
                     Num::of(zyv::getattr_property(play.ptr(), ZYV_NAME("overhead")).ptr()));
    bool short_;
    if (!length.o) {
        short_ = length.v < 2;
    } else {
        // A non-small length is truncated by int() before the test, so 1.9 becomes 1 and is
        // reported as short.
        py::object whole = zyv::steal(PyNumber_Long(length.o.ptr()));
        int lt = PyObject_RichCompareBool(whole.ptr(), two, Py_LT);
        if (lt < 0) throw py::error_already_set();
        short_ = lt != 0;
    }
    if (short_) append(ctx, index, list, error, msg_len, global(ZYV_NAME("PlayError")).ptr(), nullptr);
    return error;
}

py::object check_ply_entry(const Call& c) {
    const auto& p = kCheckPly;
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    zyv::require_list(a[0], "check_ply", "ir_list");
    zyv::require_list(a[2], "check_ply", "error");
    Ctx ctx;
    return check_ply_impl(ctx, a[0], a[1], zyv::borrow(a[2]));
}

// ------------------------------------------------------------------ sequence steps
const Step kDrst{F_drst_before_check, K_IRFrameRst, false, {K_IRWaitTrig, K_IRWait}, 2, "drst_before_check"};
const Step kTwoCapi{F_two_capi_check, K_IRCapture, true, {K_IRCapture, K_IRCapture}, 1, "two_capi_check"};

void step_impl(Ctx& ctx, const Step& st, PyObject* list, Py_ssize_t index, py::object& error,
               py::object& ir_before, PyObject* msg, PyObject* code, bool pass_code) {
    zyv::require_list(list, st.qualname, "ir_list");
    zyv::require_list(error.ptr(), st.qualname, "error");
    zyv::require_arg(msg, &PyUnicode_Type, st.qualname, "msg");
    py::object item = zyv::list_item(list, index);
    // Only the first nbefore kinds are consulted. A record is added when the match result equals
    // report_if_before.
    if (ctx.is(item.ptr(), st.examined)) {
        bool match = false;
        for (int i = 0; i < st.nbefore && !match; ++i) match = ctx.is(ir_before.ptr(), st.before[i]);
        if (match == st.report_if_before) {
            py::object pos = py_index(index);
            append(ctx, pos.ptr(), list, error, msg, global(ZYV_NAME("TimingError")).ptr(),
                   pass_code ? code : nullptr);
        }
    }
    // ir_before then advances to this item unless it is not an IRBase, or is a no-op or delay. In
    // [wait, nop, frame reset] the reset sees the wait, so nothing is reported.
    if (ctx.is(item.ptr(), K_IRBase) && !ctx.is(item.ptr(), K_IRNop) && !ctx.is(item.ptr(), K_IRDelay))
        ir_before = std::move(item);
}

template <const Step& St, size_t N>
py::object step_entry(const Call& c, const zyv::Params<N>& p) {
    std::array<PyObject*, N> a;
    zyv::bind(c, p, a);
    zyv::require_list(a[0], St.qualname, "ir_list");
    zyv::require_int(a[1], St.qualname, "index");
    zyv::require_list(a[2], St.qualname, "error");
    int huge;
    Py_ssize_t i = position(a[1], huge);
    if (huge) index_too_big();
    Ctx ctx;
    py::object error = zyv::borrow(a[2]), before = zyv::borrow(a[3]);
    // A parameter table with more than five entries has the code as its last argument; an absent
    // code becomes None. Otherwise no code is passed on at all.
    step_impl(ctx, St, a[0], i, error, before, a[4], N > 5 ? zyv::or_default(a[N - 1], Py_None) : nullptr, N > 5);
    // Returns the possibly replaced error list and the updated ir_before for the caller's next
    // step.
    return py::make_tuple(error, before);
}

py::object drst_before_check_entry(const Call& c) {
    const auto& p = kDrstBeforeCheck;
    return step_entry<kDrst>(c, p);
}
py::object two_capi_check_entry(const Call& c) {
    const auto& p = kTwoCapiCheck;
    return step_entry<kTwoCapi>(c, p);
}

// ------------------------------------------------------------------ append through the current binding
void append(Ctx& ctx, PyObject* index, PyObject* list, py::object& error, PyObject* msg, PyObject* cls,
            PyObject* code) {
    bool own;
    py::object fn = fn_now(F_append_error, own);
    // The native body keeps error as the same object.
    if (own) return append_error_body(index, list, error.ptr(), msg, cls, code);
    PyObject* argv[6] = {index, list, error.ptr(), msg, cls, code};
    // A foreign binding's return value replaces error. A null code sends five arguments, so that
    // binding uses its own default.
    error = call_foreign(ctx, fn.ptr(), argv, code ? 6 : 5);
}

}  // namespace chk
