// The syntax trees of a kernel's source text.  Construction parses the text
// with ast.parse and every parse parses it again; the second parse of the
// same text by the same parser gives a tree equal to the first, so a kernel
// keeps a private copy of the tree that construction parsed (one that no other
// code ever sees) and a parse gets a new copy of it, made node by node, while
// the kernel's text is the same str object and ast.parse, and the compile()
// it calls, are the interpreter's own.  When nothing but the kernel refers to
// the tree it holds and that tree is still node for node the private copy (a
// kernel built and then parsed), the parse keeps it: a new copy would be the
// same, and nothing could tell the two apart.
#include "kernel.hpp"

#include <zyv/cache.hpp>
#include <zyv/cpython.hpp>

namespace kn {

namespace {
// Whether `ast` (the module name's value) parses with the interpreter's own
// parser: the ast module of the import, its own parse, the builtin compile.
bool own_parser(PyObject* ast) {
    if (ast != refs().ast_module) return false;
    PyObject* ns = PyModule_GetDict(ast);  // str keys: no user code runs
    PyObject* parse = PyDict_GetItemWithError(ns, ZYV_NAME("parse"));
    if (!parse && PyErr_Occurred()) throw py::error_already_set();
    if (parse != refs().ast_parse) return false;
    if (PyDict_GetItemWithError(ns, ZYV_NAME("compile"))) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* builtins = PyDict_GetItemWithError(ns, ZYV_NAME("__builtins__"));
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!builtins || !PyDict_Check(builtins)) return false;
    PyObject* compile = PyDict_GetItemWithError(builtins, ZYV_NAME("compile"));
    if (PyErr_Occurred()) throw py::error_already_set();
    return compile == refs().builtin_compile;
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
        // Out of the collector's sight while its slots are empty: a copy of an
        // item may start a collection, whose finalizers could find the list
        // through gc.get_objects() and read an empty slot.
        PyObject_GC_UnTrack(list.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, clone(PyList_GET_ITEM(value, i)).release().ptr());
        PyObject_GC_Track(list.ptr());
        return list;
    }
    if (is_node_value(value)) return clone_node(value);
    return zyv::borrow(value);  // identifiers and constants
}

// Takes the copies that clone() made of a tree out of the collector's sight:
// a private tree is never changed and holds no cycle, so a collection has
// nothing to find in it and needs not walk it each time.  Copies of it made
// later are tracked as the interpreter tracks any new node, list or dict.
void untrack(PyObject* value) {
    if (PyList_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) untrack(PyList_GET_ITEM(value, i));
        if (PyObject_GC_IsTracked(value)) PyObject_GC_UnTrack(value);
        return;
    }
    if (!is_node_value(value)) return;
    PyObject* dict = zyv::peek_instance_dict(value);
    if (!dict || PyDict_GET_SIZE(dict) == 0) return;  // the parser's shared singletons stay as they are
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(dict, &pos, &key, &item)) untrack(item);
    if (PyObject_GC_IsTracked(dict)) PyObject_GC_UnTrack(dict);
    if (PyObject_GC_IsTracked(value)) PyObject_GC_UnTrack(value);
}

// Whether `tree`, met where only one reference to it was found, is node for
// node the private tree `kept` and seen by nobody: every node, list and node
// dictionary in it is referred to once (by what holds it in the tree) and no
// node has weak references; the same node classes, the same field names in
// the same order, the same identifier and constant objects and the parser's
// singletons.  Only reads: no code runs while it looks.
bool unseen_copy_of(PyObject* tree, PyObject* kept) {
    if (tree == kept) return true;  // identifiers, constants, the parser's singletons
    if (Py_REFCNT(tree) != 1 || Py_TYPE(tree) != Py_TYPE(kept)) return false;
    if (PyList_CheckExact(tree)) {
        Py_ssize_t n = PyList_GET_SIZE(tree);
        if (n != PyList_GET_SIZE(kept)) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!unseen_copy_of(PyList_GET_ITEM(tree, i), PyList_GET_ITEM(kept, i))) return false;
        return true;
    }
    if (!is_node_value(tree) || zyv::may_have_weak_references(tree)) return false;
    PyObject* fields = zyv::peek_instance_dict(tree);
    PyObject* kept_fields = zyv::peek_instance_dict(kept);
    if (!fields || !kept_fields || !PyDict_CheckExact(fields) || Py_REFCNT(fields) != 1 ||
        PyDict_GET_SIZE(fields) != PyDict_GET_SIZE(kept_fields))
        return false;
    Py_ssize_t i = 0, j = 0;
    PyObject *key, *value, *kept_key, *kept_value;
    while (PyDict_Next(fields, &i, &key, &value)) {
        if (!PyDict_Next(kept_fields, &j, &kept_key, &kept_value) || key != kept_key ||
            !unseen_copy_of(value, kept_value))
            return false;
    }
    return true;
}

