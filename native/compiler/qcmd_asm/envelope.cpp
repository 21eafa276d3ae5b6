// Envelope sample encoding: the samples of an envelope definition (a numpy
// array, or a waveform sampled at the output rate) scaled by envelope_quant
// into envelope_dtype, on a new array, refusing values the type cannot hold.
#include "qcmd.hpp"

#include <cmath>

namespace qa {

namespace {

// Takes `__name__` from the type of `self`, not from a fixed string, so error messages name the
// subclass that was actually called.
std::string class_name(PyObject* self) {
    py::object n = zyv::getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), ZYV_NAME("__name__"));
    return std::string(zyv::utf8(n.ptr()));
}
// Converts the object's text form to a `std::string`, so it can be spliced into error messages.
std::string txt(PyObject* v) { return std::string(zyv::utf8(zyv::text(v).ptr())); }

// A name that is missing from the module globals counts as false rather than raising;
// `HAS_WAVEFORM` is set at import by `import_optional`.
bool module_flag(PyObject* name) {
    py::object v = zyv::find_global(refs().mdict, name);
    return v && zyv::truth(v.ptr());
}

// samples × quant as dtype, refusing products that the conversion cannot hold.
py::object encode_samples(PyObject* self, PyObject* samples, PyObject* quant, PyObject* dtype) {
    double q;
    // The fast path needs three things: `dtype` must be the very `np_int16` object (an identity
    // test, so an equal dtype object takes the numpy path), `quant` must convert exactly to a
    // double, and `samples` must be an ndarray.
    if (dtype == refs().np_int16 && zyv::exact_double(quant, q) && PyObject_TypeCheck(samples, reinterpret_cast<PyTypeObject*>(refs().ndarray))) {
        Py_buffer view;
        // If the array cannot give a C-contiguous buffer, the error is cleared below and the numpy
        // path handles the array.
        if (PyObject_GetBuffer(samples, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
            // The guard releases the buffer on every way out of this block, including an early
            // return and a thrown exception.
            struct Release {
                Py_buffer* v;
                ~Release() { PyBuffer_Release(v); }
            } rel{&view};
            // A null format means unsigned bytes under the buffer protocol; "B" then fails the
            // format test and goes to the numpy path.
            std::string_view fmt = view.format ? view.format : "B";
            // Only the bare formats "d" and "f" qualify; spelled byte orders such as "<d" take the
            // numpy path.
            if ((fmt == "d" || fmt == "f") && view.len % view.itemsize == 0) {
                Py_ssize_t n = view.len / view.itemsize;
                // Two bytes per sample; an empty array yields an empty bytes object.
                py::object out = zyv::steal(PyBytes_FromStringAndSize(nullptr, n * 2));
                auto* o = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.ptr()));
                bool ok = true;
                for (Py_ssize_t i = 0; i < n && ok; ++i) {
                    double p;
                    if (fmt == "d") {
                        p = static_cast<const double*>(view.buf)[i] * q;
                    } else {
                        // Float32 samples are multiplied in single precision, with `q` narrowed to
                        // float, and only the product is widened.
                        p = static_cast<double>(static_cast<const float*>(view.buf)[i] * static_cast<float>(q));
                    }
                    // The open bounds are what truncation can hold: 32767.9 truncates to 32767 and
                    // -32768.5 to -32768, while NaN and infinities fail both comparisons.
                    ok = p > -32769.0 && p < 32768.0;
                    // Truncation toward zero, as `astype` does for float to int.
                    int16_t s = ok ? static_cast<int16_t>(std::trunc(p)) : 0;
                    uint16_t u = static_cast<uint16_t>(s);
                    // Bytes are written low byte first, whatever the host order.
                    o[2 * i] = static_cast<uint8_t>(u), o[2 * i + 1] = static_cast<uint8_t>(u >> 8);
                }
                // If any sample is out of range, the loop stops early and the numpy path below
                // redoes the work and raises the ValueError.
                if (ok) return out;
            }
        } else {
            PyErr_Clear();
        }
    }
    // Any other array, scale or sample type: numpy arithmetic, checked first.
    py::module_ np = py::reinterpret_borrow<py::module_>(refs().np);
    // Python multiplication, so lists, scalars and other types all work; `asarray` gives the
    // product a `size` and a `dtype`.
    py::object prod = np.attr("asarray")(zyv::steal(PyNumber_Multiply(samples, quant)));
    py::object dt = np.attr("dtype")(py::handle(dtype));
    // Range checks run only for integer target dtypes and non-empty products; float targets are
    // converted unchecked.
    if (py::bool_(np.attr("issubdtype")(dt, np.attr("integer"))) && py::int_(prod.attr("size")).cast<long long>() > 0) {
        std::string kind = py::str(prod.attr("dtype").attr("kind"));
        bool bad = false;
        // NaN or infinity in a float or complex product is rejected before any range check.
        if (kind == "f" || kind == "c") bad = !py::bool_(np.attr("isfinite")(prod).attr("all")());
        if (!bad && (kind == "f" || kind == "c" || kind == "i" || kind == "u")) {
            py::object info = np.attr("iinfo")(dt);
            py::object real = kind == "c" ? prod.attr("real") : prod;
            py::object lo = real.attr("min")(), hi = real.attr("max")();
            // Widening by one makes the bounds exclusive: for int16, a product must be above
            // -32769 and below 32768, the same rule as the fast path.
            py::object lim_lo = py::int_(info.attr("min")) - py::int_(1), lim_hi = py::int_(info.attr("max")) + py::int_(1);
            bad = py::bool_(lo <= lim_lo) || py::bool_(hi >= lim_hi);
        }
        if (bad)
            zyv::raise(PyExc_ValueError, class_name(self) + ".envelop samples scaled by envelope_quant " + txt(quant) +
                                             " must be finite and fit " + txt(dt.ptr()));
    }
    // `astype` truncates floats toward zero, and `tobytes` writes in the dtype's byte order.
    return prod.attr("astype")(py::handle(dtype)).attr("tobytes")();
}

}  // namespace

