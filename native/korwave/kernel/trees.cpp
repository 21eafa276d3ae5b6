// The syntax trees of a kernel's source text.  Construction parses the text
// with ast.parse and every parse parses it again; the second parse of the
// same text by the same parser gives a tree equal to the first, so a kernel
// keeps a private copy of the tree that construction parsed (one that no other
// code ever sees, in a form of its own outside the interpreter's objects) and
// a parse gets a new tree made from it node by node, while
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

// A node among the field values (identifiers and constants are of static
// types, the node classes heap types).
inline bool is_node_value(PyObject* value) {
    return (Py_TYPE(value)->tp_flags & Py_TPFLAGS_HEAPTYPE) && builtin_node(Py_TYPE(value));
}

// A private tree, kept outside the interpreter's objects: its nodes and lists
// in preorder, each a row of a C++ array that holds the node's class and the
// names of its fields (a list: its length), followed by the rows of the field
// values, which are lists, nodes or leaves (identifiers, constants and the
// parser's shared singletons, the nodes without fields).  Making it makes no
// object that the collector tracks, so a construction that parses a kernel
// costs the collector only the tree that it hands to the caller; the
// dictionaries of a copy are made by inserting the fields in their order, which
// gives the dictionaries that the parser makes.
class Frozen {
public:
    // A new capsule that holds the frozen form of `tree` (a tree that no user
    // code has seen: only built-in node classes, lists, identifiers and
    // constants), or a null object for a tree nested deeper than
    // kMaxNativeDepth or than this thread's stack holds (its copies would be
    // made by recursion as deep): such a kernel parses its text every time.
    static py::object of(PyObject* tree) {
        auto* frozen = new Frozen();
        try {
            frozen->add(tree, 0, stack_floor());
        } catch (const TooDeep&) {
            delete frozen;
            return {};
        } catch (...) {
            delete frozen;
            throw;
        }
        PyObject* capsule = PyCapsule_New(frozen, kName, &Frozen::release);
        if (!capsule) {
            delete frozen;
            throw py::error_already_set();
        }
        return zyv::steal(capsule);
    }
    static const Frozen& in(PyObject* capsule) {
        auto* p = static_cast<Frozen*>(PyCapsule_GetPointer(capsule, kName));
        if (!p) throw py::error_already_set();
        return *p;
    }

    // A new tree for the caller: new nodes, lists and dictionaries, as the
    // parser makes them; a null object where the tree is deeper than this
    // thread's stack holds (the caller parses the text instead).
    py::object thaw() const {
        size_t at = 0;
        try {
            return thaw(at, stack_floor());
        } catch (const TooDeep&) {
            return {};
        }
    }

    // Whether `tree`, met where only one reference to it was found, is node
    // for node this tree and seen by nobody: every node, list and node
    // dictionary in it is referred to once (by what holds it in the tree) and
    // no node has weak references; the same node classes, the same field names
    // in the same order, the same identifier and constant objects and the
    // parser's singletons.  Only reads: no code runs while it looks.
    bool unseen_copy(PyObject* tree) const {
        size_t at = 0;
        return same(tree, at, stack_floor());
    }

private:
    static constexpr const char* kName = "zyvdriver.korwave.kernel.frozen_tree";
    enum class Kind : unsigned char { leaf, key, list, node };
    struct Row {
        PyObject* obj;   // leaf: the value; key: the field's name; node: its class
        Py_ssize_t n;    // list: its length; node: its number of fields
        Kind kind;
    };
    std::vector<Row> rows_;

