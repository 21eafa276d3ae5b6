// The syntax trees of a kernel's source text.  Construction parses the text
// with ast.parse and every parse parses it again; the second parse of the
// same text by the same parser gives a tree equal to the first, so a kernel
// keeps a private copy of the tree that construction parsed (one that no other
// code ever sees) and a parse gets a new copy of it, made node by node, while
// the kernel's text is the same str object and ast.parse, and the compile()
// it calls, are the interpreter's own.
#include "kernel.hpp"

namespace kn {

namespace {
// kernel id -> (weak reference to the kernel, text, private tree)
PyObject* g_trees = nullptr;

// Whether `ast` (the module name's value) parses with the interpreter's own
// parser: the ast module of the import, its own parse, the builtin compile.
bool own_parser(PyObject* ast) {
    if (ast != H.ast_module) return false;
    PyObject* ns = PyModule_GetDict(ast);  // str keys: no user code runs
    PyObject* parse = PyDict_GetItemWithError(ns, ZYV_NAME("parse"));
    if (!parse && PyErr_Occurred()) throw py::error_already_set();
    if (parse != H.ast_parse) return false;
    if (PyDict_GetItemWithError(ns, ZYV_NAME("compile"))) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* builtins = PyDict_GetItemWithError(ns, ZYV_NAME("__builtins__"));
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!builtins || !PyDict_Check(builtins)) return false;
    PyObject* compile = PyDict_GetItemWithError(builtins, ZYV_NAME("compile"));
    if (PyErr_Occurred()) throw py::error_already_set();
    return compile == H.builtin_compile;
}

py::object clone(PyObject* value);

// A node among the field values (identifiers and constants are of static
// types, the node classes heap types).
inline bool is_node_value(PyObject* value) {
    return (Py_TYPE(value)->tp_flags & Py_TPFLAGS_HEAPTYPE) && builtin_node(Py_TYPE(value));
}

// A new node of the same class with a copy of the dictionary, whose nodes and
// lists are copies in turn.  The nodes without fields (contexts, operators)
// are the parser's shared singletons: kept.
py::object clone_node(PyObject* node) {
    py::object state = zyv::instance_dict(node);
    if (!state || PyDict_GET_SIZE(state.ptr()) == 0) return zyv::borrow(node);
    py::object fields = zyv::steal(PyDict_Copy(state.ptr()));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {  // values replaced in place: the size stays
        if (!PyList_CheckExact(value) && !is_node_value(value)) continue;
        py::object copied = clone(value);
        if (PyDict_SetItem(fields.ptr(), key, copied.ptr()) < 0) throw py::error_already_set();
    }
    return node_of(Py_TYPE(node), fields.ptr());
}

py::object clone(PyObject* value) {
    if (PyList_CheckExact(value)) {
        Py_ssize_t n = PyList_GET_SIZE(value);
        py::object list = zyv::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, clone(PyList_GET_ITEM(value, i)).release().ptr());
        return list;
    }
    if (is_node_value(value)) return clone_node(value);
    return zyv::borrow(value);  // identifiers and constants
}

// The object a weak reference refers to (compared only, never used), or null.
PyObject* referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = nullptr;
    if (PyWeakref_GetRef(ref, &obj) < 0) throw py::error_already_set();
    Py_XDECREF(obj);
    return obj;
#else
    PyObject* obj = PyWeakref_GetObject(ref);
    return obj == Py_None ? nullptr : obj;
#endif
}

py::object kernel_key(PyObject* self) { return zyv::steal(PyLong_FromVoidPtr(self)); }

// The weak reference's callback: the kernel is gone, so is its entry.
PyObject* forget_entry(PyObject* key, PyObject* const* args, Py_ssize_t nargs, PyObject*) noexcept {
    if (g_trees && PyVectorcall_NARGS(nargs) == 1) {
        PyObject* entry = PyDict_GetItemWithError(g_trees, key);
        if (entry && PyTuple_GET_ITEM(entry, 0) == args[0] && PyDict_DelItem(g_trees, key) < 0) PyErr_Clear();
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

void forget(PyObject* self) {
    if (!g_trees) return;
    py::object key = kernel_key(self);
    if (PyDict_DelItem(g_trees, key.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void remember(PyObject* self, PyObject* src, PyObject* tree) {
    if (!g_trees) g_trees = zyv::check(PyDict_New());
    py::object key = kernel_key(self);
    static PyMethodDef def = {"forget", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(forget_entry)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
    py::object callback = zyv::steal(PyCFunction_NewEx(&def, key.ptr(), nullptr));
    PyObject* ref = PyWeakref_NewRef(self, callback.ptr());
    if (!ref) {  // a class without weak references: parsed every time
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object weak = zyv::steal(ref);
    py::object entry = zyv::steal(PyTuple_Pack(3, weak.ptr(), src, tree));
    if (PyDict_SetItem(g_trees, key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}
}  // namespace

py::object parse_at_construction(PyObject* self, PyObject* src) {
    forget(self);
    py::object ast = G("ast");
    bool own = own_parser(ast.ptr()) && PyUnicode_CheckExact(src);
    py::object tree = zyv::call_method(ast.ptr(), ZYV_NAME("parse"), src);
    if (own && Py_TYPE(tree.ptr()) == reinterpret_cast<PyTypeObject*>(H.Module))
        remember(self, src, clone(tree.ptr()).ptr());
    return tree;
}

py::object parse_again(PyObject* self, PyObject* src) {
    py::object ast = G("ast");
    if (g_trees && PyUnicode_CheckExact(src) && own_parser(ast.ptr())) {
        py::object key = kernel_key(self);
        PyObject* entry = PyDict_GetItemWithError(g_trees, key.ptr());  // int keys: no user code runs
        if (entry && referent(PyTuple_GET_ITEM(entry, 0)) == self && PyTuple_GET_ITEM(entry, 1) == src) {
            py::object keep = zyv::borrow(entry);
            return clone(PyTuple_GET_ITEM(entry, 2));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return zyv::call_method(ast.ptr(), ZYV_NAME("parse"), src);
}

}  // namespace kn
