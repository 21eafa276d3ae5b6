// What a stage of one's own puts into the list it returns: a pulse of the
// caller's (a module constant placed by a rule after the trigger wait), which
// later stages of the run write on as on any instruction of the list.  It is
// held by the run with the instructions it refers to (its envelope), after
// any run on another thread that holds them has ended (claims.cpp), and given
// to it (zyv/written.hpp, take): what earlier runs wrote on it is put back,
// and what this run writes on it is the run's, so each compile places it as
// the caller left it.  A run inside another run on its thread (nested.cpp)
// keeps such an instruction that the runs around it were given as they left
// it, and puts it back as made first.  A stage whose method is the package's
// own puts in only instructions it makes, and the list is not read after it.
#include "inserted.hpp"

#include <zyv/lookup.hpp>
#include <zyv/placed.hpp>
#include <zyv/written.hpp>

#include <array>

namespace pipeline {

namespace py = pybind11;

void take_inserted(PyObject* ir_list, PyObject* stage, PyObject* method, Claims& claims, KeptAround* around) {
    if (!PyList_CheckExact(ir_list) && !PyTuple_CheckExact(ir_list)) return;
    if (zyv::MethodObject* m = zyv::as_method_object(zyv::type_lookup(Py_TYPE(stage), method)); m && m->direct)
        return;
    py::object base = zyv::loaded_type(ZYV_NAME("zyvdriver.korwave._ir"), ZYV_NAME("IRBase"));
    if (!base) return;
    auto* cls = reinterpret_cast<PyTypeObject*>(base.ptr());
    py::object items = zyv::steal(PySequence_Tuple(ir_list));  // held: a put-back may run a class's code
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        PyObject* ir = PyTuple_GET_ITEM(items.ptr(), i);
        if (!PyObject_TypeCheck(ir, cls)) continue;
        // A run on another thread that holds it, or an instruction it refers
        // to, ends first; the run takes them together, so that it never holds
        // one while it waits for the other.
        std::array<py::object, 2> targets;
        std::array<PyObject*, 3> held{ir};
        size_t n = 1;
        for (PyObject* name : zyv::placed::reference_names()) {
            py::object target = zyv::placed::reference(ir, name);
            if (target && PyObject_TypeCheck(target.ptr(), cls)) {
                held[n] = target.ptr();
                targets[n - 1] = std::move(target);
                ++n;
            }
        }
        claims.hold(held.data(), n);
        if (around)
            for (size_t j = 0; j < n; ++j) around->adopt(held[j]);
        zyv::written::take(ir);
    }
}

}  // namespace pipeline
