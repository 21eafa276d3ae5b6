// Expression statements, assignments, calls and the evaluation of kernel
// expressions in the module namespace with the symbol tables as local names.
#include "kernel.hpp"

#include <zyv/cache.hpp>
#include <zyv/cpython.hpp>
#include <zyv/handling.hpp>

#include <cstring>
#include <algorithm>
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
// (Refs: text_code, shape_code.)

// [self.<name> for name in names]; the list grows as the attributes are read
// (reading one may run code that must not meet a list with empty slots).
py::object tables_list(PyObject* self, std::initializer_list<PyObject*> names) {
    py::object list = new_list();
    for (PyObject* n : names) zyv::append(list.ptr(), zyv::getattr(self, n).ptr());
    return list;
}

// An assignment expression that binds a kernel name (one of the symbol
// tables) is refused: an evaluation binds in local names of its own, so the
// kernel would never see the value.  Looked for only where the parsed text
// holds ":=".
void refuse_kernel_name_assignment(PyObject* self, PyObject* node) {
    ParseScope* parse = ParseScope::current();
    if ((parse && !parse->may_assign) || !is_node(node, refs().AST)) return;
    py::object nodes = zyv::call_method(refs().ast_module, ZYV_NAME("walk"), node);
    zyv::for_each(nodes.ptr(), [&](const py::object& n) {
        if (!is_node(n.ptr(), refs().NamedExpr)) return;
        py::object id = name_id(zyv::getattr(n.ptr(), ZYV_NAME("target")).ptr());
        if (id && truth(zyv::call_method(self, ZYV_NAME("_is_repeat_symbol"), id.ptr()).ptr()))
            not_in_language(self, n.ptr(), "assigning to the kernel name " +
                                               std::string(zyv::utf8(zyv::text(id.ptr()).ptr())) + " with :=");
    });
}

// self._kernel_eval(node, tables), straight to the evaluator when the kernel
// keeps its own; `key` is the node that stands for `node` in the code cache,
// `registers` the position of the register table among the tables (or -1).
// `written`: the call kv.<name>(...) as written, when `node` is its copy.
py::object evaluate_node(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* key, Py_ssize_t registers,
                         PyObject* written);
py::object evaluate(PyObject* self, PyObject* node, PyObject* tables, PyObject* key, Py_ssize_t registers = -1,
                    PyObject* written = nullptr) {
    refuse_kernel_name_assignment(self, node);
    if (zyv::finds_own_member(self, ZYV_NAME("_kernel_eval"), refs().kernel_eval_member))
        return evaluate_node(self, node, tables, key, registers, written);
    return zyv::call_method(self, ZYV_NAME("_kernel_eval"), node, tables);
}

constexpr const char* kUnallowedCall = "Unallowed function call";

// A kernel function's call is refused with keywords: the functions take
// positional arguments only.
void refuse_keywords(PyObject* self, PyObject* call, PyObject* fname) {
    if (!truth(zyv::getattr(call, ZYV_NAME("keywords")).ptr())) return;
    py::object detail = zyv::steal(PyUnicode_FromFormat("Function kv.%S could not have keywords", fname));
    parse_error(self, call, detail.ptr());
}

// Whether a callee is an attribute of numpy (np.<name> or numpy.<name>).
bool numpy_callee(PyObject* func) {
    if (!is_node(func, refs().Attribute)) return false;
    py::object id = name_id(zyv::getattr(func, ZYV_NAME("value")).ptr());
    return id && PyUnicode_Check(id.ptr()) &&
           (PyUnicode_CompareWithASCIIString(id.ptr(), "np") == 0 ||
            PyUnicode_CompareWithASCIIString(id.ptr(), "numpy") == 0);
}

}  // namespace

py::object kernel_function(PyObject* name) {
    py::object kf = global(N::KernelFunction);
    py::object has = zyv::call_method(kf.ptr(), ZYV_NAME("has_func"), name);
    if (!truth(has.ptr())) return py::object();
    return zyv::call_method(kf.ptr(), ZYV_NAME("get_func"), name);
}

py::object bare_callee(PyObject* self, PyObject* written, PyObject* copy) {
    py::object func = zyv::getattr(written, ZYV_NAME("func"));
    py::object fname = zyv::getattr(func.ptr(), ZYV_NAME("attr"));
    zyv::setattr(copy, ZYV_NAME("func"), make_name(fname.ptr()).ptr());
    refuse_keywords(self, copy, fname.ptr());
    return fname;
}

void check_call(PyObject* self, PyObject* call, bool precall) {
    py::object func = zyv::getattr(call, ZYV_NAME("func"));
    py::object fname;
    if (is_kv_callee(func.ptr(), &fname)) {
        if (precall) refuse_keywords(self, call, fname.ptr());
    } else if (!is_node(func.ptr(), refs().Name) && !numpy_callee(func.ptr())) {
        parse_error(self, call, kUnallowedCall);
    }
}

namespace {
thread_local ParseScope* innermost = nullptr;
}

ParseScope::ParseScope() : outer_(innermost) { innermost = this; }
ParseScope::~ParseScope() {
    innermost = outer_;
    if (node_code_) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Py_CLEAR(node_code_);
        PyErr_Restore(t, v, tb);
    }
}
ParseScope* ParseScope::current() { return innermost; }
PyObject* ParseScope::node_code() {
    if (!node_code_) node_code_ = zyv::check(PyDict_New());
    return node_code_;
}

namespace {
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
// Names, compared as str without user code (a name of another type is the
// same only as the same object).
using Names = std::vector<py::object>;
bool same_name(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}
bool among(const Names& names, PyObject* name) {
    for (const py::object& n : names)
        if (same_name(n.ptr(), name)) return true;
    return false;
}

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
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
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

// Whether `astor` (the module's name for it) renders with astor's own code as
// the module found it when it loaded: the same module, its to_source with the
// same code and defaults, and the generator class that to_source makes,
// unchanged (the class's version tag changes with any change of it or of a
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
    return generator == r.source_generator &&
           zyv::type_version(reinterpret_cast<PyTypeObject*>(generator)) == r.source_generator_version;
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
}  // namespace

