// What a pipeline run does at its start, beside putting back what earlier
// runs wrote: see start.hpp.
#include "start.hpp"

#include <zyv/lookup.hpp>
#include <zyv/written.hpp>

namespace pipeline {

namespace py = pybind11;

namespace {

// The Exception pending, raised again at the statement of `ir`'s line as the
// kernel words its errors ("in kernel k, line 5, ..."), of the same class,
// with `detail(error)` as its words and the error as its context.  Where the
// kernel cannot place it (a kernel of another kind, an error class that
// takes no message), the error stays pending as it is.
template <class Detail>
void at_statement(PyObject* kernel, PyObject* ir, Detail&& detail) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    auto take = [](PyObject* o) { return py::reinterpret_steal<py::object>(o); };  // may be null
    py::object cause_type = take(type), cause = take(value), cause_tb = take(tb);
    py::object report;
    try {
        py::object node = zyv::call_method(kernel, ZYV_NAME("node_line"), ir);
        py::object words = detail(cause.ptr());
        zyv::call_method(kernel, ZYV_NAME("_raise_error"), cause_type.ptr(), node.ptr(), words.ptr());
    } catch (py::error_already_set& e) {
        if (PyErr_GivenExceptionMatches(e.type().ptr(), cause_type.ptr())) report = e.value();
    }
    if (!report) {  // the error goes on as it is
        PyErr_Restore(cause_type.release().ptr(), cause.release().ptr(), cause_tb.release().ptr());
        return;
    }
    PyException_SetContext(report.ptr(), cause.release().ptr());
    PyObject* raised = report.release().ptr();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised))), raised, nullptr);
}

}  // namespace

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

}  // namespace pipeline
