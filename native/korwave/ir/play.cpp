// Plays of an envelope slice and the capture instruction: their hand-written
// initialiser steps, timing and texts.
#include <zyv/road.hpp>
#include "ir.hpp"

#include <zyv/written.hpp>

#include <cmath>

namespace ir {
namespace {

// Wraps a C integer in a new Python int; the static constants built with it below are created once
// and held for the life of the process.
PyObject* inum(long long v) { return PyLong_FromLongLong(v); }

// ------------------------------------------------------------------ plays
struct Slice {
    // Owned references to the envelope slice's start and stop, exactly as the attributes hold
    // them.
    py::object start, stop;
};
// Reads self.envelope.envelope_slice afresh on every call and returns its start and stop, so a
// changed envelope is always seen.
Slice envelope_slice(PyObject* self) {
    py::object env = zyv::getattr(self, ZYV_NAME("envelope"));
    py::object sl = zyv::getattr(env.ptr(), ZYV_NAME("envelope_slice"));
    return {zyv::getattr(sl.ptr(), ZYV_NAME("start")), zyv::getattr(sl.ptr(), ZYV_NAME("stop"))};
}

// L = E - S (int(E - S) for plyic)
py::object slice_length(const Slice& s, bool as_int) {
    // Fast path for two exact ints: bounds inside plus or minus 2^62 keep b - a within long long,
    // so no overflow check is needed. For example, start 64 and stop 1088 give 1024. The result is
    // already an int, so as_int has nothing to do here.
    if (PyLong_CheckExact(s.start.ptr()) && PyLong_CheckExact(s.stop.ptr())) {
        int o1 = 0, o2 = 0;
        long long a = PyLong_AsLongLongAndOverflow(s.start.ptr(), &o1);
        long long b = PyLong_AsLongLongAndOverflow(s.stop.ptr(), &o2);
        if (!o1 && !o2 && a > -(1LL << 62) && a < (1LL << 62) && b > -(1LL << 62) && b < (1LL << 62))
            return zyv::steal(PyLong_FromLongLong(b - a));
    }
    // Any other bounds use Python subtraction, and as_int then applies int(). For example, start
    // 0.0 and stop 100.5 give 100 for plyic but 100.5 for plyi.
    py::object l = op(PyNumber_Subtract, s.stop.ptr(), s.start.ptr());
    return as_int ? zyv::py_int(l.ptr()) : l;
}

// v // 32
py::object div32(PyObject* v) {
    // Exact ints that fit in long long are divided in C; for example, 1024 gives 32.
    if (PyLong_CheckExact(v)) {
        int o = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &o);
        if (!o) {
            // A result of -1 with an error set means the conversion itself failed, so the pending
            // Python error is rethrown.
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            return zyv::steal(PyLong_FromLongLong(zyv::floor_div(x, 32)));
        }
    }
    // Floats, oversized ints and any other numbers fall back to Python floor division by 32.
    static PyObject* k32 = inum(32);
    return op(PyNumber_FloorDivide, v, k32);
}

// Wait time is 2 + length // 32; for example, a length of 1024 gives 2 + 32 = 34. The as_int flag
// decides whether a non-int length is truncated first.
py::object play_wait(PyObject* self, bool as_int) {
    Slice s = envelope_slice(self);
    py::object l = slice_length(s, as_int);
    static PyObject* two = inum(2);
    py::object q = div32(l.ptr());
    return op(PyNumber_Add, two, q.ptr());
}

// plyi takes the length unconverted, while plyic takes int(length).
py::object play_wait_time_body(const Call& c) { return play_wait(c.self(), false); }
py::object playc_wait_time_body(const Call& c) { return play_wait(c.self(), true); }

// Duration always uses Python subtraction, with no C fast path, and hands the difference to
// require_int.
py::object play_duration_body(const Call& c) {
    Slice s = envelope_slice(c.self());
    py::object l = op(PyNumber_Subtract, s.stop.ptr(), s.start.ptr());
    return require_int(l.ptr());
}

// round(((freq * 4294967296) / 250e6) / 32)
void put_freq_word(std::string& out, PyObject* v) {
    double d;
    if (exact_double(v, d)) return put_round(out, ((d * 4294967296.0) / 250e6) / 32.0);
    // Despite its name, i32 holds 2^32, not 32.
    static PyObject* i32 = inum(4294967296LL);
    static PyObject* f250 = PyFloat_FromDouble(250e6);
    static PyObject* k32 = inum(32);
    py::object a = op(PyNumber_Multiply, v, i32);
    a = op(PyNumber_TrueDivide, a.ptr(), f250);
    a = op(PyNumber_TrueDivide, a.ptr(), k32);
    put_value(out, zyv::py_round(a.ptr()).ptr());
}

// round(((phase * 65536) / (2 * np.pi)) / 32)
void put_phase_word(std::string& out, PyObject* v) {
    // np.pi is looked up on each call, and the C path runs only while it is an exact float. For
    // example, phase pi gives 65536 / 2 = 32768, and 32768 / 32 = 1024.
    py::object pi = zyv::getattr(refs().np, ZYV_NAME("pi"));
    double d;
    if (PyFloat_CheckExact(pi.ptr()) && exact_double(v, d))
        return put_round(out, ((d * 65536.0) / (2 * PyFloat_AS_DOUBLE(pi.ptr()))) / 32.0);
    static PyObject* k65536 = inum(65536);
    static PyObject* two = inum(2);
    static PyObject* k32 = inum(32);
    py::object turn = op(PyNumber_Multiply, two, pi.ptr());
    py::object a = op(PyNumber_Multiply, v, k65536);
    a = op(PyNumber_TrueDivide, a.ptr(), turn.ptr());
    a = op(PyNumber_TrueDivide, a.ptr(), k32);
    put_value(out, zyv::py_round(a.ptr()).ptr());
}

// Writes the quotient straight as digits without building a Python int. On overflow or a failed
// conversion, any error is cleared and div32 takes the generic path.
void put_div32(std::string& out, PyObject* v) {
    if (PyLong_CheckExact(v)) {
        int o = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &o);
        if (!o && !(x == -1 && PyErr_Occurred())) return put_i64(out, zyv::floor_div(x, 32));
        PyErr_Clear();
    }
    put_value(out, div32(v).ptr());
}

