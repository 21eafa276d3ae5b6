// Envelopes of standard shapes: from the optional waveforms library when it
// loaded, else a Gaussian sampled with numpy.
#include "kw.hpp"

#include <cmath>

namespace kw {

namespace {

const char* kNeedsLibrary =
    "This interface depends on the waveforms library, which can be installed using the \"pip install waveforms\" "
    "command";

bool has_library() { return truth(KW_GLOBAL("HAS_WAVEFORM").ptr()); }

// shape(width) >> width / 2, with start 0 and stop width, filed as an envelope.
py::object library_shape(PyObject* self, PyObject* shape_name, PyObject* width) {
    py::object wf = KW_GLOBAL("wf");
    py::object fn = attr(wf.ptr(), shape_name);
    py::object shape = zyv::call(fn.ptr(), width);
    PyObject* two = zyv::int_const<2>();
    py::object half = zyv::steal(PyNumber_TrueDivide(width, two));
    py::object wave = zyv::steal(PyNumber_Rshift(shape.ptr(), half.ptr()));
    PyObject* zero = zyv::int_const<0>();
    set(wave.ptr(), ZYV_NAME("start"), zero);
    set(wave.ptr(), ZYV_NAME("stop"), width);
    return method(self, ZYV_NAME("ins_envelope"), wave.ptr());
}

py::object evlp_gaussian(const Call& c) {
    static const Params<2> p{"InstructionQ.evlp_gaussian", true, 1, {"width", "srate"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    PyObject *self = c.self(), *width = a[0];
    static PyObject* default_rate = PyFloat_FromDouble(8e9);
    PyObject* srate = or_default(a[1], default_rate);
    if (has_library()) return library_shape(self, ZYV_NAME("gaussian"), width);

    PyObject* one = zyv::int_const<1>();
    PyObject* two = zyv::int_const<2>();
    py::object product = zyv::steal(PyNumber_Multiply(width, srate));
    py::object count = zyv::py_round(zyv::steal(PyNumber_Add(product.ptr(), one)).ptr());
    py::object half = zyv::steal(PyNumber_TrueDivide(width, two));
    py::object lo = zyv::steal(PyNumber_Negative(half.ptr()));
    py::object np = KW_GLOBAL("np");
    py::object time_line = zyv::call(attr(np.ptr(), ZYV_NAME("linspace")).ptr(), lo.ptr(), half.ptr(), count.ptr());
    // width / (4 sqrt(ln 2)): full width at half maximum width / 2
    static PyObject* factor = PyFloat_FromDouble(4.0 * std::sqrt(std::log(2.0)));
    py::object std_sq2 = zyv::steal(PyNumber_TrueDivide(width, factor));
    py::object x = zyv::steal(PyNumber_TrueDivide(time_line.ptr(), std_sq2.ptr()));
    x = zyv::steal(PyNumber_Power(x.ptr(), two, Py_None));
    x = zyv::steal(PyNumber_Negative(x.ptr()));
    py::object samples = zyv::call(attr(np.ptr(), ZYV_NAME("exp")).ptr(), x.ptr());
    return method(self, ZYV_NAME("ins_envelope"), samples.ptr());
}

py::object evlp_cospulse(const Call& c) {
    static const Params<1> p{"InstructionQ.evlp_cospulse", true, 1, {"width"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    if (!has_library()) zyv::raise(PyExc_RuntimeError, kNeedsLibrary);
    return library_shape(c.self(), ZYV_NAME("cosPulse"), a[0]);
}

py::object evlp_square(const Call& c) {
    static const Params<1> p{"InstructionQ.evlp_square", true, 1, {"width"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    if (!has_library()) zyv::raise(PyExc_RuntimeError, kNeedsLibrary);
    return library_shape(c.self(), ZYV_NAME("square"), a[0]);
}

}  // namespace

void add_shape_methods(py::dict& ns) {
    zyv::def_method(ns, "evlp_gaussian", zyv::entry<evlp_gaussian>);
    zyv::def_method(ns, "evlp_cospulse", zyv::entry<evlp_cospulse>);
    zyv::def_method(ns, "evlp_square", zyv::entry<evlp_square>);
}

}  // namespace kw
