// Helpers of the front end: module-namespace lookups, the visitor dispatch,
// node copies and the raising of kernel errors.
#include "kernel.hpp"

#include <unordered_map>
#include <unordered_set>

namespace kn {

bool isinstance(PyObject* obj, PyObject* cls) {
    // A real subclass answers without the metaclass's __instancecheck__.
    if (PyType_Check(cls) && PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls))) return true;
    return zyv::isinstance(obj, cls);
}

py::object name_id(PyObject* node) {
    if (!is_node(node, refs().Name)) return py::object();
    return zyv::getattr(node, ZYV_NAME("id"));
}

bool is_kv_callee(PyObject* func, py::object* fname) {
    if (!is_node(func, refs().Attribute)) return false;
    py::object value = zyv::getattr(func, ZYV_NAME("value"));
    py::object id = name_id(value.ptr());
    if (!id || !PyUnicode_Check(id.ptr())) return false;
    if (PyUnicode_CompareWithASCIIString(id.ptr(), "kv") != 0 &&
        PyUnicode_CompareWithASCIIString(id.ptr(), "korwave") != 0)
        return false;
    if (fname) *fname = zyv::getattr(func, ZYV_NAME("attr"));
    return true;
}

py::object str(const std::string& s) { return zyv::steal(PyUnicode_FromStringAndSize(s.data(), s.size())); }

void append(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) return zyv::append(list, item);
    zyv::call_method(list, ZYV_NAME("append"), item);
}

py::object last_item(PyObject* seq) {
    py::object idx = zyv::steal(PyLong_FromLong(-1));
    return zyv::steal(PyObject_GetItem(seq, idx.ptr()));
}

// ------------------------------------------------------------------ dispatch
namespace {
// The statements that the kernel language has no meaning for, by the name of
// their ast class, with the words that name them: left to the generic
// traversal, a `try` would compile both of its arms, a `raise` nothing.
constexpr const char* kRefused[][2] = {
    {"Break", "break"}, {"Continue", "continue"}, {"Try", "try"}, {"TryStar", "try"}, {"Match", "match"},
    {"Raise", "raise"}, {"With", "with"}, {"AsyncWith", "async with"}, {"Global", "global"},
    {"Nonlocal", "nonlocal"}, {"AsyncFunctionDef", "async def"}, {"ClassDef", "class"},
    {"Import", "import"}, {"ImportFrom", "from ... import"}, {"Delete", "del"}, {"Assert", "assert"}};
// The expressions that name themselves when they stand as a statement without
// a visitor: the generic traversal would walk into them and compile nothing.
constexpr const char* kExpressions[][2] = {
    {"ListComp", "a list comprehension"}, {"SetComp", "a set comprehension"},
    {"DictComp", "a dict comprehension"}, {"GeneratorExp", "a generator expression"}, {"Tuple", "a tuple"},
    {"List", "a list"}, {"Set", "a set"}, {"Dict", "a dict"}, {"IfExp", "a conditional expression"},
    {"BoolOp", "a boolean expression"}, {"UnaryOp", "a unary operation"}, {"Lambda", "a lambda"},
    {"NamedExpr", "an assignment expression"}, {"Yield", "yield"}, {"YieldFrom", "yield from"},
    {"Await", "await"}, {"JoinedStr", "an f-string"}, {"Attribute", "an attribute"}, {"Name", "a name"},
    {"Starred", "a starred expression"}};

// What the dispatch keeps of a node type, with the type: "visit_" + its class
// name, and the words of a refused statement and of an expression of the
// tables when it is that statement's or expression's ast class (else null).
struct NodeKind {
    PyObject* visitor;
    const char* refused;
    const char* expression;
};
// The words of `table` under the name of the ast class t, when t is that class.
template <size_t N>
const char* words_of(PyTypeObject* t, PyObject* cls_name, const char* const (&table)[N][2]) {
    for (const auto& kind : table) {
        if (PyUnicode_CompareWithASCIIString(cls_name, kind[0]) != 0) continue;
        py::object cls = zyv::lookup_attr(refs().ast_module, zyv::interned(kind[0]));
        return cls.ptr() == reinterpret_cast<PyObject*>(t) ? kind[1] : nullptr;
    }
    return nullptr;
}
const NodeKind& node_kind(PyTypeObject* t) {
    static std::unordered_map<PyTypeObject*, NodeKind> kinds;
    auto it = kinds.find(t);
    if (it != kinds.end()) return it->second;
    py::object cls_name = zyv::getattr(reinterpret_cast<PyObject*>(t), ZYV_NAME("__name__"));
    PyObject* name = PyUnicode_FromFormat("visit_%U", cls_name.ptr());
    if (!name) throw py::error_already_set();
    PyUnicode_InternInPlace(&name);
    py::object keep_name = zyv::steal(name);
    const char* refused = words_of(t, cls_name.ptr(), kRefused);
    const char* expression = words_of(t, cls_name.ptr(), kExpressions);
    Py_INCREF(t);  // the entry keeps its type alive, so the address is never reused
    return kinds.emplace(t, NodeKind{keep_name.release().ptr(), refused, expression}).first->second;
}

bool own_visit(PyObject* self) { return zyv::finds_own_member(self, ZYV_NAME("visit"), refs().nv_visit); }

// What ast.NodeVisitor.visit does, getattr(self, "visit_" + class name,
// self.generic_visit)(node), but a null object where no visitor of the
// node's kind is found (instead of the generic traversal).
py::object visitor_of_kind(PyObject* self, PyObject* node) {
    py::object keep_node = zyv::borrow(node);
    PyObject* name = node_kind(Py_TYPE(node)).visitor;
    if (zyv::type_lookup(self, name)) return zyv::call_method(self, name, node);
    if (py::object method = zyv::lookup_attr(self, name)) return zyv::call(method.ptr(), node);
    return {};
}

// Kernel.generic_visit on a node: a statement that the kernel language has
// no meaning for is refused, since walking into it would compile what it
// holds as if the statement were not there; anything else is walked as
// ast.NodeVisitor walks it.
py::object traverse(PyObject* self, PyObject* node) {
    if (const char* words = node_kind(Py_TYPE(node)).refused) not_in_language(self, node, words);
    return zyv::call(refs().nv_generic_visit, self, node);
}
}  // namespace