// Operand order is frame, start // 32, length // 32, amp, bias, frequency word, phase word. For
// example, start 64 and stop 1088 write "2 32" for the two middle operands. The flag c picks both
// the mnemonic and whether the length is truncated.
void put_play(std::string& out, PyObject* self, bool c) {
    Slice s = envelope_slice(self);
    py::object l = slice_length(s, c);
    out += c ? "plyic " : "plyi ";
    // Appends format(self.frame, "") through put_value.
    piece_attr(out, self, ZYV_NAME("frame"));
    out += ' ';
    put_div32(out, s.start.ptr());
    out += ' ';
    put_div32(out, l.ptr());
    out += ' ';
    piece_attr(out, self, ZYV_NAME("amp"));
    out += ' ';
    piece_attr(out, self, ZYV_NAME("bias"));
    out += ' ';
    put_freq_word(out, zyv::getattr(self, ZYV_NAME("freq")).ptr());
    out += ' ';
    put_phase_word(out, zyv::getattr(self, ZYV_NAME("phase")).ptr());
}

// ------------------------------------------------------------------ capture
// np.maximum(acq_width + delay_width, play_width)
py::object capture_span(PyObject* self) {
    py::object acq = zyv::getattr(self, ZYV_NAME("acq_width"));
    py::object delay = zyv::getattr(self, ZYV_NAME("delay_width"));
    py::object play = zyv::getattr(self, ZYV_NAME("play_width"));
    // With three exact floats this mirrors np.maximum's NaN rule: a NaN sum wins, then a NaN play
    // width, else the larger value. For example, 1e-6 + 2e-7 against 1e-6 gives 1.2e-6.
    if (PyFloat_CheckExact(acq.ptr()) && PyFloat_CheckExact(delay.ptr()) && PyFloat_CheckExact(play.ptr())) {
        double s = PyFloat_AS_DOUBLE(acq.ptr()) + PyFloat_AS_DOUBLE(delay.ptr());
        double p = PyFloat_AS_DOUBLE(play.ptr());
        double w = std::isnan(s) ? s : std::isnan(p) ? p : (s >= p ? s : p);
        return zyv::steal(PyFloat_FromDouble(w));  // the value numpy gives, as a float
    }
    // Any other types go through np.maximum itself, so the result may be a numpy value rather than
    // a float.
    py::object sum = op(PyNumber_Add, acq.ptr(), delay.ptr());
    return zyv::call(refs().np_maximum, sum.ptr(), play.ptr());
}

