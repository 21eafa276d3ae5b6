// Drive command words: the nine word values of each drive command (object
// path, any field values), the same words straight into a buffer for plain
// values of our own classes (fast path), the time a command occupies, and the
// envelope sample encoding.
#include "qcmd.hpp"

#include <cmath>
#include <cstring>

namespace qa {

void add_capture_methods(py::dict& ns);

namespace {

PyObject* zero() {
    static PyObject* z = PyLong_FromLong(0);
    return z;
}
py::object word(std::initializer_list<PyObject*> head) {
    PyObject* l = zyv::check(PyList_New(9));
    Py_ssize_t i = 0;
    for (PyObject* v : head) {
        Py_INCREF(v);
        PyList_SET_ITEM(l, i++, v);
    }
    for (; i < 9; ++i) {
        Py_INCREF(zero());
        PyList_SET_ITEM(l, i, zero());
    }
    return zyv::steal(l);
}
py::object attr(PyObject* self, PyObject* name) { return zyv::getattr(self, name); }
py::object mul(PyObject* a, long b) {
    py::object bb = py_int(b);
    return zyv::steal(PyNumber_Multiply(a, bb.ptr()));
}
py::object add(PyObject* a, long b) {
    py::object bb = py_int(b);
    return zyv::steal(PyNumber_Add(a, bb.ptr()));
}
std::string class_name(PyObject* self) {
    py::object n = zyv::getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), ZYV_NAME("__name__"));
    return std::string(zyv::utf8(n.ptr()));
}
std::string txt(PyObject* v) { return std::string(zyv::utf8(zyv::text(v).ptr())); }

// self.<static>(value): our own body for our exact classes, the method otherwise.
py::object norm_call(PyObject* self, int row, PyObject* name, PyObject* value, bool freq) {
    if (Py_TYPE(self) == S.cls[row]) return freq ? frequency_normalization32(value) : phase_normalization32(value);
    return zyv::call_method(self, name, value);
}

// type2head lookup with the refusal text shared by the frame reset and the move.
py::object head_of(PyObject* self, PyObject* key) {
    py::object table = attr(self, ZYV_NAME("type2head"));
    int has = PySequence_Contains(table.ptr(), key);
    if (has < 0) throw py::error_already_set();
    if (!has) {
        py::object keys = zyv::call_method(table.ptr(), ZYV_NAME("keys"));
        assembly_error(class_name(self) + ".type can only be one of " + txt(keys.ptr()));
    }
    return zyv::steal(PyObject_GetItem(table.ptr(), key));
}

// Idle play: round(float(width) / (play_zero_step / OUTSrate)) and the step.
std::pair<py::object, py::object> idle_steps(PyObject* self) {
    py::object pzs = cfg("play_zero_step"), rate = cfg("OUTSrate");
    py::object step = zyv::steal(PyNumber_TrueDivide(pzs.ptr(), rate.ptr()));
    py::object width = attr(self, ZYV_NAME("width"));
    py::object w = zyv::steal(PyNumber_Float(width.ptr()));
    return {round_div(w.ptr(), step.ptr()), step};
}

// A float that the numpy unsigned/signed 32-bit conversion would truncate;
// refused when it has no such value.
py::object trunc_u32(PyObject* q, const std::string& what) {
    double d = PyFloat_AsDouble(q);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(d > -1.0 && d < 4294967296.0))
        zyv::raise(PyExc_ValueError, what + " " + txt(q) + " does not fit an unsigned 32-bit field");
    return py_int(static_cast<long long>(std::trunc(d)));
}

