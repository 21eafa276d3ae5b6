// Number pieces of the texts: cycles of a width in seconds, frame and channel
// masks, frequency and phase words.  Exact floats (and ints a double holds
// exactly) take a C++ path; anything else runs the same steps through the
// interpreter's number protocol.
#include <zyv/road.hpp>
#include "ir.hpp"

#include <cmath>
#include <cstdio>

namespace ir {

// In the default rounding mode nearbyint rounds half to even, as Python's round() does: 2.5 gives
// 2 and 3.5 gives 4. A result that is not finite, or has a magnitude of 9e18 or more, goes through
// round_float, so the long long cast cannot overflow.
void put_round(std::string& out, double x) {
    double r = std::nearbyint(x);
    if (std::isfinite(r) && std::fabs(r) < 9.0e18) return put_i64(out, static_cast<long long>(r));
    py::object v = round_float(x);
    put_value(out, v.ptr());
}


namespace {

PyObject* num(double v) { return PyFloat_FromDouble(v); }
PyObject* inum(long long v) { return PyLong_FromLongLong(v); }

// Bits of format(mask, spec) where spec is "0<width>b".
void put_binary(std::string& out, unsigned long long mask, size_t width) {
    // 64 chars hold every bit of an unsigned long long. The do/while writes at least one digit, so
    // mask 0 gives "0" before padding. For example, mask 5 with width 8 gives "00000101".
    char buf[64];
    size_t n = 0;
    do {
        buf[n++] = static_cast<char>('0' + (mask & 1));
        mask >>= 1;
    } while (mask);
    if (n < width) out.append(width - n, '0');
    while (n) out += buf[--n];
}

void put_formatted(std::string& out, PyObject* v, const char* spec) {
    // Same as Python's format(v, spec).
    py::object s = zyv::steal(PyUnicode_FromString(spec));
    py::object t = zyv::steal(PyObject_Format(v, s.ptr()));
    zyv::append_text(out, t.ptr());
}

// 1 << idx, written with "032b".
void put_frame_bit(std::string& out, PyObject* idx) {
    if (PyLong_CheckExact(idx)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(idx, &overflow);
        // Indices 0 to 63 use a C++ shift; a negative or larger index, or one that overflows, uses
        // Python's 1 << idx. For example, idx 3 gives 28 zeros and then "1000"; idx 40 gives 41
        // digits, which are kept whole.
        if (!overflow && i >= 0 && i < 64) return put_binary(out, 1ULL << i, 32);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    // Created once and held for the process.
    static PyObject* one = inum(1);
    put_formatted(out, op(PyNumber_Lshift, one, idx).ptr(), "032b");
}

// Python: for num in it: if 0 <= num < 8: mask |= 1 << num
py::object small_mask(PyObject* fre) {
    static PyObject* zero = inum(0);
    static PyObject* eight = inum(8);
    static PyObject* one = inum(1);
    unsigned mask = 0;
    py::object big;  // the generic path's running mask
    auto visit = [&](PyObject* item) {
        // Once big exists, every later item takes the generic path, so all bits gather in one
        // value. An exact int that is outside 0 to 7 or overflows is skipped, just as the
        // comparisons would skip it.
        if (PyLong_CheckExact(item) && !big) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (x == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow && x >= 0 && x < 8) mask |= 1u << x;
            return;
        }
        // The bounds run as Python comparisons, so non-int items are handled as in the Python
        // loop; a false result skips the item, and a comparison error propagates.
        int ge = PyObject_RichCompareBool(zero, item, Py_LE);
        if (ge < 0) throw py::error_already_set();
        if (!ge) return;
        int lt = PyObject_RichCompareBool(item, eight, Py_LT);
        if (lt < 0) throw py::error_already_set();
        if (!lt) return;
        // big starts from the mask gathered so far, so bits from earlier exact ints are kept. For
        // example, [0, 2, 9] gives mask 5.
        if (!big) big = zyv::steal(PyLong_FromUnsignedLong(mask));
        py::object bit = op(PyNumber_Lshift, one, item);
        big = op(PyNumber_InPlaceOr, big.ptr(), bit.ptr());
    };
    if (PyList_CheckExact(fre)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fre); ++i) {
            py::object item = zyv::borrow(PyList_GET_ITEM(fre, i));
            visit(item.ptr());
        }
    } else {
        py::object it = zyv::steal(PyObject_GetIter(fre));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object item = zyv::steal(raw);
            visit(item.ptr());
        }
        // PyIter_Next returns null both at the end and on error; this check tells the two apart.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (big) return big;
    return zyv::steal(PyLong_FromUnsignedLong(mask));
}

}  // namespace

py::object cycles_of(PyObject* seconds) {
    // round(float(width) / 4e-9)
    double d;
    // An exact float is read directly; any other value goes through float(), which raises
    // TypeError for a non-number.
    if (PyFloat_CheckExact(seconds)) {
        d = PyFloat_AS_DOUBLE(seconds);
    } else {
        py::object f = zyv::steal(PyNumber_Float(seconds));
        d = PyFloat_AS_DOUBLE(f.ptr());
    }
    return round_float(d / zyv::road::kCycle);
}

py::object channel_mask(PyObject* fre) { return small_mask(fre); }

void put_format(std::string& out, PyObject* v, char kind, int width) {
    // Only kind 'b' with a non-negative exact int in long long range takes the C++ path; for
    // example, 6 with width 4 gives "0110". Other kinds, negatives and larger ints use format(v,
    // "0<width><kind>").
    if (PyLong_CheckExact(v) && kind == 'b') {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && x >= 0) return put_binary(out, static_cast<unsigned long long>(x), static_cast<size_t>(width));
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    char spec[8];
    std::snprintf(spec, sizeof spec, "0%d%c", width, kind);
    put_formatted(out, v, spec);
}