namespace {

// Whether the table (a symbol table, or any mapping of a user's) holds `name`.
bool table_holds(PyObject* table, PyObject* name) {
    if (PyDict_CheckExact(table)) {
        int found = PyDict_Contains(table, name);
        if (found < 0) throw py::error_already_set();
        return found;
    }
    return contains(table, name);
}

// Whether one of the tables (a list), from the one at `from` on, holds `name`.
bool held_by(PyObject* tables, PyObject* name, Py_ssize_t from = 0) {
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(tables); ++i) {
        py::object table = zyv::borrow(PyList_GET_ITEM(tables, i));  // held: its lookup may run code
        if (table_holds(table.ptr(), name)) return true;
    }
    return false;
}

// The name that a call `name(...)` calls when one of the tables holds that
// name too, else null: kv.<name>(...) names the library's function, which a
// kernel's parameter or declaration of the same name must not hide.
py::object hidden_callee(PyObject* node, PyObject* tables) {
    if (!is_node(node, refs().Call) || !PyList_CheckExact(tables) || PyList_GET_SIZE(tables) == 0) return {};
    // the fields of an interpreter's node, read from its dictionary
    py::object func = zyv::instance_value(node, ZYV_NAME("func"));
    py::object id = func && is_node(func.ptr(), refs().Name) ? zyv::instance_value(func.ptr(), ZYV_NAME("id"))
                                                             : py::object();
    if (!id || !PyUnicode_CheckExact(id.ptr()) || !held_by(tables, id.ptr())) return {};
    return id;
}

// What `name` means in the module namespace: its global, else the builtin;
// NameError as evaluation raises it when there is neither.
py::object namespace_value(PyObject* name) { return zyv::global_or_builtin(refs().globals, name); }

// A name for the function of a hidden callee that no table holds.  The names
// tried are bounded: a table that answers that it holds every name (a
// mapping whose `in` is always true) ends the search with an error.
constexpr int kAliasTries = 16;
py::object callee_alias(PyObject* name, PyObject* tables) {
    py::object first = zyv::steal(PyUnicode_FromFormat("_kv_%U", name));
    py::object alias = first;
    for (int tried = 1; held_by(tables, alias.ptr()); ++tried) {
        if (tried == kAliasTries) {
            py::object text = zyv::steal(PyUnicode_FromFormat(
                "the kernel's tables answer that they hold %U and every one of %d names tried for its function "
                "(%U to %U)", name, kAliasTries, first.ptr(), alias.ptr()));
            PyErr_SetObject(PyExc_LookupError, text.ptr());
            throw py::error_already_set();
        }
        alias = zyv::steal(PyUnicode_FromFormat("_%U", alias.ptr()));
    }
    return alias;
}

// Whether `name` is a register of the table `registers`: a Reg declaration
// gives its name a feedback channel entry as well.
bool is_register(PyObject* registers, PyObject* name) {
    py::object key = zyv::steal(PyUnicode_FromFormat("feedbackchnl_%U", name));
    return table_holds(registers, key.ptr());
}

// ------------------------------------------------------------------ register reads
// A register's table entry is its index, which is no value while the kernel
// compiles.  Every read of a register in an evaluated expression is refused,
// but where the register stands whole as an argument of the call that the
// called function's parameter takes as a register.  The entries of the
// registers that the expression does not hand on whole in that way are left
// out of the evaluation's local names, so that no route to the names (eval,
// locals(), vars(), a frame's f_locals) finds an index in their place.

// Whether `name` (a str) is a register of the table at `at` of the tables, no
// later table holding it.
bool register_at(PyObject* tables, Py_ssize_t at, PyObject* name) {
    py::object registers = zyv::borrow(PyList_GET_ITEM(tables, at));  // held: its lookups may run code
    return table_holds(registers.ptr(), name) && !held_by(tables, name, at + 1) &&
           is_register(registers.ptr(), name);
}

// The registers among the names that code (or code nested in it) names.
// Attribute names are among a code's names too: the syntax tree tells a read
// from them.
void registers_named(PyObject* code, PyObject* tables, Py_ssize_t at, Names& out) {
    PyObject* names = zyv::code_names(code);  // held by code, as its constants are
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        if (!among(out, name) && register_at(tables, at, name)) out.push_back(zyv::borrow(name));
    }
    PyObject* consts = zyv::code_consts(code);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i))) registers_named(PyTuple_GET_ITEM(consts, i), tables, at, out);
}

// Every register of the table at `at` (its str keys that are registers).
void all_registers(PyObject* tables, Py_ssize_t at, Names& out) {
    py::object registers = zyv::borrow(PyList_GET_ITEM(tables, at));
    py::object keys = zyv::steal(PyDict_CheckExact(registers.ptr()) ? PyDict_Keys(registers.ptr())
                                                                      : PyMapping_Keys(registers.ptr()));
    if (!keys) throw py::error_already_set();
    zyv::for_each(keys.ptr(), [&](const py::object& key) {
        if (PyUnicode_Check(key.ptr()) && !among(out, key.ptr()) && register_at(tables, at, key.ptr()))
            out.push_back(key);
    });
}

// Whether an annotation is the marker Reg: the class (its __name__), or its
// name as a string ("Reg", "kv.Reg").
bool reg_marker(PyObject* annotation) {
    py::object marker = zyv::borrow(annotation);
    if (PyUnicode_Check(marker.ptr()))
        return PyUnicode_CompareWithASCIIString(marker.ptr(), "Reg") == 0 ||
               PyUnicode_Tailmatch(marker.ptr(), ZYV_NAME(".Reg"), 0, PY_SSIZE_T_MAX, 1) == 1;
    py::object name = zyv::lookup_attr(marker.ptr(), ZYV_NAME("__name__"));
    return name && PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "Reg") == 0;
}

// The parameters of a callable that take a register: those annotated with
// the marker Reg.
struct RegisterParams {
    std::vector<char> at;  // by position, the positional parameters
    bool rest = false;     // a *args parameter that takes registers
    Names names;           // the names of those a keyword can give
    bool any() const { return rest || !names.empty(); }
    bool takes(Py_ssize_t position) const {
        return position < static_cast<Py_ssize_t>(at.size()) ? at[static_cast<size_t>(position)] != 0 : rest;
    }
};

// Whether `fn` is a plain function whose signature is its code's: no
// __wrapped__ or __signature__ for inspect.signature to follow instead.
bool plain_function(PyObject* fn) {
    return PyFunction_Check(fn) && !zyv::in_instance_dict(fn, ZYV_NAME("__wrapped__")) &&
           !zyv::in_instance_dict(fn, ZYV_NAME("__signature__"));
}

