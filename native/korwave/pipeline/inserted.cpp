// What a stage of one's own puts into the list it returns: a pulse of the
// caller's (a module constant placed by a rule after the trigger wait), which
// later stages of the run write on as on any instruction of the list.  It is
// given to the run (zyv/written.hpp, take): what earlier runs wrote on it is
// put back, and what this run writes on it is the run's, so each compile
// places it as the caller left it.  A stage whose method is the package's own
// puts in only instructions it makes, and the list is not read after it.
#include "inserted.hpp"

#include <zyv/lookup.hpp>
#include <zyv/written.hpp>

namespace pipeline {

namespace py = pybind11;

void take_inserted(PyObject* ir_list, PyObject* stage, PyObject* method) {
    if (!PyList_CheckExact(ir_list) && !PyTuple_CheckExact(ir_list)) return;
    if (zyv::MethodObject* m = zyv::as_method_object(zyv::type_lookup(Py_TYPE(stage), method)); m && m->direct)
        return;
    py::object base = zyv::loaded_type(ZYV_NAME("zyvdriver.korwave._ir"), ZYV_NAME("IRBase"));
    if (!base) return;
    auto* cls = reinterpret_cast<PyTypeObject*>(base.ptr());
    py::object items = zyv::steal(PySequence_Tuple(ir_list));  // held: a put-back may run a class's code
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        PyObject* ir = PyTuple_GET_ITEM(items.ptr(), i);
        if (PyObject_TypeCheck(ir, cls)) zyv::written::take(ir);
    }
}

}  // namespace pipeline
