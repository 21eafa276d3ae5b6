// Envelopes of standard shapes: from the optional waveforms library when it
// loaded, else a Gaussian sampled with numpy.
#include "kw.hpp"

#include <cmath>

namespace kw {

namespace {

// Raised by cospulse and square, which have no fallback; gaussian computes its own samples when
// the library is missing.
const char* kNeedsLibrary =
    "This interface depends on the waveforms library, which can be installed using the \"pip install waveforms\" "
    "command";

bool has_library() { return zyv::truth(global(G::HAS_WAVEFORM).ptr()); }

// shape(width) >> width / 2, with start 0 and stop width, filed as an envelope.
py::object library_shape(PyObject* self, PyObject* shape_name, PyObject* width) {
    // Each library shape is fetched by name from the module object, called with the width alone,
    // shifted right by half the width, and handed to ins_envelope.
    py::object wf = global(G::wf);
    py::object fn = zyv::getattr(wf.ptr(), shape_name);
    py::object shape = zyv::call(fn.ptr(), width);
    PyObject* two = zyv::int_const<2>();
    // True division, so an int width of 5 gives a shift of 2.5, not 2.
    py::object half = zyv::steal(PyNumber_TrueDivide(width, two));
    py::object wave = zyv::steal(PyNumber_Rshift(shape.ptr(), half.ptr()));
    PyObject* zero = zyv::int_const<0>();
    zyv::setattr(wave.ptr(), ZYV_NAME("start"), zero);
    zyv::setattr(wave.ptr(), ZYV_NAME("stop"), width);
    return zyv::call_method(self, ZYV_NAME("ins_envelope"), wave.ptr());
}

}  // namespace

py::object evlp_gaussian(const Call& c) {
    auto a = zyv::bound(c, kEvlpGaussian);
    PyObject *self = c.self(), *width = a[0];
    static PyObject* default_rate = PyFloat_FromDouble(8e9);
    PyObject* srate = or_default(a[1], default_rate);
    // The library path ignores srate; it is read only for the numpy samples below.
    if (has_library()) return library_shape(self, ZYV_NAME("gaussian"), width);

    PyObject* one = zyv::int_const<1>();
    PyObject* two = zyv::int_const<2>();
    py::object product = zyv::steal(PyNumber_Multiply(width, srate));
    // One sample more than width times rate, so both ends are included: width 1e-9 at the default
    // 8e9 gives 9 points from -0.5e-9 to 0.5e-9, spaced 0.125e-9.
    py::object count = zyv::py_round(zyv::steal(PyNumber_Add(product.ptr(), one)).ptr());
    py::object half = zyv::steal(PyNumber_TrueDivide(width, two));
    py::object lo = zyv::steal(PyNumber_Negative(half.ptr()));
    py::object np = global(G::np);
    py::object time_line = zyv::call(zyv::getattr(np.ptr(), ZYV_NAME("linspace")).ptr(), lo.ptr(), half.ptr(), count.ptr());
    // width / (4 sqrt(ln 2)): full width at half maximum width / 2
    static PyObject* factor = PyFloat_FromDouble(4.0 * std::sqrt(std::log(2.0)));
    // At t = width/4, t/std_sq2 is sqrt(ln 2), so the sample is exp(-ln 2) = 0.5; at the ends, t =
    // width/2, it is exp(-4 ln 2) = 1/16.
    py::object std_sq2 = zyv::steal(PyNumber_TrueDivide(width, factor));
    py::object x = zyv::steal(PyNumber_TrueDivide(time_line.ptr(), std_sq2.ptr()));
    // The Py_None modulus makes this the plain square.
    x = zyv::steal(PyNumber_Power(x.ptr(), two, Py_None));
    x = zyv::steal(PyNumber_Negative(x.ptr()));
    py::object samples = zyv::call(zyv::getattr(np.ptr(), ZYV_NAME("exp")).ptr(), x.ptr());
    return zyv::call_method(self, ZYV_NAME("ins_envelope"), samples.ptr());
}

py::object evlp_cospulse(const Call& c) {
    auto a = zyv::bound(c, kEvlpCospulse);
    if (!has_library()) zyv::raise(PyExc_RuntimeError, kNeedsLibrary);
    return library_shape(c.self(), ZYV_NAME("cosPulse"), a[0]);
}

py::object evlp_square(const Call& c) {
    auto a = zyv::bound(c, kEvlpSquare);
    if (!has_library()) zyv::raise(PyExc_RuntimeError, kNeedsLibrary);
    return library_shape(c.self(), ZYV_NAME("square"), a[0]);
}

}  // namespace kw
