// Drive command words through the objects: the nine word values of each drive
// command for any field values, the overheads, and the methods of the drive
// record classes.
#include "qcmd.hpp"

#include <cmath>
#include <cstring>

namespace qa {

// Builds drive command words through Python objects. drive_layout gives each record row nine
// FieldSpecs, field_obj turns each one into a Python value using the interpreter's own arithmetic
// and the config, and pack_obj collects them into the list that list2bytes packs. m_bytes tries
// fast_drive_word first and falls back to _check_attr, _pack_cmd and list2bytes, called as methods
// so subclass overrides run, only when that answers false. add_drive_members attaches these
// functions to the record classes. Envelop and Capture get their own sets, ZYVCommand gets its
// shared members, and it and every other row get a _pack_cmd, with an overhead property added for
// PlayZero and PlayWave.
void add_capture_members(std::vector<zyv::Member>& rows);

// The parameter lists of the drive records' methods.
constexpr zyv::Params<1> kList2Bytes{"ZYVCommand.list2bytes", false, 1, {"cmd"}};
constexpr zyv::Params<1> kFreqNorm{"ZYVCommand.frequency_normalization32", false, 1, {"freq"}};
constexpr zyv::Params<1> kPhaseNorm{"ZYVCommand.phase_normalization32", false, 1, {"phase"}};

namespace {

// Multiplies through the number protocol, so numpy integers and big ints behave as they would in
// Python.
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
    // An exact class runs the C++ body directly. A subclass goes through method lookup, so an
    // override of the static method is honored.
    if (Py_TYPE(self) == refs().cls[row]) return freq ? frequency_normalization32(value) : phase_normalization32(value);
    return zyv::call_method(self, name, value);
}

// type2head lookup with the refusal text shared by the frame reset and the move.
py::object head_of(PyObject* self, PyObject* key) {
    py::object table = zyv::getattr(self, ZYV_NAME("type2head"));
    // Tested with `in` first so an unknown type gets the message listing the table's keys rather
    // than a bare KeyError.
    int has = PySequence_Contains(table.ptr(), key);
    if (has < 0) throw py::error_already_set();
    if (!has) {
        py::object keys = zyv::call_method(table.ptr(), ZYV_NAME("keys"));
        assembly_error(class_name(self) + ".type can only be one of " + txt(keys.ptr()));
    }
    // The value is fetched by a second lookup after the membership test.
    return zyv::steal(PyObject_GetItem(table.ptr(), key));
}

// Idle play: round(float(width) / (play_zero_step / OUTSrate)) and the step.
std::pair<py::object, py::object> idle_steps(PyObject* self) {
    py::object pzs = cfg(ZYV_NAME("play_zero_step")), rate = cfg(ZYV_NAME("OUTSrate"));
    // step is play_zero_step / OUTSrate by true division. Returning it alongside the rounded count
    // lets the overhead be count * step.
    py::object step = zyv::steal(PyNumber_TrueDivide(pzs.ptr(), rate.ptr()));
    py::object width = zyv::getattr(self, ZYV_NAME("width"));
    py::object w = zyv::steal(PyNumber_Float(width.ptr()));
    return {round_div(w.ptr(), step.ptr()), step};
}

// A float as the numpy unsigned 32-bit scalar that truncates it; refused when
// it has no such value.
py::object trunc_u32(PyObject* q, const std::string& what) {
    double d = PyFloat_AsDouble(q);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // Checked before truncating. For example, 2.9 gives 2 and -0.5 gives 0, while -1.0 or 2**32
    // are refused.
    if (!(d > -1.0 && d < 4294967296.0))
        zyv::raise(PyExc_ValueError, what + " " + txt(q) + " does not fit an unsigned 32-bit field");
    return zyv::call(refs().np_uint32, py_int(static_cast<long long>(std::trunc(d))).ptr());
}

// self.<attr> * 4 (+ k)
py::object frame_field(PyObject* self, const FieldSpec& f) {
    // For example, frame_idx 3 gives 12, and with frame4_add and k = 1 it gives 13.
    py::object x4 = mul(zyv::getattr(self, ZYV_NAME("frame_idx")).ptr(), 4);
    return f.kind == Fld::frame4_add ? add(x4.ptr(), f.k) : x4;
}

// envelop_slice.start / step, or (stop - start) / step, as the uint32 scalar.
py::object envelope_field(PyObject* self, bool length) {
    py::object sl = zyv::getattr(self, ZYV_NAME("envelop_slice"));
    py::object start = zyv::getattr(sl.ptr(), ZYV_NAME("start"));
    py::object step = cfg(ZYV_NAME("envelope_step"));
    if (!length) {
        // For example, start 128 with envelope_step 64 gives address 2.
        py::object q = zyv::steal(PyNumber_TrueDivide(start.ptr(), step.ptr()));
        return trunc_u32(q.ptr(), class_name(self) + " envelope address");
    }
    py::object stop = zyv::getattr(sl.ptr(), ZYV_NAME("stop"));
    py::object span = zyv::steal(PyNumber_Subtract(stop.ptr(), start.ptr()));
    py::object q = zyv::steal(PyNumber_TrueDivide(span.ptr(), step.ptr()));
    return trunc_u32(q.ptr(), class_name(self) + " envelope length");
}

// amp * 32768 as the int32 scalar that truncates it; an amp that is a real
// number but no int or float is read as its float.
py::object amplitude_field(PyObject* self) {
    py::object amp = zyv::packed_number(zyv::getattr(self, ZYV_NAME("amp")).ptr());
    py::object a = zyv::steal(PyNumber_Multiply(amp.ptr(), py_int(32768).ptr()));
    double ad = PyFloat_AsDouble(a.ptr());
    if (ad == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // For example, amp 0.5 gives 16384 and amp -1.0 gives -32768. A code outside the int32 range
    // is refused with the amplitude in the message.
    if (!(ad > -2147483649.0 && ad < 2147483648.0))
        zyv::raise(PyExc_ValueError,
                   class_name(self) + " amplitude " + txt(amp.ptr()) + " does not give a 32-bit amplitude code");
    return zyv::call(refs().np_int32, py_int(static_cast<long long>(std::trunc(ad))).ptr());
}

py::object field_obj(int row, PyObject* self, const FieldSpec& f) {
    // Works through the same field kinds as field_fast, but builds Python objects and raises on
    // bad values instead of declining.
    switch (f.kind) {
        case Fld::zero: return zyv::borrow(zero());
        case Fld::constant: return py_int(f.k);
        case Fld::attr: return zyv::getattr(self, f.name);
        case Fld::frame4:
        case Fld::frame4_add: return frame_field(self, f);
        case Fld::freq:
            return norm_call(self, row, ZYV_NAME("frequency_normalization32"), zyv::getattr(self, f.name).ptr(),
                             true);
        case Fld::phase:
            return norm_call(self, row, ZYV_NAME("phase_normalization32"), zyv::getattr(self, f.name).ptr(),
                             false);
        case Fld::head: {
            py::object type = zyv::getattr(self, ZYV_NAME("type"));
            return head_of(self, type.ptr());
        }
        case Fld::head_lower: {
            py::object type = zyv::getattr(self, ZYV_NAME("type"));
            // Uses the type's own lower() method, so a type string of any str type or Unicode
            // content is handled.
            py::object lower = zyv::call_method(type.ptr(), ZYV_NAME("lower"));
            return head_of(self, lower.ptr());
        }
        case Fld::idle_steps: return idle_steps(self).first;
        case Fld::env_addr: return envelope_field(self, false);
        case Fld::env_len: return envelope_field(self, true);
        case Fld::amp_code: return amplitude_field(self);
        case Fld::judge: {
            py::object mask = zyv::getattr(self, ZYV_NAME("mask"));
            // (mask << 16) | value uses Python ints with no range check here. list2bytes decides
            // whether the value fits.
            py::object sh = zyv::steal(PyNumber_Lshift(mask.ptr(), py_int(16).ptr()));
            py::object value = zyv::getattr(self, ZYV_NAME("value"));
            return zyv::steal(PyNumber_Or(sh.ptr(), value.ptr()));
        }
    }
    // Reached only for a kind not listed above.
    return zyv::borrow(zero());
}

// The nine field values of the row's drive word, in field order.
py::object pack_obj(int row, PyObject* self) {
    const DriveLayout& layout = drive_layout(row);
    py::object out = zyv::steal(PyList_New(9));
    for (size_t k = 0; k < 9; ++k)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), field_obj(row, self, layout.f[k]).release().ptr());
    return out;
}

}  // namespace

