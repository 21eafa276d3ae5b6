// Drive command words through the objects: the nine word values of each drive
// command for any field values, the overheads, and the methods of the drive
// record classes.
#include "qcmd.hpp"

#include <cmath>
#include <cstring>

namespace qa {

void add_capture_methods(py::dict& ns, Methods& methods);

namespace {

py::object word(std::initializer_list<PyObject*> head) { return field_list(9, head); }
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
    if (Py_TYPE(self) == refs.cls[row]) return freq ? frequency_normalization32(value) : phase_normalization32(value);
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
    py::object pzs = cfg(ZYV_NAME("play_zero_step")), rate = cfg(ZYV_NAME("OUTSrate"));
    py::object step = zyv::steal(PyNumber_TrueDivide(pzs.ptr(), rate.ptr()));
    py::object width = attr(self, ZYV_NAME("width"));
    py::object w = zyv::steal(PyNumber_Float(width.ptr()));
    return {round_div(w.ptr(), step.ptr()), step};
}

// A float as the numpy unsigned 32-bit scalar that truncates it; refused when
// it has no such value.
py::object trunc_u32(PyObject* q, const std::string& what) {
    double d = PyFloat_AsDouble(q);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(d > -1.0 && d < 4294967296.0))
        zyv::raise(PyExc_ValueError, what + " " + txt(q) + " does not fit an unsigned 32-bit field");
    return zyv::call(refs.np_uint32, py_int(static_cast<long long>(std::trunc(d))).ptr());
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
            py::object step = cfg(ZYV_NAME("envelope_step"));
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
            py::object code = zyv::call(refs.np_int32, py_int(static_cast<long long>(std::trunc(ad))).ptr());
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

}  // namespace

namespace {

py::object m_check_attr(const Call& c) {
    zyv::no_args(c, "ZYVCommand._check_attr");
    return py::none();
}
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
py::object m_overhead_zero(const Call& c) {
    zyv::no_args(c, "ZYVCommand.overhead");
    return py::float_(0.0);
}
py::object m_list2bytes(const Call& c) {
    auto [cmd] = args_of<1>(c, "ZYVCommand.list2bytes", false, {"cmd"});
    return drive_list2bytes(cmd);
}
py::object m_freq(const Call& c) {
    auto [v] = args_of<1>(c, "ZYVCommand.frequency_normalization32", false, {"freq"});
    return frequency_normalization32(v);
}
py::object m_phase(const Call& c) {
    auto [v] = args_of<1>(c, "ZYVCommand.phase_normalization32", false, {"phase"});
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
    py::object rate = cfg(ZYV_NAME("OUTSrate"));
    return zyv::steal(PyNumber_TrueDivide(half.ptr(), rate.ptr()));
}

}  // namespace

void add_drive_methods(int row, py::dict& ns, Methods& methods) {
    if (row == R_ZYVCommand) {
        methods.add("_check_attr", meth<m_check_attr>);
        methods.add("__bytes__", meth<m_bytes>);
        methods.add("_pack_cmd", row_fn<m_pack_cmd>(row));
        zyv::def_property(ns, "overhead", zyv::entry<m_overhead_zero>);
        zyv::def_staticmethod(ns, "list2bytes", zyv::entry<m_list2bytes>);
        zyv::def_staticmethod(ns, "frequency_normalization32", zyv::entry<m_freq>);
        zyv::def_staticmethod(ns, "phase_normalization32", zyv::entry<m_phase>);
        return;
    }
    if (row == R_Envelop) {
        methods.add("__bytes__", meth<envelop_bytes>);
        return;
    }
    if (row == R_Capture) {
        add_capture_methods(ns, methods);
        return;
    }
    methods.add("_pack_cmd", row_fn<m_pack_cmd>(row));
    if (row == R_PlayZero) zyv::def_property(ns, "overhead", zyv::entry<m_zero_overhead>);
    if (row == R_PlayWave) zyv::def_property(ns, "overhead", zyv::entry<m_wave_overhead>);
}

}  // namespace qa