// The same for a plain function, read from its code and annotations.
RegisterParams function_register_params(PyObject* fn) {
    RegisterParams params;
    py::object annotations = zyv::lookup_attr(fn, ZYV_NAME("__annotations__"));
    if (!annotations || !PyDict_Check(annotations.ptr()) || PyDict_GET_SIZE(annotations.ptr()) == 0) return params;
    py::object code = zyv::lookup_attr(fn, ZYV_NAME("__code__"));
    if (!code || !PyCode_Check(code.ptr())) return params;
    auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
    py::object varnames = zyv::getattr(code.ptr(), ZYV_NAME("co_varnames"));
    Py_ssize_t n = co->co_argcount + co->co_kwonlyargcount + ((co->co_flags & CO_VARARGS) ? 1 : 0);
    n = std::min(n, PyTuple_GET_SIZE(varnames.ptr()));
    for (Py_ssize_t slot = 0; slot < n; ++slot) {
        PyObject* name = PyTuple_GET_ITEM(varnames.ptr(), slot);
        PyObject* found = PyDict_GetItemWithError(annotations.ptr(), name);  // a str key: runs no code
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        bool reg = found && reg_marker(found);
        if (slot < co->co_argcount) params.at.push_back(reg);
        if (slot == co->co_argcount + co->co_kwonlyargcount) params.rest = reg;
        else if (reg && slot >= co->co_posonlyargcount) params.names.push_back(zyv::borrow(name));
    }
    return params;
}