namespace {

py::object m_check_attr(const Call& c) {
    // Takes no arguments and checks nothing. m_bytes calls it as a method, so a subclass's
    // override does run.
    zyv::no_args(c, "ZYVCommand._check_attr");
    return py::none();
}
py::object m_pack_cmd(int row, const Call& c) {
    zyv::no_args(c, row_qualname(row, RM_pack_cmd));
    return pack_obj(row, c.self());
}
py::object m_bytes(const Call& c) {
    zyv::no_args(c, "ZYVCommand.__bytes__");
    PyObject* self = c.self();
    int row = exact_row(self);
    if (row >= 0) {
        uint8_t out[32];
        // The config is snapshotted on every call, so changes to global_config are seen by the
        // next word.
        if (fast_drive_word(self, row, snapshot_conf(), out))
            return zyv::steal(PyBytes_FromStringAndSize(reinterpret_cast<char*>(out), 32));
    }
    // The fallback order is to check the fields, then pack the nine values, then turn them into
    // bytes.
    zyv::call_method(self, ZYV_NAME("_check_attr"));
    py::object lst = zyv::call_method(self, ZYV_NAME("_pack_cmd"));
    return zyv::call_method(self, ZYV_NAME("list2bytes"), lst.ptr());
}
py::object m_overhead_zero(const Call& c) {
    zyv::no_args(c, "ZYVCommand.overhead");
    // The base class occupies no time.
    return py::float_(0.0);
}
py::object m_list2bytes(const Call& c) {
    auto [cmd] = zyv::bound(c, kList2Bytes);
    return drive_list2bytes(cmd);
}
py::object m_freq(const Call& c) {
    auto [v] = zyv::bound(c, kFreqNorm);
    return frequency_normalization32(v);
}
py::object m_phase(const Call& c) {
    auto [v] = zyv::bound(c, kPhaseNorm);
    return phase_normalization32(v);
}
py::object m_zero_overhead(const Call& c) {
    // The overhead is the rounded step count times the step. For example, 5 steps of 2 ns give 10
    // ns.
    auto [n, step] = idle_steps(c.self());
    return zyv::steal(PyNumber_Multiply(n.ptr(), step.ptr()));
}
py::object m_wave_overhead(const Call& c) {
    py::object sl = zyv::getattr(c.self(), ZYV_NAME("envelop_slice"));
    py::object start = zyv::getattr(sl.ptr(), ZYV_NAME("start")), stop = zyv::getattr(sl.ptr(), ZYV_NAME("stop"));
    py::object span = zyv::steal(PyNumber_Subtract(stop.ptr(), start.ptr()));
    py::object half = zyv::steal(PyNumber_TrueDivide(span.ptr(), py_int(2).ptr()));
    py::object rate = cfg(ZYV_NAME("OUTSrate"));
    // Computes (stop - start) / 2 / OUTSrate with Python arithmetic, the same formula overhead_of
    // uses on its fast path.
    return zyv::steal(PyNumber_TrueDivide(half.ptr(), rate.ptr()));
}

}  // namespace

