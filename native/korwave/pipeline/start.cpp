// What a pipeline run does at its start, beside putting back what earlier
// runs wrote: see start.hpp.
#include "start.hpp"
#include "statement.hpp"

#include <zyv/handling.hpp>
#include <zyv/lookup.hpp>
#include <zyv/numbers.hpp>
#include <zyv/written.hpp>

#include <array>
#include <tuple>
#include <type_traits>

namespace pipeline {

namespace py = pybind11;

// ------------------------------------------------------------ a loaded kernel's instructions
bool outside_a_kernel(PyObject* ir, PyObject* saved) {
    if (!zyv::holds_attributes(ir)) return false;
    py::object held = zyv::generic_attr(ir, ZYV_NAME("kernel"));
    return held && (held.ptr() == Py_None || (saved && Py_TYPE(held.ptr()) == reinterpret_cast<PyTypeObject*>(saved)));
}

void take_kernel(PyObject* ir_list, PyObject* kernel) {
    if (!PyList_CheckExact(ir_list)) return;
    py::object saved = zyv::loaded_type(ZYV_NAME("types"), ZYV_NAME("SimpleNamespace"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ir_list); ++i) {
        py::object ir = zyv::borrow(PyList_GET_ITEM(ir_list, i));
        if (outside_a_kernel(ir.ptr(), saved.ptr())) zyv::written::store(ir.ptr(), ZYV_NAME("kernel"), kernel);
    }
}

// ------------------------------------------------------------ refused changes
void refuse_change(PyObject* kernel, PyObject* copy, PyObject* name) {
    at_statement(kernel, copy, [&](PyObject* cause) {
        return zyv::join({"the caller changed the field ", zyv::steal(PyObject_Repr(name)),
                          " of the instruction this kernel holds a copy of, and the copy refused it (",
                          zyv::exception_words(cause).c_str(), ")"});
    });
}

// ------------------------------------------------------------ listed samples
// An envelope whose samples were set as a list or a tuple (a fit's output
// assigned after a compile: `ENV.envelope = list(samples)`) takes them as
// kv.envelope takes its samples (the kernel functions' _envelope_samples: a
// float array of finite real samples padded to whole 32-sample blocks), a
// compile's write (zyv/written.hpp) made before the first stage, so every
// stage, and the timing simulator after the run, reads the same array.  The
// envelope class and the helper are those of the loaded modules: no
// instruction exists before the IR module is loaded.  Samples that
// kv.envelope refuses are refused at the kernel's line that places the
// envelope, the refusal's exception its __context__.
void take_listed_samples(PyObject* ir_list, PyObject* kernel) {
    if (!PyList_CheckExact(ir_list)) return;
    py::object envelope_cls = zyv::loaded_type(ZYV_NAME("zyvdriver.korwave._ir"), ZYV_NAME("IREnvelope"));
    if (!envelope_cls) return;
    auto* cls = reinterpret_cast<PyTypeObject*>(envelope_cls.ptr());
    py::object helper;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ir_list); ++i) {
        py::object ir = zyv::borrow(PyList_GET_ITEM(ir_list, i));
        if (!PyObject_TypeCheck(ir.ptr(), cls)) continue;
        py::object samples = zyv::lookup_attr(ir.ptr(), ZYV_NAME("envelope"));
        if (!samples || !(PyList_Check(samples.ptr()) || PyTuple_Check(samples.ptr()))) continue;
        if (!helper) {
            py::object functions = zyv::steal(zyv::check(PyImport_ImportModule("zyvdriver.korwave._functions")));
            helper = zyv::getattr(functions.ptr(), ZYV_NAME("_envelope_samples"));
        }
        PyObject* array = PyObject_CallOneArg(helper.ptr(), samples.ptr());
        if (!array) {
            if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))
                at_statement(kernel, ir.ptr(), [&](PyObject* cause) {
                    py::object words = zyv::steal(PyObject_Str(cause));
                    return zyv::join({"the samples of the envelope placed here were set as a ",
                                      Py_TYPE(samples.ptr())->tp_name, ", and kv.envelope refuses them: ", words});
                });
            throw py::error_already_set();
        }
        py::object taken = zyv::steal(array);
        zyv::written::set(ir.ptr(), ZYV_NAME("envelope"), taken.ptr());
    }
}

