// Timing members that are not constants: waits, delays, trigger waits, and the
// simulation length of the SimulationIR category; fetch_ir and set_idx.
#include <zyv/road.hpp>
#include "ir.hpp"

#include <zyv/written.hpp>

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
    // Interned once and kept for the life of the process, so each call reuses the same key object.
    static PyObject* da = PyUnicode_InternFromString("da");
    static PyObject* dflt = PyFloat_FromDouble(zyv::road::kDefaultRate);
    // With no target_chnl_type set, the type is "da" and the rate key becomes "da_srate"; a
    // missing rate key falls back to kDefaultRate.
    py::object type = zyv::call_method(params.ptr(), ZYV_NAME("get"), ZYV_NAME("target_chnl_type"), da);
    py::str t = zyv::text(type.ptr());
    // The key is "<type>_srate"; for example, type "ad" gives "ad_srate".
    py::object key = zyv::steal(PyUnicode_FromFormat("%U_srate", t.ptr()));
    return zyv::call_method(params.ptr(), ZYV_NAME("get"), key.ptr(), dflt);
}

py::object delay_wait_time_body(const Call& c) {
    py::object w = zyv::getattr(c.self(), ZYV_NAME("width"));
    // The wait time of a delay is its width, converted by cycles_of.
    return cycles_of(w.ptr());
}

// round(float(width * srate))
py::object wait_duration_body(const Call& c) {
    py::object srate = target_srate(c.self());
    py::object w = zyv::getattr(c.self(), ZYV_NAME("width"));
    // Width times the sample rate is a sample count; for example, 1e-6 at 2e9 gives 2000.0 before
    // rounding.
    py::object p = zyv::steal(PyNumber_Multiply(w.ptr(), srate.ptr()));
    py::object f = zyv::steal(PyNumber_Float(p.ptr()));
    return round_float(PyFloat_AS_DOUBLE(f.ptr()));
}

// ceil(points / int(round(srate * 4e-9)))
py::object points_wait_time_body(const Call& c) {
    py::object srate = target_srate(c.self());
    static PyObject* cycle = PyFloat_FromDouble(zyv::road::kCycle);
    // Samples per cycle, rounded and made an int, so that points divided by it counts whole
    // cycles.
    py::object block = zyv::steal(PyNumber_Multiply(srate.ptr(), cycle));
    block = zyv::py_round(block.ptr());
    block = zyv::py_int(block.ptr());
    py::object points = zyv::getattr(c.self(), ZYV_NAME("points"));
    py::object q = zyv::steal(PyNumber_TrueDivide(points.ptr(), block.ptr()));
    // ceil counts a partly filled cycle as a whole one; for example, 20 points in blocks of 8 give
    // 2.5, which becomes 3.
    return zyv::call(refs().ceil, q.ptr());
}

py::object points_duration_body(const Call& c) {
    py::object points = zyv::getattr(c.self(), ZYV_NAME("points"));
    // The duration is the point count itself, and require_int decides what counts as an int.
    return require_int(points.ptr());
}

// The getter and the setter below share the _wait_time attribute, so a value set here is what the
// getter returns.
py::object trig_wait_time_body(const Call& c) { return zyv::getattr(c.self(), ZYV_NAME("_wait_time")); }

py::object trig_set_wait_time_body(const Call& c) {
    // Needs self plus the new wait time.
    zyv::need_args(c, 2, "wait_time");
    zyv::written::store(c.self(), ZYV_NAME("_wait_time"), c.args[1]);
    return py::none();
}

// SimulationIR.duration: int(self.wait_time)
py::object sim_duration_body(const Call& c) {
    py::object w = zyv::getattr(c.self(), ZYV_NAME("wait_time"));
    // int() truncates toward zero, so a wait time of 7.9 gives 7.
    return zyv::py_int(w.ptr());
}

// SimulationIR.sim_data(*args, **kwargs): np.zeros((self.duration,))
py::object sim_data_body(const Call& c) {
    py::object d = zyv::getattr(c.self(), ZYV_NAME("duration"));
    // A one-element shape tuple, so the result is a flat zero array with one entry per unit of
    // duration; the call's arguments are not passed on.
    py::object shape = zyv::steal(PyTuple_Pack(1, d.ptr()));
    return zyv::call(refs().np_zeros, shape.ptr());
}

py::object fetch_ir_body(const Call& c) {
    auto [ir] = zyv::bound(c, kFetchIr);
    py::object sub = zyv::getattr(c.self(), ZYV_NAME("ir_sub"));
    // An exact list is appended directly; any other container goes through its own append method,
    // so an override still runs.
    if (PyList_CheckExact(sub.ptr())) {
        if (PyList_Append(sub.ptr(), ir) < 0) throw py::error_already_set();
    } else {
        zyv::call_method(sub.ptr(), ZYV_NAME("append"), ir);
    }
    return py::none();
}

py::object set_idx_body(const Call& c) {
    auto [register_idx] = zyv::bound(c, kSetIdx);
    // The register index is stored through written::store as idx.
    zyv::written::store(c.self(), ZYV_NAME("idx"), register_idx);
    return py::none();
}

}  // namespace

const FastFn delay_wait_time = zyv::entry<delay_wait_time_body>;
const FastFn wait_duration = zyv::entry<wait_duration_body>;
const FastFn points_wait_time = zyv::entry<points_wait_time_body>;
const FastFn points_duration = zyv::entry<points_duration_body>;
const FastFn trig_wait_time = zyv::entry<trig_wait_time_body>;
const FastFn trig_set_wait_time = zyv::entry<trig_set_wait_time_body>;
const FastFn sim_duration = zyv::entry<sim_duration_body>;
const FastFn sim_data = zyv::entry<sim_data_body>;
const FastFn fetch_ir = zyv::entry<fetch_ir_body>;
const FastFn set_idx = zyv::entry<set_idx_body>;

}  // namespace ir