// The drive words of the records: one row each, read by the object path
// (pack_obj above) and by the fast path (drive_fast.cpp).
const DriveLayout& drive_layout(int row) {
    // Built once, on the first call. Rows not listed keep has false, so fast_drive_word declines
    // them.
    static const std::array<DriveLayout, N_ROWS> table = [] {
        using F = FieldSpec;
        auto c = [](long k) { return F{Fld::constant, k}; };
        auto a = [](const char* name) { return F{Fld::attr, 0, name, zyv::interned(name)}; };
        auto fw = [](const char* name) { return F{Fld::freq, 0, name, zyv::interned(name)}; };
        auto pw = [](const char* name) { return F{Fld::phase, 0, name, zyv::interned(name)}; };
        const F z{};
        std::array<DriveLayout, N_ROWS> t{};
        // Marks the row as having a word and fills fields in order from the first. Fields past
        // those listed keep their value-initialized defaults.
        auto row = [&](int r, std::initializer_list<F> fields) {
            t[static_cast<size_t>(r)].has = true;
            size_t k = 0;
            for (const F& f : fields) t[static_cast<size_t>(r)].f[k++] = f;
        };
        row(R_ZYVCommand, {});
        row(R_Wait, {});
        row(R_WaitTrig, {c(244)});
        row(R_End, {c(248)});
        row(R_Jump, {c(24), z, z, a("ins_idx")});
        row(R_JumpWithReg, {c(40), a("reg"), a("value"), a("ins_idx")});
        row(R_JumpWithJudge, {c(40), c(16), F{Fld::judge}, a("ins_idx")});
        row(R_Frame, {c(17), F{Fld::frame4_add, 0}, fw("freq")});
        row(R_IncPhase, {c(33), F{Fld::frame4_add, 1}, pw("phase")});
        row(R_ResetF, {F{Fld::head_lower}, F{Fld::frame4}});
        row(R_Mov, {F{Fld::head}, a("reg"), a("value")});
        row(R_PlayZero, {c(68), z, z, F{Fld::idle_steps}});
        // PlayWave is the only row that lists all nine fields.
        row(R_PlayWave, {c(4), F{Fld::frame4}, F{Fld::env_addr}, F{Fld::env_len}, F{Fld::amp_code}, z, z,
                         fw("attach_freq"), pw("attach_phase")});
        return t;
    }();
    // row must lie between 0 and N_ROWS - 1, since the index is not checked.
    return table[static_cast<size_t>(row)];
}

