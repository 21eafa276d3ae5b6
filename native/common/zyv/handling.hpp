// An exception being handled, as `except` holds it: taken off the interpreter
// while the code that handles it runs (a message may be built from user
// objects, which must not run with an error set), then given to the exception
// raised in its place as __context__, as `raise` inside `except` does:
//
//   if (!result) {
//       if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
//       zyv::Handling h;                       // the TypeError, held
//       py::object msg = build_message(self);  // may call Python code
//       h.raise(syntax_error, msg.ptr());      // SyntaxError(msg), __context__: the TypeError
//   }
#pragma once

#include "core.hpp"

namespace zyv {

class Handling {
public:
    Handling() {
        PyErr_Fetch(&type_, &value_, &tb_);
        PyErr_NormalizeException(&type_, &value_, &tb_);
        if (tb_ && value_) PyException_SetTraceback(value_, tb_);
    }
    ~Handling() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

    // The exception (borrowed; null when none was pending).
    PyObject* value() const { return value_; }

    // Raise `exc_type(message)` with the held exception as its context.  The
    // new exception is set as is: no further implicit chaining to an exception
    // the caller may be handling.
    [[noreturn]] void raise(PyObject* exc_type, PyObject* message) {
        py::object exc = steal(PyObject_CallOneArg(exc_type, message));
        if (value_) {
            PyException_SetContext(exc.ptr(), value_);  // steals
            value_ = nullptr;
        }
        PyErr_Restore(Py_NewRef(exc_type), exc.release().ptr(), nullptr);
        throw py::error_already_set();
    }

    // Raise `exc_type(message)` from the held exception, as `raise ... from`
    // does: the held one is its __cause__ and its __context__.
    [[noreturn]] void raise_from(PyObject* exc_type, PyObject* message) {
        py::object exc = steal(PyObject_CallOneArg(exc_type, message));
        if (value_) {
            PyException_SetCause(exc.ptr(), Py_NewRef(value_));  // steals
            PyException_SetContext(exc.ptr(), value_);          // steals
            value_ = nullptr;
        }
        PyErr_Restore(Py_NewRef(exc_type), exc.release().ptr(), nullptr);
        throw py::error_already_set();
    }

    // Throws the exception now pending, which code run while the held one was
    // handled raised in its place, with the held one as its __context__ (as
    // `raise` inside `except` gives it).
    [[noreturn]] void rethrow() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && value_ && value != value_) {
            PyException_SetContext(value, value_);  // steals
            value_ = nullptr;
        }
        PyErr_Restore(type, value, tb);
        throw py::error_already_set();
    }

    // Sets the held exception pending again, as it was taken: the handling
    // gives it back unchanged.
    void restore() {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

}  // namespace zyv
