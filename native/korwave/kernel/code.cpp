// The compiled code of kernel expressions: the code caches and one parse's
// scope.

#include "evaluation.hpp"

#include <zyv/cache.hpp>
#include <zyv/cpython.hpp>

#include <cstring>
#include <vector>

namespace kn {

namespace {

// The compiled code of kernel expressions, kept for the process in bounded
// caches (the least recently used entry goes first):
// - by text (exact str keys, so a lookup runs no user code): equal texts
//   compile to equal code;
// - by node structure, while `astor` and its `to_source` are the ones of the
//   module's loading: astor's text of a node depends only on the node classes,
//   the node lists and the leaf values, so a node of the same structure (in
//   another statement, another parse or another kernel) has the same text and
//   code, and astor is not asked again.  The structure is read from the node
//   at every evaluation, so a hook that rewrote the node is seen.
// With another `to_source`, the code of a node is reused only within one parse
// (a `while True` body is compiled twice) and only while its structure and
// the function are those of the time it was made (ParseScope).

// The code that eval() runs for a text (a str): compiled as eval() compiles
// one, from its UTF-8 form with a coding declaration ignored, after the blanks
// that begin it, under the name "<string>".  A new reference, or null with the
// error set.
PyObject* compile_text(PyObject* src) {
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(src, &size);
    if (!text) return nullptr;
    if (std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_SyntaxError, "source code string cannot contain null bytes");
        return nullptr;
    }
    while (*text == ' ' || *text == '\t') ++text;
    PyCompilerFlags flags{};
    flags.cf_flags = 0;
    flags.cf_feature_version = PY_MINOR_VERSION;
    flags.cf_flags = PyCF_SOURCE_IS_UTF8 | PyCF_IGNORE_COOKIE;
    return Py_CompileStringExFlags(text, "<string>", Py_eval_input, &flags, -1);
}

// The structure of a syntax tree as far as its text depends on it: the node
// classes, the lengths of the node lists and the leaf values, each leaf after
// its type (1, 1.0 and True read differently; floats and complex numbers by
// their bits, since 0.0 and -0.0 read differently), in order.  False when the
// tree holds anything else (a node class of another module, a leaf of a
// mutable or user-defined type, a missing field): then its text is never
// reused.  The items are of built-in types only: comparing and hashing them
// runs no user code.
bool structure(PyObject* obj, std::vector<py::object>& out, int depth) {
    if (depth > 100) return false;
    if (obj == Py_None || obj == Py_Ellipsis || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) ||
        PyBytes_CheckExact(obj) || PyBool_Check(obj)) {
        out.push_back(zyv::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
        out.push_back(zyv::borrow(obj));
        return true;
    }
    if (PyFloat_CheckExact(obj) || PyComplex_CheckExact(obj)) {
        out.push_back(zyv::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
        Py_complex z{0.0, 0.0};
        if (PyFloat_CheckExact(obj)) z.real = PyFloat_AS_DOUBLE(obj);
        else z = PyComplex_AsCComplex(obj);
        out.push_back(zyv::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&z), sizeof z)));
        return true;
    }
    if (PyList_CheckExact(obj)) {
        py::object list = zyv::borrow(obj);
        out.push_back(zyv::borrow(reinterpret_cast<PyObject*>(&PyList_Type)));
        out.push_back(zyv::steal(PyLong_FromSsize_t(PyList_GET_SIZE(obj))));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            py::object item = zyv::borrow(PyList_GET_ITEM(obj, i));
            if (!structure(item.ptr(), out, depth + 1)) return false;
        }
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (!builtin_node(type)) return false;
    py::object node = zyv::borrow(obj);
    out.push_back(zyv::borrow(reinterpret_cast<PyObject*>(type)));
    // A tuple found in the class's namespace is what reading `_fields` from
    // the class gives (a tuple is no descriptor, and `type` defines no such name).
    PyObject* found = zyv::type_lookup(type, ZYV_NAME("_fields"));
    py::object fields = found && PyTuple_CheckExact(found)
                            ? zyv::borrow(found)
                            : zyv::lookup_attr(reinterpret_cast<PyObject*>(type), ZYV_NAME("_fields"));
    if (!fields || !PyTuple_CheckExact(fields.ptr())) return false;
    // With the default attribute access and nothing of a field's name on the
    // class, reading the field is reading the instance's own dictionary.
    bool plain = type->tp_getattro == PyObject_GenericGetAttr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fields.ptr(), i);
        py::object value;
        if (plain && PyUnicode_CheckExact(name) && !zyv::type_lookup(type, name)) {
            py::object dict = zyv::instance_dict(obj);
            if (dict && PyDict_CheckExact(dict.ptr())) {
                PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);  // str key, exact dict: no user code
                if (!v) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    return false;  // getattr would raise AttributeError
                }
                value = zyv::borrow(v);
            }
        }
        if (!value) value = zyv::lookup_attr(obj, name);
        if (!value || !structure(value.ptr(), out, depth + 1)) return false;
    }
    return true;
}

// The structure of `node` as a tuple (a cache key), or null when its text is
// never reused.
py::object structure_key(PyObject* node) {
    std::vector<py::object> shape;
    if (!structure(node, shape, 0)) return py::object();
    py::object key = zyv::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    for (size_t i = 0; i < shape.size(); ++i)
        PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i), shape[i].release().ptr());
    return key;
}

// The code that eval() runs for the text `src` (exact str), through the cache
// by text.
py::object code_of_text(PyObject* src) {
    if (PyObject* code = refs().text_code.get(src)) return zyv::borrow(code);
    py::object code = zyv::steal(compile_text(src));
    refs().text_code.put(src, code.ptr(), zyv::footprint(src) + zyv::footprint(code.ptr()));
    return code;
}

