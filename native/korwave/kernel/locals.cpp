// The local names of an evaluation.

#include "evaluation.hpp"

#include <zyv/cpython.hpp>

#include <vector>

namespace kn {

namespace {

// Copies into `d` the entry of each name that `code` (or code nested in it)
// reads, from the last of `tables` that holds it; the names `hidden` are left
// out.
void copy_names(PyObject* d, PyObject* code, PyObject* tables, const Names& hidden) {
    PyObject* names = zyv::code_names(code);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        if (!hidden.empty() && among(hidden, name)) continue;
        for (Py_ssize_t t = PyTuple_GET_SIZE(tables) - 1; t >= 0; --t) {
            // A table key of another type with the same hash may run user code:
            // the name and the tables are held by `code` and `tables`.
            PyObject* v = PyDict_GetItemWithError(PyTuple_GET_ITEM(tables, t), name);
            if (v) {
                if (PyDict_SetItem(d, name, v) < 0) throw py::error_already_set();
                break;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    PyObject* consts = zyv::code_consts(code);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i))) copy_names(d, PyTuple_GET_ITEM(consts, i), tables, hidden);
}

}  // namespace

// Whether `code` (or a code object nested in it) reads its local names as a
// whole: locals(), vars(), dir(), eval() or exec() of the current frame; the
// first of those names that it names, else null.
const char* reads_all_names(PyObject* code) {
    for (const char* n : {"locals", "vars", "dir", "eval", "exec"}) {
        PyObject* names = zyv::code_names(code);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, i), n) == 0) return n;
    }
    PyObject* consts = zyv::code_consts(code);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i)))
            if (const char* n = reads_all_names(PyTuple_GET_ITEM(consts, i))) return n;
    return nullptr;
}

// The local names of an evaluation: a new dictionary that holds self, node and
// locals_list, updated with each table in order.  When every table is a
// dictionary and the code does not read its names as a whole, only the names
// that the code reads are copied, so an evaluation costs the same however many
// names the kernel has declared; the evaluation sees the same values.
// The names `hidden` (registers whose entries are no values) are left out;
// `whole`: whether the code is no code object or reads its names as a whole.
py::object make_locals(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* code, bool whole,
                       const Names& hidden) {
    py::object own = zyv::steal(PyDict_New());
    if (PyDict_SetItem(own.ptr(), ZYV_NAME("self"), self) < 0 || PyDict_SetItem(own.ptr(), ZYV_NAME("node"),
            node) < 0 ||
        PyDict_SetItem(own.ptr(), ZYV_NAME("locals_list"), locals_list) < 0)
        throw py::error_already_set();
    if (!whole && PyList_CheckExact(locals_list)) {
        Py_ssize_t n = PyList_GET_SIZE(locals_list);
        bool all_dicts = true;
        for (Py_ssize_t i = 0; i < n && all_dicts; ++i) all_dicts = PyDict_CheckExact(PyList_GET_ITEM(locals_list, i));
        if (all_dicts) {
            py::object tables = zyv::steal(PyList_AsTuple(locals_list));
            copy_names(own.ptr(), code, tables.ptr(), hidden);
            return own;
        }
    }
    zyv::for_each(locals_list, [&](const py::object& table) {
        if (PyDict_Update(own.ptr(), table.ptr()) < 0) throw py::error_already_set();
    });
    for (const py::object& name : hidden)
        if (PyDict_DelItem(own.ptr(), name.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    return own;
}

}  // namespace kn
