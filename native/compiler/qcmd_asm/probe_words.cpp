// Probe command words: the probe records' word values, the capture's length
// and its one or three probe words, with a buffer fast path for plain values.
#include "qcmd.hpp"

#include <cmath>
#include <cstring>

namespace qa {

namespace {

py::object word8(std::initializer_list<PyObject*> vals) { return field_list(8, vals); }
std::string txt(PyObject* v) { return std::string(zyv::utf8(zyv::text(v).ptr())); }
py::object flag(PyObject* self, const char* key) {
    py::object table = zyv::getattr(self, ZYV_NAME("ch_flag"));
    py::str k(key);
    return zyv::steal(PyObject_GetItem(table.ptr(), k.ptr()));
}

py::object probe_pack_obj(int row, PyObject* self) {
    switch (row) {
        case R_PTrigDelay: {
            py::object all = flag(self, "all");
            py::object delay = zyv::getattr(self, ZYV_NAME("delay"));
            py::object d = zyv::steal(PyNumber_Float(delay.ptr()));
            static PyObject* step = PyFloat_FromDouble(16e-9);
            py::object n = round_div(d.ptr(), step);
            return word8({py_int(1).ptr(), all.ptr(), zero(), zero(), zero(), zero(), zero(), n.ptr()});
        }
        case R_PJump:
            return word8({py_int(3).ptr(), zero(), zero(), zyv::getattr(self, ZYV_NAME("ins_idx")).ptr()});
        default: return word8({zero()});
    }
}

py::object m_check_attr(const Call& c) {
    zyv::no_args(c, "_ProbeCommand._check_attr");
    return py::none();
}
py::object m_pack_cmd(int row, const Call& c) { return probe_pack_obj(row, c.self()); }
py::object m_bytes(const Call& c) {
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
py::object m_list2bytes(const Call& c) {
    auto [cmd] = args_of<1>(c, "_ProbeCommand.list2bytes", false, {"cmd"});
    return probe_list2bytes(cmd);
}

// ---------------------------------------------------------------- capture
py::object cap_len_value(PyObject* self) {
    py::object width = zyv::getattr(self, ZYV_NAME("width"));
    py::object step = cfg(ZYV_NAME("capture_step"));
    return round_div(width.ptr(), step.ptr());
}
py::object m_cap_len(const Call& c) { return cap_len_value(c.self()); }

py::object cap_bytes_obj(PyObject* self) {
    py::object width = zyv::getattr(self, ZYV_NAME("width"));
    py::object maxw = cfg(ZYV_NAME("max_capture_width"));
    int gt = PyObject_RichCompareBool(width.ptr(), maxw.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt) assembly_error("Wide range " + txt(maxw.ptr()) + " when " + txt(width.ptr()) + " exceeds the maximum capture");
    py::object step = cfg(ZYV_NAME("capture_step"));
    py::object pd = zyv::getattr(self, ZYV_NAME("probe_delay"));
    py::object d = round_div(pd.ptr(), step.ptr());
    py::object L = round_div(width.ptr(), step.ptr());
    int pos = PyObject_RichCompareBool(d.ptr(), zero(), Py_GT);
    if (pos < 0) throw py::error_already_set();
    std::vector<py::object> lists;
    if (pos) {
        py::object rest = zyv::steal(PyNumber_Subtract(L.ptr(), d.ptr()));
        lists.push_back(word8({py_int(2).ptr(), flag(self, "da").ptr(), zero(), zero(), zero(), zero(), zero(), d.ptr()}));
        lists.push_back(word8({py_int(2).ptr(), flag(self, "all").ptr(), zero(), zero(), zero(), L.ptr(), zero(), rest.ptr()}));
        lists.push_back(word8({py_int(2).ptr(), flag(self, "ad").ptr(), zero(), zero(), zero(), L.ptr(), zero(), d.ptr()}));
    } else {
        lists.push_back(word8({py_int(2).ptr(), flag(self, "all").ptr(), zero(), zero(), zero(), L.ptr(), zero(), L.ptr()}));
    }
    bool exact = Py_TYPE(self) == refs.cls[R_Capture];
    py::list parts;
    for (auto& l : lists)
        parts.append(exact ? probe_list2bytes(l.ptr()) : zyv::call_method(self, ZYV_NAME("list2bytes"), l.ptr()));
    return zyv::call_method(py::bytes("").ptr(), ZYV_NAME("join"), parts.ptr());
}
py::object m_cap_bytes(const Call& c) {
    PyObject* self = c.self();
    if (Py_TYPE(self) == refs.cls[R_Capture]) {
        std::string out;
        if (fast_probe_words(self, R_Capture, snapshot_conf(), out))
            return zyv::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    }
    return cap_bytes_obj(self);
}

// ---------------------------------------------------------------- fast path
bool flag_value(PyObject* table, const char* key, uint64_t& out) {
    PyObject* v = PyDict_GetItemString(table, key);
    int64_t x;
    if (!v || !plain_int(v, 0, 65535, x)) return false;
    out = static_cast<uint64_t>(x);
    return true;
}
void put_word(std::string& out, const uint64_t f[8]) {
    char w[16];
    for (int k = 0; k < 8; ++k) {
        w[2 * (7 - k)] = static_cast<char>(f[k] & 0xff);
        w[2 * (7 - k) + 1] = static_cast<char>((f[k] >> 8) & 0xff);
    }
    out.append(w, 16);
}
bool steps(double num, double den, int64_t& out) {
    double r = std::nearbyint(num / den);
    if (!(r > -4e18 && r < 4e18)) return false;
    out = static_cast<int64_t>(r);
    return true;
}

}  // namespace

bool fast_probe_words(PyObject* self, int row, const Conf& c, std::string& out) {
    uint64_t f[8] = {};
    switch (row) {
        case R_ProbeCommand:
        case R_PWaitTrig: put_word(out, f); return true;
        case R_PJump: {
            py::object v = own_attr(self, ZYV_NAME("ins_idx"));
            int64_t x;
            if (!v || !plain_int(v.ptr(), 0, 65535, x)) return false;
            f[0] = 3, f[3] = static_cast<uint64_t>(x);
            put_word(out, f);
            return true;
        }
        case R_PTrigDelay: {
            py::object table = own_attr(self, ZYV_NAME("ch_flag"));
            py::object delay = own_attr(self, ZYV_NAME("delay"));
            if (!table || !delay || !PyDict_CheckExact(table.ptr()) || !str_keyed(table.ptr()) ||
                !flag_value(table.ptr(), "all", f[1]))
                return false;
            double d;
            if (Py_TYPE(delay.ptr()) == reinterpret_cast<PyTypeObject*>(refs.QNumber)) {
                py::object v = own_attr(delay.ptr(), ZYV_NAME("value"));
                if (!v || !zyv::exact_double(v.ptr(), d)) return false;
            } else if (!zyv::exact_double(delay.ptr(), d)) {
                return false;
            }
            int64_t n;
            if (!steps(d, 16e-9, n) || n < 0 || n > 65535) return false;
            f[0] = 1, f[7] = static_cast<uint64_t>(n);
            put_word(out, f);
            return true;
        }
        case R_Capture: {
            if (!c.ok) return false;
            double w, pd;
            py::object table = own_attr(self, ZYV_NAME("ch_flag"));
            py::object wo = own_attr(self, ZYV_NAME("width"));
            py::object po = own_attr(self, ZYV_NAME("probe_delay"));
            if (!table || !wo || !po || !PyDict_CheckExact(table.ptr()) || !str_keyed(table.ptr()) ||
                !zyv::exact_double(wo.ptr(), w) ||
                !zyv::exact_double(po.ptr(), pd) || !(w <= c.max_capture_width))
                return false;
            int64_t d, L;
            if (!steps(pd, c.capture_step, d) || !steps(w, c.capture_step, L) || L < 0 || L > 65535) return false;
            uint64_t all, ad, da;
            if (!flag_value(table.ptr(), "all", all) || !flag_value(table.ptr(), "ad", ad) ||
                !flag_value(table.ptr(), "da", da))
                return false;
            if (d > 0) {
                if (d > L) return false;
                uint64_t w1[8] = {2, da, 0, 0, 0, 0, 0, static_cast<uint64_t>(d)};
                uint64_t w2[8] = {2, all, 0, 0, 0, static_cast<uint64_t>(L), 0, static_cast<uint64_t>(L - d)};
                uint64_t w3[8] = {2, ad, 0, 0, 0, static_cast<uint64_t>(L), 0, static_cast<uint64_t>(d)};
                put_word(out, w1), put_word(out, w2), put_word(out, w3);
            } else {
                uint64_t w1[8] = {2, all, 0, 0, 0, static_cast<uint64_t>(L), 0, static_cast<uint64_t>(L)};
                put_word(out, w1);
            }
            return true;
        }
        default: return false;
    }
}

py::object capture_len(PyObject* cap) {
    Py_ssize_t n = PyObject_Size(cap);
    if (n < 0) throw py::error_already_set();
    return zyv::steal(PyLong_FromSsize_t(n));
}

void add_capture_methods(py::dict& ns, Methods& methods) {
    methods.add("__len__", meth<m_cap_len>);
    methods.add("__bytes__", meth<m_cap_bytes>);
    zyv::def_staticmethod(ns, "list2bytes", zyv::entry<m_list2bytes>);
}

void add_probe_methods(int row, py::dict& ns, Methods& methods) {
    if (row == R_ProbeCommand) {
        methods.add("_check_attr", meth<m_check_attr>);
        methods.add("__bytes__", meth<m_bytes>);
        zyv::def_property(ns, "overhead", zyv::entry<m_overhead>);
        zyv::def_staticmethod(ns, "list2bytes", zyv::entry<m_list2bytes>);
    }
    methods.add("_pack_cmd", row_fn<m_pack_cmd>(row));
}

}  // namespace qa