    static void release(PyObject* capsule) {
        delete static_cast<Frozen*>(PyCapsule_GetPointer(capsule, kName));
    }
    ~Frozen() {
        for (Row& r : rows_) Py_XDECREF(r.obj);
    }
    void push(PyObject* obj, Py_ssize_t n, Kind kind) {
        rows_.push_back({obj, n, kind});
        Py_XINCREF(obj);
    }
    struct TooDeep {};
    // Whether the frame `here` is below `floor` (stack_floor()): the copy goes
    // no deeper.
    static bool below(void* here, uintptr_t floor) { return reinterpret_cast<uintptr_t>(here) < floor; }
    void add(PyObject* value, int depth, uintptr_t floor) {
        if (depth > kMaxNativeDepth || below(__builtin_frame_address(0), floor))
            throw TooDeep{};
        if (PyList_CheckExact(value)) {
            Py_ssize_t n = PyList_GET_SIZE(value);
            push(nullptr, n, Kind::list);
            for (Py_ssize_t i = 0; i < n; ++i) add(PyList_GET_ITEM(value, i), depth + 1, floor);
            return;
        }
        PyObject* fields = is_node_value(value) ? zyv::peek_instance_dict(value) : nullptr;
        if (!fields || !PyDict_CheckExact(fields) || PyDict_GET_SIZE(fields) == 0) {
            push(value, 0, Kind::leaf);  // identifiers, constants, the parser's singletons
            return;
        }
        push(reinterpret_cast<PyObject*>(Py_TYPE(value)), PyDict_GET_SIZE(fields), Kind::node);
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(fields, &pos, &key, &item)) {
            push(key, 0, Kind::key);
            add(item, depth + 1, floor);
        }
    }
    py::object thaw(size_t& at, uintptr_t floor) const {
        if (below(__builtin_frame_address(0), floor)) throw TooDeep{};
        const Row& r = rows_[at++];
        if (r.kind == Kind::leaf) return zyv::borrow(r.obj);
        if (r.kind == Kind::list) {
            py::object list = zyv::steal(PyList_New(r.n));
            // Out of the collector's sight while its slots are empty: a copy of
            // an item may start a collection, whose finalizers could find the
            // list through gc.get_objects() and read an empty slot.
            PyObject_GC_UnTrack(list.ptr());
            for (Py_ssize_t i = 0; i < r.n; ++i) PyList_SET_ITEM(list.ptr(), i, thaw(at, floor).release().ptr());
            PyObject_GC_Track(list.ptr());
            return list;
        }
        py::object fields = zyv::steal(PyDict_New());
        for (Py_ssize_t i = 0; i < r.n; ++i) {
            PyObject* key = rows_[at++].obj;
            py::object value = thaw(at, floor);
            if (PyDict_SetItem(fields.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
        }
        return node_of(reinterpret_cast<PyTypeObject*>(r.obj), fields.ptr());
    }
    bool same(PyObject* tree, size_t& at, uintptr_t floor) const {
        if (below(__builtin_frame_address(0), floor)) return false;
        const Row& r = rows_[at++];
        if (r.kind == Kind::leaf) return tree == r.obj;
        if (Py_REFCNT(tree) != 1) return false;
        if (r.kind == Kind::list) {
            if (!PyList_CheckExact(tree) || PyList_GET_SIZE(tree) != r.n) return false;
            for (Py_ssize_t i = 0; i < r.n; ++i)
                if (!same(PyList_GET_ITEM(tree, i), at, floor)) return false;
            return true;
        }
        if (reinterpret_cast<PyObject*>(Py_TYPE(tree)) != r.obj || zyv::may_have_weak_references(tree)) return false;
        PyObject* fields = zyv::peek_instance_dict(tree);
        if (!fields || !PyDict_CheckExact(fields) || Py_REFCNT(fields) != 1 || PyDict_GET_SIZE(fields) != r.n)
            return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(fields, &pos, &key, &value)) {
            if (key != rows_[at++].obj || !same(value, at, floor)) return false;
        }
        return true;
    }
};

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
    if (!tree || Py_REFCNT(tree) != 1 || !Frozen::in(kept).unseen_copy(tree)) return {};
    return zyv::borrow(tree);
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
    py::object weak = zyv::address_weakref(self, def);
    if (!weak) return;  // a class without weak references: parsed every time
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
// the line cache holds for its file the same lines where getsource read them
// (see `reading`).  The de-indented text is reused while the kernel's
// `_remove_tabs` is the class's own, the tree while the text is the same str
// object and the parser is the interpreter's own.
// id(code) -> [weak reference to code, reading, text, de-indented text or None, tree or None]
enum { kCode, kReading, kText, kSrc, kTree, kEntrySize };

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

// Whether a line holds no token for the tokenize module: blanks (spaces, tabs,
// form feeds), then a comment or the end of the line.
bool no_token(PyObject* line) {
    const int kind = PyUnicode_KIND(line);
    const void* data = PyUnicode_DATA(line);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    Py_ssize_t i = 0;
    while (i < n) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c != ' ' && c != '\t' && c != '\f') break;
        ++i;
    }
    if (i == n) return true;
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    return c == '#' || c == '\r' || c == '\n';
}