// The kernel's tree when a new parse may keep it instead of a new copy of
// `kept`: the kernel's own dict is the one thing that refers to it, it is an
// unseen copy of `kept`, and setting `top_node` stores it straight back into
// that dict.  Such a tree cannot be told from a new parse.
py::object unseen_tree(PyObject* self, PyObject* kept) {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_setattro != PyObject_GenericSetAttr || zyv::type_lookup(t, ZYV_NAME("top_node"))) return {};
    PyObject* dict = zyv::peek_instance_dict(self);
    if (!dict || !PyDict_CheckExact(dict)) return {};
    py::object held = zyv::borrow(dict);
    PyObject* tree = PyDict_GetItemWithError(dict, ZYV_NAME("top_node"));
    if (!tree && PyErr_Occurred()) throw py::error_already_set();
    if (!tree || Py_REFCNT(tree) != 1 || !unseen_copy_of(tree, kept)) return {};
    return zyv::borrow(tree);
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
py::object forget_entry(PyObject* key, const Call& c) {
    if (refs().trees && c.nargs == 1) {
        PyObject* entry = PyDict_GetItemWithError(refs().trees, key);
        if (entry && PyTuple_GET_ITEM(entry, 0) == c.args[0]) PyDict_DelItem(refs().trees, key);
        PyErr_Clear();  // a callback has nowhere to report to
    }
    return py::none();
}

