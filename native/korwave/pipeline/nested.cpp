// A stage may run its own kernel (a rule that compiles the kernel to read its
// length, say), or another kernel that places a pulse its run was given (a
// module constant a rule of both puts into the list); a signal's handler may
// too.  The nested run starts as every run does, by putting back what runs
// wrote on the kernel's instructions, and its stages write on them again:
// left so, the run around it would go on from the nested run's instructions,
// not its own.  So, where a run starts while a run is in progress on its
// thread (it takes a turn at its kernel that its thread holds already,
// turns.cpp, or the turn of another kernel), the instructions it shares with
// the runs in progress on this thread are kept as those runs left them, and
// set back so when it ends: their attributes, and what the lists, dicts and
// sets among them (or in a tuple among them, as a copy's tie to its original)
// held.  One that a stage of the nested run puts into its list is kept so
// when the stage returns, and put back as made first (`adopt`), as the list's
// own are at the run's start.  What the nested run returns is its own; what
// it wrote on the shared instructions is not the outer run's.  Attributes are
// read and set in the instance's dict itself, so no class's __setattr__ sees
// them set back.
#include "nested.hpp"

#include <zyv/placed.hpp>
#include <zyv/written.hpp>

#include <tuple>
#include <unordered_set>

namespace pipeline {

namespace py = pybind11;

namespace {

// A copy of what a list, dict or set holds (a tuple, a dict, a list), else null.
py::object contents_of(PyObject* value) {
    if (PyList_CheckExact(value)) return zyv::steal(PyList_AsTuple(value));
    if (PyDict_CheckExact(value)) return zyv::steal(PyDict_Copy(value));
    if (PyAnySet_CheckExact(value)) return zyv::steal(PySequence_List(value));
    return py::object();
}

void set_contents(PyObject* container, PyObject* held) {
    if (PyList_CheckExact(container)) {
        if (PyList_SetSlice(container, 0, PyList_GET_SIZE(container), held) < 0) throw py::error_already_set();
    } else if (PyDict_CheckExact(container)) {
        PyDict_Clear(container);
        if (PyDict_Update(container, held) < 0) throw py::error_already_set();
    } else {
        if (PySet_Clear(container) < 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held); ++i)
            if (PySet_Add(container, PyList_GET_ITEM(held, i)) < 0) throw py::error_already_set();
    }
}

// obj's dict (held), or null, no error, where it has none.
py::object dict_of(PyObject* obj) {
    if (!zyv::holds_attributes(obj)) return py::object();
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d || !PyDict_Check(d)) {
        Py_XDECREF(d);
        PyErr_Clear();
        return py::object();
    }
    return zyv::steal(d);
}

// The instructions given to the runs in progress on this thread, and the
// capsule that holds them (held, so the set lives while it is read), else null.
std::pair<py::object, const zyv::written::Given*> given_around() {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return {};
    PyObject* found = PyDict_GetItemWithError(state, zyv::written::run_key());  // an exact str key: no code runs
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    py::object capsule = zyv::borrow(found);
    if (!PyCapsule_IsValid(found, zyv::written::given_capsule())) return {};
    return {capsule, static_cast<const zyv::written::Given*>(PyCapsule_GetPointer(found, zyv::written::given_capsule()))};
}

}  // namespace

KeptAround::KeptAround(PyObject* list) {
    std::tie(capsule_, around_) = given_around();
    const zyv::written::Given* around = around_;
    if (!around || !(PyList_CheckExact(list) || PyTuple_CheckExact(list))) return;
    py::object items = zyv::steal(PySequence_Tuple(list));  // an exact list or tuple: no code runs
    auto consider = [&](PyObject* obj) {
        if (around->objects.count(obj) && seen_.insert(obj).second) keep(obj);
    };
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
        consider(item);
        for (PyObject* name : zyv::placed::reference_names()) {
            py::object target = zyv::placed::reference(item, name);
            if (target) consider(target.ptr());
        }
    }
}

void KeptAround::adopt(PyObject* obj) {
    if (!around_ || !around_->objects.count(obj) || !seen_.insert(obj).second) return;
    py::object held = zyv::borrow(obj);
    keep(obj);
    zyv::written::undo(obj);
}

void KeptAround::keep(PyObject* obj) {
    py::object dict = dict_of(obj);
    if (!dict) return;
    Kept kept{zyv::borrow(obj), zyv::steal(PyDict_Copy(dict.ptr())), {}};
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    auto add = [&](PyObject* v) {
        py::object held = contents_of(v);
        if (held) kept.contents.emplace_back(zyv::borrow(v), std::move(held));
    };
    while (PyDict_Next(kept.state.ptr(), &pos, &key, &value)) {  // the copy: nothing changes it meanwhile
        if (PyTuple_CheckExact(value))
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) add(PyTuple_GET_ITEM(value, i));
        else
            add(value);
    }
    kept_.push_back(std::move(kept));
}

void KeptAround::put_back(Kept& kept) {
    for (auto& [container, held] : kept.contents) set_contents(container.ptr(), held.ptr());
    py::object dict = dict_of(kept.obj.ptr());
    if (!dict) return;
    py::object names = zyv::steal(PyDict_Keys(dict.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.ptr(), i);
        int had = PyDict_Contains(kept.state.ptr(), name);
        if (had < 0) throw py::error_already_set();
        if (!had && PyDict_DelItem(dict.ptr(), name) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kept.state.ptr(), &pos, &key, &value)) {
        PyObject* now = PyDict_GetItemWithError(dict.ptr(), key);
        if (now == value) continue;
        if (!now && PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_SetItem(dict.ptr(), key, value) < 0) throw py::error_already_set();
    }
}

KeptAround::~KeptAround() {
    if (kept_.empty()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // the error the nested run ends with, if any, stays
    for (Kept& kept : kept_) {
        try {
            put_back(kept);
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_WriteUnraisable(kept.obj.ptr());
        } catch (const std::exception&) {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace pipeline
