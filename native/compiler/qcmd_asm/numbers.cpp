// Numbers of the Q-command words: the QNumber delay holder, rounding as the
// interpreter rounds, frequency and phase words, and the two word packers.
#include "qcmd.hpp"

#include <cmath>
#include <cstring>

namespace qa {

// Looks up `key` in the module's config through the module namespace held in `refs().mdict`.
py::object cfg(PyObject* key) { return zyv::config_item(refs().mdict, key); }

// Needs `refs().AssemblyError`, which is set during module init.
[[noreturn]] void assembly_error(const std::string& message) { zyv::raise(refs().AssemblyError, message); }

py::object py_int(long long v) { return zyv::steal(PyLong_FromLongLong(v)); }

// Only an exact int qualifies, so bool and int subclasses return false. An overflow or a value
// outside [`lo`, `hi`] also returns false and leaves `out` untouched.
bool plain_int(PyObject* v, int64_t lo, int64_t hi, int64_t& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || x < lo || x > hi) return false;
    out = x;
    return true;
}

// When both operands convert exactly to doubles and the divisor is non-zero, rounds in C. Any
// other case uses Python true division and then `round`, so a zero divisor raises
// ZeroDivisionError.
py::object round_div(PyObject* num, PyObject* den) {
    double a, b;
    if (zyv::exact_double(num, a) && zyv::exact_double(den, b) && b != 0.0) return round_float(a / b);
    py::object q = zyv::steal(PyNumber_TrueDivide(num, den));
    return zyv::py_round(q.ptr());
}

// ---------------------------------------------------------------- words
static constexpr double TWO32 = 4294967296.0;

// Word = round(f / rate × 2^32), where `nearbyint` follows the current rounding mode (ties to even
// by default). For example, 100e6 at 2e9 gives 0.05 × 2^32 = 214748364.8, which rounds to
// 214748365. A frequency equal to the rate reaches 2^32 and is refused; NaN fails the test as
// well.
static bool freq_word_of(double f, double rate, uint32_t& out) {
    double w = std::nearbyint(f / rate * TWO32);
    if (!(w >= 0.0 && w <= 4294967295.0)) return false;
    out = static_cast<uint32_t>(w);
    return true;
}
[[noreturn]] static void freq_range_error(PyObject* freq, PyObject* rate) {
    zyv::raise(PyExc_ValueError, "frequency " + std::string(zyv::utf8(zyv::text(freq).ptr())) +
                                     " Hz does not fit the 32-bit frequency word (0 <= frequency < OUTSrate " +
                                     std::string(zyv::utf8(zyv::text(rate).ptr())) + ")");
}
// Returns false, leaving the work to the Python-arithmetic caller, when either value is not an
// exact double or the rate is zero. A frequency that is convertible but out of range raises
// ValueError here.
bool freq_word(PyObject* freq, uint32_t& out) {
    py::object rate = cfg(ZYV_NAME("OUTSrate"));
    double f, r;
    if (!zyv::exact_double(freq, f) || !zyv::exact_double(rate.ptr(), r) || r == 0.0) return false;
    if (!freq_word_of(f, r, out)) freq_range_error(freq, rate.ptr());
    return true;
}
// Returns the frequency word as an `np.uint32`. Values the C path cannot take are computed with
// Python arithmetic, multiplying by the int 2^32, and only the final product is converted to a
// double.
py::object frequency_normalization32(PyObject* value) {
    py::object number = zyv::packed_number(value);
    PyObject* freq = number.ptr();
    uint32_t w;
    if (!freq_word(freq, w)) {
        py::object rate = cfg(ZYV_NAME("OUTSrate"));
        py::object q = zyv::steal(PyNumber_TrueDivide(freq, rate.ptr()));
        py::object scale = zyv::steal(PyLong_FromLongLong(4294967296LL));
        py::object x = zyv::steal(PyNumber_Multiply(q.ptr(), scale.ptr()));
        double d = PyFloat_AsDouble(x.ptr());
        // -1.0 is a legitimate result, so only a pending error marks a failure.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        double rw = std::nearbyint(d);
        if (!(rw >= 0.0 && rw <= 4294967295.0)) freq_range_error(freq, rate.ptr());
        w = static_cast<uint32_t>(rw);
    }
    return zyv::call(refs().np_uint32, py::int_(w).ptr());
}