// Wait time is 1 + round(span / kCycle); a span of exactly ten cycles gives 11.
py::object capture_wait_time_body(const Call& c) {
    py::object w = capture_span(c.self());
    py::object cyc;
    if (PyFloat_CheckExact(w.ptr())) {
        cyc = round_float(PyFloat_AS_DOUBLE(w.ptr()) / zyv::road::kCycle);
    } else {
        static PyObject* step = PyFloat_FromDouble(zyv::road::kCycle);
        cyc = zyv::py_round(op(PyNumber_TrueDivide, w.ptr(), step).ptr());
    }
    static PyObject* one = inum(1);
    return op(PyNumber_Add, one, cyc.ptr());
}

py::object capture_duration_body(const Call& c) {
    // ad_srate comes from compile_param, with kDefaultAdRate as the default.
    static PyObject* dflt = PyFloat_FromDouble(zyv::road::kDefaultAdRate);
    py::object srate = compile_param(c.self(), ZYV_NAME("ad_srate"), dflt);
    py::object w = capture_span(c.self());
    if (PyFloat_CheckExact(w.ptr()) && PyFloat_CheckExact(srate.ptr()))
        return round_float(PyFloat_AS_DOUBLE(srate.ptr()) * PyFloat_AS_DOUBLE(w.ptr()));
    // A float span is turned into np.float64 so that a non-float rate multiplies under numpy's
    // rules; the rounded product is then made an int.
    if (PyFloat_CheckExact(w.ptr())) w = zyv::call(refs().np_float64, w.ptr());
    py::object p = op(PyNumber_Multiply, srate.ptr(), w.ptr());
    return zyv::py_int(zyv::py_round(p.ptr()).ptr());
}

}  // namespace

// Each body is wrapped as a FastFn entry that receives the call as a Call.
const FastFn play_wait_time = zyv::entry<play_wait_time_body>;
const FastFn playc_wait_time = zyv::entry<playc_wait_time_body>;
const FastFn play_duration = zyv::entry<play_duration_body>;
const FastFn capture_wait_time = zyv::entry<capture_wait_time_body>;
const FastFn capture_duration = zyv::entry<capture_duration_body>;

// The third argument is ignored.
void piece_play(std::string& out, PyObject* self, PyObject*) { put_play(out, self, false); }
void piece_playc(std::string& out, PyObject* self, PyObject*) { put_play(out, self, true); }

// "capi 0b" mask " " delay " " acquisition " " play " 0b" para, in the operand
// order of the sequencer assembler (channel, delay, capture length, play length, mode).
void piece_capture(std::string& out, PyObject* self, PyObject*) {
    py::object fre = zyv::getattr(self, ZYV_NAME("fre"));
    // The channel mask comes from channel_mask of self.fre and is formatted with 'b' and 8.
    py::object mask = channel_mask(fre.ptr());
    out += "capi 0b";
    put_format(out, mask.ptr(), 'b', 8);
    py::object acq = zyv::getattr(self, ZYV_NAME("acq_width"));
    py::object delay = zyv::getattr(self, ZYV_NAME("delay_width"));
    py::object play = zyv::getattr(self, ZYV_NAME("play_width"));
    static PyObject* step = PyFloat_FromDouble(zyv::road::kCycle);
    // The three counts are computed before any is written (as the text is made
    // from the three values).
    std::string cyc[3];
    // The operand order is delay, acquisition, then play. Each width is divided by kCycle and
    // rounded: in C for exact floats, otherwise with Python true division and py_round.
    PyObject* widths[3] = {delay.ptr(), acq.ptr(), play.ptr()};
    for (int i = 0; i < 3; ++i) {
        if (PyFloat_CheckExact(widths[i]))
            put_round(cyc[i], PyFloat_AS_DOUBLE(widths[i]) / zyv::road::kCycle);
        else
            put_value(cyc[i], zyv::py_round(op(PyNumber_TrueDivide, widths[i], step).ptr()).ptr());
    }
    for (auto& c : cyc) {
        out += ' ';
        out += c;
    }
    out += " 0b";
    py::object para = zyv::getattr(self, ZYV_NAME("para"));
    // para is formatted with 'b' and 4 after the "0b" prefix.
    put_format(out, para.ptr(), 'b', 4);
}