py::object require_int(PyObject* v) {
    // bool and other int subclasses are not exact ints, so they raise TypeError, while None passes
    // through unchanged.
    if (PyLong_CheckExact(v) || v == Py_None) return zyv::borrow(v);
    zyv::raise(PyExc_TypeError, std::string("Expected int, got ") + Py_TYPE(v)->tp_name);
}

void check_frame_index(PyObject* idx) {
    // An object without __index__ is not checked here at all; a value that has it must be 0 to 31.
    if (!PyIndex_Check(idx)) return;
    py::object i = zyv::steal(PyNumber_Index(idx));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An overflowing int leaves v as -1 with no error set, so it also falls through to the
    // ValueError.
    if (!overflow && v >= 0 && v < 32) return;
    PyErr_Format(PyExc_ValueError, "frame index must be 0 to 31, not %S", i.ptr());
    throw py::error_already_set();
}

void piece_frame_mask(std::string& out, PyObject* self, PyObject* attr) {
    py::object idx = zyv::getattr(self, attr);
    put_frame_bit(out, idx.ptr());
}

void piece_frames_mask(std::string& out, PyObject* self, PyObject* attr) {
    // mask = 0; for frame in frames: mask |= 1 << frame
    py::object frames = zyv::getattr(self, attr);
    static PyObject* one = inum(1);
    unsigned long long mask = 0;
    py::object big;
    py::object it = zyv::steal(PyObject_GetIter(frames.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object f = zyv::steal(raw);
        if (!big && PyLong_CheckExact(f.ptr())) {
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(f.ptr(), &overflow);
            // Frames 0 to 63 are set as bits directly; a negative or larger frame switches to
            // Python ints from then on. For example, frames (0, 4) give mask 17, written as 27
            // zeros and then "10001".
            if (!overflow && i >= 0 && i < 64) {
                mask |= 1ULL << i;
                continue;
            }
            if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        }
        if (!big) big = zyv::steal(PyLong_FromUnsignedLongLong(mask));
        py::object bit = op(PyNumber_Lshift, one, f.ptr());
        big = op(PyNumber_InPlaceOr, big.ptr(), bit.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (big)
        put_formatted(out, big.ptr(), "032b");
    else
        put_binary(out, mask, 32);
}

// Unlike hex_field, this keeps the "0x" prefix: channels [0, 1] give mask 3, written as "0x3".
void piece_hex_mask(std::string& out, PyObject* self, PyObject* attr) {
    py::object fre = zyv::getattr(self, attr);
    py::object mask = small_mask(fre.ptr());
    py::object h = zyv::steal(PyNumber_ToBase(mask.ptr(), 16));
    zyv::append_text(out, h.ptr());
}

// round(((freq / 250e6) * 4294967296) / 32)
void piece_frame_freq(std::string& out, PyObject* self, PyObject* attr) {
    py::object v = zyv::getattr(self, attr);
    double d;
    py::object w;
    // The fast path runs only when exact_double yields a double; it does the same float steps
    // Python would. For example, 250e6 gives (1 * 4294967296) / 32 = 134217728.
    if (exact_double(v.ptr(), d)) {
        return put_round(out, ((d / 250e6) * 4294967296.0) / 32.0);
    } else {
        static PyObject* f250 = num(250e6);
        static PyObject* i32 = inum(4294967296LL);
        static PyObject* k32 = inum(32);
        py::object a = op(PyNumber_TrueDivide, v.ptr(), f250);
        a = op(PyNumber_Multiply, a.ptr(), i32);
        a = op(PyNumber_TrueDivide, a.ptr(), k32);
        w = zyv::py_round(a.ptr());
    }
    put_value(out, w.ptr());
}

// round(((phase / (2 * np.pi)) * 4294967296) / 32)
void piece_frame_phase(std::string& out, PyObject* self, PyObject* attr) {
    py::object v = zyv::getattr(self, attr);
    py::object pi = zyv::getattr(refs().np, ZYV_NAME("pi"));
    double d;
    py::object w;
    // The fast path also needs np.pi to be an exact float; pi is read from numpy on every call.
    // For example, a phase of pi gives (0.5 * 4294967296) / 32 = 67108864.
    if (PyFloat_CheckExact(pi.ptr()) && exact_double(v.ptr(), d)) {
        return put_round(out, ((d / (2 * PyFloat_AS_DOUBLE(pi.ptr()))) * 4294967296.0) / 32.0);
    } else {
        static PyObject* two = inum(2);
        static PyObject* i32 = inum(4294967296LL);
        static PyObject* k32 = inum(32);
        py::object turn = op(PyNumber_Multiply, two, pi.ptr());
        py::object a = op(PyNumber_TrueDivide, v.ptr(), turn.ptr());
        a = op(PyNumber_Multiply, a.ptr(), i32);
        a = op(PyNumber_TrueDivide, a.ptr(), k32);
        w = zyv::py_round(a.ptr());
    }
    put_value(out, w.ptr());
}

// round(float(width) / 4e-9) (delay).
void piece_delay_cycles(std::string& out, PyObject* self, PyObject* attr) {
    py::object v = zyv::getattr(self, attr);
    // An exact float is divided and written through put_round; any other value goes through
    // cycles_of and put_value.
    if (PyFloat_CheckExact(v.ptr())) return put_round(out, PyFloat_AS_DOUBLE(v.ptr()) / zyv::road::kCycle);
    py::object c = cycles_of(v.ptr());
    put_value(out, c.ptr());
}

}  // namespace ir