void forget(PyObject* self) {
    if (!refs().trees) return;
    py::object key = kernel_key(self);
    if (PyDict_DelItem(refs().trees, key.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void remember(PyObject* self, PyObject* src, PyObject* tree) {
    if (!refs().trees) refs().trees = zyv::check(PyDict_New());
    py::object key = kernel_key(self);
    static PyMethodDef* def = zyv::method_def("forget", zyv::data_entry<forget_entry>, nullptr);
    py::object callback = zyv::steal(PyCFunction_NewEx(def, key.ptr(), nullptr));
    PyObject* ref = PyWeakref_NewRef(self, callback.ptr());
    if (!ref) {  // a class without weak references: parsed every time
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object weak = zyv::steal(ref);
    py::object entry = zyv::steal(PyTuple_Pack(3, weak.ptr(), src, tree));
    if (PyDict_SetItem(refs().trees, key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

// ------------------------------------------------------------------ sources
// The source text of a kernel function and the tree of its de-indented text,
// kept per code object (at most kSourceBound functions, the least recently
// used dropped first; an entry goes with its code object, which it refers to
// weakly).  An entry is used only while what inspect.getsource
// would read is unchanged: inspect, linecache and the functions of theirs that
// getsource goes through are the ones of the module's loading, the function
// is a plain function without `__wrapped__`, and after linecache.checkcache
// the line cache holds for its file the same list of lines, with the same
// lines, as when the text was read.  The de-indented text is reused while the
// kernel's `_remove_tabs` is the class's own, the tree while the text is the
// same str object and the parser is the interpreter's own.
// id(code) -> [weak reference to code, lines, copy of lines, text, de-indented text or None, tree or None]
enum { kCode, kLines, kLinesCopy, kText, kSrc, kTree, kEntrySize };

// The weak reference's callback: the code object is gone, so is its entry.
py::object forget_source(PyObject* key, const Call& c) {
    PyObject* entry = refs().sources.peek(key);
    if (entry && c.nargs == 1 && PyList_GET_ITEM(entry, kCode) == c.args[0]) refs().sources.remove(key);
    return py::none();
}

bool originals_intact(PyObject* inspect) {
    if (!refs().originals || inspect != refs().inspect) return false;
    for (const Original& o : *refs().originals) {
        PyObject* now = PyDict_GetItemWithError(o.ns, o.name);  // str keys: no user code runs
        if (!now && PyErr_Occurred()) throw py::error_already_set();
        if (now != o.value) return false;
    }
    return true;
}

// The lines that linecache holds for `filename`, or null.
PyObject* cached_lines(PyObject* filename) {
    PyObject* cache = PyDict_GetItemWithError(refs().linecache_ns, ZYV_NAME("cache"));
    if (!cache && PyErr_Occurred()) throw py::error_already_set();
    if (!cache || !PyDict_CheckExact(cache)) return nullptr;
    PyObject* entry = PyDict_GetItemWithError(cache, filename);  // an exact str key
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    if (!entry || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4) return nullptr;
    PyObject* lines = PyTuple_GET_ITEM(entry, 2);
    return PyList_CheckExact(lines) ? lines : nullptr;
}

// What inspect.getsource gives for a plain function without __wrapped__,
// read from the lines that the line cache holds for its file (after
// linecache.checkcache), or a null object.  getsource reads those very lines
// when getsourcefile keeps the file name as it is: not compiled code (.pyc)
// nor an extension module.
py::object block_of(PyObject* code, PyObject* filename) {
    PyObject* lines = cached_lines(filename);
    if (!lines || PyList_GET_SIZE(lines) == 0) return {};
    for (const char* suffix : {".pyc", ".so", ".pyd"}) {
        Py_ssize_t ends = PyUnicode_Tailmatch(filename, zyv::interned(suffix), 0, PY_SSIZE_T_MAX, 1);
        if (ends < 0) throw py::error_already_set();
        if (ends) return {};
    }
    py::object held = zyv::borrow(lines);
    return function_block(lines, Py_ssize_t{zyv::code_first_line(code)} - 1);
}

}  // namespace

void keep_source_originals() {
    py::module_ inspect = py::module_::import("inspect");
    py::module_ linecache = py::module_::import("linecache");
    refs().inspect = inspect.inc_ref().ptr();
    refs().linecache_ns = Py_NewRef(PyModule_GetDict(linecache.ptr()));
    refs().originals = new std::vector<Original>();
    PyObject* ins = PyModule_GetDict(inspect.ptr());
    for (const char* n : {"getsource", "getsourcelines", "findsource", "getblock", "unwrap", "getsourcefile", "getfile",
                          "getmodule", "linecache", "ismodule", "isclass", "ismethod", "isfunction", "istraceback",
                          "isframe", "iscode", "BlockFinder", "re", "tokenize"}) {
        PyObject* name = zyv::interned(n);
        refs().originals->push_back({ins, name, py::object(inspect.attr(name)).release().ptr()});
    }
    for (const char* n : {"getlines", "checkcache", "updatecache", "cache", "os"}) {
        PyObject* name = zyv::interned(n);
        refs().originals->push_back({refs().linecache_ns, name, py::object(linecache.attr(name)).release().ptr()});
    }
    refs().checkcache = py::object(linecache.attr("checkcache")).release().ptr();
}

namespace {
// ast.parse(src), the interpreter's or a user's replacement of it (or of
// compile).  A tree for the caller, parsed or copied, is made with the
// collector as the caller has it: in the interpreter's small batches its
// nodes cost the collector less than as one batch of the whole tree at the
// end of the road's pause, which would also make a kernel's cost per
// statement grow with its length.
py::object parse_as_caller(PyObject* ast, PyObject* src) {
    zyv::CallerGc as_caller;
    return zyv::call_method(ast, ZYV_NAME("parse"), src);
}
// A new copy of a private tree, for the caller.
py::object copy_as_caller(PyObject* kept) {
    zyv::CallerGc as_caller;
    return clone(kept);
}
}  // namespace

Source source_at_construction(PyObject* self, PyObject* func) {
    py::object inspect = global(N::inspect);
    py::object entry, code;
    PyObject* filename = nullptr;
    bool intact = originals_intact(inspect.ptr());
    if (PyFunction_Check(func) && Py_IS_TYPE(func, &PyFunction_Type) && intact) {
        PyObject* fdict = zyv::function_dict(func);
        PyObject* wrapped = fdict ? PyDict_GetItemWithError(fdict, ZYV_NAME("__wrapped__")) : nullptr;
        if (!wrapped && PyErr_Occurred()) throw py::error_already_set();
        code = zyv::borrow(PyFunction_GET_CODE(func));
        filename = zyv::code_filename(code.ptr());
        if (!wrapped && PyUnicode_CheckExact(filename)) {
            py::object held = zyv::borrow(filename);
            zyv::call(refs().checkcache, filename);
            PyObject* lines = cached_lines(filename);
            py::object key = kernel_key(code.ptr());
            PyObject* hit = lines ? refs().sources.get(key.ptr()) : nullptr;
            if (hit && referent(PyList_GET_ITEM(hit, kCode)) == code.ptr() && PyList_GET_ITEM(hit, kLines) == lines) {
                py::object keep = zyv::borrow(hit);
                int same = PyObject_RichCompareBool(lines, PyList_GET_ITEM(hit, kLinesCopy), Py_EQ);
                if (same < 0) throw py::error_already_set();
                if (same) entry = keep;
            }
        } else {
            code = py::object();
        }
    }
    py::object text;
    if (entry) {
        text = zyv::borrow(PyList_GET_ITEM(entry.ptr(), kText));
    } else {
        if (intact) {
            if (code) text = block_of(code.ptr(), filename);
            if (!text) text = zyv::call_method(inspect.ptr(), ZYV_NAME("getsource"), func);
        } else {  // a user's replacement
            zyv::CallerGc as_caller;
            text = zyv::call_method(inspect.ptr(), ZYV_NAME("getsource"), func);
        }
        PyObject* lines = code ? cached_lines(filename) : nullptr;
        if (lines && PyUnicode_CheckExact(text.ptr())) {
            py::object held = zyv::borrow(lines);
            py::object copy = zyv::steal(PyList_GetSlice(lines, 0, PY_SSIZE_T_MAX));
            py::object key = kernel_key(code.ptr());
            static PyMethodDef* def = zyv::method_def("forget_source", zyv::data_entry<forget_source>, nullptr);
            py::object callback = zyv::steal(PyCFunction_NewEx(def, key.ptr(), nullptr));
            py::object weak = zyv::steal(zyv::check(PyWeakref_NewRef(code.ptr(), callback.ptr())));
            entry = zyv::steal(PyList_New(kEntrySize));
            PyObject* items[kEntrySize] = {weak.ptr(), lines, copy.ptr(), text.ptr(), Py_None, Py_None};
            for (int i = 0; i < kEntrySize; ++i) PyList_SET_ITEM(entry.ptr(), i, Py_NewRef(items[i]));
            refs().sources.put(key.ptr(), entry.ptr());
        }
    }
    // The de-indented text.
    py::object src;
    bool own_tabs = entry && zyv::finds_own_member(self, ZYV_NAME("_remove_tabs"), refs().remove_tabs_member);
    if (own_tabs && PyList_GET_ITEM(entry.ptr(), kSrc) != Py_None) {
        src = zyv::borrow(PyList_GET_ITEM(entry.ptr(), kSrc));
    } else {
        src = zyv::call_method_as_caller(self, ZYV_NAME("_remove_tabs"), text.ptr());
        if (own_tabs && PyUnicode_CheckExact(src.ptr())) {
            if (PyList_SetItem(entry.ptr(), kSrc, Py_NewRef(src.ptr())) < 0) throw py::error_already_set();
            if (PyList_SetItem(entry.ptr(), kTree, Py_NewRef(Py_None)) < 0) throw py::error_already_set();
        }
    }
    // Its tree.
    forget(self);
    py::object ast = global(N::ast);
    bool own = own_parser(ast.ptr()) && PyUnicode_CheckExact(src.ptr());
    bool shared = own && own_tabs && PyList_GET_ITEM(entry.ptr(), kSrc) == src.ptr();
    if (shared && PyList_GET_ITEM(entry.ptr(), kTree) != Py_None) {
        py::object tree = zyv::borrow(PyList_GET_ITEM(entry.ptr(), kTree));
        remember(self, src.ptr(), tree.ptr());
        return {src, copy_as_caller(tree.ptr())};
    }
    py::object tree = parse_as_caller(ast.ptr(), src.ptr());
    if (own && Py_TYPE(tree.ptr()) == reinterpret_cast<PyTypeObject*>(refs().Module)) {
        py::object kept = clone(tree.ptr());
        untrack(kept.ptr());
        remember(self, src.ptr(), kept.ptr());
        if (shared && PyList_SetItem(entry.ptr(), kTree, kept.release().ptr()) < 0) throw py::error_already_set();
    }
    return {src, tree};
}

py::object parse_again(PyObject* self, PyObject* src) {
    py::object ast = global(N::ast);
    if (refs().trees && PyUnicode_CheckExact(src) && own_parser(ast.ptr())) {
        py::object key = kernel_key(self);
        PyObject* entry = PyDict_GetItemWithError(refs().trees, key.ptr());  // int keys: no user code runs
        if (entry && referent(PyTuple_GET_ITEM(entry, 0)) == self && PyTuple_GET_ITEM(entry, 1) == src) {
            py::object keep = zyv::borrow(entry);
            if (py::object tree = unseen_tree(self, PyTuple_GET_ITEM(entry, 2))) return tree;
            return copy_as_caller(PyTuple_GET_ITEM(entry, 2));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return parse_as_caller(ast.ptr(), src);
}

}  // namespace kn
