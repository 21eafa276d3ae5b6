// IREnvelope: samples, length in samples, repr, and the 16-bit encoding of
// envelope memory.
#include "ir.hpp"

#include <zyv/written.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ir {
namespace {

void set_envelope(PyObject* self, PyObject* i, PyObject* q) {
    static PyObject* complex_ = PyUnicode_InternFromString("complex");
    static PyObject* ndarray_ = PyUnicode_InternFromString("ndarray");
    if (q != Py_None) {
        zyv::written::store(self, ZYV_NAME("envelope_type"), complex_);
        py::object parts = zyv::steal(PyList_New(2));
        PyList_SET_ITEM(parts.ptr(), 0, Py_NewRef(i));
        PyList_SET_ITEM(parts.ptr(), 1, Py_NewRef(q));
        py::object joined = zyv::call(refs().np_concatenate, parts.ptr());
        zyv::written::store(self, ZYV_NAME("envelope"), joined.ptr());
    } else {
        zyv::written::store(self, ZYV_NAME("envelope_type"), ndarray_);
        zyv::written::store(self, ZYV_NAME("envelope"), i);
    }
}

py::object get_envelope_body(const Call& c) {
    auto [envelope_i, envelope_q] = zyv::bound(c, kGetEnvelope);
    set_envelope(c.self(), envelope_i, zyv::or_default(envelope_q, Py_None));
    return py::none();
}

py::object envelope_len_body(const Call& c) {
    no_args(c, "IREnvelope.__len__");
    py::object env = zyv::getattr(c.self(), ZYV_NAME("envelope"));
    py::object size = zyv::getattr(env.ptr(), ZYV_NAME("size"));
    return zyv::py_int(size.ptr());
}

py::object envelope_repr_body(const Call& c) {
    no_args(c, "IREnvelope.__repr__");
    PyObject* self = c.self();
    std::string out = "<";
    py::object cls = zyv::getattr(self, ZYV_NAME("__class__"));
    put_value(out, zyv::getattr(cls.ptr(), ZYV_NAME("__name__")).ptr());
    out += ": ";
    put_value(out, zyv::getattr(self, ZYV_NAME("tag")).ptr());
    out += ">: ";
    py::object env = zyv::getattr(self, ZYV_NAME("envelope"));
    put_value(out, zyv::getattr(env.ptr(), ZYV_NAME("nbytes")).ptr());
    return make_str(out);
}

// One pass over a C-contiguous float64 array into int16 samples; false when a
// scaled value lies outside int16 (or is NaN), which numpy's cast then decides.
bool encode_fast(PyObject* env, double quant, py::object& out) {
    Py_buffer view;
    if (PyObject_GetBuffer(env, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.itemsize != 8 || !view.format || std::strcmp(view.format, "d") != 0) return false;
    Py_ssize_t n = view.len / 8;
    const double* src = static_cast<const double*>(view.buf);
    py::object bytes = zyv::steal(PyBytes_FromStringAndSize(nullptr, n * 2));
    char* dst = PyBytes_AS_STRING(bytes.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        double y = src[i] * quant;
        if (!(y > -32769.0 && y < 32768.0)) return false;
        int16_t s = static_cast<int16_t>(static_cast<int>(y));
        std::memcpy(dst + 2 * i, &s, 2);
    }
    out = bytes;
    return true;
}

// bytes(envelope): the samples times global_config["envelope_quant"], cast to
// global_config["envelope_dtype"].  The samples are scaled in a copy, so the
// stored array keeps its values and every call gives the same bytes.
py::object envelope_bytes_body(const Call& c) {
    no_args(c, "IREnvelope.__bytes__");
    PyObject* self = c.self();
    py::object env = zyv::getattr(self, ZYV_NAME("envelope"));
    int is_array = PyObject_IsInstance(env.ptr(), refs().np_ndarray);
    if (is_array < 0) throw py::error_already_set();
    if (!is_array) {
        py::object cls = zyv::getattr(self, ZYV_NAME("__class__"));
        py::str name = zyv::text(zyv::getattr(cls.ptr(), ZYV_NAME("__name__")).ptr());
        std::string msg = "The type of " + std::string(zyv::utf8(name.ptr())) +
                          ".envelop must be one of np.ndarray or wf.Waveform";
        py::object m = zyv::steal(PyUnicode_FromString(msg.c_str()));
        zyv::raise_obj(zyv::call(refs().assembly_error, m.ptr()));
    }
    PyObject* ns = PyModule_GetDict(refs().module);
    py::object quant = zyv::config_item(ns, ZYV_NAME("envelope_quant"));
    py::object dtype = zyv::config_item(ns, ZYV_NAME("envelope_dtype"));
    double q;
    if (Py_TYPE(env.ptr()) == reinterpret_cast<PyTypeObject*>(refs().np_ndarray) && dtype.ptr() == refs().np_int16 &&
        exact_double(quant.ptr(), q)) {
        py::object out;
        if (encode_fast(env.ptr(), q, out)) return out;
    }
    // Scaled in place in a copy: the samples keep their element type, and a
    // factor that numpy will not multiply into it in place is refused.
    py::object scaled = zyv::call_method(env.ptr(), ZYV_NAME("copy"));
    scaled = zyv::steal(PyNumber_InPlaceMultiply(scaled.ptr(), quant.ptr()));
    py::object cast = zyv::call_method(scaled.ptr(), ZYV_NAME("astype"), dtype.ptr());
    return zyv::call_method(cast.ptr(), ZYV_NAME("tobytes"));
}

}  // namespace

const FastFn get_envelope = zyv::entry<get_envelope_body>;
const FastFn envelope_len = zyv::entry<envelope_len_body>;
const FastFn envelope_repr = zyv::entry<envelope_repr_body>;
const FastFn envelope_bytes = zyv::entry<envelope_bytes_body>;

// IREnvelope.__init__ after the base: self._get_envelope(envelope_i,
// envelope_q), then envelope_slice = slice(0, 2, 1).
void hook_envelope_init(const Row&, PyObject* self, PyObject* const* vals) {
    if (is_our(type_lookup(self, ZYV_NAME("_get_envelope")), get_envelope))
        set_envelope(self, vals[0], vals[1]);
    else
        zyv::call_method(self, ZYV_NAME("_get_envelope"), vals[0], vals[1]);
    PyObject* zero = zyv::int_const<0>();
    PyObject* two = zyv::int_const<2>();
    PyObject* one = zyv::int_const<1>();
    py::object sl = zyv::steal(PySlice_New(zero, two, one));
    zyv::written::store(self, ZYV_NAME("envelope_slice"), sl.ptr());
}

}  // namespace ir
