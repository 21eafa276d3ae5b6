// isinstance tests against a few classes over one pass of an IR list,
// remembered per type of instruction, and the module-global lookups that give
// those classes.
#pragma once

#include <zyv/pyclass.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace opt {
namespace py = pybind11;

// A module-global name, looked up at the time of use so that a rebinding of the
// name is seen; an owned reference (NameError when missing).
inline py::object global(PyObject* globals, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return zyv::borrow(found);
}

// isinstance(obj, classes[k]), asked once per type of object for one pass:
// the answer depends on the type alone, unless the type overrides __class__
// (isinstance then also reads obj.__class__), and such objects are asked every
// time.  The classes are the module's globals at the start of the pass.
template <size_t K>
class Kinds {
public:
    Kinds(PyObject* globals, std::initializer_list<PyObject*> names) {
        size_t k = 0;
        for (PyObject* n : names) classes_[k++] = global(globals, n);
    }
    bool is(PyObject* obj, size_t k) {
        PyTypeObject* t = Py_TYPE(obj);
        Entry* e = find(t);
        if (!e) return ask(obj, k);
        uint32_t bit = 1u << k;
        if (!(e->known & bit)) {
            bool r = ask(obj, k);
            e = find(t);  // the question may have run Python code that added entries
            e->known |= bit;
            if (r) e->value |= bit;
        }
        return (e->value & bit) != 0;
    }

private:
    struct Entry {
        PyTypeObject* type;
        bool plain;
        uint32_t known = 0, value = 0;
    };
    std::array<py::object, K> classes_;
    std::vector<Entry> entries_;
    std::vector<py::object> types_;  // holds the types whose entries we keep
    size_t last_ = 0;

    bool ask(PyObject* obj, size_t k) {
        int r = PyObject_IsInstance(obj, classes_[k].ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    // The entry of a type that does not override __class__; null otherwise.
    Entry* find(PyTypeObject* t) {
        if (last_ < entries_.size() && entries_[last_].type == t) return plain_or_null(last_);
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].type == t) return plain_or_null(last_ = i);
        static PyObject* object_class = _PyType_Lookup(&PyBaseObject_Type, ZYV_NAME("__class__"));
        bool plain = _PyType_Lookup(t, ZYV_NAME("__class__")) == object_class;
        types_.push_back(zyv::borrow(reinterpret_cast<PyObject*>(t)));
        entries_.push_back(Entry{t, plain});
        return plain_or_null(last_ = entries_.size() - 1);
    }
    Entry* plain_or_null(size_t i) { return entries_[i].plain ? &entries_[i] : nullptr; }
};

}  // namespace opt
