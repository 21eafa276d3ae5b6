// Probe command words: the probe records' word values, the capture's length
// and its one or three probe words, with a buffer fast path for plain values.
#include "qcmd.hpp"

#include <cmath>
#include <cstring>

namespace qa {

// The parameter lists of the probe records' methods.
constexpr zyv::Params<1> kList2Bytes{"_ProbeCommand.list2bytes", false, 1, {"cmd"}};

namespace {

// Text of an object as a std::string; it words the width error of the capture's object path.
std::string txt(PyObject* v) { return std::string(zyv::utf8(zyv::text(v).ptr())); }
// self.ch_flag[key], read through getattr and the mapping protocol. A subclass's attribute or a
// replaced table of any mapping type answers as the interpreter would.
py::object flag(PyObject* self, PyObject* key) {
    py::object table = zyv::getattr(self, ZYV_NAME("ch_flag"));
    return zyv::steal(PyObject_GetItem(table.ptr(), key));
}

// ---------------------------------------------------------------- layouts
// A probe word: eight 16-bit fields, field 0 in the last two bytes.  What a
// field holds, read by the object path (Python values, the interpreter's
// errors) and by the fast path (plain values only) from the same rows.
enum class PFld : uint8_t {
    zero,
    constant,     // the number k (opcodes)
    attr,         // the attribute `key`, as it is
    flag,         // ch_flag[key]
    delay_steps,  // round(float(delay) / 16e-9)
    cap_delay,    // the capture's delay steps d
    cap_len,      // the capture's length L
    cap_rest,     // L - d
};
// kind selects the reading. k is read only by constant, and key/name only by attr and flag. The
// capture kinds take their numbers from the capture, not from the field.
struct PField {
    PFld kind = PFld::zero;
    long k = 0;
    const char* key = nullptr;
    PyObject* name = nullptr;  // `key` interned, when the table is built
};
using ProbeWord = std::array<PField, 8>;

// row is indexed by Row. Rows left unset hold eight zero fields, so _ProbeCommand and
// _QInsPWaitTrig pack to sixteen zero bytes.
struct ProbeLayouts {
    ProbeWord row[N_ROWS]{};       // one word per probe record (zeros by default)
    std::vector<ProbeWord> delayed;  // a capture with a positive delay: three words
    std::vector<ProbeWord> plain;    // any other capture: one word
};
// Built once on first use, as a function-local static. The interned names are made then, so the
// first call must come with the interpreter running.
const ProbeLayouts& layouts() {
    static const ProbeLayouts t = [] {
        ProbeLayouts x;
        auto c = [](long k) { return PField{PFld::constant, k}; };
        auto f = [](const char* key) { return PField{PFld::flag, 0, key, zyv::interned(key)}; };
        const PField z{}, d{PFld::cap_delay}, L{PFld::cap_len}, rest{PFld::cap_rest};
        // Field 0 is the opcode, field 1 the channel flag and field 7 the delay in 16 ns steps.
        // Field 7 lands in the word's first two bytes.
        x.row[R_PTrigDelay] = {c(1), f("all"), z, z, z, z, z, PField{PFld::delay_steps}};
        // Only four fields are listed; the aggregate initialisation leaves fields 4 to 7 as zero
        // PFields.
        x.row[R_PJump] = {c(3), z, z, PField{PFld::attr, 0, "ins_idx", zyv::interned("ins_idx")}};
        // With d = 10 and L = 62, the three words carry field 7 = 10 (flag "da"), then field 5 =
        // 62 and field 7 = 52 (flag "all"), then field 5 = 62 and field 7 = 10 (flag "ad").
        x.delayed = {{c(2), f("da"), z, z, z, z, z, d}, {c(2), f("all"), z, z, z, L, z, rest},
                     {c(2), f("ad"), z, z, z, L, z, d}};
        // Without a positive delay, one word carries L in both field 5 and field 7.
        x.plain = {{c(2), f("all"), z, z, z, L, z, L}};
        return x;
    }();
    return t;
}

// The capture's delay steps and length, for its words.
struct CapObj {
    py::object d, L;
};

// The object path returns the field's Python value with no range check, and packing later refuses
// what does not fit. cap is read only by the three capture kinds, so the non-capture rows pass
// null.
py::object pfield_obj(PyObject* self, const PField& f, const CapObj* cap) {
    switch (f.kind) {
        case PFld::zero: return zyv::borrow(zero());
        case PFld::constant: return py_int(f.k);
        case PFld::attr: return zyv::getattr(self, f.name);
        case PFld::flag: return flag(self, f.name);
        case PFld::delay_steps: {
            py::object delay = zyv::getattr(self, ZYV_NAME("delay"));
            py::object d = zyv::steal(PyNumber_Float(delay.ptr()));
            // Made once and kept for the process; the 16e-9 step here is the same one that
            // overhead reports.
            static PyObject* step = PyFloat_FromDouble(16e-9);
            // float(delay) first, so any object with a float form works, then round(d / 16e-9)
            // with the interpreter's arithmetic and errors.
            return round_div(d.ptr(), step);
        }
        case PFld::cap_delay: return cap->d;
        case PFld::cap_len: return cap->L;
        // A Python subtraction that may go negative; the range is left to the packer.
        case PFld::cap_rest: return zyv::steal(PyNumber_Subtract(cap->L.ptr(), cap->d.ptr()));
    }
    return zyv::borrow(zero());
}
// Eight values in field order, field 0 first. PyList_SET_ITEM takes over the reference each
// release() hands it.
py::object word_obj(PyObject* self, const ProbeWord& w, const CapObj* cap = nullptr) {
    py::object out = zyv::steal(PyList_New(8));
    for (size_t k = 0; k < 8; ++k)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), pfield_obj(self, w[k], cap).release().ptr());
    return out;
}

