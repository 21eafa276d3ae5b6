// IRBase.__setstate__: an instruction's state put back by a load (pickle,
// copy.deepcopy), as the interpreter's own loading puts it, then its records
// given back the very numbers its fields hold (zyv/written.hpp and
// zyv/placed.hpp, relink_loaded): a dump keeps no number's identity, and the
// records tell a run's write from the caller's by identity.  The state is what
// object's own reduction gives, a pickle of an earlier build's too.
#include "ir.hpp"

#include <zyv/placed.hpp>
#include <zyv/written.hpp>

namespace ir {
namespace {

[[noreturn]] void refuse(const char* what, PyObject* state) {
    PyErr_Format(PyExc_TypeError, "IRBase.__setstate__() takes %s, not %.200s", what, Py_TYPE(state)->tp_name);
    throw py::error_already_set();
}

py::object setstate_body(const Call& c) {
    auto [state] = zyv::bound(c, kSetstate);
    PyObject* self = c.self();
    if (PyType_Check(self)) {  // a class's namespace is changed by type's own setting alone
        PyErr_Format(PyExc_TypeError, "can't apply this __setstate__ to %s object", Py_TYPE(self)->tp_name);
        throw py::error_already_set();
    }
    py::object held = zyv::borrow(state);
    PyObject* attributes = state;
    PyObject* slots = nullptr;
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {  // (attributes, slots), as object's own gives
        attributes = PyTuple_GET_ITEM(state, 0);
        slots = PyTuple_GET_ITEM(state, 1);
    }
    if (attributes != Py_None) {
        if (!PyDict_Check(attributes)) refuse("a dict of attributes, or a (dict, dict) pair", attributes);
        py::object dict = zyv::steal(PyObject_GenericGetDict(self, nullptr));
        py::object items = zyv::steal(PyDict_Items(attributes));  // held: a key may run code as it is stored
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            PyObject* key = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
            if (PyUnicode_CheckExact(key)) PyUnicode_InternInPlace(&key);
            py::object name = zyv::steal(key);
            if (PyObject_SetItem(dict.ptr(), name.ptr(), PyTuple_GET_ITEM(pair, 1)) < 0)
                throw py::error_already_set();
        }
    }
    if (slots && slots != Py_None) {
        if (!PyDict_Check(slots)) refuse("a dict of slot values as the pair's second item", slots);
        py::object items = zyv::steal(PyDict_Items(slots));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            if (PyObject_SetAttr(self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0)
                throw py::error_already_set();
        }
    }
    zyv::written::relink_loaded(self);
    zyv::placed::relink_loaded(self);
    return py::none();
}

}  // namespace

FastFn setstate_fn() { return zyv::entry<setstate_body>; }

}  // namespace ir