// The parameters of `fn` that take a register, as inspect.signature reports
// them (through __wrapped__, a functools.partial, a bound method,
// __signature__).  A plain function without __wrapped__ and __signature__ is
// read from its code; a callable without a signature (ValueError, TypeError)
// takes none; any other error of the inspection is raised.
RegisterParams register_params(PyObject* fn) {
    if (plain_function(fn)) return function_register_params(fn);
    RegisterParams params;
    py::object signature;
    try {
        signature = zyv::call_method(refs().inspect, ZYV_NAME("signature"), fn);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return params;
        throw;
    }
    py::object parameters = zyv::getattr(signature.ptr(), ZYV_NAME("parameters"));
    py::object values = zyv::call_method(parameters.ptr(), ZYV_NAME("values"));
    zyv::for_each(values.ptr(), [&](const py::object& p) {
        py::object kind_obj = zyv::getattr(p.ptr(), ZYV_NAME("kind"));
        Py_ssize_t kind = PyNumber_AsSsize_t(kind_obj.ptr(), PyExc_OverflowError);
        if (kind == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (kind == 4) return;  // VAR_KEYWORD
        bool reg = reg_marker(zyv::getattr(p.ptr(), ZYV_NAME("annotation")).ptr());
        if (kind < 2) params.at.push_back(reg);  // POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD
        if (kind == 2) params.rest = reg;        // VAR_POSITIONAL
        else if (reg && kind != 0) params.names.push_back(zyv::getattr(p.ptr(), ZYV_NAME("name")));
    });
    return params;
}

// register_params for the call `node`: an error of the inspection is raised
// again as a RuntimeError that tells what was inspected (the error its
// __context__).
RegisterParams register_params_of(PyObject* node, PyObject* fn) {
    try {
        return register_params(fn);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
    }
    zyv::Handling cause;
    py::object text = zyv::steal(zyv::check(PyObject_Str(cause.value())));
    py::object func = zyv::getattr(node, ZYV_NAME("func"));
    py::object id = name_id(func.ptr());
    py::object message = zyv::steal(PyUnicode_FromFormat(
        "the parameters of %S could not be read (%s: %U)", id ? id.ptr() : func.ptr(),
        Py_TYPE(cause.value())->tp_name, text.ptr()));
    cause.raise(PyExc_RuntimeError, message.ptr());
}

[[noreturn]] void refuse_register_read(PyObject* self, PyObject* node, PyObject* name) {
    py::object detail = zyv::steal(PyUnicode_FromFormat(
        "%U is a register: its value is known only when the program runs; test it with if %U == value:", name,
        name));
    parse_error(self, node, detail.ptr());
}

// The interpreter's node classes that bind names of their own in an
// expression: a lambda its parameters, a comprehension its targets.
struct Binders {
    PyObject *Lambda, *ListComp, *SetComp, *GeneratorExp, *DictComp, *Starred;
};
const Binders& binders() {
    static const Binders b = [] {
        py::object ast = py::module_::import("_ast");
        auto cls = [&](const char* n) { return py::object(ast.attr(n)).release().ptr(); };
        return Binders{cls("Lambda"), cls("ListComp"), cls("SetComp"), cls("GeneratorExp"), cls("DictComp"),
                       cls("Starred")};
    }();
    return b;
}

// The names an expression binds in its own scopes.  Scope 0 is the
// expression's; a lambda or a comprehension opens one inside the scope it
// stands in.
class Scopes {
public:
    int open(int outer) {
        parent_.push_back(outer);
        return static_cast<int>(parent_.size()) - 1;
    }
    void bind(int scope, py::object name) { bound_.emplace_back(scope, std::move(name)); }
    bool binds(int scope, PyObject* name) const {
        for (; scope > 0; scope = parent_[static_cast<size_t>(scope)])
            for (const auto& [s, n] : bound_)
                if (s == scope && same_name(n.ptr(), name)) return true;
        return false;
    }

private:
    std::vector<int> parent_{0};
    std::vector<std::pair<int, py::object>> bound_;
};

// A node's field (null when it has none).
py::object field(PyObject* node, const char* name) {
    return zyv::instance_value(node, zyv::interned(name));
}

// The walk over an expression that finds the first read of a register, in
// source order: a name (in a load context) among `registers` that no lambda or
// comprehension around it binds.  Without recursion; a walk of more nodes than
// any expression the interpreter compiles holds stops (`complete` false).
class ReadFinder {
public:
    explicit ReadFinder(const Names& registers) : registers_(registers) {}

    // The first register read in `expr` (scope 0), else null.
    py::object first_read(PyObject* expr) {
        stack_.clear();
        stack_.push_back({zyv::borrow(expr), 0});
        while (!stack_.empty()) {
            Item item = std::move(stack_.back());
            stack_.pop_back();
            if (++visited_ > kMostNodes) {
                complete = false;
                return {};
            }
            if (py::object read = step(item)) return read;
        }
        return {};
    }
    // The register that `expr` names as a whole (a plain name in a load
    // context), else null.
    py::object whole(PyObject* expr) const {
        py::object id = name_id(expr);
        if (!id || !among(registers_, id.ptr())) return {};
        py::object ctx = field(expr, "ctx");
        return ctx && is_node(ctx.ptr(), refs().Load) ? id : py::object();
    }
    bool complete = true;

private:
    static constexpr size_t kMostNodes = 1'000'000;
    struct Item {
        py::object node;
        int scope;
    };

    void push(py::object value, int scope) {
        if (value && value.ptr() != Py_None) stack_.push_back({std::move(value), scope});
    }
    // The fields of a node, pushed so that the first is walked first.
    void push_fields(PyObject* node, int scope) {
        PyTypeObject* type = Py_TYPE(node);
        PyObject* found = zyv::type_lookup(type, ZYV_NAME("_fields"));
        py::object fields = found && PyTuple_CheckExact(found)
                                ? zyv::borrow(found)
                                : zyv::lookup_attr(reinterpret_cast<PyObject*>(type), ZYV_NAME("_fields"));
        if (!fields || !PyTuple_Check(fields.ptr())) return;
        for (Py_ssize_t i = PyTuple_GET_SIZE(fields.ptr()) - 1; i >= 0; --i) {
            PyObject* name = PyTuple_GET_ITEM(fields.ptr(), i);
            if (PyUnicode_Check(name)) push(zyv::instance_value(node, name), scope);
        }
    }
    // Binds in `scope` every plain name that the target assigns.
    void bind_targets(PyObject* target, int scope) {
        std::vector<py::object> todo{zyv::borrow(target)};
        while (!todo.empty() && ++visited_ <= kMostNodes) {
            py::object t = std::move(todo.back());
            todo.pop_back();
            if (py::object id = name_id(t.ptr())) {
                scopes_.bind(scope, id);
            } else if (PyList_Check(t.ptr()) || PyTuple_Check(t.ptr())) {
                zyv::for_each(t.ptr(), [&](const py::object& e) { todo.push_back(e); });
            } else if (is_node(t.ptr(), binders().Starred)) {
                if (py::object v = field(t.ptr(), "value")) todo.push_back(v);
            } else if (is_node(t.ptr(), refs().AST)) {
                if (py::object elts = field(t.ptr(), "elts")) todo.push_back(elts);
            }
        }
    }
    py::object step(const Item& item) {
        PyObject* node = item.node.ptr();
        if (PyList_Check(node)) {
            py::object items = zyv::steal(zyv::check(PySequence_Tuple(node)));
            for (Py_ssize_t i = PyTuple_GET_SIZE(items.ptr()) - 1; i >= 0; --i)
                push(zyv::borrow(PyTuple_GET_ITEM(items.ptr(), i)), item.scope);
            return {};
        }
        if (!is_node(node, refs().AST)) return {};
        PyTypeObject* type = Py_TYPE(node);
        const Binders& b = binders();
        if (is_node(node, refs().Name)) {
            py::object id = whole(node);
            return id && !scopes_.binds(item.scope, id.ptr()) ? id : py::object();
        }
        if (type == reinterpret_cast<PyTypeObject*>(b.Lambda)) {
            int inner = scopes_.open(item.scope);
            py::object args = field(node, "args");
            if (args) {
                for (const char* f : {"posonlyargs", "args", "kwonlyargs", "vararg", "kwarg"}) {
                    py::object v = field(args.ptr(), f);
                    if (!v || v.ptr() == Py_None) continue;
                    auto bind_arg = [&](const py::object& a) {
                        py::object name = field(a.ptr(), "arg");
                        if (name) scopes_.bind(inner, name);
                    };
                    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) zyv::for_each(v.ptr(), bind_arg);
                    else bind_arg(v);
                }
            }
            push(field(node, "body"), inner);  // the defaults are evaluated first, outside
            if (args) {
                push(field(args.ptr(), "kw_defaults"), item.scope);
                push(field(args.ptr(), "defaults"), item.scope);
            }
            return {};
        }
        if (type == reinterpret_cast<PyTypeObject*>(b.ListComp) ||
            type == reinterpret_cast<PyTypeObject*>(b.SetComp) ||
            type == reinterpret_cast<PyTypeObject*>(b.GeneratorExp) ||
            type == reinterpret_cast<PyTypeObject*>(b.DictComp)) {
            int inner = scopes_.open(item.scope);
            py::object generators = field(node, "generators");
            py::object gens = generators && (PyList_Check(generators.ptr()) || PyTuple_Check(generators.ptr()))
                                  ? zyv::steal(zyv::check(PySequence_Tuple(generators.ptr())))
                                  : zyv::steal(PyTuple_New(0));
            Py_ssize_t n = PyTuple_GET_SIZE(gens.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                if (py::object target = field(PyTuple_GET_ITEM(gens.ptr(), i), "target"))
                    bind_targets(target.ptr(), inner);
            // The first iterable is evaluated outside the comprehension.
            for (Py_ssize_t i = n - 1; i >= 0; --i) {
                py::object gen = zyv::borrow(PyTuple_GET_ITEM(gens.ptr(), i));
                push(field(gen.ptr(), "ifs"), inner);
                push(field(gen.ptr(), "iter"), i == 0 ? item.scope : inner);
                push(field(gen.ptr(), "target"), inner);
            }
            for (const char* f : {"value", "key", "elt"}) push(field(node, f), inner);
            return {};
        }
        push_fields(node, item.scope);
        return {};
    }

    const Names& registers_;
    Scopes scopes_;
    std::vector<Item> stack_;
    size_t visited_ = 0;
};

// What an evaluation refuses before it runs: the first register read (its
// name), or the first argument that a parameter taking a register gets and
// that is no register of the kernel named whole (the argument's node).
struct Refused {
    py::object read, arg;
    explicit operator bool() const { return read || arg; }
};

// The register reads of an evaluation of `node` with `code`, the register
// table at `at` of the tables (-1: none), and the arguments of a call that
// the called function's parameters (`params`) take as registers, each a
// register named whole: what is refused first, in the order of the
// arguments; `hidden` gets the registers
// whose entries the evaluation leaves out.  A register that stands whole as
// an argument of the call (before any starred argument, or as a keyword) that
// the called function takes as a register is no read.  With `all` (no code
// object, or code that reads its names as a whole: eval, exec, locals, vars,
// dir) every register of the table is looked at, and none is left in the
// names: such code could read a register handed on whole under its name as
// well (`handed` gets those handed on whole).
Refused register_reads(PyObject* node, PyObject* code, bool all, PyObject* tables, Py_ssize_t at,
                       const RegisterParams& params, Names& hidden, Names& handed) {
    Names registers;
    if (at >= 0) {
        if (all) all_registers(tables, at, registers);
        else registers_named(code, tables, at, registers);
    }
    if (registers.empty() && !params.any()) return {};
    ReadFinder finder(registers);
    Names whole;  // the registers handed on whole
    Refused refused;
    auto read = [&](PyObject* expr) {
        if (!registers.empty()) refused.read = finder.first_read(expr);
    };
    // An argument for a parameter that takes a register: a register named
    // whole (an expression that reads one is refused as that read).
    auto hand = [&](PyObject* arg) {
        if (py::object id = finder.whole(arg)) {
            if (!among(whole, id.ptr())) whole.push_back(id);
            return;
        }
        read(arg);
        if (!refused) refused.arg = zyv::borrow(arg);
    };
    if (!is_node(node, refs().Call)) {
        read(node);
    } else {
        py::object args = zyv::steal(zyv::check(PySequence_List(zyv::getattr(node, ZYV_NAME("args")).ptr())));
        bool positions = true;  // the arguments so far stand at their own positions
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.ptr()) && !refused; ++i) {
            py::object arg = zyv::borrow(PyList_GET_ITEM(args.ptr(), i));
            if (is_node(arg.ptr(), binders().Starred)) positions = false;
            if (positions && params.takes(i)) hand(arg.ptr());
            else read(arg.ptr());
        }
        py::object keywords = zyv::getattr(node, ZYV_NAME("keywords"));
        zyv::for_each(keywords.ptr(), [&](const py::object& kw) {
            if (refused) return;
            py::object name = zyv::getattr(kw.ptr(), ZYV_NAME("arg"));
            py::object value = zyv::getattr(kw.ptr(), ZYV_NAME("value"));
            if (PyUnicode_Check(name.ptr()) && among(params.names, name.ptr())) hand(value.ptr());
            else read(value.ptr());
        });
        py::object func = zyv::getattr(node, ZYV_NAME("func"));
        if (!refused && !is_node(func.ptr(), refs().Name)) read(func.ptr());
    }
    if (refused) return refused;
    for (py::object& r : registers) {
        bool whole_here = among(whole, r.ptr());
        if (all || !finder.complete || !whole_here) hidden.push_back(r);
        if (all && whole_here) handed.push_back(r);
    }
    return {};
}
// The position of the kernel's register table among the tables of an
// evaluation (the last one that is it), else -1.
Py_ssize_t register_table_at(PyObject* self, PyObject* tables) {
    if (!PyList_CheckExact(tables)) return -1;
    py::object registers = zyv::getattr(self, ZYV_NAME("register_symbol"));
    for (Py_ssize_t i = PyList_GET_SIZE(tables) - 1; i >= 0; --i)
        if (PyList_GET_ITEM(tables, i) == registers.ptr()) return i;
    return -1;
}

}  // namespace

