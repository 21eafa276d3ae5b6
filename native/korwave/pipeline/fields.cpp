// A field a stage read that an instruction of the run lacks.  The stages read
// an instruction's fields as its class's initialisers set them; one that is
// gone (`del X90.phase` on a library's pulse, a class of one's own whose
// __getstate__ keeps nothing) fails as an AttributeError deep in a stage, with
// no kernel or line.  The interpreter names the object and the attribute on
// the error (its `obj` and `name`), so the error path alone tells a field of
// the instruction's from anything else a stage of one's own looks for.
#include "fields.hpp"
#include "statement.hpp"

#include <zyv/lookup.hpp>

namespace pipeline {

namespace py = pybind11;

namespace {

// Whether `name` is a field of ir's that ir holds no longer: a parameter of
// its class's initialiser (its __signature__), or a field that the
// initialisers of the IR module set on every instruction, read off one made
// here (a trigger wait, which takes no parameter).
bool lacks_field(PyObject* ir, PyObject* name) {
    py::object base = zyv::loaded_type(ZYV_NAME("zyvdriver.korwave._ir"), ZYV_NAME("IRBase"));
    if (!base || !PyObject_TypeCheck(ir, reinterpret_cast<PyTypeObject*>(base.ptr()))) return false;
    if (!PyUnicode_Check(name) || zyv::generic_attr(ir, name)) return false;
    py::object signature = zyv::lookup_attr(reinterpret_cast<PyObject*>(Py_TYPE(ir)), ZYV_NAME("__signature__"));
    if (signature && signature.ptr() != Py_None) {
        py::object params = zyv::getattr(signature.ptr(), ZYV_NAME("parameters"));
        const int has = PySequence_Contains(params.ptr(), name);
        if (has < 0) throw py::error_already_set();
        if (has) return true;
    }
    py::object made_cls = zyv::loaded_type(ZYV_NAME("zyvdriver.korwave._ir"), ZYV_NAME("IRWaitTrig"));
    if (!made_cls) return false;
    py::object made = zyv::steal(zyv::check(PyObject_CallNoArgs(made_cls.ptr())));
    py::object fields = zyv::steal(zyv::check(PyObject_GenericGetDict(made.ptr(), nullptr)));
    const int has = PyDict_Contains(fields.ptr(), name);
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

}  // namespace

void refuse_missing_field(PyObject* kernel, const Inserted& inserted) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    zyv::Handling error;
    py::object ir, name, by, cls;
    try {
        ir = zyv::lookup_attr(error.value(), ZYV_NAME("obj"));
        name = zyv::lookup_attr(error.value(), ZYV_NAME("name"));
        if (!ir || !name || !lacks_field(ir.ptr(), name.ptr())) return error.restore();
        by = inserted.put_in_by(ir.ptr());
        cls = zyv::steal(zyv::check(PyType_GetName(Py_TYPE(ir.ptr()))));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a KeyboardInterrupt goes on
        return error.restore();                  // the look-up failed: the error goes on as it is
    }
    if (by) {  // no kernel line placed it: the stage that put it in is named
        py::object words = zyv::join({in_kernel(kernel), "the ", cls, " that ", by, " put into the list has no field ",
                                      zyv::shown(name.ptr()), ": set it, or make the instruction anew"});
        error.raise(reinterpret_cast<PyObject*>(Py_TYPE(error.value())), words.ptr());
    }
    error.restore();
    at_statement(kernel, ir.ptr(), [&](PyObject*) {
        return zyv::join({"the ", cls, " placed here has no field ", zyv::shown(name.ptr()),
                          ": set it, or make the instruction anew"});
    });
}

}  // namespace pipeline
