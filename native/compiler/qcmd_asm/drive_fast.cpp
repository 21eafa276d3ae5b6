// Drive command words straight into a buffer, for our own record classes
// whose fields hold plain ints and floats.  Anything else (or any value that
// the object path would refuse) answers false, and the caller packs through
// the object path, which gives the result or the error.
#include "qcmd.hpp"

#include <cmath>
#include <cstring>

namespace qa {

namespace {

bool get_int(PyObject* self, PyObject* name, int64_t lo, int64_t hi, int64_t& out) {
    py::object v = own_attr(self, name);
    return v && plain_int(v.ptr(), lo, hi, out);
}
bool get_double(PyObject* self, PyObject* name, double& out) {
    py::object v = own_attr(self, name);
    return v && zyv::exact_double(v.ptr(), out);
}
bool fast_freq(double f, double rate, uint32_t& out) {
    double w = std::nearbyint(f / rate * 4294967296.0);
    if (!(w >= 0.0 && w <= 4294967295.0)) return false;
    out = static_cast<uint32_t>(w);
    return true;
}
bool fast_phase(double p, uint32_t& out) {
    double t = std::fmod(std::fmod(p / M_PI / 2.0, 1.0) + 1.0, 1.0);
    double w = std::nearbyint(t * 4294967296.0);
    if (!std::isfinite(w)) return false;
    out = w >= 4294967296.0 ? 0u : static_cast<uint32_t>(w);
    return true;
}
bool fast_head(PyObject* self, PyObject* key, int64_t& out) {
    py::object table = own_attr(self, ZYV_NAME("type2head"));
    if (!table || !PyDict_CheckExact(table.ptr()) || !str_keyed(table.ptr())) return false;
    PyObject* v = PyDict_GetItemWithError(table.ptr(), key);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    return plain_int(v, 0, 255, out);
}
// The ASCII lower-case form of a str, or nullptr (object path) otherwise.
py::object ascii_lower(PyObject* s) {
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return py::object();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
    bool lower = true;
    for (Py_ssize_t i = 0; i < n && lower; ++i) lower = !(p[i] >= 'A' && p[i] <= 'Z');
    if (lower) return zyv::borrow(s);
    std::string t(p, static_cast<size_t>(n));
    for (auto& ch : t)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return zyv::steal(PyUnicode_FromStringAndSize(t.data(), n));
}
void put(uint8_t* p, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
bool trunc_field(double q, uint64_t max, uint64_t& out) {
    if (!(q > -1.0 && q < static_cast<double>(max) + 1.0)) return false;
    out = static_cast<uint64_t>(std::trunc(q) < 0 ? 0 : std::trunc(q));
    return true;
}

}  // namespace

Conf snapshot_conf() {
    Conf c;
    py::object table = zyv::borrow(PyDict_GetItemWithError(refs.mdict, ZYV_NAME("global_config")));
    if (!table || !PyDict_CheckExact(table.ptr()) || !str_keyed(table.ptr())) {
        PyErr_Clear();
        return c;
    }
    const char* keys[5] = {"OUTSrate", "play_zero_step", "envelope_step", "capture_step", "max_capture_width"};
    double* dst[5] = {&c.outsrate, &c.play_zero_step, &c.envelope_step, &c.capture_step, &c.max_capture_width};
    for (int i = 0; i < 5; ++i) {
        PyObject* v = PyDict_GetItemString(table.ptr(), keys[i]);
        if (!v || !zyv::exact_double(v, *dst[i]) || *dst[i] == 0.0) return c;
    }
    c.ok = true;
    return c;
}

bool fast_drive_word(PyObject* self, int row, const Conf& c, uint8_t out[32]) {
    if (!c.ok) return false;
    uint64_t f[9] = {};
    int64_t a, b, d;
    switch (row) {
        case R_ZYVCommand:
        case R_Wait: break;
        case R_WaitTrig: f[0] = 244; break;
        case R_End: f[0] = 248; break;
        case R_Jump:
            if (!get_int(self, ZYV_NAME("ins_idx"), 0, 4294967295LL, a)) return false;
            f[0] = 24, f[3] = static_cast<uint64_t>(a);
            break;
        case R_JumpWithReg:
            if (!get_int(self, ZYV_NAME("reg"), 0, 255, a) || !get_int(self, ZYV_NAME("value"), 0, 4294967295LL, b) ||
                !get_int(self, ZYV_NAME("ins_idx"), 0, 4294967295LL, d))
                return false;
            f[0] = 40, f[1] = static_cast<uint64_t>(a), f[2] = static_cast<uint64_t>(b), f[3] = static_cast<uint64_t>(d);
            break;
        case R_JumpWithJudge: {
            if (!get_int(self, ZYV_NAME("mask"), 0, 65535, a) || !get_int(self, ZYV_NAME("value"), 0, 4294967295LL, b) ||
                !get_int(self, ZYV_NAME("ins_idx"), 0, 4294967295LL, d))
                return false;
            uint64_t v = (static_cast<uint64_t>(a) << 16) | static_cast<uint64_t>(b);
            if (v > 4294967295ULL) return false;
            f[0] = 40, f[1] = 16, f[2] = v, f[3] = static_cast<uint64_t>(d);
            break;
        }
        case R_Frame: {
            double fr;
            uint32_t w;
            if (!get_int(self, ZYV_NAME("frame_idx"), 0, 63, a) || !get_double(self, ZYV_NAME("freq"), fr) ||
                !fast_freq(fr, c.outsrate, w))
                return false;
            f[0] = 17, f[1] = static_cast<uint64_t>(a) * 4, f[2] = w;
            break;
        }
        case R_IncPhase: {
            double ph;
            uint32_t w;
            if (!get_int(self, ZYV_NAME("frame_idx"), 0, 63, a) || !get_double(self, ZYV_NAME("phase"), ph) ||
                !fast_phase(ph, w))
                return false;
            f[0] = 33, f[1] = static_cast<uint64_t>(a) * 4 + 1, f[2] = w;
            break;
        }
        case R_ResetF: {
            py::object type = own_attr(self, ZYV_NAME("type"));
            if (!type) return false;
            py::object key = ascii_lower(type.ptr());
            if (!key || !fast_head(self, key.ptr(), b) || !get_int(self, ZYV_NAME("frame_idx"), 0, 63, a)) return false;
            f[0] = static_cast<uint64_t>(b), f[1] = static_cast<uint64_t>(a) * 4;
            break;
        }
        case R_Mov: {
            py::object type = own_attr(self, ZYV_NAME("type"));
            if (!type || !PyUnicode_CheckExact(type.ptr()) || !fast_head(self, type.ptr(), d) ||
                !get_int(self, ZYV_NAME("reg"), 0, 255, a) || !get_int(self, ZYV_NAME("value"), 0, 4294967295LL, b))
                return false;
            f[0] = static_cast<uint64_t>(d), f[1] = static_cast<uint64_t>(a), f[2] = static_cast<uint64_t>(b);
            break;
        }
        case R_PlayZero: {
            py::object width = own_attr(self, ZYV_NAME("width"));
            if (!width) return false;
            double w;
            if (Py_TYPE(width.ptr()) == reinterpret_cast<PyTypeObject*>(refs.QNumber)) {
                py::object v = own_attr(width.ptr(), ZYV_NAME("value"));
                if (!v || !zyv::exact_double(v.ptr(), w)) return false;
            } else if (!zyv::exact_double(width.ptr(), w)) {
                return false;
            }
            double n = std::nearbyint(w / (c.play_zero_step / c.outsrate));
            if (!(n >= 0.0 && n <= 4294967295.0)) return false;
            f[0] = 68, f[3] = static_cast<uint64_t>(n);
            break;
        }
        case R_PlayWave: {
            if (!get_int(self, ZYV_NAME("frame_idx"), 0, 63, a)) return false;
            py::object sl = own_attr(self, ZYV_NAME("envelop_slice"));
            if (!sl || !PySlice_Check(sl.ptr())) return false;
            auto* s = reinterpret_cast<PySliceObject*>(sl.ptr());
            int64_t start, stop;
            const int64_t lim = 1LL << 53;
            if (!plain_int(s->start, -lim, lim, start) || !plain_int(s->stop, -lim, lim, stop)) return false;
            uint64_t addr, len, code;
            if (!trunc_field(static_cast<double>(start) / c.envelope_step, 4294967295ULL, addr) ||
                !trunc_field(static_cast<double>(stop - start) / c.envelope_step, 4294967295ULL, len))
                return false;
            double amp, fr, ph;
            uint32_t fw, pw;
            if (!get_double(self, ZYV_NAME("amp"), amp) || !trunc_field(amp * 32768.0, 65535, code) ||
                !get_double(self, ZYV_NAME("attach_freq"), fr) || !fast_freq(fr, c.outsrate, fw) ||
                !get_double(self, ZYV_NAME("attach_phase"), ph) || !fast_phase(ph, pw))
                return false;
            f[0] = 4, f[1] = static_cast<uint64_t>(a) * 4, f[2] = addr, f[3] = len, f[4] = code, f[7] = fw, f[8] = pw;
            break;
        }
        default: return false;
    }
    static const int W[9] = {1, 1, 4, 4, 2, 2, 2, 4, 4};
    std::memset(out, 0, 32);
    uint8_t* p = out;
    for (int k = 0; k < 9; ++k) {
        put(p, f[k], W[k]);
        p += W[k];
    }
    return true;
}

// ---------------------------------------------------------------- overhead
py::object overhead_of(PyObject* cmd, const Conf& c) {
    static PyObject* zero_f = PyFloat_FromDouble(0.0);
    int row = exact_row(cmd);
    if (row == R_PlayWave && c.ok) {
        // (stop - start) / 2 / OUTSrate
        py::object sl = own_attr(cmd, ZYV_NAME("envelop_slice"));
        int64_t start, stop;
        const int64_t lim = 1LL << 52;
        auto* s = sl ? reinterpret_cast<PySliceObject*>(sl.ptr()) : nullptr;
        if (s && PySlice_Check(sl.ptr()) && plain_int(s->start, -lim, lim, start) && plain_int(s->stop, -lim, lim, stop))
            return zyv::steal(PyFloat_FromDouble(static_cast<double>(stop - start) / 2.0 / c.outsrate));
    } else if (row == R_PlayZero && c.ok) {
        // round(float(width) / step) * step
        py::object width = own_attr(cmd, ZYV_NAME("width"));
        double w;
        if (width && PyFloat_CheckExact(width.ptr())) {
            w = PyFloat_AS_DOUBLE(width.ptr());
            double step = c.play_zero_step / c.outsrate;
            double n = std::nearbyint(w / step);
            if (std::fabs(n) < 9007199254740992.0) return zyv::steal(PyFloat_FromDouble(n * step));
        }
    }
    if (row < 0 || row == R_PlayZero || row == R_PlayWave || row == R_ProbeCommand || row >= R_PTrigDelay)
        return zyv::getattr(cmd, ZYV_NAME("overhead"));
    return zyv::borrow(zero_f);
}

}  // namespace qa
