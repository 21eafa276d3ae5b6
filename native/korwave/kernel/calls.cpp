// Expression statements, assignments, calls and the evaluation of kernel
// expressions in the module namespace with the symbol tables as local names.
#include "kernel.hpp"

#include <zyv/cache.hpp>

#include <cstring>
#include <vector>

namespace kn {

PyObject* g_kernel_eval_member = nullptr;
PyObject* g_precall_member = nullptr;

namespace {
using P1 = zyv::Params<1>;
using P2 = zyv::Params<2>;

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
// the function are those of the time it was made.
constexpr Py_ssize_t kTextCodeBound = 4096, kShapeCodeBound = 4096;
int g_parse_depth = 0;
zyv::LruDict g_text_code(kTextCodeBound);
zyv::LruDict g_shape_code(kShapeCodeBound);
PyObject* g_node_code = nullptr;  // node -> (code, astor.to_source, structure), for one parse

py::object tables_list(PyObject* self, std::initializer_list<PyObject*> names) {
    py::object list = zyv::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (PyObject* n : names) PyList_SET_ITEM(list.ptr(), i++, attr(self, n).release().ptr());
    return list;
}

// self._kernel_eval(node, tables), straight to the evaluator when the kernel
// keeps its own; `key` is the node that stands for `node` in the code cache.
py::object evaluate(PyObject* self, PyObject* node, PyObject* tables, PyObject* key) {
    if (zyv::finds_own_member(self, ZYV_NAME("_kernel_eval"), g_kernel_eval_member)) return kernel_eval(self, node, tables, key);
    return CALL(self, "_kernel_eval", node, tables);
}

}  // namespace

py::object kernel_function(PyObject* name) {
    py::object kf = G("KernelFunction");
    py::object has = zyv::call_method(kf.ptr(), ZYV_NAME("has_func"), name);
    if (!truth(has.ptr())) return py::object();
    return zyv::call_method(kf.ptr(), ZYV_NAME("get_func"), name);
}

py::object bare_callee(PyObject* self, PyObject* written, PyObject* copy) {
    py::object func = A(written, "func");
    py::object fname = A(func.ptr(), "attr");
    SET(copy, "func", make_name(fname.ptr()).ptr());
    if (truth(A(copy, "keywords").ptr())) {
        py::object detail = zyv::steal(PyUnicode_FromFormat("Function kv.%S could not have keywords", fname.ptr()));
        parse_error(self, copy, detail.ptr());
    }
    return fname;
}

ParseScope::ParseScope() { ++g_parse_depth; }
ParseScope::~ParseScope() {
    if (--g_parse_depth == 0 && g_node_code) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyDict_Clear(g_node_code);
        PyErr_Restore(t, v, tb);
    }
}

namespace {
// Whether `code` (or a code object nested in it) reads its local names as a
// whole: locals(), vars(), dir(), eval() or exec() of the current frame.
bool reads_all_names(PyObject* code) {
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    for (const char* n : {"locals", "vars", "dir", "eval", "exec"}) {
        PyObject* names = co->co_names;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, i), n) == 0) return true;
    }
    PyObject* consts = co->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i)) && reads_all_names(PyTuple_GET_ITEM(consts, i))) return true;
    return false;
}
// Copies into `d` the entry of each name that `code` (or code nested in it)
// reads, from the last of `tables` that holds it.
void copy_names(PyObject* d, PyObject* code, PyObject* tables) {
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    PyObject* names = co->co_names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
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
    PyObject* consts = co->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i))) copy_names(d, PyTuple_GET_ITEM(consts, i), tables);
}

// The local names of an evaluation: a new dictionary that holds self, node and
// locals_list, updated with each table in order.  When every table is a
// dictionary and the code does not read its names as a whole, only the names
// that the code reads are copied, so an evaluation costs the same however many
// names the kernel has declared; the evaluation sees the same values.
py::object make_locals(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* code) {
    py::object own = zyv::steal(PyDict_New());
    if (PyDict_SetItem(own.ptr(), ZYV_NAME("self"), self) < 0 || PyDict_SetItem(own.ptr(), ZYV_NAME("node"), node) < 0 ||
        PyDict_SetItem(own.ptr(), ZYV_NAME("locals_list"), locals_list) < 0)
        throw py::error_already_set();
    if (code && PyCode_Check(code) && PyList_CheckExact(locals_list) && !reads_all_names(code)) {
        Py_ssize_t n = PyList_GET_SIZE(locals_list);
        bool all_dicts = true;
        for (Py_ssize_t i = 0; i < n && all_dicts; ++i) all_dicts = PyDict_CheckExact(PyList_GET_ITEM(locals_list, i));
        if (all_dicts) {
            py::object tables = zyv::steal(PyList_AsTuple(locals_list));
            copy_names(own.ptr(), code, tables.ptr());
            return own;
        }
    }
    zyv::for_each(locals_list, [&](const py::object& table) {
        if (PyDict_Update(own.ptr(), table.ptr()) < 0) throw py::error_already_set();
    });
    return own;
}

