// Lists and other iterables as the interpreter works them: indexing, walks
// that survive user code changing the list, `a, b = value`, list.extend, and
// the checks of parameters declared with an exact built-in type.
#pragma once

#include "core.hpp"
#include "cpython.hpp"
#include "returned.hpp"

#include <string>
#include <utility>

namespace zyv {

// ---------------------------------------------------------------- items
// list[i] of an exact list with the list's own rules (negative positions count
// from the end; IndexError "list index out of range"), held.
inline py::object list_item(PyObject* list, Py_ssize_t i) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (i < 0) i += n;
    if (i < 0 || i >= n) raise(PyExc_IndexError, "list index out of range");
    return borrow(PyList_GET_ITEM(list, i));
}
// The item at position i >= 0 of an exact list, held, or a null object when
// the list has become shorter (user code may change it meanwhile).
inline py::object list_item_or_null(PyObject* list, Py_ssize_t i) {
    if (i < 0 || i >= PyList_GET_SIZE(list)) return py::object();
    return borrow(PyList_GET_ITEM(list, i));
}

// ---------------------------------------------------------------- walks
// `for item in iterable`: an exact list is read by position, its length read
// again at every step as a list iterator does; anything else through its
// iterator.  Every item is held while the caller works on it.
class Walk {
public:
    explicit Walk(PyObject* iterable) {
        if (PyList_CheckExact(iterable)) {
            list_ = iterable;
            iter_ = borrow(iterable);  // holds the list
        } else {
            iter_ = steal(PyObject_GetIter(iterable));
        }
    }
    // The next item (held), or a null object at the end.
    py::object next() {
        if (list_) {
            if (i_ >= PyList_GET_SIZE(list_)) return py::object();
            return borrow(PyList_GET_ITEM(list_, i_++));
        }
        PyObject* x = PyIter_Next(iter_.ptr());
        if (!x && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(x);
    }

private:
    PyObject* list_ = nullptr;
    Py_ssize_t i_ = 0;
    py::object iter_;
};
// f(item) for every item, as Walk reads them (item: a held py::object).
template <class F>
void for_each(PyObject* iterable, F&& f) {
    Walk walk(iterable);
    while (py::object item = walk.next()) f(item);
}
// f(i, item) as `for i, item in enumerate(iterable)` (item: borrowed, held
// for the call of f).
template <class F>
void enumerate(PyObject* iterable, F&& f) {
    Walk walk(iterable);
    for (Py_ssize_t i = 0;; ++i) {
        py::object item = walk.next();
        if (!item) return;
        f(i, item.ptr());
    }
}

// ---------------------------------------------------------------- lists
// list.extend(iterable) on an exact list.
inline void extend(PyObject* list, PyObject* iterable) {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        // Items of a list or tuple appended one by one: no Python code runs.
        py::object keep = borrow(iterable);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(iterable);
        for (Py_ssize_t i = 0; i < n && i < PySequence_Fast_GET_SIZE(iterable); ++i)
            append(list, PySequence_Fast_GET_ITEM(iterable, i));
        return;
    }
    steal(PySequence_InPlaceConcat(list, iterable));
}
// A copy of an exact list's items.
inline py::object list_copy(PyObject* list) { return steal(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX)); }

// Whether iter(value) finds a way to iterate it (no Python code runs).  A
// class that sets __iter__ to None says its instances are not iterable, as
// iter() reads it, whatever else it defines.
inline bool iterable(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type->tp_iter && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
        type_lookup(type, ZYV_NAME("__iter__")) == Py_None)
        return false;
    return type->tp_iter || PySequence_Check(value);
}

// `a, b = value`, with the interpreter's unpacking errors; a ValueError's
// words (the wrong count) go to `refuse(type, words)`, which raises.
template <class Refuse>
std::pair<py::object, py::object> unpack2(PyObject* value, Refuse&& refuse) {
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PySequence_Fast_GET_SIZE(value) == 2) {
        PyObject** items = PySequence_Fast_ITEMS(value);
        return {borrow(items[0]), borrow(items[1])};
    }
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !iterable(value)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            refuse(PyExc_ValueError, steal(check(PyUnicode_FromFormat(
                                         "not enough values to unpack (expected 2, got %d)", i))));
        }
        got[i] = steal(v);
    }
    if (PyObject* extra = PyIter_Next(iter.ptr())) {
        Py_DECREF(extra);
        refuse(PyExc_ValueError, steal(check(PyUnicode_FromString("too many values to unpack (expected 2)"))));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(got[0]), std::move(got[1])};
}
inline std::pair<py::object, py::object> unpack2(PyObject* value) {
    return unpack2(value, [](PyObject* type, const py::object& words) {
        PyErr_SetObject(type, words.ptr());
        throw py::error_already_set();
    });
}
inline void unpack2(PyObject* value, py::object& a, py::object& b) {
    auto [x, y] = unpack2(value);
    a = std::move(x);
    b = std::move(y);
}

// ---------------------------------------------------------------- declared types
// A parameter declared with a built-in type takes exactly that type, in one of
// two wordings:
//   require_arg:      "f() argument 'ir_list' must be list, not tuple"
//   require_arg_type: "Argument 'ir_list' has incorrect type (expected list, got tuple)"
// A value that a pass stage returned, refused by the stage after it, names the
// stage too: "... must be list, not tuple (returned by MyRule.order_ins())".
[[noreturn]] inline void refuse_arg(PyObject* value, const std::string& message) {
    py::object text = steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (py::object by = returned_by(value)) raise_text(PyExc_TypeError, {text, " (returned by ", by, ")"});
    PyErr_SetObject(PyExc_TypeError, text.ptr());
    throw py::error_already_set();
}
inline void require_arg(PyObject* value, PyTypeObject* type, const char* qualname, const char* param) {
    if (Py_TYPE(value) != type)
        refuse_arg(value, std::string(qualname) + "() argument '" + param + "' must be " + type->tp_name +
                              ", not " + type_name(value));
}
inline void require_arg_type(PyObject* value, PyTypeObject* type, const char* param) {
    if (Py_TYPE(value) != type)
        refuse_arg(value, std::string("Argument '") + param + "' has incorrect type (expected " + type->tp_name +
                              ", got " + type_name(value) + ")");
}
inline void require_list(PyObject* value, const char* qualname, const char* param) {
    require_arg(value, &PyList_Type, qualname, param);
}
inline void require_int(PyObject* value, const char* qualname, const char* param) {
    require_arg(value, &PyLong_Type, qualname, param);
}

}  // namespace zyv