namespace {

using zyv::entry;
using zyv::descriptor_entry;
namespace row = zyv::row;

const zyv::Member kZYVCommand[] = {
    row::descriptor("_check_attr", descriptor_entry<m_check_attr>, "Checks the fields before packing (none here)."),
    row::descriptor("__bytes__", descriptor_entry<m_bytes>,
                    "The 32-byte drive word: list2bytes of _pack_cmd(), after _check_attr()."),
    row::property("overhead", entry<m_overhead_zero>, nullptr, "The time the command occupies, in seconds (0.0)."),
    row::staticmethod("list2bytes", entry<m_list2bytes>, kList2Bytes,
                      "Packs the nine word values of the list cmd into a 32-byte drive word (little-endian)."),
    row::staticmethod("frequency_normalization32", entry<m_freq>, kFreqNorm,
                      "The 32-bit word (numpy.uint32) of freq in hertz: freq / OUTSrate * 2**32, rounded."),
    row::staticmethod("phase_normalization32", entry<m_phase>, kPhaseNorm,
                      "The 32-bit word (numpy.uint32) of phase in radians: the fraction of a turn * 2**32, rounded."),
};
const zyv::Member kEnvelop[] = {
    row::descriptor("__bytes__", descriptor_entry<envelop_bytes>,
                    "The envelope's samples (an array or a waveform) as 16-bit integers."),
};
const zyv::Member kPlayZeroOverhead =
    row::property("overhead", entry<m_zero_overhead>, nullptr,
                  "The idle time, in seconds: width rounded to whole steps of play_zero_step / OUTSrate.");
const zyv::Member kPlayWaveOverhead =
    row::property("overhead", entry<m_wave_overhead>, nullptr,
                  "The play time, in seconds: the envelope's byte span read as 16-bit samples at OUTSrate.");

}  // namespace

void add_drive_members(int row, std::vector<zyv::Member>& rows) {
    // ZYVCommand gets its shared members and then falls through to receive _pack_cmd as well.
    if (row == R_ZYVCommand) {
        rows.insert(rows.end(), std::begin(kZYVCommand), std::end(kZYVCommand));
    } else if (row == R_Envelop) {
        rows.insert(rows.end(), std::begin(kEnvelop), std::end(kEnvelop));
        // Envelop and Capture return early, so neither gets a _pack_cmd.
        return;
    } else if (row == R_Capture) {
        add_capture_members(rows);
        return;
    }
    // row_fn binds the row into m_pack_cmd, so one function serves each class with that row's
    // layout.
    rows.push_back({"_pack_cmd", zyv::Kind::descriptor, row_fn<m_pack_cmd>(row), {},
                    "The nine values of the command's 32-byte drive word, in field order."});
    if (row == R_PlayZero) rows.push_back(kPlayZeroOverhead);
    if (row == R_PlayWave) rows.push_back(kPlayWaveOverhead);
}

}  // namespace qa
