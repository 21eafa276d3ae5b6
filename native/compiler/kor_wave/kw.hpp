// Shared pieces of the instruction-queue builder: the module namespace, by-name
// lookups of the classes it uses, argument binding with the interpreter's own
// messages, and the shallow copy of queue items.
#pragma once

#include <zyv/args.hpp>
#include <zyv/pyclass.hpp>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kw {
namespace py = pybind11;
using zyv::Call;

inline constexpr const char* kModule = "zyvdriver.compiler.kor_wave";

// The module's namespace; set once at import and kept for the process.
void set_globals(PyObject* dict);

// A name of the module namespace, looked up at every call so that a rebinding
// of the name is seen; NameError when missing.  Owned: user code that runs
// while it is used may rebind the name and drop the namespace's reference.
py::object global(PyObject* name);
#define KW_GLOBAL(literal) ::kw::global(ZYV_NAME(literal))

// ---------------------------------------------------------------- attributes
// obj.name, or a null object when the attribute does not exist (no exception kept).
using zyv::lookup_attr;
inline py::object attr(PyObject* obj, PyObject* name) { return zyv::getattr(obj, name); }
inline void set(PyObject* obj, PyObject* name, PyObject* value) { zyv::setattr(obj, name, value); }
using zyv::truth;  // bool(obj)
inline bool isinstance(PyObject* obj, PyObject* cls) {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// obj.name(args...) through the instance, so overrides take effect.
template <class... A>
inline py::object method(PyObject* obj, PyObject* name, A... a) {
    return zyv::call_method(obj, name, a...);
}
// The _append_ins function of InstructionQ.
PyObject*& own_append_ins();
// The interpreter's text of a value: format(value, "").
inline py::object text(PyObject* value) { return zyv::text(value); }
inline py::object text_of_type(PyObject* obj) { return text(reinterpret_cast<PyObject*>(Py_TYPE(obj))); }
// Messages: zyv::join of str objects and UTF-8 literals, and raise_text.
using zyv::raise_text;

// ---------------------------------------------------------------- arguments
// The package's binder (zyv/args.hpp).
using zyv::bind;
using zyv::need_args;
using zyv::or_default;
using zyv::Params;

// ---------------------------------------------------------------- records
// Builds `cls(**{names[i]: values[i]})` through vectorcall; kwnames is a tuple of
// interned names made once per call site, in the record's field order.  The
// module's own record classes get the values by position (the same call,
// without the keyword dictionary that a class call builds); any other class
// found under the name gets the keywords.
py::object build(PyObject* cls, PyObject* kwnames, std::initializer_list<PyObject*> values);
// Enters a record class whose constructor takes its fields by position.
void register_record_class(PyObject* cls);
// A record class as found at import: its field names in declaration order and
// the __repr__ it had then.
struct RecordClass {
    PyObject* cls;
    PyObject* fields;  // tuple of str
    PyObject* repr;
};
// The entry of a registered record class, or nullptr.
const RecordClass* record_class(PyTypeObject* type);
// A tuple of interned names, made once: KW_NAMES("frame", "tag").
#define KW_NAMES(...)                                                        \
    ([]() -> PyObject* {                                                     \
        static PyObject* names_ = ::kw::make_names({__VA_ARGS__});           \
        return names_;                                                       \
    }())
PyObject* make_names(std::initializer_list<const char*> names);

// copy.copy(obj): the same result, made without the copy module for the plain
// instances of ordinary classes (records), through copy.copy otherwise.
using zyv::shallow_copy;
// A fresh tag read through the object's own `generate_tag`.
inline py::object fresh_tag(PyObject* self) { return attr(self, ZYV_NAME("generate_tag")); }

// ---------------------------------------------------------------- classes
// The classes as created by the module: the class whose method runs, for
// cooperative calls of the next class in the instance's MRO.
struct Classes {
    PyObject *Placeholder, *Wave, *Frame, *Envelope, *Signal, *InstructionQ, *InsChannel, *InsIF, *InsElse,
        *InsLoop;
};
Classes& classes();
// The cooperative __init__ of the class after `cls` with positional args.
void init_next(PyObject* cls, PyObject* self, std::initializer_list<PyObject*> args);

// Each returns the namespace of one class; the module creates the classes.
py::dict wave_ns();
py::dict frame_ns();
py::dict envelope_ns();
py::dict signal_ns();
py::dict queue_ns();
py::dict channel_ns();
py::dict if_ns();
py::dict else_ns();
py::dict loop_ns();

// Parts of the queue namespace defined in other files.
void add_shape_methods(py::dict& ns);
void add_compile_methods(py::dict& ns);
void add_listing_method(py::dict& ns);
// InstructionQ._compile on any queue (the flattening of its own items).
py::object flatten_items(PyObject* self);

// The channel that a block opened on `receiver` belongs to.
py::object channel_of(PyObject* receiver);
// Refuses a loop count below 1 (ValueError); other kinds of value pass.
void check_times(PyObject* times);

}  // namespace kw