// ------------------------------------------------------------------ init steps
void hook_play_amp(const Row&, PyObject* self, PyObject* const* vals) {
    // Scales the value at vals[2] by 32767 with no rounding here, so 0.5 is stored as 16383.5. The
    // write goes through zyv::written::store.
    static PyObject* full = inum(32767);
    py::object amp = op(PyNumber_Multiply, vals[2], full);
    zyv::written::store(self, ZYV_NAME("amp"), amp.ptr());
}

void hook_envelope_type(const Row&, PyObject* self, PyObject* const* vals) {
    // Copies envelope_type from the envelope object in vals[1].
    py::object t = zyv::getattr(vals[1], ZYV_NAME("envelope_type"));
    zyv::written::store(self, ZYV_NAME("envelope_type"), t.ptr());
}

void hook_rotation(const Row&, PyObject* self, PyObject* const* vals) {
    // vals[1] must have real and imag attributes, such as a complex; the two parts are stored as
    // separate fields.
    py::object re = zyv::getattr(vals[1], ZYV_NAME("real"));
    py::object im = zyv::getattr(vals[1], ZYV_NAME("imag"));
    zyv::written::store(self, ZYV_NAME("rotation_real"), re.ptr());
    zyv::written::store(self, ZYV_NAME("rotation_imag"), im.ptr());
}

void hook_capture_limits(const Row&, PyObject* self, PyObject* const* vals) {
    // vals[1] and vals[3] must be Python floats. Acquisition is tested first, so at most one
    // message is chosen, and exactly 4.096e-6 is still accepted.
    const char* msg = nullptr;
    if (PyFloat_AS_DOUBLE(vals[1]) > 4.096e-6)
        msg = "Acquisition width up to 4.096e-6s";
    else if (PyFloat_AS_DOUBLE(vals[3]) > 4.096e-6)
        msg = "Play width up to 4.096e-6s";
    if (!msg) return;
    // The error is built by calling assembly_error with the class name and the message, then
    // raised.
    py::object cls = zyv::getattr(self, ZYV_NAME("__class__"));
    py::object name = zyv::getattr(cls.ptr(), ZYV_NAME("__name__"));
    py::str n = zyv::text(name.ptr());
    py::object m = zyv::steal(PyUnicode_FromString(msg));
    py::object exc = zyv::call(refs().assembly_error, n.ptr(), m.ptr());
    zyv::raise_obj(exc);
}

// para = double << 3 | judge << 2 | iq << 1 | raw
void hook_capture_para(const Row&, PyObject* self, PyObject* const* vals) {
    // raw, iq, judge and dbl come from vals[4] to vals[7].
    PyObject* raw = vals[4];
    PyObject* iq = vals[5];
    PyObject* judge = vals[6];
    PyObject* dbl = vals[7];
    auto is_bool = [](PyObject* v) { return v == Py_True || v == Py_False; };
    py::object para;
    // With four real bools the bits are packed in C. For example, raw True, iq False, judge True
    // and dbl False give 0b0101, which is 5.
    if (is_bool(raw) && is_bool(iq) && is_bool(judge) && is_bool(dbl)) {
        long p = (dbl == Py_True) << 3 | (judge == Py_True) << 2 | (iq == Py_True) << 1 | (raw == Py_True);
        para = zyv::steal(PyLong_FromLong(p));
    } else {
        // Any non-bool value uses Python << and |, so ints and other numbers follow their own
        // operators.
        py::object k3 = zyv::steal(inum(3)), k2 = zyv::steal(inum(2)), k1 = zyv::steal(inum(1));
        py::object a = op(PyNumber_Lshift, dbl, k3.ptr());
        py::object b = op(PyNumber_Lshift, judge, k2.ptr());
        py::object c = op(PyNumber_Lshift, iq, k1.ptr());
        para = op(PyNumber_Or, a.ptr(), b.ptr());
        para = op(PyNumber_Or, para.ptr(), c.ptr());
        para = op(PyNumber_Or, para.ptr(), raw);
    }
    zyv::written::store(self, ZYV_NAME("para"), para.ptr());
}

void hook_wave_type(const Row&, PyObject* self, PyObject* const* vals) {
    // Stores the dtype of vals[1] as wave_type.
    py::object t = zyv::getattr(vals[1], ZYV_NAME("dtype"));
    zyv::written::store(self, ZYV_NAME("wave_type"), t.ptr());
}

}  // namespace ir