namespace {
// Whether the module namespace (its globals, then the builtins) binds `name`.
bool namespace_binds(PyObject* name) {
    if (zyv::find_global(refs().globals, name)) return true;
    PyObject* v = PyDict_GetItemWithError(zyv::builtins_dict(), name);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v != nullptr;
}

// "kv.<name> is no kernel function" for the written call kv.<name>(...) whose
// name the module namespace does not bind, with how a function is made one.
[[noreturn]] void refuse_unknown_function(PyObject* self, PyObject* node, PyObject* written) {
    py::object func = zyv::getattr(written, ZYV_NAME("func"));
    py::object owner = name_id(zyv::getattr(func.ptr(), ZYV_NAME("value")).ptr());
    if (!owner) owner = zyv::borrow(ZYV_NAME("kv"));  // a tree changed since the call was visited
    py::object fname = zyv::getattr(func.ptr(), ZYV_NAME("attr"));
    py::object detail = zyv::steal(PyUnicode_FromFormat(
        "Function Parse Error, %S.%S is no kernel function: %S.<name> calls the function that the module %s binds "
        "under that name; to make a function of your own one, register it and bind it there, as %s.%S = "
        "KernelFunction.wrap(%S)",
        owner.ptr(), fname.ptr(), owner.ptr(), kModule, kModule, fname.ptr(), fname.ptr()));
    parse_error(self, node, detail.ptr());
}

// Whether the written call kv.<name>(...) (`written`), evaluated as `node`,
// calls a name that the module namespace does not bind: its evaluation fails
// on that name before any argument is read.
bool calls_unbound_name(PyObject* node, PyObject* written) {
    py::object id = name_id(zyv::getattr(node, ZYV_NAME("func")).ptr());
    if (!id || !PyUnicode_Check(id.ptr())) return false;
    py::object func = zyv::getattr(written, ZYV_NAME("func"));
    py::object fname = zyv::getattr(func.ptr(), ZYV_NAME("attr"));
    return same_name(fname.ptr(), id.ptr()) && !namespace_binds(id.ptr());
}

// A register handed whole to a register parameter in a call whose code reads
// the evaluation's names as a whole (`reader`: the name of what does, else
// null): such code would see the register's entry, which is no value, so the
// register is left out of the names and the call is refused, naming what
// reads them.
[[noreturn]] void refuse_whole_names_beside(PyObject* self, PyObject* node, PyObject* name, const char* reader) {
    std::string what = reader ? std::string(reader) + "()" : std::string("code that reads every name");
    py::object detail = zyv::steal(PyUnicode_FromFormat(
        "%s is refused in a call that hands the register %U on whole: eval(), exec(), locals(), vars() and dir() "
        "would see every name of the call, and a register has no value while the kernel compiles; compute the "
        "value outside the call (x: kv.Var = ...) and pass x",
        what.c_str(), name));
    parse_error(self, node, detail.ptr());
}

// What an evaluation that reads its names as a whole left out of them: the
// registers (`hidden`), those among them handed whole to a register parameter
// (`handed`), and the name of what reads the names (`reader`, or null).
struct LeftOut {
    Names hidden, handed;
    const char* reader = nullptr;
};

// An evaluation's failure, reported at the node while the cause is being
// handled (__context__): a register's name that the local names do not hold
// (an expression evaluated with the variables only, or a register left out of
// the names: `hidden`, which a lookup of locals() or vars() misses) as a
// register read, or, for a register handed whole beside code that reads the
// names as a whole, as that code refused; the name of a kernel-function call
// kv.<name>(...) (`written`) that the namespace does not bind as no kernel
// function; anything else as "Function Parse Error, " and the cause's text.
[[noreturn]] void evaluation_failed(PyObject* self, PyObject* node, PyObject* written = nullptr,
                                    const LeftOut& left = {}) {
    const Names& hidden = left.hidden;
    zyv::Handling cause;
    try {
        if (PyErr_GivenExceptionMatches(cause.value(), PyExc_NameError)) {
            py::object name = zyv::lookup_attr(cause.value(), ZYV_NAME("name"));
            py::object registers = zyv::getattr(self, ZYV_NAME("register_symbol"));
            if (name && PyUnicode_Check(name.ptr()) && table_holds(registers.ptr(), name.ptr()) &&
                is_register(registers.ptr(), name.ptr())) {
                if (among(left.handed, name.ptr())) refuse_whole_names_beside(self, node, name.ptr(), left.reader);
                refuse_register_read(self, node, name.ptr());
            }
            if (name && PyUnicode_Check(name.ptr()) && written) {
                py::object func = zyv::getattr(written, ZYV_NAME("func"));
                py::object fname = zyv::getattr(func.ptr(), ZYV_NAME("attr"));
                if (same_name(fname.ptr(), name.ptr()) && !namespace_binds(fname.ptr()))
                    refuse_unknown_function(self, node, written);
            }
        } else if (!hidden.empty() && PyErr_GivenExceptionMatches(cause.value(), PyExc_KeyError)) {
            py::object args = zyv::getattr(cause.value(), ZYV_NAME("args"));
            if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
                PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)) && among(hidden, PyTuple_GET_ITEM(args.ptr(), 0)))
                refuse_register_read(self, node, PyTuple_GET_ITEM(args.ptr(), 0));
        }
        py::object text = zyv::steal(zyv::check(PyObject_Str(cause.value())));
        py::object detail = zyv::steal(PyUnicode_FromFormat("Function Parse Error, %U", text.ptr()));
        parse_error(self, node, detail.ptr());
    } catch (py::error_already_set& e) {
        e.restore();
        cause.rethrow();
    }
}