py::object pack_obj(int row, PyObject* self) {
    switch (row) {
        case R_WaitTrig: return word({py_int(244).ptr()});
        case R_End: return word({py_int(248).ptr()});
        case R_Jump: return word({py_int(24).ptr(), zero(), zero(), attr(self, ZYV_NAME("ins_idx")).ptr()});
        case R_JumpWithReg:
            return word({py_int(40).ptr(), attr(self, ZYV_NAME("reg")).ptr(), attr(self, ZYV_NAME("value")).ptr(),
                         attr(self, ZYV_NAME("ins_idx")).ptr()});
        case R_JumpWithJudge: {
            py::object mask = attr(self, ZYV_NAME("mask"));
            py::object sh = zyv::steal(PyNumber_Lshift(mask.ptr(), py_int(16).ptr()));
            py::object value = attr(self, ZYV_NAME("value"));
            py::object v = zyv::steal(PyNumber_Or(sh.ptr(), value.ptr()));
            return word({py_int(40).ptr(), py_int(16).ptr(), v.ptr(), attr(self, ZYV_NAME("ins_idx")).ptr()});
        }
        case R_Frame: {
            py::object f1 = add(mul(attr(self, ZYV_NAME("frame_idx")).ptr(), 4).ptr(), 0);
            py::object f2 = norm_call(self, row, ZYV_NAME("frequency_normalization32"),
                                      attr(self, ZYV_NAME("freq")).ptr(), true);
            return word({py_int(17).ptr(), f1.ptr(), f2.ptr()});
        }
        case R_IncPhase: {
            py::object f1 = add(mul(attr(self, ZYV_NAME("frame_idx")).ptr(), 4).ptr(), 1);
            py::object f2 =
                norm_call(self, row, ZYV_NAME("phase_normalization32"), attr(self, ZYV_NAME("phase")).ptr(), false);
            return word({py_int(33).ptr(), f1.ptr(), f2.ptr()});
        }
        case R_ResetF: {
            py::object type = attr(self, ZYV_NAME("type"));
            py::object lower = zyv::call_method(type.ptr(), ZYV_NAME("lower"));
            py::object head = head_of(self, lower.ptr());
            py::object f1 = mul(attr(self, ZYV_NAME("frame_idx")).ptr(), 4);
            return word({head.ptr(), f1.ptr()});
        }
        case R_Mov: {
            py::object type = attr(self, ZYV_NAME("type"));
            py::object head = head_of(self, type.ptr());
            return word({head.ptr(), attr(self, ZYV_NAME("reg")).ptr(), attr(self, ZYV_NAME("value")).ptr()});
        }
        case R_PlayZero: {
            auto [n, step] = idle_steps(self);
            return word({py_int(68).ptr(), zero(), zero(), n.ptr()});
        }
        case R_PlayWave: {
            py::object f1 = mul(attr(self, ZYV_NAME("frame_idx")).ptr(), 4);
            py::object sl = attr(self, ZYV_NAME("envelop_slice"));
            py::object start = attr(sl.ptr(), ZYV_NAME("start")), stop = attr(sl.ptr(), ZYV_NAME("stop"));
            py::object step = cfg("envelope_step");
            py::object q1 = zyv::steal(PyNumber_TrueDivide(start.ptr(), step.ptr()));
            py::object addr = trunc_u32(q1.ptr(), class_name(self) + " envelope address");
            py::object span = zyv::steal(PyNumber_Subtract(stop.ptr(), start.ptr()));
            py::object q2 = zyv::steal(PyNumber_TrueDivide(span.ptr(), step.ptr()));
            py::object len = trunc_u32(q2.ptr(), class_name(self) + " envelope length");
            py::object amp = attr(self, ZYV_NAME("amp"));
            py::object a = zyv::steal(PyNumber_Multiply(amp.ptr(), py_int(32768).ptr()));
            double ad = PyFloat_AsDouble(a.ptr());
            if (ad == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (!(ad > -2147483649.0 && ad < 2147483648.0))
                zyv::raise(PyExc_ValueError, class_name(self) + " amplitude " + txt(amp.ptr()) +
                                                 " does not give a 32-bit amplitude code");
            py::object code = py_int(static_cast<long long>(std::trunc(ad)));
            py::object fw = norm_call(self, row, ZYV_NAME("frequency_normalization32"),
                                      attr(self, ZYV_NAME("attach_freq")).ptr(), true);
            py::object pw = norm_call(self, row, ZYV_NAME("phase_normalization32"),
                                      attr(self, ZYV_NAME("attach_phase")).ptr(), false);
            return word({py_int(4).ptr(), f1.ptr(), addr.ptr(), len.ptr(), code.ptr(), zero(), zero(), fw.ptr(),
                         pw.ptr()});
        }
        default: return word({zero()});
    }
}

// ---------------------------------------------------------------- fast path
bool get_int(PyObject* self, PyObject* name, int64_t lo, int64_t hi, int64_t& out) {
    PyObject* v = own_attr(self, name);
    return v && plain_int(v, lo, hi, out);
}
bool get_double(PyObject* self, PyObject* name, double& out) {
    PyObject* v = own_attr(self, name);
    return v && plain_double(v, out);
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
    PyObject* table = own_attr(self, ZYV_NAME("type2head"));
    if (!table || !PyDict_CheckExact(table)) return false;
    PyObject* v = PyDict_GetItemWithError(table, key);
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
    PyObject* table = PyDict_GetItemWithError(S.mdict, ZYV_NAME("global_config"));
    if (!table || !PyDict_CheckExact(table)) {
        PyErr_Clear();
        return c;
    }
    const char* keys[5] = {"OUTSrate", "play_zero_step", "envelope_step", "capture_step", "max_capture_width"};
    double* dst[5] = {&c.outsrate, &c.play_zero_step, &c.envelope_step, &c.capture_step, &c.max_capture_width};
    for (int i = 0; i < 5; ++i) {
        PyObject* v = PyDict_GetItemString(table, keys[i]);
        if (!v || !plain_double(v, *dst[i]) || *dst[i] == 0.0) return c;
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
            PyObject* type = own_attr(self, ZYV_NAME("type"));
            if (!type) return false;
            py::object key = ascii_lower(type);
            if (!key || !fast_head(self, key.ptr(), b) || !get_int(self, ZYV_NAME("frame_idx"), 0, 63, a)) return false;
            f[0] = static_cast<uint64_t>(b), f[1] = static_cast<uint64_t>(a) * 4;
            break;
        }
        case R_Mov: {
            PyObject* type = own_attr(self, ZYV_NAME("type"));
            if (!type || !PyUnicode_CheckExact(type) || !fast_head(self, type, d) ||
                !get_int(self, ZYV_NAME("reg"), 0, 255, a) || !get_int(self, ZYV_NAME("value"), 0, 4294967295LL, b))
                return false;
            f[0] = static_cast<uint64_t>(d), f[1] = static_cast<uint64_t>(a), f[2] = static_cast<uint64_t>(b);
            break;
        }
        case R_PlayZero: {
            PyObject* width = own_attr(self, ZYV_NAME("width"));
            if (!width) return false;
            double w;
            if (Py_TYPE(width) == reinterpret_cast<PyTypeObject*>(S.QNumber)) {
                PyObject* v = own_attr(width, ZYV_NAME("value"));
                if (!v || !plain_double(v, w)) return false;
            } else if (!plain_double(width, w)) {
                return false;
            }
            double n = std::nearbyint(w / (c.play_zero_step / c.outsrate));
            if (!(n >= 0.0 && n <= 4294967295.0)) return false;
            f[0] = 68, f[3] = static_cast<uint64_t>(n);
            break;
        }
        case R_PlayWave: {
            if (!get_int(self, ZYV_NAME("frame_idx"), 0, 63, a)) return false;
            PyObject* sl = own_attr(self, ZYV_NAME("envelop_slice"));
            if (!sl || !PySlice_Check(sl)) return false;
            auto* s = reinterpret_cast<PySliceObject*>(sl);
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
        PyObject* sl = own_attr(cmd, ZYV_NAME("envelop_slice"));
        int64_t start, stop;
        const int64_t lim = 1LL << 52;
        if (sl && PySlice_Check(sl) && plain_int(reinterpret_cast<PySliceObject*>(sl)->start, -lim, lim, start) &&
            plain_int(reinterpret_cast<PySliceObject*>(sl)->stop, -lim, lim, stop))
            return zyv::steal(PyFloat_FromDouble(static_cast<double>(stop - start) / 2.0 / c.outsrate));
    } else if (row == R_PlayZero && c.ok) {
        // round(float(width) / step) * step
        PyObject* width = own_attr(cmd, ZYV_NAME("width"));
        double w;
        if (width && PyFloat_CheckExact(width)) {
            w = PyFloat_AS_DOUBLE(width);
            double step = c.play_zero_step / c.outsrate;
            double n = std::nearbyint(w / step);
            if (std::fabs(n) < 9007199254740992.0) return zyv::steal(PyFloat_FromDouble(n * step));
        }
    }
    if (row < 0 || row == R_PlayZero || row == R_PlayWave || row == R_ProbeCommand || row >= R_PTrigDelay)
        return zyv::getattr(cmd, ZYV_NAME("overhead"));
    return zyv::borrow(zero_f);
}

namespace {

py::object m_check_attr(const Call&) { return py::none(); }
py::object m_pack_cmd(int row, const Call& c) { return pack_obj(row, c.self()); }
py::object m_bytes(const Call& c) {
    PyObject* self = c.self();
    int row = exact_row(self);
    if (row >= 0) {
        uint8_t out[32];
        if (fast_drive_word(self, row, snapshot_conf(), out))
            return zyv::steal(PyBytes_FromStringAndSize(reinterpret_cast<char*>(out), 32));
    }
    zyv::call_method(self, ZYV_NAME("_check_attr"));
    py::object lst = zyv::call_method(self, ZYV_NAME("_pack_cmd"));
    return zyv::call_method(self, ZYV_NAME("list2bytes"), lst.ptr());
}
py::object m_overhead_zero(const Call&) { return py::float_(0.0); }
py::object m_list2bytes(const Call& c) {
    PyObject* cmd = c.arg(0, ZYV_NAME("cmd"));
    if (!cmd) zyv::raise(PyExc_TypeError, "list2bytes() missing 1 required positional argument: 'cmd'");
    return drive_list2bytes(cmd);
}
py::object m_freq(const Call& c) {
    PyObject* v = c.arg(0, ZYV_NAME("freq"));
    if (!v) zyv::raise(PyExc_TypeError, "frequency_normalization32() missing 1 required positional argument: 'freq'");
    return frequency_normalization32(v);
}
py::object m_phase(const Call& c) {
    PyObject* v = c.arg(0, ZYV_NAME("phase"));
    if (!v) zyv::raise(PyExc_TypeError, "phase_normalization32() missing 1 required positional argument: 'phase'");
    return phase_normalization32(v);
}
py::object m_zero_overhead(const Call& c) {
    auto [n, step] = idle_steps(c.self());
    return zyv::steal(PyNumber_Multiply(n.ptr(), step.ptr()));
}
py::object m_wave_overhead(const Call& c) {
    py::object sl = attr(c.self(), ZYV_NAME("envelop_slice"));
    py::object start = attr(sl.ptr(), ZYV_NAME("start")), stop = attr(sl.ptr(), ZYV_NAME("stop"));
    py::object span = zyv::steal(PyNumber_Subtract(stop.ptr(), start.ptr()));
    py::object half = zyv::steal(PyNumber_TrueDivide(span.ptr(), py_int(2).ptr()));
    py::object rate = cfg("OUTSrate");
    return zyv::steal(PyNumber_TrueDivide(half.ptr(), rate.ptr()));
}

// ---------------------------------------------------------------- envelope
bool module_flag(const char* name) {
    PyObject* v = PyDict_GetItemString(S.mdict, name);
    if (!v) return false;
    int t = PyObject_IsTrue(v);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// samples × quant as dtype, refusing products that the conversion cannot hold.
py::object encode_samples(PyObject* self, PyObject* samples, PyObject* quant, PyObject* dtype) {
    double q;
    if (dtype == S.np_int16 && plain_double(quant, q) && PyObject_TypeCheck(samples, reinterpret_cast<PyTypeObject*>(S.ndarray))) {
        Py_buffer view;
        if (PyObject_GetBuffer(samples, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
            struct Release {
                Py_buffer* v;
                ~Release() { PyBuffer_Release(v); }
            } rel{&view};
            std::string_view fmt = view.format ? view.format : "B";
            if ((fmt == "d" || fmt == "f") && view.len % view.itemsize == 0) {
                Py_ssize_t n = view.len / view.itemsize;
                py::object out = zyv::steal(PyBytes_FromStringAndSize(nullptr, n * 2));
                auto* o = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.ptr()));
                bool ok = true;
                for (Py_ssize_t i = 0; i < n && ok; ++i) {
                    double p;
                    if (fmt == "d") {
                        p = static_cast<const double*>(view.buf)[i] * q;
                    } else {
                        p = static_cast<double>(static_cast<const float*>(view.buf)[i] * static_cast<float>(q));
                    }
                    ok = p > -32769.0 && p < 32768.0;
                    int16_t s = ok ? static_cast<int16_t>(std::trunc(p)) : 0;
                    uint16_t u = static_cast<uint16_t>(s);
                    o[2 * i] = static_cast<uint8_t>(u), o[2 * i + 1] = static_cast<uint8_t>(u >> 8);
                }
                if (ok) return out;
            }
        } else {
            PyErr_Clear();
        }
    }
    // Any other array, scale or sample type: numpy arithmetic, checked first.
    py::module_ np = py::reinterpret_borrow<py::module_>(S.np);
    py::object prod = np.attr("asarray")(zyv::steal(PyNumber_Multiply(samples, quant)));
    py::object dt = np.attr("dtype")(py::handle(dtype));
    if (py::bool_(np.attr("issubdtype")(dt, np.attr("integer"))) && py::int_(prod.attr("size")).cast<long long>() > 0) {
        std::string kind = py::str(prod.attr("dtype").attr("kind"));
        bool bad = false;
        if (kind == "f" || kind == "c") bad = !py::bool_(np.attr("isfinite")(prod).attr("all")());
        if (!bad && (kind == "f" || kind == "c" || kind == "i" || kind == "u")) {
            py::object info = np.attr("iinfo")(dt);
            py::object real = kind == "c" ? prod.attr("real") : prod;
            py::object lo = real.attr("min")(), hi = real.attr("max")();
            py::object lim_lo = py::int_(info.attr("min")) - py::int_(1), lim_hi = py::int_(info.attr("max")) + py::int_(1);
            bad = py::bool_(lo <= lim_lo) || py::bool_(hi >= lim_hi);
        }
        if (bad)
            zyv::raise(PyExc_ValueError, class_name(self) + ".envelop samples scaled by envelope_quant " + txt(quant) +
                                             " must be finite and fit " + txt(dt.ptr()));
    }
    return prod.attr("astype")(py::handle(dtype)).attr("tobytes")();
}

py::object m_envelop_bytes(const Call& c) {
    PyObject* self = c.self();
    py::object env = attr(self, ZYV_NAME("envelop"));
    py::object samples;
    if (module_flag("HAS_WAVEFORM")) {
        PyObject* wf = PyDict_GetItemString(S.mdict, "wf");
        if (!wf) zyv::raise(PyExc_NameError, "name 'wf' is not defined");
        py::object waveform = attr(wf, ZYV_NAME("Waveform"));
        int is = PyObject_IsInstance(env.ptr(), waveform.ptr());
        if (is < 0) throw py::error_already_set();
        if (is) {
            py::object start = attr(env.ptr(), ZYV_NAME("start")), stop = attr(env.ptr(), ZYV_NAME("stop"));
            if (start.is_none() || stop.is_none())
                assembly_error("When the type of " + class_name(self) +
                               ".envelop is wf.Waveform, it must have start and stop attributes");
            py::object rate = cfg("OUTSrate");
            samples = zyv::call_method(env.ptr(), ZYV_NAME("sample"), rate.ptr());
        }
    }
    if (!samples) {
        if (!PyObject_TypeCheck(env.ptr(), reinterpret_cast<PyTypeObject*>(S.ndarray)))
            assembly_error("The type of " + class_name(self) + ".envelop must be one of np.ndarray or wf.Waveform");
        samples = env;
    }
    py::object quant = cfg("envelope_quant"), dtype = cfg("envelope_dtype");
    return encode_samples(self, samples.ptr(), quant.ptr(), dtype.ptr());
}

}  // namespace

void add_drive_methods(int row, py::dict& ns) {
    if (row == R_ZYVCommand) {
        zyv::def_method(ns, "_check_attr", zyv::entry<m_check_attr>);
        zyv::def_method(ns, "__bytes__", zyv::entry<m_bytes>);
        ns["_pack_cmd"] = row_method("_pack_cmd", row_entry<m_pack_cmd>, row);
        zyv::def_property(ns, "overhead", zyv::entry<m_overhead_zero>);
        zyv::def_staticmethod(ns, "list2bytes", zyv::entry<m_list2bytes>);
        zyv::def_staticmethod(ns, "frequency_normalization32", zyv::entry<m_freq>);
        zyv::def_staticmethod(ns, "phase_normalization32", zyv::entry<m_phase>);
        return;
    }
    if (row == R_Envelop) {
        zyv::def_method(ns, "__bytes__", zyv::entry<m_envelop_bytes>);
        return;
    }
    if (row == R_Capture) {
        add_capture_methods(ns);
        return;
    }
    ns["_pack_cmd"] = row_method("_pack_cmd", row_entry<m_pack_cmd>, row);
    if (row == R_PlayZero) zyv::def_property(ns, "overhead", zyv::entry<m_zero_overhead>);
    if (row == R_PlayWave) zyv::def_property(ns, "overhead", zyv::entry<m_wave_overhead>);
}

}  // namespace qa