// ------------------------------------------------------------ numbers set after making
// The amplitude, frequency and phase of a play and the frequency and phase of
// a frame are numbers that the stages compare and compute with.  One that the
// caller set after the instruction was made, read from a file, may be a 0-d
// array (what np.load gives back for a saved number): a real number in it is
// taken as the Python number, a compile's write (zyv/written.hpp) made before
// the first stage, and so is the float of a number of no numeric class (a
// quantity of a units library).  Text there (a str, bytes, or a 0-d array of
// them), and a number whose float conversion raises, is refused at the
// kernel's line that places the instruction, naming the field and the value
// (TypeError).  Anything else goes to the stages as it is.
namespace {

// The classes of the IR module (by name) and their number fields.
struct NumberFields {
    PyObject* cls;
    std::array<PyObject*, 3> fields;  // null past the last
};
const std::array<NumberFields, 4>& number_fields() {
    static const std::array<NumberFields, 4> table = {{
        {ZYV_NAME("IRPlayImm"), {ZYV_NAME("amp"), ZYV_NAME("freq"), ZYV_NAME("phase")}},
        {ZYV_NAME("IRPlaycImm"), {ZYV_NAME("amp"), ZYV_NAME("freq"), ZYV_NAME("phase")}},
        {ZYV_NAME("IRFrame"), {ZYV_NAME("freq"), ZYV_NAME("phase"), nullptr}},
        {ZYV_NAME("IRFrameAdd"), {ZYV_NAME("frequency"), ZYV_NAME("phase"), nullptr}},
    }};
    return table;
}

// What a 0-d array holds (held), else null.
py::object zero_d_item(PyObject* value, PyObject* ndarray) {
    if (!ndarray || !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(ndarray))) return py::object();
    py::object ndim = zyv::getattr(value, ZYV_NAME("ndim"));
    if (!PyLong_CheckExact(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 0) return py::object();
    return zyv::call_method(value, ZYV_NAME("item"));
}

// The number field `name` of ir: taken, refused or left as it is.
void take_number(PyObject* kernel, PyObject* ir, PyObject* name, PyObject* ndarray) {
    py::object value = zyv::generic_attr(ir, name);
    if (!value || PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr())) return;
    py::object item = zero_d_item(value.ptr(), ndarray);
    PyObject* held = item ? item.ptr() : value.ptr();
    if (PyUnicode_Check(held) || PyBytes_Check(held)) {
        py::object cls = zyv::steal(PyType_GetName(Py_TYPE(ir)));
        raise_at_statement(kernel, ir, PyExc_TypeError,
                           zyv::join({"the field ", zyv::shown(name), " of the ", cls,
                                      " placed here must be a real number, not the ",
                                      Py_TYPE(held)->tp_name, " ", zyv::shown(held)}));
    }
    if (item && (PyFloat_CheckExact(held) || PyLong_CheckExact(held))) {
        zyv::written::set(ir, name, held);
        return;
    }
    // A real number of no numeric class (a quantity of a units library, a
    // number through __float__ or __index__ alone), which the stages cannot
    // compare or compute with, is taken as its float, as the kernel
    // functions take it; one whose conversion raises is refused as no real
    // number, raised from that error.  Numbers of the numeric classes
    // (numpy's, Fraction, Decimal) go to the stages as they are.
    if (PyFloat_Check(held) || PyLong_Check(held) || !zyv::real_number_kind(held)) return;
    int numeric = PyObject_IsInstance(held, zyv::number_classes().Number);
    if (numeric < 0) throw py::error_already_set();
    if (numeric) return;
    double x;
    if (zyv::float_of(held, x)) {
        py::object number = zyv::steal(PyFloat_FromDouble(x));
        zyv::written::set(ir, name, number.ptr());
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    zyv::Handling conversion;
    py::object cls = zyv::steal(PyType_GetName(Py_TYPE(ir)));
    try {
        raise_at_statement(kernel, ir, PyExc_TypeError,
                           zyv::join({"the field ", zyv::shown(name), " of the ", cls,
                                      " placed here must be a real number, not ", Py_TYPE(held)->tp_name}));
    } catch (py::error_already_set& e) {
        PyException_SetCause(e.value().ptr(), Py_NewRef(conversion.value()));
        throw;
    }
}

}  // namespace

void take_numbers(PyObject* ir_list, PyObject* kernel) {
    if (!PyList_CheckExact(ir_list)) return;
    const auto& table = number_fields();
    std::array<py::object, std::tuple_size_v<std::decay_t<decltype(table)>>> classes;
    bool any = false;
    for (size_t c = 0; c < table.size(); ++c) {
        classes[c] = zyv::loaded_type(ZYV_NAME("zyvdriver.korwave._ir"), table[c].cls);
        any = any || classes[c];
    }
    if (!any) return;
    py::object ndarray = zyv::loaded_type(ZYV_NAME("numpy"), ZYV_NAME("ndarray"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ir_list); ++i) {
        py::object ir = zyv::borrow(PyList_GET_ITEM(ir_list, i));
        for (size_t c = 0; c < table.size(); ++c) {
            if (!classes[c] || !PyObject_TypeCheck(ir.ptr(), reinterpret_cast<PyTypeObject*>(classes[c].ptr())))
                continue;
            for (PyObject* name : table[c].fields)
                if (name) take_number(kernel, ir.ptr(), name, ndarray.ptr());
            break;
        }
    }
}

}  // namespace pipeline