py::object probe_pack_obj(int row, PyObject* self) { return word_obj(self, layouts().row[row]); }

// Checks nothing. It exists so that __bytes__ can call it by name and a subclass can put its
// checks there.
py::object m_check_attr(const Call& c) {
    zyv::no_args(c, "_ProbeCommand._check_attr");
    return py::none();
}
// Registered once per probe row through row_fn, so each class packs its own row's layout.
py::object m_pack_cmd(int row, const Call& c) {
    zyv::no_args(c, row_qualname(row, RM_pack_cmd));
    return probe_pack_obj(row, c.self());
}
// For an exact record class, the fast path is tried first. A false result, or any subclass, runs
// _check_attr, _pack_cmd and list2bytes by name, in that order, so a subclass's overrides and the
// interpreter's errors take effect.
py::object m_bytes(const Call& c) {
    zyv::no_args(c, "_ProbeCommand.__bytes__");
    PyObject* self = c.self();
    int row = exact_row(self);
    if (row >= 0) {
        std::string out;
        if (fast_probe_words(self, row, snapshot_conf(), out))
            return zyv::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    }
    zyv::call_method(self, ZYV_NAME("_check_attr"));
    py::object lst = zyv::call_method(self, ZYV_NAME("_pack_cmd"));
    return zyv::call_method(self, ZYV_NAME("list2bytes"), lst.ptr());
}
py::object m_overhead(const Call& c) {
    zyv::no_args(c, "_ProbeCommand.overhead");
    return py::float_(16e-9);
}
// A static method with the single parameter cmd, bound by kList2Bytes.
py::object m_list2bytes(const Call& c) {
    auto [cmd] = zyv::bound(c, kList2Bytes);
    return probe_list2bytes(cmd);
}

// ---------------------------------------------------------------- capture
py::object cap_len_value(PyObject* self) {
    // width passes through zyv::packed_number before the division. The result is round(width /
    // capture_step) in the interpreter's arithmetic, with capture_step read from global_config on
    // each call.
    py::object width = zyv::packed_number(zyv::getattr(self, ZYV_NAME("width")).ptr());
    py::object step = cfg(ZYV_NAME("capture_step"));
    return round_div(width.ptr(), step.ptr());
}
py::object m_cap_len(const Call& c) {
    zyv::no_args(c, "QInsCapture.__len__");
    return cap_len_value(c.self());
}

// The object path of a capture. It refuses a width above max_capture_width with AssemblyError,
// then rounds the delay and width to capture steps. It builds one or three words as lists and
// packs each one before joining them.
py::object cap_bytes_obj(PyObject* self) {
    py::object width = zyv::packed_number(zyv::getattr(self, ZYV_NAME("width")).ptr());
    py::object maxw = cfg(ZYV_NAME("max_capture_width"));
    // A failing comparison propagates its error. Only the upper bound of width is tested here.
    int gt = PyObject_RichCompareBool(width.ptr(), maxw.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt) assembly_error("Wide range " + txt(maxw.ptr()) + " when " + txt(width.ptr()) + " exceeds the maximum capture");
    py::object step = cfg(ZYV_NAME("capture_step"));
    py::object pd = zyv::packed_number(zyv::getattr(self, ZYV_NAME("probe_delay")).ptr());
    py::object d = round_div(pd.ptr(), step.ptr());
    py::object L = round_div(width.ptr(), step.ptr());
    // Only a rounded delay above zero picks the three words. A probe_delay under half a capture
    // step rounds to 0, and a negative one stays negative; both give the single plain word.
    int pos = PyObject_RichCompareBool(d.ptr(), zero(), Py_GT);
    if (pos < 0) throw py::error_already_set();
    CapObj cap{d, L};
    std::vector<py::object> lists;
    for (const ProbeWord& w : pos ? layouts().delayed : layouts().plain) lists.push_back(word_obj(self, w, &cap));
    // An exact QInsCapture packs with probe_list2bytes directly. A subclass goes through
    // list2bytes by name, so its override is used.
    bool exact = Py_TYPE(self) == refs().cls[R_Capture];
    py::list parts;
    for (auto& l : lists)
        parts.append(exact ? probe_list2bytes(l.ptr()) : zyv::call_method(self, ZYV_NAME("list2bytes"), l.ptr()));
    // b"".join over the packed words.
    return zyv::call_method(py::bytes("").ptr(), ZYV_NAME("join"), parts.ptr());
}
py::object m_cap_bytes(const Call& c) {
    zyv::no_args(c, "QInsCapture.__bytes__");
    PyObject* self = c.self();
    // Only the exact class takes the fast path. A false result falls through to the object path,
    // which raises the errors the fast path declined to word.
    if (Py_TYPE(self) == refs().cls[R_Capture]) {
        std::string out;
        if (fast_probe_words(self, R_Capture, snapshot_conf(), out))
            return zyv::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    }
    return cap_bytes_obj(self);
}