// The function that a call of a bare name calls, when the module namespace
// binds the name (null otherwise).
py::object bare_function(PyObject* node) {
    py::object id = name_id(zyv::getattr(node, ZYV_NAME("func")).ptr());
    return id && PyUnicode_CheckExact(id.ptr()) ? zyv::find_global(refs().globals, id.ptr()) : py::object();
}

// A call with arguments that `fn` does not take (too many, too few, a keyword
// it has no parameter for) is refused in the words the call would fail with:
// the interpreter's for a plain function, which it says before any of the
// function's code runs (asked only once the signature's bind has refused
// them), else those of the bind.  A call with a starred argument, or one
// whose signature cannot be read, is left as it is.
void refuse_arity(PyObject* self, PyObject* node, PyObject* fn) {
    py::object args = zyv::steal(zyv::check(PySequence_Tuple(zyv::getattr(node, ZYV_NAME("args")).ptr())));
    py::object kwargs = zyv::steal(zyv::check(PyDict_New()));
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (is_node(PyTuple_GET_ITEM(args.ptr(), i), binders().Starred)) return;
    py::object values = zyv::steal(zyv::check(PyTuple_New(n)));  // None for each argument
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(values.ptr(), i, zyv::borrow(Py_None).release().ptr());
    bool spread = false;
    zyv::for_each(zyv::getattr(node, ZYV_NAME("keywords")).ptr(), [&](const py::object& kw) {
        py::object name = zyv::getattr(kw.ptr(), ZYV_NAME("arg"));
        if (!PyUnicode_Check(name.ptr())) spread = true;
        else if (PyDict_SetItem(kwargs.ptr(), name.ptr(), Py_None) < 0) throw py::error_already_set();
    });
    if (spread) return;
    py::object text;
    try {
        py::object signature = zyv::call_method(refs().inspect, ZYV_NAME("signature"), fn);
        py::object bind = zyv::getattr(signature.ptr(), ZYV_NAME("bind"));
        zyv::steal(zyv::check(PyObject_Call(bind.ptr(), values.ptr(), kwargs.ptr())));
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) {
            if (!e.matches(PyExc_Exception)) throw;
            return;  // no signature: the refusal at hand stands
        }
        text = zyv::steal(zyv::check(PyObject_Str(e.value().ptr())));
    }
    if (plain_function(fn)) {
        try {
            zyv::steal(zyv::check(PyObject_Call(fn, values.ptr(), kwargs.ptr())));
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            text = zyv::steal(zyv::check(PyObject_Str(e.value().ptr())));
        }
    } else {
        py::object id = name_id(zyv::getattr(node, ZYV_NAME("func")).ptr());
        text = zyv::steal(PyUnicode_FromFormat("%S(): %U", id ? id.ptr() : Py_None, text.ptr()));
    }
    py::object detail = zyv::steal(PyUnicode_FromFormat("Function Parse Error, %U", text.ptr()));
    parse_error(self, node, detail.ptr());
}

// An argument for a parameter that takes a register that is no register of
// the kernel named whole (`arg`), in the call `node` (of kv.<name>(...) as
// `written`, when it is one); `tables`: whether the call sees the register
// table.
[[noreturn]] void refuse_register_argument(PyObject* self, PyObject* node, PyObject* written, PyObject* arg,
                                           bool tables) {
    py::object id = name_id(zyv::getattr(node, ZYV_NAME("func")).ptr());
    if (!id) id = zyv::borrow(ZYV_NAME("f"));  // a callee rewritten since the call was read
    py::object callee = id;
    if (written) {
        py::object func = zyv::getattr(written, ZYV_NAME("func"));
        py::object owner = name_id(zyv::getattr(func.ptr(), ZYV_NAME("value")).ptr());
        callee = zyv::steal(PyUnicode_FromFormat("%S.%S", owner ? owner.ptr() : ZYV_NAME("kv"),
                                                 zyv::getattr(func.ptr(), ZYV_NAME("attr")).ptr()));
    }
    py::object detail;
    if (!tables) {
        detail = zyv::steal(PyUnicode_FromFormat(
            "%S takes a register, and a call of the bare name sees no register of the kernel: call kv.%S(r)",
            callee.ptr(), id.ptr()));
    } else if (py::object name = name_id(arg)) {
        detail = zyv::steal(PyUnicode_FromFormat(
            "%S takes a register: %S is no register of the kernel; declare one as r: kv.Reg = 0", callee.ptr(),
            name.ptr()));
    } else {
        py::object text = zyv::call_method(refs().ast_module, ZYV_NAME("unparse"), arg);
        detail = zyv::steal(PyUnicode_FromFormat(
            "%S takes a register: %S is no register of the kernel; hand it one by its name, as %S(r)", callee.ptr(),
            text.ptr(), callee.ptr()));
    }
    parse_error(self, node, detail.ptr());
}

