// Whether an annotation marks a parameter that takes a register.

#include "evaluation.hpp"

#include <zyv/cpython.hpp>

namespace kn {

namespace {

// How deep the forms of a marker are looked into.
constexpr int kMostDepth = 8;
// The longest text of an annotation that is read as a form of the marker.
constexpr Py_ssize_t kMostText = 256;

// typing's forms that hold a marker: Optional[Reg] and Union[Reg, None]
// (typing's union alias), Reg | None (types.UnionType), Annotated[Reg, ...]
// and the forward reference that Optional["Reg"] makes of its text.  A form
// that this interpreter's typing does not have is null.
struct TypingForms {
    PyObject *union_alias, *union_type, *annotated_alias, *forward_ref;
};
const TypingForms& typing_forms() {
    static const TypingForms forms = [] {
        py::object typing = py::module_::import("typing");
        py::object types = py::module_::import("types");
        auto get = [](const py::object& module, const char* name) -> PyObject* {
            py::object v = zyv::lookup_attr(module.ptr(), zyv::interned(name));
            return v && PyType_Check(v.ptr()) ? v.release().ptr() : nullptr;
        };
        return TypingForms{get(typing, "_UnionGenericAlias"), get(types, "UnionType"),
                           get(typing, "_AnnotatedAlias"), get(typing, "ForwardRef")};
    }();
    return forms;
}

bool of_type(PyObject* obj, PyObject* type) { return type && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(type); }

// A field of one of typing's forms as the default attribute access finds it
// (its instance dictionary, a slot or a member: no __getattr__ runs), or null.
py::object form_field(PyObject* form, const char* name) { return zyv::generic_attr(form, zyv::interned(name)); }

// The marker's own texts.
bool plain_marker_text(PyObject* text) {
    for (const char* marker : {"Reg", "kv.Reg", "korwave.Reg"})
        if (PyUnicode_CompareWithASCIIString(text, marker) == 0) return true;
    return false;
}

bool marker_at(PyObject* annotation, int depth);
bool marker_text(PyObject* text, int depth);

// "a.b" for an attribute on a name, "a" for a name, else null.
py::object dotted(PyObject* node) {
    if (py::object id = name_id(node)) return PyUnicode_Check(id.ptr()) ? id : py::object();
    if (!is_node(node, refs().Attribute)) return {};
    py::object owner = name_id(zyv::getattr(node, ZYV_NAME("value")).ptr());
    py::object attr = zyv::getattr(node, ZYV_NAME("attr"));
    if (!owner || !PyUnicode_Check(owner.ptr()) || !PyUnicode_Check(attr.ptr())) return {};
    return zyv::steal(zyv::check(PyUnicode_FromFormat("%U.%U", owner.ptr(), attr.ptr())));
}

// The items of a tuple node (its elts), or null.
py::object tuple_items(PyObject* node) {
    if (!is_node(node, refs().Tuple)) return {};
    py::object elts = zyv::getattr(node, ZYV_NAME("elts"));
    return PyList_Check(elts.ptr()) ? zyv::steal(zyv::check(PySequence_Tuple(elts.ptr()))) : py::object();
}

// Of two items, the one beside None (null unless exactly one is None).
PyObject* beside_none(PyObject* a, PyObject* b, bool (*is_none)(PyObject*)) {
    bool first = is_none(a), second = is_none(b);
    return first == second ? nullptr : first ? b : a;
}

// The name of typing's form that a node names: Optional, Union or Annotated,
// bare or as typing.<name>, else null.
const char* form_name(PyObject* node) {
    py::object text = dotted(node);
    if (!text) return nullptr;
    for (const char* name : {"Optional", "Union", "Annotated"}) {
        if (PyUnicode_CompareWithASCIIString(text.ptr(), name) == 0) return name;
        std::string full = std::string("typing.") + name;
        if (PyUnicode_CompareWithASCIIString(text.ptr(), full.c_str()) == 0) return name;
    }
    return nullptr;
}

// Whether a parsed annotation text marks a register parameter.
bool marker_node(PyObject* node, int depth) {
    if (depth > kMostDepth) return false;
    if (is_node(node, refs().Name) || is_node(node, refs().Attribute)) {
        py::object text = dotted(node);
        return text && plain_marker_text(text.ptr());
    }
    if (is_node(node, refs().Constant)) {  // a quoted text inside: Optional["Reg"]
        py::object value = zyv::getattr(node, ZYV_NAME("value"));
        return PyUnicode_Check(value.ptr()) && marker_text(value.ptr(), depth + 1);
    }
    if (is_node(node, refs().BinOp)) {  // Reg | None
        if (!is_node(zyv::getattr(node, ZYV_NAME("op")).ptr(), refs().BitOr)) return false;
        py::object left = zyv::getattr(node, ZYV_NAME("left")), right = zyv::getattr(node, ZYV_NAME("right"));
        PyObject* other = beside_none(left.ptr(), right.ptr(), none_constant);
        return other && marker_node(other, depth + 1);
    }
    if (!is_node(node, refs().Subscript)) return false;
    const char* form = form_name(zyv::getattr(node, ZYV_NAME("value")).ptr());
    if (!form) return false;
    py::object slice = zyv::getattr(node, ZYV_NAME("slice"));
    if (form[0] == 'O') return marker_node(slice.ptr(), depth + 1);
    py::object items = tuple_items(slice.ptr());
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (form[0] == 'A') return n >= 2 && marker_node(PyTuple_GET_ITEM(items.ptr(), 0), depth + 1);
    if (n != 2) return false;  // Union: of the marker and None alone
    PyObject* other = beside_none(PyTuple_GET_ITEM(items.ptr(), 0), PyTuple_GET_ITEM(items.ptr(), 1), none_constant);
    return other && marker_node(other, depth + 1);
}

// Whether an annotation's text marks a register parameter: the marker's own
// text, or one of typing's forms of it written as text (what an annotation
// is under `from __future__ import annotations`), parsed without being
// evaluated.
bool marker_text(PyObject* text, int depth) {
    if (plain_marker_text(text)) return true;
    if (depth > kMostDepth || PyUnicode_GET_LENGTH(text) > kMostText) return false;
    if (PyUnicode_FindChar(text, '[', 0, PyUnicode_GET_LENGTH(text), 1) < 0 &&
        PyUnicode_FindChar(text, '|', 0, PyUnicode_GET_LENGTH(text), 1) < 0)
        return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8 || static_cast<Py_ssize_t>(strlen(utf8)) != size) {  // not encodable, or holding a NUL
        PyErr_Clear();
        return false;
    }
    PyCompilerFlags flags{};
    flags.cf_flags = 0;
    flags.cf_feature_version = PY_MINOR_VERSION;
    flags.cf_flags = PyCF_ONLY_AST;
    py::object tree = zyv::steal(Py_CompileStringExFlags(utf8, "<annotation>", Py_eval_input, &flags, -1));
    if (!tree) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // no expression: no marker
        return false;
    }
    return marker_node(zyv::getattr(tree.ptr(), ZYV_NAME("body")).ptr(), depth + 1);
}