// What a function's source text depends on in the lines of its file, kept
// instead of the lines themselves: (first, lines, count).  getsource (for the
// code of a function whose first line, co_firstlineno, opens its definition)
// reads the block from that line on, token by token, until the token that
// ends it: the lines of `text`, then lines without tokens, then one line more
// (where the block's end was found), or the end of the file.  `lines` is a
// tuple of those lines (the file's own str objects), `count` the number of
// lines of the file when the end of the file took part, else None.  A null
// object when `text` is not the lines from `first` on.
py::object reading(PyObject* lines, Py_ssize_t first, PyObject* text) {
    const Py_ssize_t n = PyList_GET_SIZE(lines), length = PyUnicode_GET_LENGTH(text);
    if (first < 0 || first >= n) return {};
    PyObject* head = PyList_GET_ITEM(lines, first);  // nothing runs while the lines are read
    if (!PyUnicode_CheckExact(head) || !opens_definition(head)) return {};
    Py_ssize_t at = first, offset = 0;
    while (offset < length) {
        if (at >= n) return {};
        PyObject* line = PyList_GET_ITEM(lines, at);
        if (!PyUnicode_CheckExact(line) || PyUnicode_GET_LENGTH(line) == 0) return {};
        Py_ssize_t end = offset + PyUnicode_GET_LENGTH(line);
        if (end > length) return {};
        Py_ssize_t same = PyUnicode_Tailmatch(text, line, offset, end, -1);
        if (same < 0) throw py::error_already_set();
        if (!same) return {};
        offset = end;
        ++at;
    }
    while (at < n && PyUnicode_CheckExact(PyList_GET_ITEM(lines, at)) && no_token(PyList_GET_ITEM(lines, at))) ++at;
    bool to_the_end = at >= n;
    py::object read = zyv::steal(PyList_GetSlice(lines, first, to_the_end ? n : at + 1));
    py::object read_lines = zyv::steal(PyList_AsTuple(read.ptr()));
    py::object start = zyv::steal(PyLong_FromSsize_t(first));
    py::object count = to_the_end ? zyv::steal(PyLong_FromSsize_t(n)) : py::none();
    return zyv::steal(PyTuple_Pack(3, start.ptr(), read_lines.ptr(), count.ptr()));
}

// Whether `lines` still hold what `reading` kept.  Only reads: no code runs.
bool still_reads(PyObject* lines, PyObject* kept) {
    const Py_ssize_t n = PyList_GET_SIZE(lines);
    Py_ssize_t first = PyLong_AsSsize_t(PyTuple_GET_ITEM(kept, 0));
    PyObject* read = PyTuple_GET_ITEM(kept, 1);
    PyObject* count = PyTuple_GET_ITEM(kept, 2);
    if (count != Py_None && PyLong_AsSsize_t(count) != n) return false;
    const Py_ssize_t k = PyTuple_GET_SIZE(read);
    if (first + k > n) return false;
    for (Py_ssize_t i = 0; i < k; ++i) {
        PyObject *line = PyList_GET_ITEM(lines, first + i), *was = PyTuple_GET_ITEM(read, i);
        if (line == was) continue;
        if (!PyUnicode_CheckExact(line) || PyUnicode_Compare(line, was) != 0) return false;
    }
    return true;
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

#if PY_VERSION_HEX >= 0x030D0000
// inspect.getsource(func) as inspect reads a function's source up to 3.12,
// for a plain function and the module's own inspect: from 3.13 getsource
// takes the block at the function's recorded first line whatever that line
// holds, where earlier versions went back to the nearest line above that
// opens a definition (a decorator, def, async def or a lambda), or to the
// first line of the file.  A file changed since the import so gives the text
// that earlier versions gave, which `require_definition` refuses alike.
py::object source_as_before(PyObject* inspect, PyObject* func) {
    static PyObject* opening = [] {
        py::object re = zyv::steal(PyImport_ImportModule("re"));
        py::object pattern = py::str(R"(^(\s*def\s)|(\s*async\s+def\s)|(.*(?<!\w)lambda(:|\s))|^(\s*@))");
        return zyv::call_method(re.ptr(), ZYV_NAME("compile"), pattern.ptr()).release().ptr();
    }();
    py::object found = zyv::call_method(inspect, ZYV_NAME("findsource"), func);
    auto [lines, first] = zyv::unpack2(found.ptr());
    Py_ssize_t lnum = PyLong_AsSsize_t(first.ptr());
    if (lnum == -1 && PyErr_Occurred()) throw py::error_already_set();
    while (lnum > 0) {
        py::object line = zyv::steal(PySequence_GetItem(lines.ptr(), lnum));
        py::object match = zyv::call_method(opening, ZYV_NAME("match"), line.ptr());
        if (match.ptr() != Py_None) break;
        --lnum;
    }
    py::object rest = zyv::steal(PySequence_GetSlice(lines.ptr(), lnum, PY_SSIZE_T_MAX));
    py::object block = zyv::call_method(inspect, ZYV_NAME("getblock"), rest.ptr());
    return zyv::steal(PyUnicode_Join(zyv::interned(""), block.ptr()));
}
#endif

// Refuses a kernel function whose source, as read now, does not define it as
// its first statement (a definition of the name its code has): its file was
// changed after the function was compiled and the lines that held it moved.
// `tree` is the parse of that source; `code` the function's code, compiled
// from `filename`.  Functions without a name of their own (a lambda) are not
// checked.
void require_definition(PyObject* func, PyObject* code, PyObject* filename, PyObject* tree) {
    PyObject* name = zyv::code_name(code);
    if (!PyUnicode_CheckExact(name) || PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) == '<') return;
    if (is_node(tree, refs().Module)) {
        py::object body = zyv::getattr(tree, ZYV_NAME("body"));
        py::object first = zyv::Walk(body.ptr()).next();
        if (first && (is_node(first.ptr(), refs().FunctionDef) || is_node(first.ptr(), refs().AsyncFunctionDef))) {
            py::object defined = zyv::getattr(first.ptr(), ZYV_NAME("name"));
            if (equal(defined.ptr(), name)) return;
        }
    }
    py::object qualname = zyv::getattr(func, ZYV_NAME("__qualname__"));
    zyv::raise_text(PyExc_OSError, {"kernel function ", zyv::text(qualname.ptr()), " cannot be read from ", filename,
                                    ": the file changed since it was imported; reload the module"});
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
        // A name the module does not define (linecache imports os inside its
        // functions from 3.13 on) is kept as absent: binding it later is a change.
        refs().originals->push_back({refs().linecache_ns, name, zyv::lookup_attr(linecache.ptr(), name).release().ptr()});
    }
    refs().checkcache = py::object(linecache.attr("checkcache")).release().ptr();
}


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
            py::object lines = zyv::borrow(cached_lines(filename));  // held: the key and the lookup allocate
            py::object key = kernel_key(code.ptr());
            PyObject* hit = lines ? refs().sources.get(key.ptr()) : nullptr;
            if (hit && zyv::referent(PyList_GET_ITEM(hit, kCode)) == code.ptr() &&
                still_reads(lines.ptr(), PyList_GET_ITEM(hit, kReading)))
                entry = zyv::borrow(hit);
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
#if PY_VERSION_HEX >= 0x030D0000
            if (!text && code) text = source_as_before(inspect.ptr(), func);