// kernel_eval of a call kv.<name>(...) as written (`written`), or of any
// expression (null).
py::object evaluate_node(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* key, Py_ssize_t registers,
                         PyObject* written) {
    // kv.<name>(...) calls the bare name: when a table holds that name as
    // well, the call is evaluated through an alias bound to the namespace's
    // function, so that the arguments still see the table's value.
    py::object alias, function, code;
    Refused refused;
    LeftOut left;
    Names& hidden = left.hidden;
    bool compiled = true;
    try {
        py::object target = zyv::borrow(node);
        if (py::object callee = hidden_callee(node, locals_list)) {
            function = namespace_value(callee.ptr());
            alias = callee_alias(callee.ptr(), locals_list);
            target = shallow_copy(node);
            zyv::setattr(target.ptr(), ZYV_NAME("func"), make_name(alias.ptr()).ptr());
            key = nullptr;
        }
        code = code_of(target.ptr(), key, compiled);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
        evaluation_failed(self, node, written);
    }
    // Whether the code reads its names as a whole: eval, exec, locals(), ...
    bool whole = !compiled || !PyCode_Check(code.ptr()) || (left.reader = reads_all_names(code.ptr())) != nullptr;
    if (registers == kFindRegisters) registers = register_table_at(self, locals_list);
    if (registers >= 0 && !(PyList_CheckExact(locals_list) && registers < PyList_GET_SIZE(locals_list)))
        registers = -1;
    try {  // the tables and the function's signature are read here: what they raise is reported at the node
        RegisterParams params;
        if (is_node(node, refs().Call)) {
            if (!function) function = bare_function(node);
            if (function) params = register_params_of(node, function.ptr());
        }
        refused = register_reads(node, code.ptr(), whole, locals_list, registers, params, hidden, left.handed);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
        evaluation_failed(self, node, written);
    }
    if (refused) {
        // kv.<name>(r) of a name that nothing binds fails on the name first,
        // and a call with arguments its function does not take on those
        if (written && !alias && calls_unbound_name(node, written)) refuse_unknown_function(self, node, written);
        if (function) refuse_arity(self, node, function.ptr());
        if (refused.read) refuse_register_read(self, node, refused.read.ptr());
        refuse_register_argument(self, node, written, refused.arg.ptr(), registers >= 0);
    }
    try {
        py::object locals = make_locals(self, node, locals_list, code.ptr(), whole, hidden);
        if (alias && PyDict_SetItem(locals.ptr(), alias.ptr(), function.ptr()) < 0) throw py::error_already_set();
        if (compiled) {  // with the audit event that eval() raises for the code it runs
            if (PySys_Audit("exec", "O", code.ptr()) < 0) throw py::error_already_set();
            return zyv::steal(PyEval_EvalCode(code.ptr(), refs().globals, locals.ptr()));
        }
        static PyObject* builtin_eval = zyv::builtin(ZYV_NAME("eval")).release().ptr();
        return zyv::call(builtin_eval, code.ptr(), refs().globals, locals.ptr());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
    }
    evaluation_failed(self, node, written, left);
}
}  // namespace

py::object kernel_eval(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* key, Py_ssize_t registers) {
    return evaluate_node(self, node, locals_list, key, registers, nullptr);
}

// The two code caches together: (entries, bytes counted, budget in bytes).
py::object code_caches(const Call& c) {
    zyv::bound(c, kCodeCaches);
    const Refs& r = refs();
    return py::make_tuple(r.text_code.size() + r.shape_code.size(), r.text_code.bytes() + r.shape_code.bytes(),
                          r.text_code.budget() + r.shape_code.budget());
}

py::object kernel_eval_m(const Call& c) {
    const auto a = zyv::bound(c, kKernelEval);
    return kernel_eval(c.self(), a[0], a[1], nullptr, kFindRegisters);
}

py::object kv_func_precall(const Call& c) {
    const auto a = zyv::bound(c, kKvFuncPrecall);
    PyObject *self = c.self(), *node = a[0];
    py::object copy = shallow_copy(node);
    py::object fname = bare_callee(self, node, copy.ptr());
    py::object hooks = kernel_function(fname.ptr());
    if (hooks) zyv::call_method(hooks.ptr(), ZYV_NAME("pre_call"), self, copy.ptr());
    return copy;
}

py::object visit_Call(const Call& c) {
    const auto a = zyv::bound(c, kVisitCall);
    PyObject *self = c.self(), *node = a[0];
    py::object func = zyv::getattr(node, ZYV_NAME("func"));
    py::object value;
    if (is_kv_callee(func.ptr())) {
        // The kernel's own precall gives a new copy of the written call each
        // time, which stands for it in the code cache.
        bool own = zyv::finds_own_member(self, ZYV_NAME("_kv_func_precall"), refs().precall_member);
        py::object copy = zyv::call_method(self, ZYV_NAME("_kv_func_precall"), node);
        py::object tables = tables_list(self, {ZYV_NAME("var_symbol"), ZYV_NAME("envelope_symbol"),
                                               ZYV_NAME("frame_symbol"), ZYV_NAME("register_symbol")});
        value = evaluate(self, copy.ptr(), tables.ptr(), own ? node : copy.ptr(), 3, node);
    } else if (is_node(func.ptr(), refs().Attribute)) {
        if (!numpy_callee(func.ptr())) parse_error(self, node, kUnallowedCall);
        value = evaluate_as_written(self, node);
    } else if (is_node(func.ptr(), refs().Name)) {
        py::object tables = new_list();
        value = evaluate(self, node, tables.ptr(), node);
    } else {
        parse_error(self, node, kUnallowedCall);
    }
    py::object ir_base = global(N::IRBase);
    if (isinstance(value.ptr(), ir_base.ptr())) {
        zyv::setattr(value.ptr(), ZYV_NAME("line"), zyv::getattr(node, ZYV_NAME("lineno")).ptr());
        zyv::setattr(value.ptr(), ZYV_NAME("kernel"), self);
    }
    return value;
}