// Whether the generator class is as the module found it.  Where classes have
// no versions, its MRO is the same tuple and each namespace of it holds the
// very objects it held (the keys are str: no code runs).
bool generator_unchanged(PyObject* generator) {
    const Refs& r = refs();
    auto* t = reinterpret_cast<PyTypeObject*>(generator);
#if ZYV_CLASS_VERSIONS
    return zyv::type_version(t) == r.source_generator_version;
#else
    if (t->tp_mro != r.source_generator_mro) return false;
    PyObject* kept = r.source_generator_namespaces;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kept); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(kept, i);
        PyObject* copy = PyTuple_GET_ITEM(pair, 1);
        py::object now = zyv::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(pair, 0)));
        if (!now || !PyDict_Check(now.ptr()) || PyDict_GET_SIZE(now.ptr()) != PyDict_GET_SIZE(copy)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(copy, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            PyObject* current = PyDict_GetItemWithError(now.ptr(), key);
            if (current != value) {
                PyErr_Clear();
                return false;
            }
        }
    }
    return true;
#endif
}

// Whether `astor` (the module's name for it) renders with astor's own code as
// the module found it when it loaded: the same module, its to_source with the
// same code and defaults, and the generator class that to_source makes,
// unchanged (the class's version changes with any change of it or of a
// base, such as a method replaced).  No code runs.
bool own_renderer(PyObject* astor, PyObject* to_source) {
    const Refs& r = refs();
    if (astor != r.astor || to_source != r.to_source || !r.source_generator || !r.source_generator_version)
        return false;
    if (PyFunction_GET_CODE(to_source) != r.to_source_code ||
        PyFunction_GET_DEFAULTS(to_source) != r.to_source_defaults)
        return false;
    PyObject* generator = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(to_source), ZYV_NAME("SourceGenerator"));  // a str key
    if (!generator && PyErr_Occurred()) throw py::error_already_set();
    return generator == r.source_generator && generator_unchanged(generator);
}

}  // namespace

namespace {
thread_local ParseScope* innermost = nullptr;
}

ParseScope::ParseScope() : outer_(innermost) { innermost = this; }
ParseScope::~ParseScope() {
    innermost = outer_;
    if (node_code_ || !searched_clean.empty()) {  // releasing them may run code
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Py_CLEAR(node_code_);
        std::unordered_map<PyObject*, py::object> held;
        held.swap(searched_clean);
        held.clear();
        PyErr_Restore(t, v, tb);
    }
}
ParseScope* ParseScope::current() { return innermost; }
PyObject* ParseScope::node_code() {
    if (!node_code_) node_code_ = zyv::check(PyDict_New());
    return node_code_;
}

// The code of astor's text of `node`, through the caches (`key`: the node that
// stands for `node` in the cache of one parse, or null); astor's result itself
// when it is not a str (`compiled` false).
py::object code_of(PyObject* node, PyObject* key, bool& compiled) {
    Refs& r = refs();
    compiled = true;
    ParseScope* parse = ParseScope::current();  // lives until this parse ends, below this call
    py::object astor = global(N::astor);  // held: the module's binding may go while astor runs
    py::object to_source = zyv::getattr(astor.ptr(), ZYV_NAME("to_source"));
    bool own_astor = own_renderer(astor.ptr(), to_source.ptr());
    bool by_node = !own_astor && parse && key;
    py::object shape;
    if (own_astor || by_node) shape = structure_key(node);
    if (shape && own_astor) {
        if (PyObject* hit = r.shape_code.get(shape.ptr())) return zyv::borrow(hit);
    } else if (shape && by_node) {
        PyObject* hit = PyDict_GetItemWithError(parse->node_code(), key);  // nodes hash by identity
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        if (hit && PyTuple_GET_ITEM(hit, 1) == to_source.ptr()) {
            py::object held = zyv::borrow(hit);
            int same = PyObject_RichCompareBool(shape.ptr(), PyTuple_GET_ITEM(hit, 2), Py_EQ);  // built-in items
            if (same < 0) throw py::error_already_set();
            if (same) return zyv::borrow(PyTuple_GET_ITEM(hit, 0));
        }
    }
    py::object src = own_astor ? astor_source(to_source.ptr(), node) : zyv::call(to_source.ptr(), node);
    if (!PyUnicode_Check(src.ptr())) {  // bytes, a code object...: for the builtin eval() as it is
        compiled = false;
        return src;
    }
    py::object code = PyUnicode_CheckExact(src.ptr()) ? code_of_text(src.ptr()) : zyv::steal(compile_text(src.ptr()));
    if (!shape) return code;
    if (own_astor) {
        r.shape_code.put(shape.ptr(), code.ptr(), zyv::footprint(shape.ptr()) + zyv::footprint(code.ptr()));
    } else if (by_node) {
        py::object entry = zyv::steal(PyTuple_Pack(3, code.ptr(), to_source.ptr(), shape.ptr()));
        if (PyDict_SetItem(parse->node_code(), key, entry.ptr()) < 0) throw py::error_already_set();
    }
    return code;
}

// The two code caches together: (entries, bytes counted, budget in bytes).
py::object code_caches(const Call& c) {
    zyv::bound(c, kCodeCaches);
    const Refs& r = refs();
    return py::make_tuple(r.text_code.size() + r.shape_code.size(), r.text_code.bytes() + r.shape_code.bytes(),
                          r.text_code.budget() + r.shape_code.budget());
}

}  // namespace kn
