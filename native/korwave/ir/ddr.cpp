// External-memory waveforms: load and play texts with their block arithmetic,
// and the play's wait in base-clock periods.
#include <zyv/road.hpp>
#include "ir.hpp"

namespace ir {
namespace {

// Wraps a double as a new Python float object.
py::object fnum(double v) { return zyv::steal(PyFloat_FromDouble(v)); }

// int(round(a * b))
py::object int_round_product(PyObject* a, double b) {
    // Multiplies in Python, then rounds and converts to int: with a base_clock of 32e-9 and b =
    // 1e9, the result is int(round(32.0)) = 32.
    py::object p = op(PyNumber_Multiply, a, fnum(b).ptr());
    return zyv::py_int(zyv::py_round(p.ptr()).ptr());
}

py::object da_srate(PyObject* self) {
    // The default float is made once and held for the process; it is used only when the kernel's
    // compile_params lacks the key.
    static PyObject* d = PyFloat_FromDouble(zyv::road::kDefaultRate);
    return compile_param(self, ZYV_NAME("da_srate"), d);
}
py::object base_clock(PyObject* self) {
    static PyObject* d = PyFloat_FromDouble(32e-9);
    return compile_param(self, ZYV_NAME("base_clock"), d);
}

py::object waveform_size(PyObject* self) {
    py::object wave = zyv::getattr(self, ZYV_NAME("wave"));
    py::object form = zyv::getattr(wave.ptr(), ZYV_NAME("waveform"));
    return zyv::getattr(form.ptr(), ZYV_NAME("size"));
}

// Block layout of the waveform in external memory, as blocks() computes it from the instruction
// and its wave.
struct Blocks {
    py::object offset, step, last, count;
};
// nbytes = size * b_width; last = nbytes % step, or step when that is 0;
// count = ceil(nbytes / step)
Blocks blocks(PyObject* self) {
    py::object wave = zyv::getattr(self, ZYV_NAME("wave"));
    py::object size = waveform_size(self);
    py::object width = zyv::getattr(self, ZYV_NAME("b_width"));
    py::object nbytes = op(PyNumber_Multiply, size.ptr(), width.ptr());
    Blocks b;
    b.step = zyv::getattr(wave.ptr(), ZYV_NAME("step"));
    b.last = op(PyNumber_Remainder, nbytes.ptr(), b.step.ptr());
    // A zero remainder means the final block is full, so it is given a whole step.
    if (!zyv::truth(b.last.ptr())) b.last = b.step;
    b.count = zyv::call(refs().ceil, op(PyNumber_TrueDivide, nbytes.ptr(), b.step.ptr()).ptr());
    b.offset = zyv::getattr(wave.ptr(), ZYV_NAME("offset"));
    return b;
}

// per is the samples in one base-clock period, and the result is size // per. For example, a rate
// of 2e9 and a clock of 32e-9 give per 64, so 1000 samples wait 15 periods.
py::object ddr_wait_time_body(const Call& c) {
    py::object rate = da_srate(c.self());
    py::object clock = base_clock(c.self());
    py::object per = zyv::py_int(zyv::py_round(op(PyNumber_Multiply, rate.ptr(), clock.ptr()).ptr()).ptr());
    py::object size = waveform_size(c.self());
    return op(PyNumber_FloorDivide, size.ptr(), per.ptr());
}

py::object ddr_duration_body(const Call& c) { return waveform_size(c.self()); }

py::object ddr_sim_data_body(const Call& c) {
    py::object wave = zyv::getattr(c.self(), ZYV_NAME("wave"));
    return zyv::getattr(wave.ptr(), ZYV_NAME("waveform"));
}

}  // namespace

const FastFn ddr_wait_time = zyv::entry<ddr_wait_time_body>;
const FastFn ddr_duration = zyv::entry<ddr_duration_body>;
const FastFn ddr_sim_data = zyv::entry<ddr_sim_data_body>;

// "lodiddr " offset ", " last ", 1, " fifo_id
void piece_load_ddr(std::string& out, PyObject* self, PyObject*) {
    Blocks b = blocks(self);
    out += "lodiddr ";
    put_value(out, b.offset.ptr());
    out += ", ";
    put_value(out, b.last.ptr());
    out += ", 1, ";
    put_value(out, zyv::getattr(self, ZYV_NAME("fifo_id")).ptr());
}

void piece_play_ddr(std::string& out, PyObject* self, PyObject*) {
    // Both values are rounded to ints before dividing: a rate of 2e9 gives 2, a clock of 32e-9
    // gives 32, and divisor = round(32 / 2) = 16.
    py::object srate = int_round_product(da_srate(self).ptr(), 1e-9);
    py::object clock = int_round_product(base_clock(self).ptr(), 1e9);
    py::object divisor = zyv::py_int(zyv::py_round(op(PyNumber_TrueDivide, clock.ptr(), srate.ptr()).ptr()).ptr());
    py::object wave_delay = zyv::getattr(self, ZYV_NAME("wave_delay"));
    py::object ns = op(PyNumber_Multiply, wave_delay.ptr(), fnum(1e9).ptr());
    // A wave_delay of 48e-9 gives 48.0 // 16 = 3.
    py::object delay = zyv::py_int(op(PyNumber_FloorDivide, ns.ptr(), divisor.ptr()).ptr());
    PyObject* one = zyv::int_const<1>();
    int is_one = PyObject_RichCompareBool(delay.ptr(), one, Py_EQ);
    if (is_one < 0) throw py::error_already_set();
    // A delay of exactly 1 is written as 0.
    if (is_one) delay = zyv::steal(PyLong_FromLong(0));
    int small = PyObject_RichCompareBool(delay.ptr(), one, Py_LE);
    if (small < 0) throw py::error_already_set();
    py::object mode = zyv::getattr(self, ZYV_NAME("mode"));
    // When the delay is at most 1, mask 253 also clears the bit of value 2; otherwise 255 keeps
    // only the low eight bits of mode.
    py::object mask = zyv::steal(PyLong_FromLong(small ? 253 : 255));
    zyv::written::set(self, ZYV_NAME("mode"), op(PyNumber_And, mode.ptr(), mask.ptr()).ptr());
    Blocks b = blocks(self);
    py::object pre_load = zyv::getattr(self, ZYV_NAME("pre_load"));
    bool pre = zyv::truth(pre_load.ptr());
    out += "plyiddr ";
    // With pre_load, the first block is skipped: the play starts one step past offset and has one
    // block fewer.
    if (pre) {
        put_value(out, op(PyNumber_Add, b.offset.ptr(), b.step.ptr()).ptr());
        out += ", ";
        put_value(out, b.last.ptr());
        out += ", ";
        put_value(out, op(PyNumber_Subtract, b.count.ptr(), one).ptr());
    } else {
        put_value(out, b.offset.ptr());
        out += ", ";
        put_value(out, b.last.ptr());
        out += ", ";
        put_value(out, b.count.ptr());
    }
    out += ", ";
    put_value(out, delay.ptr());
    out += ", ";
    put_value(out, zyv::getattr(self, ZYV_NAME("mode")).ptr());
    out += ", ";
    put_value(out, zyv::getattr(self, ZYV_NAME("fifo_id")).ptr());
    out += ", ";
    // pre_load is written as an int, so True gives 1.
    put_value(out, zyv::py_int(pre_load.ptr()).ptr());
}

}  // namespace ir
