// Unfolding: every instruction of unfixed duration is followed again by its
// nested instructions, behind fresh padding measured from the padding that the
// timing rule left after it at top level.  Waits (IRWait, IRWaitPoints),
// placeholders and the data instructions (IREnvelope, IRArbWaveform) take no
// line: the waits' time is already in the padding, the data are gathered before
// the unfolding, and a line without instruction would shift every later jump
// destination.
#include <zyv/road.hpp>
#include "translate.hpp"

namespace tr {

namespace {

py::object int_obj(long long v) { return zyv::steal(PyLong_FromLongLong(v)); }

using zyv::append;

// count_nops as the module names it now: ours runs here, a replacement is called.
py::object count_nops_global(Kinds& k, Py_ssize_t index, PyObject* index_obj, PyObject* ir_list) {
    bool own;
    py::object fn = refs().count_nops.now(refs().globals, own);
    if (own) return int_obj(count_nops(k, index, ir_list));
    py::object idx = index_obj ? zyv::borrow(index_obj) : int_obj(index);
    return zyv::call(fn.ptr(), idx.ptr(), ir_list);
}

// count_nops with the interpreter's arithmetic, for positions and sequences of
// any type.
py::object count_nops_generic(Kinds& k, PyObject* start, PyObject* ir_list) {
    long count = 1;
    PyObject* one = zyv::int_const<1>();
    for (long i = 0; i < 100; ++i) {
        py::object step = int_obj(i);
        py::object next = zyv::steal(PyNumber_Add(zyv::steal(PyNumber_Add(start, step.ptr())).ptr(), one));
        Py_ssize_t n = PyObject_Length(ir_list);
        if (n < 0) throw py::error_already_set();
        int past = PyObject_RichCompareBool(next.ptr(), int_obj(n).ptr(), Py_GE);
        if (past < 0) throw py::error_already_set();
        if (past) break;
        py::object ir = zyv::steal(PyObject_GetItem(ir_list, next.ptr()));
        if (!k.is(ir.ptr(), kNop)) break;
        ++count;
    }
    return int_obj(count);
}

// Fresh padding behind `ir` for nop_num, the padding that ir_calculate_time
// reads back of the old one: a delay of nop_num cycles and three no-ops above
// 5, else nop_num no-ops; each carries ir's source line.  The timing rule
// wrote the old padding (rules/timing.cpp, `delay` and its callers) from the
// real wait n in cycles: a delay of n - 5 cycles and three no-ops above 5,
// else n no-ops.  Here nop_num is already that delay's width (n - 5, written
// as it is, with no second 5 taken off) or the no-ops counted plus one, and
// the choice is made on it: an old delay of 5 cycles or less comes back as
// no-ops.
void append_padding(Kinds& k, PyObject* out, PyObject* ir, PyObject* nop_num) {
    bool delay = false;
    Py_ssize_t nops = 0;
    long long n = 0;
    bool small = false;
    if (PyLong_CheckExact(nop_num)) {
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(nop_num, &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        small = !overflow;
    }
    if (small) {
        delay = n > zyv::road::kDelayOverhead;
        nops = delay ? zyv::road::kDelayNops : (n > 0 ? static_cast<Py_ssize_t>(n) : 0);
    } else {
        PyObject* five = zyv::int_const<zyv::road::kDelayOverhead>();
        PyObject* zero = zyv::int_const<0>();
        int gt = PyObject_RichCompareBool(nop_num, five, Py_GT);
        if (gt < 0) throw py::error_already_set();
        delay = gt;
        if (delay) {
            nops = zyv::road::kDelayNops;
        } else {
            int pos = PyObject_RichCompareBool(zero, nop_num, Py_LT);
            if (pos < 0) throw py::error_already_set();
            if (pos) {  // range(nop_num)
                py::object index = zyv::steal(PyNumber_Index(nop_num));
                nops = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
                if (nops == -1 && PyErr_Occurred()) throw py::error_already_set();
            }
        }
    }
    if (!delay && nops <= 0) return;
    py::object line = zyv::getattr(ir, ZYV_NAME("line"));
    if (delay) {
        py::object width;
        if (small) {
            width = zyv::steal(PyFloat_FromDouble(static_cast<double>(n) * zyv::road::kCycle));
        } else {
            py::object unit = zyv::steal(PyFloat_FromDouble(zyv::road::kCycle));
            width = zyv::steal(PyNumber_Multiply(nop_num, unit.ptr()));
        }
        py::object d = zyv::call(k.cls(kDelay), width.ptr());
        zyv::written::store_made(d.ptr(), ZYV_NAME("line"), line.ptr());
        append(out, d.ptr());
    }
    for (Py_ssize_t j = 0; j < nops; ++j) {
        py::object nop = zyv::steal(PyObject_CallNoArgs(k.cls(kNop)));
        zyv::written::store_made(nop.ptr(), ZYV_NAME("line"), line.ptr());
        append(out, nop.ptr());
    }
}

// Instructions that take no line of the program: waits and the data of
// envelopes and external-memory waveforms.
bool takes_no_line(Kinds& k, PyObject* ir) {
    return k.is(ir, kWait) || k.is(ir, kWaitPoints) || k.is(ir, kEnvelope) || k.is(ir, kArbWaveform);
}

// The members of ir.ir_sub in order, less those that take no line.
void append_nested(Kinds& k, PyObject* out, PyObject* ir) {
    py::object sub = zyv::getattr(ir, ZYV_NAME("ir_sub"));
    zyv::for_each(sub.ptr(), [&](const py::object& m) {
        if (!takes_no_line(k, m.ptr())) append(out, m.ptr());
    });
}

}  // namespace

// The checkers' module has functions of the same names
// (checkers/functions.cpp, which measure the padding to check it): count_nops
// counts alike there; its ir_calculate_time counts a delay after a
// fixed-duration instruction as wait_time + 5 (the delay's own cycles; here
// wait_time as it is, the width that the unfolding writes again) and always
// counts an unfixed-duration instruction's padding in no-ops (here a delay
// after it gives its wait_time too); its list parameter is named IR_list, and
// its type errors are worded "ir_calculate_time() argument 'index' must be
// int, not str" (here "Argument 'index' has incorrect type (expected int, got
// str)").
Py_ssize_t count_nops(Kinds& k, Py_ssize_t start, PyObject* ir_list) {
    Py_ssize_t count = 1;
    for (Py_ssize_t i = 0; i < 100; ++i) {
        Py_ssize_t n = PyList_GET_SIZE(ir_list);  // a category test may run Python code
        if (start >= n || start + i + 1 >= n) break;
        py::object ir = zyv::list_item(ir_list, start + i + 1);
        if (!k.is(ir.ptr(), kNop)) break;
        ++count;
    }
    return count;
}

py::object calculate_time(Kinds& k, Py_ssize_t index, PyObject* index_obj, PyObject* ir_list) {
    if (index >= PyList_GET_SIZE(ir_list) - 1) zyv::raise(PyExc_IndexError, "Index out of bounds");
    py::object current = zyv::list_item(ir_list, index);
    PyObject* cur = current.ptr();
    bool after_next;  // the padding is the next delay's wait, if a delay follows
    if (k.is(cur, kFix))
        after_next = true;
    else if (k.is(cur, kPre) && !k.is(cur, kNop))
        after_next = false;
    else if (k.is(cur, kUnfix))
        after_next = true;
    else if (k.is(cur, kOverlap))
        after_next = false;
    else
        return int_obj(0);
    if (after_next) {
        py::object next = zyv::list_item(ir_list, index + 1);
        if (k.is(next.ptr(), kDelay)) return zyv::getattr_property(next.ptr(), ZYV_NAME("wait_time"));
    }
    return count_nops_global(k, index, index_obj, ir_list);
}

py::object unfold(PyObject* ir_list) {
    Kinds k;
    py::object unfolded = zyv::steal(PyList_New(0));
    PyObject* out = unfolded.ptr();
    bool after_unfix = false;  // reading the old padding of an instruction of unfixed duration
    zyv::enumerate(ir_list, [&](Py_ssize_t index, PyObject* ir) {
        if (k.is(ir, kUnfix)) {
            append(out, ir);
            bool own;
            py::object fn = refs().calculate_time.now(refs().globals, own);
            py::object nop_num = own ? calculate_time(k, index, nullptr, ir_list)
                                     : zyv::call(fn.ptr(), int_obj(index).ptr(), ir_list);
            append_padding(k, out, ir, nop_num.ptr());
            append_nested(k, out, ir);
            after_unfix = true;
            return;
        }
        if (after_unfix && (k.is(ir, kNop) || k.is(ir, kDelay))) return;
        if (!takes_no_line(k, ir)) append(out, ir);
        after_unfix = false;
    });
    // A timing placeholder hands its tag to the instruction after it (along a
    // run of placeholders, the first tag travels to the end of the run).
    zyv::enumerate(out, [&](Py_ssize_t i, PyObject* ir) {
        if (!k.is(ir, kTimingPlaceholder)) return;
        py::object next = zyv::list_item(out, i + 1);
        py::object tag = zyv::getattr(ir, ZYV_NAME("tag"));
        zyv::written::set(next.ptr(), ZYV_NAME("tag"), tag.ptr());
    });
    py::object result = zyv::steal(PyList_New(0));
    zyv::for_each(out, [&](const py::object& ir) {
        if (!k.is(ir.ptr(), kFake)) append(result.ptr(), ir.ptr());
    });
    return result;
}

// ------------------------------------------------------------------ module functions
py::object count_nops_body(const Call& c) {
    auto a = zyv::bound(c, kCountNops);
    Kinds k;
    if (PyLong_CheckExact(a[0]) && PyList_CheckExact(a[1])) {
        int overflow = 0;
        long long start = PyLong_AsLongLongAndOverflow(a[0], &overflow);
        if (start == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) return int_obj(count_nops(k, static_cast<Py_ssize_t>(start), a[1]));
        if (overflow > 0) return int_obj(1);  // nothing follows a position past the end
    }
    return count_nops_generic(k, a[0], a[1]);
}

py::object calculate_time_body(const Call& c) {
    auto a = zyv::bound(c, kCalculateTime);
    zyv::require_arg_type(a[0], &PyLong_Type, "index");
    zyv::require_arg_type(a[1], &PyList_Type, "ir_list");
    int overflow = 0;
    long long index = PyLong_AsLongLongAndOverflow(a[0], &overflow);
    if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) zyv::raise(PyExc_IndexError, "Index out of bounds");
    if (overflow < 0) zyv::raise(PyExc_IndexError, "cannot fit 'int' into an index-sized integer");
    Kinds k;
    return calculate_time(k, static_cast<Py_ssize_t>(index), a[0], a[1]);
}

py::object unfold_body(const Call& c) {
    auto [ir_list] = zyv::bound(c, kUnfoldIr);
    zyv::require_arg_type(ir_list, &PyList_Type, "ir_list");
    return unfold(ir_list);
}

}  // namespace tr