// ---------------------------------------------------------------- fast path
bool flag_value(PyObject* table, PyObject* key, uint64_t& out) {
    // A null result comes both for a missing key and for an error. Either way the error is cleared
    // and false sends the word to the object path, which raises it properly.
    PyObject* v = PyDict_GetItemWithError(table, key);  // str keys only: no user code runs
    int64_t x;
    if (!v) {
        PyErr_Clear();
        return false;
    }
    if (!plain_int(v, 0, 65535, x)) return false;
    out = static_cast<uint64_t>(x);
    return true;
}
// Field k goes to bytes 2(7-k) and 2(7-k)+1, low byte first. Field 0 = 2 gives byte 14 = 2 and
// byte 15 = 0, and field 7 fills bytes 0 and 1.
void put_word(std::string& out, const uint64_t f[8]) {
    char w[16];
    for (int k = 0; k < 8; ++k) {
        w[2 * (7 - k)] = static_cast<char>(f[k] & 0xff);
        w[2 * (7 - k) + 1] = static_cast<char>((f[k] >> 8) & 0xff);
    }
    out.append(w, 16);
}
bool steps(double num, double den, int64_t& out) {
    // nearbyint rounds ties to even under the default rounding mode, as round() does on floats.
    double r = std::nearbyint(num / den);
    // The negated test also rejects NaN, since both comparisons are false for it. The bounds keep
    // the int64 cast defined for infinities and huge quotients.
    if (!(r > -4e18 && r < 4e18)) return false;
    out = static_cast<int64_t>(r);
    return true;
}

}  // namespace

namespace {

// The fast reading of one field; `table` is the instance's ch_flag (an exact
// dict with str keys only) when a field needs it.
bool pfield_fast(PyObject* self, const PField& f, PyObject* table, int64_t d, int64_t L, uint64_t& out) {
    switch (f.kind) {
        case PFld::zero: out = 0; return true;
        case PFld::constant: out = static_cast<uint64_t>(f.k); return true;
        case PFld::attr: {
            // Reads only the instance's dict; a missing attribute returns false instead of an
            // error.
            py::object v = zyv::instance_attr(self, f.name);
            int64_t x;
            if (!v || !plain_int(v.ptr(), 0, 65535, x)) return false;
            out = static_cast<uint64_t>(x);
            return true;
        }
        // table is null unless ch_flag is an exact dict with str keys, and null declines the
        // field.
        case PFld::flag: return table && flag_value(table, f.name, out);
        case PFld::delay_steps: {
            py::object delay = zyv::instance_attr(self, ZYV_NAME("delay"));
            if (!delay) return false;
            double x;
            // An exact QNumber contributes its value attribute. Any other type must itself pass
            // zyv::exact_double.
            if (Py_TYPE(delay.ptr()) == reinterpret_cast<PyTypeObject*>(refs().QNumber)) {
                py::object v = zyv::instance_attr(delay.ptr(), ZYV_NAME("value"));
                if (!v || !zyv::exact_double(v.ptr(), x)) return false;
            } else if (!zyv::exact_double(delay.ptr(), x)) {
                return false;
            }
            int64_t n;
            if (!steps(x, 16e-9, n) || n < 0 || n > 65535) return false;
            out = static_cast<uint64_t>(n);
            return true;
        }
        // The cast happens before the range test, but an out-of-range d or L still returns false.
        // cap_rest fails when d exceeds L.
        case PFld::cap_delay: out = static_cast<uint64_t>(d); return d >= 0 && d <= 65535;
        case PFld::cap_len: out = static_cast<uint64_t>(L); return L >= 0 && L <= 65535;
        case PFld::cap_rest: out = static_cast<uint64_t>(L - d); return L - d >= 0 && L - d <= 65535;
    }
    return false;
}

bool words_fast(PyObject* self, const ProbeWord* words, size_t n, int64_t d, int64_t L, std::string& out) {
    // The table is held so the borrowed pointer t stays valid while all the words are made.
    py::object table = zyv::instance_attr(self, ZYV_NAME("ch_flag"));  // held: read while the words are made
    // A dict with only exact str keys runs no user code on lookup, so the fast reading sees what
    // the object path would.
    PyObject* t = table && PyDict_CheckExact(table.ptr()) && str_keyed(table.ptr()) ? table.ptr() : nullptr;
    size_t start = out.size();
    for (size_t i = 0; i < n; ++i) {
        uint64_t f[8];
        for (size_t k = 0; k < 8; ++k)
            if (!pfield_fast(self, words[i][k], t, d, L, f[k])) {
                // On any failed field, out is cut back to its length on entry. No partial words
                // remain, and whatever the caller had appended before is kept.
                out.resize(start);
                return false;
            }
        put_word(out, f);
    }
    return true;
}

}  // namespace