PyObject* none_type() { return reinterpret_cast<PyObject*>(Py_TYPE(Py_None)); }
bool is_none_type(PyObject* obj) { return obj == none_type(); }

bool marker_at(PyObject* annotation, int depth) {
    if (annotation == reg_class()) return true;
    if (PyUnicode_Check(annotation)) return marker_text(annotation, depth);
    if (depth > kMostDepth) return false;
    const TypingForms& t = typing_forms();
    if (of_type(annotation, t.forward_ref)) {
        py::object text = form_field(annotation, "__forward_arg__");
        return text && PyUnicode_Check(text.ptr()) && marker_text(text.ptr(), depth + 1);
    }
    if (of_type(annotation, t.annotated_alias)) {
        py::object origin = form_field(annotation, "__origin__");
        return origin && marker_at(origin.ptr(), depth + 1);
    }
    if (of_type(annotation, t.union_alias) || of_type(annotation, t.union_type)) {
        py::object args = form_field(annotation, "__args__");
        if (!args || !PyTuple_CheckExact(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 2) return false;
        PyObject* other = beside_none(PyTuple_GET_ITEM(args.ptr(), 0), PyTuple_GET_ITEM(args.ptr(), 1), is_none_type);
        return other && marker_at(other, depth + 1);
    }
    return false;
}

}  // namespace

PyObject* reg_class() {
    static PyObject* reg = py::object(py::module_::import("zyvdriver.korwave._functions").attr("Reg")).release().ptr();
    return reg;
}

bool reg_marker(PyObject* annotation) {
    py::object held = zyv::borrow(annotation);  // a caller's borrowed annotation, read by code that may run Python
    return marker_at(held.ptr(), 0);
}

}  // namespace kn