bool default_traversal(PyObject* self) {
    return zyv::finds_own_member(self, ZYV_NAME("generic_visit"), refs().generic_visit_member);
}

std::string expression_words(PyObject* node) {
    if (const char* words = node_kind(Py_TYPE(node)).expression) return words;
    py::object name = zyv::steal(PyType_GetName(Py_TYPE(node)));
    return "an expression of type " + std::string(zyv::utf8(name.ptr()));
}

py::object visit_by_kind(PyObject* self, PyObject* node) {
    if (!own_visit(self)) return zyv::call_method(self, ZYV_NAME("visit"), node);
    return visitor_of_kind(self, node);
}

py::object visit(PyObject* self, PyObject* node) {
    if (!own_visit(self)) return zyv::call_method(self, ZYV_NAME("visit"), node);
    if (py::object value = visitor_of_kind(self, node)) return value;
    if (default_traversal(self)) return traverse(self, node);
    return zyv::call_method(self, ZYV_NAME("generic_visit"), node);
}

// Every route to a statement without a visitor ends here: the front end's
// own dispatch, ast.NodeVisitor.visit called by the library's hooks or by a
// subclass (self.visit, super().visit), and the walk into a node.
py::object generic_visit(const Call& c) {
    const auto a = zyv::bound(c, kGenericVisit);
    return traverse(c.self(), a[0]);
}

void visit_all(PyObject* self, PyObject* stmts) {
    zyv::for_each(stmts, [&](const py::object& stmt) { visit(self, stmt.ptr()); });
}

// ------------------------------------------------------------------ nodes
bool builtin_node(PyTypeObject* t) {
    // The node classes of the interpreter's own `_ast` (the classes that the
    // `ast` module defines in Python on top of them are not among them).
    static const std::unordered_set<PyTypeObject*>* builtin = [] {
        auto* types = new std::unordered_set<PyTypeObject*>();
        py::object ast = py::module_::import("_ast");
        py::object base = ast.attr("AST");
        for (auto item : py::reinterpret_borrow<py::dict>(ast.attr("__dict__"))) {
            PyObject* v = item.second.ptr();
            if (PyType_Check(v) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(v),
                                                    reinterpret_cast<PyTypeObject*>(base.ptr()))) {
                Py_INCREF(v);
                types->insert(reinterpret_cast<PyTypeObject*>(v));
            }
        }
        return types;
    }();
    return builtin->count(t) != 0;
}

py::object shallow_copy(PyObject* node) {
    // For the built-in node classes copy.copy is the class called without
    // arguments (which sets nothing) and the node's dictionary copied into the
    // new node's.
    if (builtin_node(Py_TYPE(node))) return zyv::copy_state(node);
    py::object copy_mod = global(N::copy);
    return zyv::copy_through(copy_mod.ptr(), node);
}

py::object node_of(PyTypeObject* t, PyObject* fields) {
    static PyObject* empty = PyTuple_New(0);
    py::object node = zyv::steal(t->tp_new(t, empty, nullptr));
    if (PyObject_GenericSetDict(node.ptr(), fields, nullptr) < 0) throw py::error_already_set();
    return node;
}

py::object make_name(PyObject* id) {
    // What ast.Name(id=id, ctx=load) makes: a node whose dictionary holds the
    // two fields in this order.
    py::object fields = zyv::steal(PyDict_New());
    if (PyDict_SetItem(fields.ptr(), ZYV_NAME("id"), id) < 0 || PyDict_SetItem(fields.ptr(), ZYV_NAME("ctx"),
            refs().load) < 0)
        throw py::error_already_set();
    return node_of(reinterpret_cast<PyTypeObject*>(refs().Name), fields.ptr());
}

// ------------------------------------------------------------------ errors
void raise_at(PyObject* self, PyObject* error_type, PyObject* node, PyObject* msg) {
    zyv::call_method(self, ZYV_NAME("_raise_error"), error_type, node, msg);
    zyv::raise(PyExc_SystemError, "_raise_error returned without raising");
}
void parse_error(PyObject* self, PyObject* node, PyObject* detail) {
    py::object cls = global(N::KernelParseError);
    raise_at(self, cls.ptr(), node, detail);
}
void parse_error(PyObject* self, PyObject* node, const std::string& detail) {
    py::object msg = str(detail);
    parse_error(self, node, msg.ptr());
}
void not_in_language(PyObject* self, PyObject* node, const std::string& what) {
    parse_error(self, node, what + " is not part of the kernel language");
}

}  // namespace kn
