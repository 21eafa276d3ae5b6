// Timing members that are not constants: waits, delays, trigger waits, and the
// simulation length of the SimulationIR category; fetch_ir and set_idx.
#include "ir.hpp"

namespace ir {

py::object compile_param(PyObject* self, PyObject* key, PyObject* dflt) {
    py::object kernel = zyv::getattr(self, ZYV_NAME("kernel"));
    py::object params = zyv::getattr(kernel.ptr(), ZYV_NAME("compile_params"));
    return zyv::call_method(params.ptr(), ZYV_NAME("get"), key, dflt);
}

namespace {

// The output sample rate of the kernel's target channel type.
py::object target_srate(PyObject* self) {
    py::object kernel = zyv::getattr(self, ZYV_NAME("kernel"));
    py::object params = zyv::getattr(kernel.ptr(), ZYV_NAME("compile_params"));
    static PyObject* da = PyUnicode_InternFromString("da");
    static PyObject* dflt = PyFloat_FromDouble(8e9);
    py::object type = zyv::call_method(params.ptr(), ZYV_NAME("get"), ZYV_NAME("target_chnl_type"), da);
    py::str t = zyv::text(type.ptr());
    py::object key = zyv::steal(PyUnicode_FromFormat("%U_srate", t.ptr()));
    return zyv::call_method(params.ptr(), ZYV_NAME("get"), key.ptr(), dflt);
}

py::object delay_wait_time_body(const Call& c) {
    py::object w = zyv::getattr(c.self(), ZYV_NAME("width"));
    return cycles_of(w.ptr());
}

// round(float(width * srate))
py::object wait_duration_body(const Call& c) {
    py::object srate = target_srate(c.self());
    py::object w = zyv::getattr(c.self(), ZYV_NAME("width"));
    py::object p = zyv::steal(PyNumber_Multiply(w.ptr(), srate.ptr()));
    py::object f = zyv::steal(PyNumber_Float(p.ptr()));
    return round_float(PyFloat_AS_DOUBLE(f.ptr()));
}

// ceil(points / int(round(srate * 4e-9)))
py::object points_wait_time_body(const Call& c) {
    py::object srate = target_srate(c.self());
    static PyObject* cycle = PyFloat_FromDouble(4e-9);
    py::object block = zyv::steal(PyNumber_Multiply(srate.ptr(), cycle));
    block = zyv::py_round(block.ptr());
    block = zyv::py_int(block.ptr());
    py::object points = zyv::getattr(c.self(), ZYV_NAME("points"));
    py::object q = zyv::steal(PyNumber_TrueDivide(points.ptr(), block.ptr()));
    return zyv::call(refs.ceil, q.ptr());
}

py::object points_duration_body(const Call& c) {
    py::object points = zyv::getattr(c.self(), ZYV_NAME("points"));
    return require_int(points.ptr());
}

py::object trig_wait_time_body(const Call& c) { return zyv::getattr(c.self(), ZYV_NAME("_wait_time")); }

py::object trig_set_wait_time_body(const Call& c) {
    zyv::need_args(c, 2, "wait_time");
    zyv::setattr(c.self(), ZYV_NAME("_wait_time"), c.args[1]);
    return py::none();
}

// SimulationIR.duration: int(self.wait_time)
py::object sim_duration_body(const Call& c) {
    py::object w = zyv::getattr(c.self(), ZYV_NAME("wait_time"));
    return zyv::py_int(w.ptr());
}

// SimulationIR.sim_data(*args, **kwargs): np.zeros((self.duration,))
py::object sim_data_body(const Call& c) {
    py::object d = zyv::getattr(c.self(), ZYV_NAME("duration"));
    py::object shape = zyv::steal(PyTuple_Pack(1, d.ptr()));
    return zyv::call(refs.np_zeros, shape.ptr());
}

py::object fetch_ir_body(const Call& c) {
    static const zyv::Params<1> p{"UnfixIR.fetch_ir", true, 1, {"ir"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    py::object sub = zyv::getattr(c.self(), ZYV_NAME("ir_sub"));
    if (PyList_CheckExact(sub.ptr())) {
        if (PyList_Append(sub.ptr(), a[0]) < 0) throw py::error_already_set();
    } else {
        zyv::call_method(sub.ptr(), ZYV_NAME("append"), a[0]);
    }
    return py::none();
}

py::object set_idx_body(const Call& c) {
    static const zyv::Params<1> p{"IRNlw.set_idx", true, 1, {"register_idx"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    zyv::setattr(c.self(), ZYV_NAME("idx"), a[0]);
    return py::none();
}

}  // namespace

IR_DEFINE(delay_wait_time)
IR_DEFINE(wait_duration)
IR_DEFINE(points_wait_time)
IR_DEFINE(points_duration)
IR_DEFINE(trig_wait_time)
IR_DEFINE(trig_set_wait_time)
IR_DEFINE(sim_duration)
IR_DEFINE(sim_data)
IR_DEFINE(fetch_ir)
IR_DEFINE(set_idx)

}  // namespace ir
