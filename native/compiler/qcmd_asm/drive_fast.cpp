// Drive command words straight into a buffer, for our own record classes
// whose fields hold plain ints and floats.  Anything else (or any value that
// the object path would refuse) answers false, and the caller packs through
// the object path, which gives the result or the error.
#include "qcmd.hpp"

#include <cmath>
#include <cstring>

namespace qa {

namespace {

// Packs a drive record's 32-byte command word directly in C++ when every field reads as a plain
// number that fits its width, so __bytes__ need not build nine Python objects. fast_drive_word
// walks the nine fields of the row's drive_layout. It reads each one with field_fast against a
// Conf taken from global_config by snapshot_conf, and writes it little-endian into its
// DRIVE_WIDTHS bytes. Any field that cannot be read this way makes the whole call answer false,
// and the caller falls back to the object path. overhead_of computes a PlayWave or PlayZero
// duration the same way, and otherwise reads the overhead attribute or answers 0.0.
bool get_int(PyObject* self, PyObject* name, int64_t lo, int64_t hi, int64_t& out) {
    py::object v = zyv::instance_attr(self, name);
    return v && plain_int(v.ptr(), lo, hi, out);
}
bool get_double(PyObject* self, PyObject* name, double& out) {
    py::object v = zyv::instance_attr(self, name);
    return v && zyv::exact_double(v.ptr(), out);
}
bool fast_freq(double f, double rate, uint32_t& out) {
    // Rounds f / rate * 2**32 to the nearest integer, ties to even under the default rounding
    // mode. For example, f = rate / 4 gives 1073741824.
    double w = std::nearbyint(f / rate * 4294967296.0);
    // Written as a negated range test, so NaN is refused along with negative values and values of
    // 2**32 or more.
    if (!(w >= 0.0 && w <= 4294967295.0)) return false;
    out = static_cast<uint32_t>(w);
    return true;
}
bool fast_phase(double p, uint32_t& out) {
    // Maps the phase to a fraction of a turn in [0, 1), negatives included. For example, -π/2
    // gives -0.25, then 0.75, which becomes 3221225472.
    double t = std::fmod(std::fmod(p / M_PI / 2.0, 1.0) + 1.0, 1.0);
    double w = std::nearbyint(t * 4294967296.0);
    if (!std::isfinite(w)) return false;
    // A fraction just below 1 can round to exactly 2**32, which wraps to 0. An infinite or NaN
    // phase is refused through isfinite.
    out = w >= 4294967296.0 ? 0u : static_cast<uint32_t>(w);
    return true;
}
bool fast_head(PyObject* self, PyObject* key, int64_t& out) {
    py::object table = zyv::instance_attr(self, ZYV_NAME("type2head"));
    // type2head must be an exact dict whose keys pass str_keyed. Anything else goes to the object
    // path.
    if (!table || !PyDict_CheckExact(table.ptr()) || !str_keyed(table.ptr())) return false;
    PyObject* v = PyDict_GetItemWithError(table.ptr(), key);
    if (!v) {
        // A missing key or a lookup error is cleared and answered false. The object path then
        // raises the refusal with the list of valid types.
        PyErr_Clear();
        return false;
    }
    // A head value must be a plain int from 0 to 255.
    return plain_int(v, 0, 255, out);
}
// The ASCII lower-case form of a str, or nullptr (object path) otherwise.
py::object ascii_lower(PyObject* s) {
    // Only an exact ASCII str is lowered here. Other strings go to the object path, whose
    // str.lower() handles all of Unicode.
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return py::object();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
    bool lower = true;
    for (Py_ssize_t i = 0; i < n && lower; ++i) lower = !(p[i] >= 'A' && p[i] <= 'Z');
    // A string already in lower case is returned as the same object, without a copy.
    if (lower) return zyv::borrow(s);
    std::string t(p, static_cast<size_t>(n));
    for (auto& ch : t)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return zyv::steal(PyUnicode_FromStringAndSize(t.data(), n));
}
void put(uint8_t* p, uint64_t v, int width) {
    // Writes the low byte first. For example, v = 0x1234 with width 2 writes 34 12.
    for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
bool trunc_field(double q, uint64_t max, uint64_t& out) {
    // Accepts q strictly between -1 and max + 1 and truncates toward zero. For example, -0.5 gives
    // 0, max + 0.9 gives max, and NaN is refused.
    if (!(q > -1.0 && q < static_cast<double>(max) + 1.0)) return false;
    out = static_cast<uint64_t>(std::trunc(q) < 0 ? 0 : std::trunc(q));
    return true;
}

}  // namespace

Conf snapshot_conf() {
    Conf c;
    py::object table = zyv::find_global(refs().mdict, ZYV_NAME("global_config"));
    // With no exact str-keyed global_config, c.ok stays false and every fast path answers false.
    if (!table || !PyDict_CheckExact(table.ptr()) || !str_keyed(table.ptr())) return c;
    const char* keys[5] = {"OUTSrate", "play_zero_step", "envelope_step", "capture_step", "max_capture_width"};
    double* dst[5] = {&c.outsrate, &c.play_zero_step, &c.envelope_step, &c.capture_step, &c.max_capture_width};
    for (int i = 0; i < 5; ++i) {
        PyObject* v = PyDict_GetItemString(table.ptr(), keys[i]);
        // Any of the five values that is missing, not read by exact_double, or zero leaves ok
        // false. Zero is refused because these values are divisors below.
        if (!v || !zyv::exact_double(v, *dst[i]) || *dst[i] == 0.0) return c;
    }
    c.ok = true;
    return c;
}

namespace {

// The fast reading of one field of the layout (drive_layout), within the
// field's `max`; false when the object path must make the word.
bool field_fast(PyObject* self, const FieldSpec& f, const Conf& c, uint64_t max, uint64_t& out) {
    // Each case reads what field_obj reads, but answers false where field_obj would build an
    // object or raise.
    int64_t a, b;
    switch (f.kind) {
        case Fld::zero: out = 0; return true;
        // A constant must also fit the field's width.
        case Fld::constant: out = static_cast<uint64_t>(f.k); return static_cast<uint64_t>(f.k) <= max;
        case Fld::attr:
            if (!get_int(self, f.name, 0, static_cast<int64_t>(max), a)) return false;
            out = static_cast<uint64_t>(a);
            return true;
        case Fld::frame4:
        case Fld::frame4_add: {
            long k = f.kind == Fld::frame4_add ? f.k : 0;
            // The bound (max - k) / 4 keeps idx * 4 + k within max. For example, a one-byte field
            // (max 255) with k = 1 allows idx up to 63, giving 253.
            if (!get_int(self, ZYV_NAME("frame_idx"), 0, (static_cast<int64_t>(max) - k) / 4, a)) return false;
            out = static_cast<uint64_t>(a) * 4 + static_cast<uint64_t>(k);
            return true;
        }
        case Fld::freq:
        case Fld::phase: {
            double x;
            uint32_t w;
            if (!get_double(self, f.name, x)) return false;
            if (!(f.kind == Fld::freq ? fast_freq(x, c.outsrate, w) : fast_phase(x, w))) return false;
            out = w;
            // Needed for fields narrower than four bytes, since the 32-bit word can exceed them.
            return out <= max;
        }
        case Fld::head:
        case Fld::head_lower: {
            py::object type = zyv::instance_attr(self, ZYV_NAME("type"));
            if (!type) return false;
            // head_lower lowers an ASCII type string. head requires the type to be an exact str.
            py::object key = f.kind == Fld::head_lower ? ascii_lower(type.ptr())
                                                        : (PyUnicode_CheckExact(type.ptr()) ? type : py::object());
            if (!key || !fast_head(self, key.ptr(), b) || static_cast<uint64_t>(b) > max) return false;
            out = static_cast<uint64_t>(b);
            return true;
        }
        case Fld::idle_steps: {
            py::object width = zyv::instance_attr(self, ZYV_NAME("width"));
            if (!width) return false;
            double w;
            // An exact QNumber width is read through its value attribute.
            if (Py_TYPE(width.ptr()) == reinterpret_cast<PyTypeObject*>(refs().QNumber)) {
                py::object v = zyv::instance_attr(width.ptr(), ZYV_NAME("value"));
                if (!v || !zyv::exact_double(v.ptr(), w)) return false;
            } else if (!zyv::exact_double(width.ptr(), w)) {
                return false;
            }
            // Counts whole steps of play_zero_step / OUTSrate. For example, with a 2 ns step, a 10
            // ns width gives 5.
            double n = std::nearbyint(w / (c.play_zero_step / c.outsrate));
            if (!(n >= 0.0 && n <= static_cast<double>(max))) return false;
            out = static_cast<uint64_t>(n);
            return true;
        }
        case Fld::env_addr:
        case Fld::env_len: {
            py::object sl = zyv::instance_attr(self, ZYV_NAME("envelop_slice"));
            if (!sl || !PySlice_Check(sl.ptr())) return false;
            auto* s = reinterpret_cast<PySliceObject*>(sl.ptr());
            int64_t start, stop;
            // Endpoints are limited to ±2**53 so their difference converts to double exactly.
            const int64_t lim = 1LL << 53;
            if (!plain_int(s->start, -lim, lim, start) || !plain_int(s->stop, -lim, lim, stop)) return false;
            // The address is start / envelope_step and the length is (stop - start) /
            // envelope_step, both truncated. For example, start 128 with step 64 gives 2.
            double q = f.kind == Fld::env_addr ? static_cast<double>(start) / c.envelope_step
                                               : static_cast<double>(stop - start) / c.envelope_step;
            return trunc_field(q, max, out);
        }
        case Fld::amp_code: {
            double amp;
            // amp * 32768 truncated must fit the unsigned field. A code below zero goes to the
            // object path, which builds an int32.
            return get_double(self, ZYV_NAME("amp"), amp) && trunc_field(amp * 32768.0, max, out);
        }
        case Fld::judge: {
            if (!get_int(self, ZYV_NAME("mask"), 0, 65535, a) || !get_int(self, ZYV_NAME("value"), 0, 4294967295LL, b))
                return false;
            // mask goes above bit 16 and is ORed with value. For example, mask 0x3 and value 0x5
            // give 0x30005. The result must still fit max.
            out = (static_cast<uint64_t>(a) << 16) | static_cast<uint64_t>(b);
            return out <= max;
        }
    }
    // Only reached for a kind not listed above, which the fast path then declines.
    return false;
}

}  // namespace

bool fast_drive_word(PyObject* self, int row, const Conf& c, uint8_t out[32]) {
    const DriveLayout& layout = drive_layout(row);
    // Rows without a drive word, and a config without the five values, answer false at once.
    if (!c.ok || !layout.has) return false;
    // Zeroed first. On false, out holds a partial word the caller must not use.
    std::memset(out, 0, 32);
    uint8_t* p = out;
    for (size_t k = 0; k < 9; ++k) {
        const int width = DRIVE_WIDTHS[k];
        // For example, width 1 gives max 255 and width 4 gives 4294967295.
        const uint64_t max = (1ull << (8 * width)) - 1;
        uint64_t v;
        if (!field_fast(self, layout.f[k], c, max, v)) return false;
        put(p, v, width);
        p += width;
    }
    return true;
}

// ---------------------------------------------------------------- overhead
py::object overhead_of(PyObject* cmd, const Conf& c) {
    // Made once and shared. Each answer takes its own reference through borrow.
    static PyObject* zero_f = PyFloat_FromDouble(0.0);
    int row = exact_row(cmd);
    if (row == R_PlayWave && c.ok) {
        // (stop - start) / 2 / OUTSrate
        py::object sl = zyv::instance_attr(cmd, ZYV_NAME("envelop_slice"));
        int64_t start, stop;
        const int64_t lim = 1LL << 52;
        auto* s = sl ? reinterpret_cast<PySliceObject*>(sl.ptr()) : nullptr;
        // Both endpoints must be plain ints within ±2**52. For example, a span of 128 bytes is 64
        // samples, which at 2e9 per second is 32 ns.
        if (s && PySlice_Check(sl.ptr()) && plain_int(s->start, -lim, lim, start) && plain_int(s->stop, -lim, lim, stop))
            return zyv::steal(PyFloat_FromDouble(static_cast<double>(stop - start) / 2.0 / c.outsrate));
    } else if (row == R_PlayZero && c.ok) {
        // round(float(width) / step) * step
        py::object width = zyv::instance_attr(cmd, ZYV_NAME("width"));
        double w;
        // Only an exact float width is rounded here, and n must stay below 2**53 so it is a whole
        // number the double holds exactly.
        if (width && PyFloat_CheckExact(width.ptr())) {
            w = PyFloat_AS_DOUBLE(width.ptr());
            double step = c.play_zero_step / c.outsrate;
            double n = std::nearbyint(w / step);
            if (std::fabs(n) < 9007199254740992.0) return zyv::steal(PyFloat_FromDouble(n * step));
        }
    }
    // Unknown classes, PlayZero and PlayWave when the fast reading failed, ProbeCommand and rows
    // from R_PTrigDelay on read their overhead attribute. Every other row answers 0.0.
    if (row < 0 || row == R_PlayZero || row == R_PlayWave || row == R_ProbeCommand || row >= R_PTrigDelay)
        return zyv::getattr(cmd, ZYV_NAME("overhead"));
    return zyv::borrow(zero_f);
}

}  // namespace qa