// The word of a phase given in turns (phase / pi / 2).
static uint32_t phase_word_of_turns(double t, PyObject* phase) {
    t = std::fmod(t, 1.0);
    t = std::fmod(t + 1.0, 1.0);
    double w = std::nearbyint(t * TWO32);
    if (!std::isfinite(w))
        zyv::raise(PyExc_ValueError,
                   "phase " + std::string(zyv::utf8(zyv::text(phase).ptr())) + " is not a finite number of radians");
    // Just under a whole turn rounds up to the full turn, which is phase 0.
    return w >= TWO32 ? 0u : static_cast<uint32_t>(w);
}
// The phase is in radians: for example, pi/2 is 0.25 turns, which gives the word 1073741824.
bool phase_word(PyObject* phase, uint32_t& out) {
    double p;
    if (!zyv::exact_double(phase, p)) return false;
    out = phase_word_of_turns(p / M_PI / 2.0, phase);
    return true;
}
// Returns the phase word as an `np.uint32`. Phases that are not exact doubles are converted to
// turns with Python division (by pi, then by 2) before the shared C rounding.
py::object phase_normalization32(PyObject* value) {
    py::object number = zyv::packed_number(value);
    PyObject* phase = number.ptr();
    uint32_t w;
    if (!phase_word(phase, w)) {
        // Created once on first use and never released.
        static PyObject* pi = PyFloat_FromDouble(M_PI);
        PyObject* two = zyv::int_const<2>();
        py::object a = zyv::steal(PyNumber_TrueDivide(phase, pi));
        py::object t = zyv::steal(PyNumber_TrueDivide(a.ptr(), two));
        double d = PyFloat_AsDouble(t.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        w = phase_word_of_turns(d, phase);
    }
    return zyv::call(refs().np_uint32, py::int_(w).ptr());
}

// ---------------------------------------------------------------- packers
// An integer-like value within [0, max], or false (the struct packer decides).
static bool field_value(PyObject* v, uint64_t max, uint64_t& out) {
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || x < 0 || static_cast<uint64_t>(x) > max) return false;
        out = static_cast<uint64_t>(x);
        return true;
    }
    if (!PyIndex_Check(v)) return false;
    PyObject* i = PyNumber_Index(v);
    if (!i) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (x == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (overflow || x < 0 || static_cast<uint64_t>(x) > max) return false;
    out = static_cast<uint64_t>(x);
    return true;
}
// Writes the low `width` bytes of `v`, lowest byte first.
static void put_le(uint8_t* p, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}