// Implements `QInsEnvelop.__bytes__`. A `wf.Waveform` is sampled at `OUTSrate` only when the
// waveform library was imported; otherwise `envelop` must itself be an ndarray.
py::object envelop_bytes(const Call& c) {
    zyv::no_args(c, "QInsEnvelop.__bytes__");
    PyObject* self = c.self();
    py::object env = zyv::getattr(self, ZYV_NAME("envelop"));
    py::object samples;
    if (module_flag(ZYV_NAME("HAS_WAVEFORM"))) {
        py::object wf = zyv::global(refs().mdict, ZYV_NAME("wf"));
        py::object waveform = zyv::getattr(wf.ptr(), ZYV_NAME("Waveform"));
        // A result of -1 means `isinstance` itself raised; that Python error is propagated.
        int is = PyObject_IsInstance(env.ptr(), waveform.ptr());
        if (is < 0) throw py::error_already_set();
        if (is) {
            py::object start = zyv::getattr(env.ptr(), ZYV_NAME("start")), stop = zyv::getattr(env.ptr(), ZYV_NAME("stop"));
            // Sampling needs both bounds, so a Waveform whose `start` or `stop` is None raises
            // AssemblyError.
            if (start.is_none() || stop.is_none())
                assembly_error("When the type of " + class_name(self) +
                               ".envelop is wf.Waveform, it must have start and stop attributes");
            py::object rate = cfg(ZYV_NAME("OUTSrate"));
            py::object raw = zyv::call_method(env.ptr(), ZYV_NAME("sample"), rate.ptr());
            samples = zyv::call(zyv::getattr(refs().np, ZYV_NAME("asarray")).ptr(), raw.ptr());
        }
    }
    // `samples` is still empty when the library is absent or `envelop` is not a Waveform.
    if (!samples) {
        if (!PyObject_TypeCheck(env.ptr(), reinterpret_cast<PyTypeObject*>(refs().ndarray)))
            assembly_error("The type of " + class_name(self) + ".envelop must be one of np.ndarray or wf.Waveform");
        samples = env;
    }
    // Scale and dtype are read from the config on every call, so a change to the config takes
    // effect at the next packing.
    py::object quant = cfg(ZYV_NAME("envelope_quant")), dtype = cfg(ZYV_NAME("envelope_dtype"));
    return encode_samples(self, samples.ptr(), quant.ptr(), dtype.ptr());
}


}  // namespace qa