#endif
            if (!text) text = zyv::call_method(inspect.ptr(), ZYV_NAME("getsource"), func);
        } else {  // a user's replacement
            text = zyv::call_method(inspect.ptr(), ZYV_NAME("getsource"), func);
        }
        PyObject* lines = code ? cached_lines(filename) : nullptr;
        py::object read;
        if (lines && PyUnicode_CheckExact(text.ptr())) {
            py::object held = zyv::borrow(lines);
            read = reading(lines, Py_ssize_t{zyv::code_first_line(code.ptr())} - 1, text.ptr());
        }
        if (read) {
            py::object key = kernel_key(code.ptr());
            static PyMethodDef* def = zyv::method_def("forget_source", zyv::data_entry<forget_source>, nullptr);
            py::object callback = zyv::steal(PyCFunction_NewEx(def, key.ptr(), nullptr));
            py::object weak = zyv::steal(zyv::check(PyWeakref_NewRef(code.ptr(), callback.ptr())));
            entry = zyv::steal(PyList_New(kEntrySize));
            PyObject* items[kEntrySize] = {weak.ptr(), read.ptr(), text.ptr(), Py_None, Py_None};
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
        src = zyv::call_method(self, ZYV_NAME("_remove_tabs"), text.ptr());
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
        if (py::object copy = Frozen::in(tree.ptr()).thaw()) return {src, copy};
        return {src, zyv::call_method(ast.ptr(), ZYV_NAME("parse"), src.ptr())};
    }
    py::object tree = zyv::call_method(ast.ptr(), ZYV_NAME("parse"), src.ptr());
    if (code) require_definition(func, code.ptr(), filename, tree.ptr());
    py::object kept;
    if (own && Py_TYPE(tree.ptr()) == reinterpret_cast<PyTypeObject*>(refs().Module)) kept = Frozen::of(tree.ptr());
    if (kept) {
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
        if (entry && zyv::referent(PyTuple_GET_ITEM(entry, 0)) == self && PyTuple_GET_ITEM(entry, 1) == src) {
            py::object keep = zyv::borrow(entry);
            if (py::object tree = unseen_tree(self, PyTuple_GET_ITEM(entry, 2))) return tree;
            if (py::object copy = Frozen::in(PyTuple_GET_ITEM(entry, 2)).thaw()) return copy;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return zyv::call_method(ast.ptr(), ZYV_NAME("parse"), src);
}

}  // namespace kn