// The values are taken from the list once, as struct.pack(*cmd) takes them:
// an item's __index__ may change the list, but not what is packed.
py::object drive_list2bytes(PyObject* cmd) {
    zyv::require_list(cmd, "list2bytes", "cmd");
    py::object hold = zyv::steal(PyList_GetSlice(cmd, 0, PyList_GET_SIZE(cmd)));
    Py_ssize_t n = PyList_GET_SIZE(hold.ptr());
    if (n == 9) {
        uint8_t out[32] = {};
        uint8_t* p = out;
        bool ok = true;
        for (int k = 0; k < 9 && ok; ++k) {
            uint64_t v;
            int w = DRIVE_WIDTHS[k];
            // A field of `w` bytes allows values up to 2^(8w)-1; the 8-byte case is special-cased
            // because shifting by 64 bits is undefined.
            ok = field_value(PyList_GET_ITEM(hold.ptr(), k), w == 8 ? ~0ull : ((1ull << (8 * w)) - 1), v);
            if (ok) put_le(p, v, w);
            p += w;
        }
        if (ok) return zyv::steal(PyBytes_FromStringAndSize(reinterpret_cast<char*>(out), 32));
    }
    // The struct packer gives the result, or its own error, for anything else.
    py::object zero = py_int(0);
    // Slot 0 is left free for `PY_VECTORCALL_ARGUMENTS_OFFSET`. It is followed by the `n` items
    // and eight zeros, so 9 items make the 17 arguments the format needs; any other count gets
    // `struct.error` from the packer.
    std::vector<PyObject*> argv(static_cast<size_t>(n) + 9);
    for (Py_ssize_t i = 0; i < n; ++i) argv[static_cast<size_t>(i) + 1] = PyList_GET_ITEM(hold.ptr(), i);
    for (int i = 0; i < 8; ++i) argv[static_cast<size_t>(n) + 1 + i] = zero.ptr();
    return zyv::vcall(refs().drive_pack, argv.data() + 1, static_cast<size_t>(n + 8) | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// Field k is written at byte offset 2 × (7 - k), so the list is stored in reverse: [1, 0, 0, 0, 0,
// 0, 0, 0] puts 01 00 in bytes 14 and 15.
py::object probe_list2bytes(PyObject* cmd) {
    zyv::require_list(cmd, "list2bytes", "cmd");
    py::object hold = zyv::steal(PyList_GetSlice(cmd, 0, PyList_GET_SIZE(cmd)));
    Py_ssize_t n = PyList_GET_SIZE(hold.ptr());
    if (n == 8) {
        uint8_t out[16] = {};
        bool ok = true;
        for (int k = 0; k < 8 && ok; ++k) {
            uint64_t v;
            ok = field_value(PyList_GET_ITEM(hold.ptr(), k), 65535, v);
            if (ok) put_le(out + 2 * (7 - k), v, 2);
        }
        if (ok) return zyv::steal(PyBytes_FromStringAndSize(reinterpret_cast<char*>(out), 16));
    }
    std::vector<PyObject*> argv(static_cast<size_t>(n) + 1);
    // The items are placed in reverse here too, so the struct path packs the same layout as the
    // fast path.
    for (Py_ssize_t i = 0; i < n; ++i) argv[static_cast<size_t>(n - i)] = PyList_GET_ITEM(hold.ptr(), i);
    return zyv::vcall(refs().probe_pack, argv.data() + 1, static_cast<size_t>(n) | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// ---------------------------------------------------------------- QNumber
static py::object qn_init(const Call& c) {
    zyv::no_args(c, "QNumber.__init__");
    // Each instance starts with its own `value` of 0, set on the instance.
    zyv::setattr(c.self(), ZYV_NAME("value"), py_int(0).ptr());
    return py::none();
}
// self.value, once the call is known to take nothing else.
static py::object value_of(const Call& c, const char* qualname) {
    zyv::no_args(c, qualname);
    return zyv::getattr(c.self(), ZYV_NAME("value"));
}
static py::object qn_int(const Call& c) {
    return zyv::steal(PyNumber_Long(value_of(c, "QNumber.__int__").ptr()));
}
static py::object qn_float(const Call& c) {
    return zyv::steal(PyNumber_Float(value_of(c, "QNumber.__float__").ptr()));
}
static py::object qn_str(const Call& c) { return zyv::steal(PyObject_Str(value_of(c, "QNumber.__str__").ptr())); }
static py::object qn_bool(const Call& c) {
    return py::bool_(zyv::truth(value_of(c, "QNumber.__bool__").ptr()));
}
// Uses the type's `__name__`, so a subclass shows its own name, for example QNumber(0).
static py::object qn_repr(const Call& c) {
    zyv::no_args(c, "QNumber.__repr__");
    py::object name = zyv::getattr(reinterpret_cast<PyObject*>(Py_TYPE(c.self())), ZYV_NAME("__name__"));
    py::object v = zyv::steal(PyObject_Str(zyv::getattr(c.self(), ZYV_NAME("value")).ptr()));
    // `%U` requires str objects; both the name and the text of `value` are str.
    return zyv::steal(PyUnicode_FromFormat("%U(%U)", name.ptr(), v.ptr()));
}

using zyv::descriptor_entry;
using zyv::row::descriptor;

static const zyv::Member kQNumber[] = {
    descriptor("__init__", descriptor_entry<qn_init>, "Sets value to 0."),
    descriptor("__int__", descriptor_entry<qn_int>, "int(value)."),
    descriptor("__float__", descriptor_entry<qn_float>, "float(value)."),
    descriptor("__str__", descriptor_entry<qn_str>, "str(value)."),
    descriptor("__bool__", descriptor_entry<qn_bool>, "bool(value)."),
    descriptor("__repr__", descriptor_entry<qn_repr>, "The class name and str(value) in parentheses: QNumber(0)."),
};

// QNumber has no bases; the class is stored in `refs()` as well as on the module.
void install_numbers(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = "A mutable number holder: `value` (0 at first) read when a command that holds it is packed.";
    py::object cls = zyv::install_class("QNumber", py::make_tuple(), kQNumber, PyModule_GetName(m.ptr()), ns);
    m.attr("QNumber") = cls;
    refs().QNumber = cls.release().ptr();
}

}  // namespace qa