// The code that eval() runs for a text: the blanks that begin it are skipped
// as eval() skips them.  A new reference, or null with the error set.
PyObject* compile_text(PyObject* src) {
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(src, &size);
    if (!text) return nullptr;
    if (std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_SyntaxError, "source code string cannot contain null bytes");
        return nullptr;
    }
    while (*text == ' ' || *text == '\t') ++text;
    return Py_CompileString(text, "<string>", Py_eval_input);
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
    PyObject* found = _PyType_Lookup(type, ZYV_NAME("_fields"));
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
        if (plain && PyUnicode_CheckExact(name) && !_PyType_Lookup(type, name)) {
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
// by text.  A new reference, or null with the error set.
PyObject* code_of_text(PyObject* src) {
    PyObject* code = g_text_code.get(src);
    if (code) return Py_NewRef(code);
    if (!(code = compile_text(src))) return nullptr;
    g_text_code.put(src, code);
    return code;
}

// The code of astor's text of `node`, through the caches (`key`: the node that
// stands for `node` in the cache of one parse, or null); astor's result itself
// when it is not a str.  A new reference, or null with the error set.
PyObject* code_of(PyObject* node, PyObject* key, bool& compiled) {
    compiled = true;
    if (g_parse_depth > 0 && !g_node_code && !(g_node_code = PyDict_New())) return nullptr;
    PyObject* astor = PyDict_GetItemWithError(H.globals, ZYV_NAME("astor"));
    if (!astor) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'astor' is not defined");
        return nullptr;
    }
    py::object held_astor = zyv::borrow(astor);  // the module's binding may go while astor runs
    PyObject* to_source = PyObject_GetAttr(astor, ZYV_NAME("to_source"));
    if (!to_source) return nullptr;
    py::object held_to_source = zyv::steal(to_source);
    bool own_astor = astor == H.astor && to_source == H.to_source;
    bool by_node = !own_astor && g_parse_depth > 0 && key;
    py::object shape;
    try {
        if (own_astor || by_node) shape = structure_key(node);
        if (shape && own_astor) {
            if (PyObject* hit = g_shape_code.get(shape.ptr())) return Py_NewRef(hit);
        } else if (shape && by_node) {
            PyObject* hit = PyDict_GetItemWithError(g_node_code, key);  // nodes hash by identity
            if (!hit && PyErr_Occurred()) return nullptr;
            if (hit && PyTuple_GET_ITEM(hit, 1) == to_source) {
                int same = PyObject_RichCompareBool(shape.ptr(), PyTuple_GET_ITEM(hit, 2), Py_EQ);  // built-in items
                if (same < 0) return nullptr;
                if (same) return Py_NewRef(PyTuple_GET_ITEM(hit, 0));
            }
        }
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    PyObject* src;
    if (own_astor) {
        src = PyObject_CallOneArg(to_source, node);
    } else {  // a user's renderer
        zyv::CallerGc as_caller;
        src = PyObject_CallOneArg(to_source, node);
    }
    if (!src) return nullptr;
    if (!PyUnicode_Check(src)) {  // bytes, a code object...: for the builtin eval() as it is
        compiled = false;
        return src;
    }
    PyObject* code = PyUnicode_CheckExact(src) ? code_of_text(src) : compile_text(src);
    Py_DECREF(src);
    if (!code || !shape) return code;
    try {
        if (own_astor) {
            g_shape_code.put(shape.ptr(), code);
        } else if (by_node) {
            py::object entry = zyv::steal(PyTuple_Pack(3, code, to_source, shape.ptr()));
            if (!entry || PyDict_SetItem(g_node_code, key, entry.ptr()) < 0) throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        e.restore();
        Py_DECREF(code);
        return nullptr;
    }
    return code;
}
}  // namespace

py::object kernel_eval(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* key) {
    PyObject* result = nullptr;
    bool compiled;
    if (PyObject* code = code_of(node, key, compiled)) {
        py::object held = zyv::steal(code);
        py::object locals;
        try {
            locals = make_locals(self, node, locals_list, code);
        } catch (py::error_already_set& e) {
            e.restore();
        }
        if (!locals) {
        } else if (compiled) {  // the kernel functions run as the caller has the collector
            zyv::CallerGc as_caller;
            result = PyEval_EvalCode(code, H.globals, locals.ptr());
        } else {
            zyv::CallerGc as_caller;
            static PyObject* builtin_eval = Py_XNewRef(PyDict_GetItemString(PyEval_GetBuiltins(), "eval"));
            PyObject* argv[] = {code, H.globals, locals.ptr()};
            result = builtin_eval ? PyObject_Vectorcall(builtin_eval, argv, 3, nullptr) : nullptr;
        }
    }
    if (result) return zyv::steal(result);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();

    // Reported at the node, while the cause is being handled (__context__).
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    PyErr_NormalizeException(&et, &ev, &etb);
    if (etb) PyException_SetTraceback(ev, etb);
    py::object cause = zyv::steal(ev);
    Py_XDECREF(et);
    Py_XDECREF(etb);
    try {
        py::object text = zyv::steal(PyObject_Str(cause.ptr()));
        py::object detail = zyv::steal(PyUnicode_FromFormat("Function Parse Error, %U", text.ptr()));
        parse_error(self, node, detail.ptr());
    } catch (py::error_already_set& e) {
        e.restore();
        PyObject *nt, *nv, *ntb;
        PyErr_Fetch(&nt, &nv, &ntb);
        PyErr_NormalizeException(&nt, &nv, &ntb);
        if (nv && nv != cause.ptr()) PyException_SetContext(nv, cause.release().ptr());
        PyErr_Restore(nt, nv, ntb);
        throw py::error_already_set();
    }
}

py::object kernel_eval_m(const Call& c) {
    static const P2 p{"Kernel._kernel_eval", true, 2, {"node", "locals_list"}};
    std::array<PyObject*, 2> a;
    zyv::bind(c, p, a);
    return kernel_eval(c.self(), a[0], a[1], nullptr);
}

py::object kv_func_precall(const Call& c) {
    static const P1 p{"Kernel._kv_func_precall", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *node = a[0];
    py::object copy = shallow_copy(node);
    py::object fname = bare_callee(self, node, copy.ptr());
    py::object hooks = kernel_function(fname.ptr());
    if (hooks) {
        zyv::CallerGc as_caller;
        zyv::call_method(hooks.ptr(), ZYV_NAME("pre_call"), self, copy.ptr());
    }
    return copy;
}

py::object visit_Call(const Call& c) {
    static const P1 p{"Kernel.visit_Call", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *node = a[0];
    py::object func = A(node, "func");
    py::object value;
    if (is_kv_callee(func.ptr())) {
        // The kernel's own precall gives a new copy of the written call each
        // time, which stands for it in the code cache.
        bool own = zyv::finds_own_member(self, ZYV_NAME("_kv_func_precall"), g_precall_member);
        py::object copy = CALL(self, "_kv_func_precall", node);
        py::object tables = tables_list(self, {ZYV_NAME("var_symbol"), ZYV_NAME("envelope_symbol"),
                                               ZYV_NAME("frame_symbol"), ZYV_NAME("register_symbol")});
        value = evaluate(self, copy.ptr(), tables.ptr(), own ? node : copy.ptr());
    } else if (is_node(func.ptr(), H.Attribute)) {
        py::object id = name_id(A(func.ptr(), "value").ptr());
        bool numpy = id && PyUnicode_Check(id.ptr()) &&
                     (PyUnicode_CompareWithASCIIString(id.ptr(), "np") == 0 ||
                      PyUnicode_CompareWithASCIIString(id.ptr(), "numpy") == 0);
        if (!numpy) parse_error(self, node, "Unallowed function call");
        py::object tables = tables_list(self, {ZYV_NAME("var_symbol")});
        value = evaluate(self, node, tables.ptr(), node);
    } else if (is_node(func.ptr(), H.Name)) {
        py::object tables = new_list();
        value = evaluate(self, node, tables.ptr(), node);
    } else {
        parse_error(self, node, "Unallowed function call");
    }
    py::object ir_base = G("IRBase");
    if (isinstance(value.ptr(), ir_base.ptr())) {
        SET(value.ptr(), "line", A(node, "lineno").ptr());
        SET(value.ptr(), "kernel", self);
    }
    return value;
}

py::object visit_Constant(const Call& c) {
    static const P1 p{"Kernel.visit_Constant", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    return A(a[0], "value");
}

py::object visit_BinOp(const Call& c) {
    static const P1 p{"Kernel.visit_BinOp", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    py::object tables = tables_list(c.self(), {ZYV_NAME("var_symbol")});
    return evaluate(c.self(), a[0], tables.ptr(), a[0]);
}

py::object visit_Subscript(const Call& c) {
    static const P1 p{"Kernel.visit_Subscript", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    py::object tables = tables_list(c.self(), {ZYV_NAME("var_symbol")});
    return evaluate(c.self(), a[0], tables.ptr(), a[0]);
}

// An expression statement adds the IR instructions that its value holds: the
// value itself, or the members of a tuple; any other value adds nothing.
py::object visit_Expr(const Call& c) {
    static const P1 p{"Kernel.visit_Expr", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject* self = c.self();
    py::object value = visit(self, A(a[0], "value").ptr());
    py::object ir_base = G("IRBase");
    if (PyTuple_Check(value.ptr())) {
        py::object list = A(self, "instruction_list");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(value.ptr(), i);  // the tuple is immutable and held
            if (isinstance(item, ir_base.ptr())) append(list.ptr(), item);
        }
    } else if (isinstance(value.ptr(), ir_base.ptr())) {
        py::object list = A(self, "instruction_list");
        append(list.ptr(), value.ptr());
    }
    return py::none();
}

py::object visit_Assign(const Call& c) {
    static const P1 p{"Kernel.visit_Assign", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject *self = c.self(), *node = a[0];
    py::object targets = A(node, "targets");
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > 1) parse_error(self, node, "assign must have only one target");
    py::object zero = py::int_(0);
    py::object target = zyv::steal(PyObject_GetItem(targets.ptr(), zero.ptr()));
    py::object id = name_id(target.ptr());
    bool declared = false;
    if (id) {
        for (PyObject* t : {ZYV_NAME("var_symbol"), ZYV_NAME("envelope_symbol"), ZYV_NAME("register_symbol")}) {
            if (contains(attr(self, t).ptr(), id.ptr())) {
                declared = true;
                break;
            }
        }
    }
    if (!declared) parse_error(self, node, "Defining a variable requires a variable type");
    py::object kind = CALL(self, "_get_value_type", node);
    py::object value = visit(self, A(node, "value").ptr());
    auto kind_is = [&](PyObject* fname) {
        py::object f = global(fname);
        return equal(kind.ptr(), A(f.ptr(), "__name__").ptr());
    };
    if (kind_is(ZYV_NAME("capture"))) {
        py::object list = A(self, "instruction_list");
        append(list.ptr(), value.ptr());
        py::object width = zyv::steal(PyFloat_FromDouble(120e-9));
        append(list.ptr(), zyv::call(G("IRWait").ptr(), width.ptr()).ptr());
        py::object regs = A(self, "register_symbol");
        py::object idx = zyv::steal(PyObject_GetItem(regs.ptr(), id.ptr()));
        append(list.ptr(), zyv::call(G("IRJmov").ptr(), idx.ptr()).ptr());
    } else if (kind_is(ZYV_NAME("receive"))) {
        py::object regs = A(self, "register_symbol");
        py::object idx = zyv::steal(PyObject_GetItem(regs.ptr(), id.ptr()));
        zyv::call_method(value.ptr(), ZYV_NAME("set_idx"), idx.ptr());
        // The register now holds what the receive read: its feedback channel
        // is the channel of the receive.
        py::object channel = A(value.ptr(), "feedback_rd_chnl");
        py::object key = zyv::steal(PyUnicode_FromFormat("feedbackchnl_%U", id.ptr()));
        if (PyObject_SetItem(regs.ptr(), key.ptr(), channel.ptr()) < 0) throw py::error_already_set();
        append(A(self, "instruction_list").ptr(), value.ptr());
    } else if (kind_is(ZYV_NAME("ins_envelope"))) {
        py::object envelope = G("Envelope");
        CALL(self, "_set_variable_symbol", A(envelope.ptr(), "__name__").ptr(), value.ptr(), node, id.ptr());
    } else {
        parse_error(self, node, "Unallowed exp declaration");
    }
    return py::none();
}

py::object visit_AugAssign(const Call& c) {
    static const P1 p{"Kernel.visit_AugAssign", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject* node = a[0];
    py::object target = A(node, "target");
    py::handle binop_cls(H.BinOp), assign_cls(H.Assign);
    py::object binop = binop_cls(py::arg("left") = target, py::arg("op") = A(node, "op"),
                                 py::arg("right") = A(node, "value"));
    py::list targets;
    targets.append(target);
    py::object assign = assign_cls(py::arg("targets") = targets, py::arg("value") = binop);
    py::object ast = G("ast");
    zyv::call_method(ast.ptr(), ZYV_NAME("copy_location"), assign.ptr(), node);
    visit(c.self(), assign.ptr());
    return py::none();
}

}  // namespace kn