bool fast_probe_words(PyObject* self, int row, const Conf& c, std::string& out) {
    // These probe rows need neither the configuration nor the capture numbers; d and L are passed
    // as 0 and go unread.
    if (row == R_ProbeCommand || row == R_PWaitTrig || row == R_PJump || row == R_PTrigDelay)
        return words_fast(self, &layouts().row[row], 1, 0, 0, out);
    // A capture needs the configuration snapshot; a snapshot not marked ok declines.
    if (row != R_Capture || !c.ok) return false;
    double w, pd;
    py::object wo = zyv::instance_attr(self, ZYV_NAME("width"));
    py::object po = zyv::instance_attr(self, ZYV_NAME("probe_delay"));
    // The negated comparison also sends a NaN width to the object path. A width below zero is
    // caught later by the range check on L.
    if (!wo || !po || !zyv::exact_double(wo.ptr(), w) || !zyv::exact_double(po.ptr(), pd) ||
        !(w <= c.max_capture_width))
        return false;
    int64_t d, L;
    if (!steps(pd, c.capture_step, d) || !steps(w, c.capture_step, L)) return false;
    // The layout is chosen as in the object path: a d above zero gives three words, any other d
    // gives one.
    const std::vector<ProbeWord>& words = d > 0 ? layouts().delayed : layouts().plain;
    return words_fast(self, words.data(), words.size(), d, L, out);
}

py::object capture_len(PyObject* cap) {
    // Goes through len(), so a subclass's __len__ applies. A negative size means an error is
    // already set.
    Py_ssize_t n = PyObject_Size(cap);
    if (n < 0) throw py::error_already_set();
    return zyv::steal(PyLong_FromSsize_t(n));
}

namespace {

using zyv::entry;
using zyv::descriptor_entry;
namespace row = zyv::row;

const char* const kList2BytesDoc =
    "Packs the eight 16-bit values of the list cmd into a 16-byte probe word (value 0 in the last two bytes).";
const zyv::Member kCapture[] = {
    row::descriptor("__len__", descriptor_entry<m_cap_len>,
                    "The capture width in whole capture steps: width / capture_step (seconds / seconds), rounded."),
    row::descriptor("__bytes__", descriptor_entry<m_cap_bytes>,
                    "The capture's one or three 16-byte probe words (three when probe_delay rounds to one capture step or more)."),
    row::staticmethod("list2bytes", entry<m_list2bytes>, kList2Bytes, kList2BytesDoc),
};
// These rows are given only to _ProbeCommand itself; the probe subclasses inherit them.
const zyv::Member kProbeCommand[] = {
    row::descriptor("_check_attr", descriptor_entry<m_check_attr>, "Checks the fields before packing (none here)."),
    row::descriptor("__bytes__", descriptor_entry<m_bytes>,
                    "The 16-byte probe word: list2bytes of _pack_cmd(), after _check_attr()."),
    row::property("overhead", entry<m_overhead>, nullptr, "The time the command occupies, in seconds (16e-9)."),
    row::staticmethod("list2bytes", entry<m_list2bytes>, kList2Bytes, kList2BytesDoc),
};

}  // namespace

void add_capture_members(std::vector<zyv::Member>& rows) {
    rows.insert(rows.end(), std::begin(kCapture), std::end(kCapture));
}

// Every probe row, the base included, gets its own _pack_cmd descriptor bound to its row.
void add_probe_members(int row, std::vector<zyv::Member>& rows) {
    if (row == R_ProbeCommand) rows.insert(rows.end(), std::begin(kProbeCommand), std::end(kProbeCommand));
    rows.push_back({"_pack_cmd", zyv::Kind::descriptor, row_fn<m_pack_cmd>(row), {},
                    "The eight values of the command's 16-byte probe word, in field order."});
}

}  // namespace qa