py::object visit_Constant(const Call& c) {
    const auto a = zyv::bound(c, kVisitConstant);
    return zyv::getattr(a[0], ZYV_NAME("value"));
}

py::object evaluate_as_written(PyObject* self, PyObject* node) {
    py::object tables = tables_list(self, {ZYV_NAME("var_symbol")});
    return evaluate(self, node, tables.ptr(), node);
}

py::object visit_BinOp(const Call& c) {
    const auto a = zyv::bound(c, kVisitBinOp);
    return evaluate_as_written(c.self(), a[0]);
}

py::object visit_Subscript(const Call& c) {
    const auto a = zyv::bound(c, kVisitSubscript);
    return evaluate_as_written(c.self(), a[0]);
}

void refuse_expression(PyObject* self, PyObject* stmt, PyObject* expr) {
    py::object what;
    py::object fname;
    if (is_kv_callee(expr, &fname)) {
        py::object owner = name_id(zyv::getattr(expr, ZYV_NAME("value")).ptr());
        what = zyv::steal(PyUnicode_FromFormat("%S.%S without its call", owner.ptr(), fname.ptr()));
    } else if (py::object id = name_id(expr)) {
        what = zyv::steal(PyUnicode_FromFormat("the name %S as a statement", id.ptr()));
    } else {
        what = str(expression_words(expr) + " as a statement");
    }
    not_in_language(self, stmt, std::string(zyv::utf8(what.ptr())));
}


// An expression statement adds the IR instructions that its value holds
// (add_instructions).  An expression without a visitor of its kind is
// refused, unless the kernel's own generic_visit takes it.
py::object visit_Expr(const Call& c) {
    const auto a = zyv::bound(c, kVisitExpr);
    PyObject* self = c.self();
    py::object expr = zyv::getattr(a[0], ZYV_NAME("value"));
    py::object value = visit_by_kind(self, expr.ptr(), a[0]);
    if (!value) {
        if (default_traversal(self)) refuse_expression(self, a[0], expr.ptr());
        value = zyv::call_method(self, ZYV_NAME("generic_visit"), expr.ptr());
    }
    add_instructions(self, a[0], value.ptr());
    return py::none();
}

py::object visit_Assign(const Call& c) {
    const auto a = zyv::bound(c, kVisitAssign);
    PyObject *self = c.self(), *node = a[0];
    py::object targets = zyv::getattr(node, ZYV_NAME("targets"));
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > 1) parse_error(self, node, "assign must have only one target");
    py::object zero = py::int_(0);
    py::object target = zyv::steal(PyObject_GetItem(targets.ptr(), zero.ptr()));
    py::object id = name_id(target.ptr());
    bool declared = false;
    if (id) {
        for (PyObject* t : {ZYV_NAME("var_symbol"), ZYV_NAME("envelope_symbol"), ZYV_NAME("register_symbol")}) {
            if (contains(zyv::getattr(self, t).ptr(), id.ptr())) {
                declared = true;
                break;
            }
        }
    }
    if (!declared) parse_error(self, node, "Defining a variable requires a variable type");
    py::object kind = zyv::call_method(self, ZYV_NAME("_get_value_type"), node);
    py::object value = visit(self, zyv::getattr(node, ZYV_NAME("value")).ptr());
    auto kind_is = [&](N fname) {
        py::object f = global(fname);
        return equal(kind.ptr(), zyv::getattr(f.ptr(), ZYV_NAME("__name__")).ptr());
    };
    if (kind_is(N::capture)) {
        py::object list = zyv::getattr(self, ZYV_NAME("instruction_list"));
        append(list.ptr(), value.ptr());
        py::object width = zyv::steal(PyFloat_FromDouble(120e-9));
        append(list.ptr(), zyv::call(global(N::IRWait).ptr(), width.ptr()).ptr());
        py::object regs = zyv::getattr(self, ZYV_NAME("register_symbol"));
        py::object idx = zyv::steal(PyObject_GetItem(regs.ptr(), id.ptr()));
        append(list.ptr(), zyv::call(global(N::IRJmov).ptr(), idx.ptr()).ptr());
    } else if (kind_is(N::receive)) {
        py::object regs = zyv::getattr(self, ZYV_NAME("register_symbol"));
        py::object idx = zyv::steal(PyObject_GetItem(regs.ptr(), id.ptr()));
        zyv::call_method(value.ptr(), ZYV_NAME("set_idx"), idx.ptr());
        // The register now holds what the receive read: its feedback channel
        // is the channel of the receive.
        py::object channel = zyv::getattr(value.ptr(), ZYV_NAME("feedback_rd_chnl"));
        py::object key = zyv::steal(PyUnicode_FromFormat("feedbackchnl_%U", id.ptr()));
        if (PyObject_SetItem(regs.ptr(), key.ptr(), channel.ptr()) < 0) throw py::error_already_set();
        append(zyv::getattr(self, ZYV_NAME("instruction_list")).ptr(), value.ptr());
    } else if (kind_is(N::ins_envelope)) {
        py::object envelope = global(N::Envelope);
        zyv::call_method(self, ZYV_NAME("_set_variable_symbol"), zyv::getattr(envelope.ptr(),
                ZYV_NAME("__name__")).ptr(), value.ptr(), node, id.ptr());
    } else {
        parse_error(self, node, "Unallowed exp declaration");
    }
    return py::none();
}

py::object visit_AugAssign(const Call& c) {
    const auto a = zyv::bound(c, kVisitAugAssign);
    PyObject* node = a[0];
    py::object target = zyv::getattr(node, ZYV_NAME("target"));
    py::handle binop_cls(refs().BinOp), assign_cls(refs().Assign);
    py::object binop = binop_cls(py::arg("left") = target, py::arg("op") = zyv::getattr(node, ZYV_NAME("op")),
                                 py::arg("right") = zyv::getattr(node, ZYV_NAME("value")));
    py::list targets;
    targets.append(target);
    py::object assign = assign_cls(py::arg("targets") = targets, py::arg("value") = binop);
    py::object ast = global(N::ast);
    zyv::call_method(ast.ptr(), ZYV_NAME("copy_location"), assign.ptr(), node);
    visit(c.self(), assign.ptr());
    return py::none();
}

}  // namespace kn
