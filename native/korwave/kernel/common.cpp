// Helpers of the front end: module-namespace lookups, the visitor dispatch,
// node copies and the raising of kernel errors.
#include "kernel.hpp"

#if defined(__linux__) && defined(__GLIBC__)
#include <pthread.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// What the dispatch knows of a node type: "visit_" + its class name, and the
// words of a refused statement and of an expression of the tables when it is
// that statement's or expression's ast class (else null).
struct NodeKind {
    py::object visitor;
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
// The kinds of the interpreter's own node classes (a fixed set, which the
// `_ast` module keeps alive) are kept for the process; the kind of any other
// class is worked out at each use, so that the dispatch keeps no class alive.
NodeKind node_kind(PyTypeObject* t) {
    static auto* kinds = new std::unordered_map<PyTypeObject*, NodeKind>();
    auto it = kinds->find(t);
    if (it != kinds->end()) return it->second;
    py::object cls_name = zyv::getattr(reinterpret_cast<PyObject*>(t), ZYV_NAME("__name__"));
    if (!PyUnicode_Check(cls_name.ptr())) {  // "visit_" + a name that is no str, as the interpreter words it
        PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(cls_name.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* name = PyUnicode_FromFormat("visit_%U", cls_name.ptr());
    if (!name) throw py::error_already_set();
    PyUnicode_InternInPlace(&name);
    NodeKind kind{zyv::steal(name), words_of(t, cls_name.ptr(), kRefused), words_of(t, cls_name.ptr(), kExpressions)};
    if (builtin_node(t)) kinds->emplace(t, kind);
    return kind;
}

// The kernel's `visit` where it is not ast.NodeVisitor.visit, which the front
// end's dispatch stands in for: what self.visit gives, to be called with the
// node; a null object where the dispatch is the front end's.  Whether the
// class defines a `visit` of its own is found on the class (zyv::
// class_defines_as); a class with attribute hooks of its own is still asked
// for `visit`, and what they give for it is called unless it is the inherited
// one bound to the kernel.
py::object class_visit(PyObject* self) {
    bool inherited = zyv::class_defines_as(self, ZYV_NAME("visit"), refs().nv_visit);
    if (inherited && Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr) return {};
    py::object visit = zyv::getattr(self, ZYV_NAME("visit"));
    if (inherited && PyMethod_Check(visit.ptr()) && PyMethod_GET_FUNCTION(visit.ptr()) == refs().nv_visit &&
        PyMethod_GET_SELF(visit.ptr()) == self)
        return {};
    return visit;
}

// What ast.NodeVisitor.visit does, getattr(self, "visit_" + class name,
// self.generic_visit)(node), but a null object where the kernel's class
// defines no visitor of the node's kind (instead of the generic traversal);
// a visitor it defines is called through the kernel, as getattr finds it.
py::object visitor_of_kind(PyObject* self, PyObject* node) {
    py::object keep_node = zyv::borrow(node);
    py::object name = node_kind(Py_TYPE(node)).visitor;
    if (zyv::class_defines(self, name.ptr())) return zyv::call_method(self, name.ptr(), node);
    return {};
}

// A node that the front end visits for what it stands for (the value of an
// expression statement, a declared value) through a kernel class's own
// `visit`, which passes it on to ast.NodeVisitor.visit: where that reaches
// Kernel.generic_visit for the node itself (no visitor of its kind), the
// front end's own rule applies there, as without the class's `visit`.  One
// per visit in progress on the thread, innermost first.
struct Wanted {
    PyObject* self;
    PyObject* node;
    PyObject* stmt;  // the expression statement (refused), or null (evaluated as written)
    Wanted* outer;
};
thread_local Wanted* t_wanted = nullptr;

class WantedScope {
public:
    WantedScope(PyObject* self, PyObject* node, PyObject* stmt) : w_{self, node, stmt, t_wanted} { t_wanted = &w_; }
    ~WantedScope() { t_wanted = w_.outer; }
    WantedScope(const WantedScope&) = delete;
    WantedScope& operator=(const WantedScope&) = delete;

private:
    Wanted w_;
};

// What Kernel.generic_visit gives for a wanted node: the expression statement
// refused, or the value evaluated as written; a null object for any other.
py::object wanted_rule(PyObject* self, PyObject* node) {
    for (Wanted* w = t_wanted; w; w = w->outer) {
        if (w->self != self || w->node != node) continue;
        if (w->stmt) refuse_expression(self, w->stmt, node);
        return evaluate_as_written(self, node);
    }
    return {};
}

// The walk of Kernel.generic_visit: the children of `root` visited in the
// order of ast.NodeVisitor.generic_visit (the fields in `_fields` order that
// the node has, a list field item by item, as its iterator gives them, nodes
// only).  A child that ast.NodeVisitor.visit would hand to Kernel.generic_visit
// again (the kernel keeps the inherited `visit` and `generic_visit`, and has
// no visitor of the child's kind) is walked here, on a stack of its own rather
// than by recursion, so that a deep tree takes no C stack; at a depth of the
// interpreter's recursion limit the walk stops with RecursionError, as
// ast.NodeVisitor's would (a tree that contains itself ends there too).
class Walk {
public:
    Walk(PyObject* self, PyObject* root) : self_(self) {
        Py_ssize_t limit = Py_GetRecursionLimit();
        limit_ = static_cast<size_t>(std::clamp<Py_ssize_t>(limit, 1, kMaxWalkDepth));
        open(root);
    }
    void run() {
        while (!stack_.empty()) {
            py::object child = next_child(stack_.back());
            if (!child) {
                stack_.pop_back();
                continue;
            }
            if (!walked_here(child.ptr())) continue;
            if (py::object value = wanted_rule(self_, child.ptr())) continue;
            if (const char* words = node_kind(Py_TYPE(child.ptr())).refused) not_in_language(self_, child.ptr(), words);
            open(child.ptr());
        }
    }

private:
    static constexpr Py_ssize_t kMaxWalkDepth = 1000000;
    struct Frame {
        py::object node, fields, items;  // fields: a tuple, else its iterator; items: a list field's iterator
        Py_ssize_t at = 0;
    };
    PyObject* self_;
    size_t limit_;
    std::vector<Frame> stack_;

    void open(PyObject* node) {
        if (stack_.size() >= limit_) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while visiting a syntax tree");
            throw py::error_already_set();
        }
        Frame f;
        f.node = zyv::borrow(node);
        f.fields = zyv::getattr(node, ZYV_NAME("_fields"));
        if (!PyTuple_CheckExact(f.fields.ptr())) f.fields = zyv::steal(PyObject_GetIter(f.fields.ptr()));
        stack_.push_back(std::move(f));
    }
    // The next child of the frame's node to visit, or null when there is none.
    static py::object next_child(Frame& f) {
        while (true) {
            if (f.items) {
                if (PyObject* next = PyIter_Next(f.items.ptr())) {
                    py::object item = zyv::steal(next);
                    if (zyv::isinstance(item.ptr(), refs().AST)) return item;
                    continue;
                }
                if (PyErr_Occurred()) throw py::error_already_set();
                f.items = py::object();
            }
            py::object field;
            if (PyTuple_CheckExact(f.fields.ptr())) {
                if (f.at >= PyTuple_GET_SIZE(f.fields.ptr())) return {};
                field = zyv::borrow(PyTuple_GET_ITEM(f.fields.ptr(), f.at++));
            } else {
                PyObject* next = PyIter_Next(f.fields.ptr());
                if (!next) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    return {};
                }
                field = zyv::steal(next);
            }
            PyObject* got = PyObject_GetAttr(f.node.ptr(), field.ptr());
            if (!got) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            py::object value = zyv::steal(got);
            if (PyList_Check(value.ptr()) || zyv::isinstance(value.ptr(), reinterpret_cast<PyObject*>(&PyList_Type))) {
                f.items = zyv::steal(PyObject_GetIter(value.ptr()));
                continue;
            }
            if (zyv::isinstance(value.ptr(), refs().AST)) return value;
        }
    }
    // self.visit(child) as ast.NodeVisitor.visit does it, but false without
    // visiting where that would call Kernel.generic_visit: the walk goes on
    // into the child.
    bool walked_here(PyObject* child) {
        if (py::object visit = class_visit(self_)) {
            zyv::call(visit.ptr(), child);
            return false;
        }
        if (visitor_of_kind(self_, child)) return false;
        if (default_traversal(self_)) return true;
        zyv::call_method(self_, ZYV_NAME("generic_visit"), child);
        return false;
    }
};

// Kernel.generic_visit on a node: a statement that the kernel language has
// no meaning for is refused, since walking into it would compile what it
// holds as if the statement were not there; anything else is walked as
// ast.NodeVisitor walks it.
py::object traverse(PyObject* self, PyObject* node) {
    if (py::object value = wanted_rule(self, node)) return value;
    if (const char* words = node_kind(Py_TYPE(node)).refused) not_in_language(self, node, words);
    Walk walk(self, node);
    walk.run();
    return py::none();
}
}  // namespace

namespace {
// This thread's stack, [low, high), and the room that the front end keeps free
// at its end for what a level does besides going deeper and for the raising
// of RecursionError: an eighth of the stack, from 256 KiB to 1 MiB, but at
// most a quarter of it.  Zeros where the platform does not tell the stack's
// bounds (then the count of levels alone holds the depth).
struct ThreadStack {
    uintptr_t low = 0, high = 0;
    size_t room = 0;
};
const ThreadStack& thread_stack() {
    thread_local const ThreadStack stack = [] {
        ThreadStack s;
#if defined(__linux__) && defined(__GLIBC__)
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
                s.low = reinterpret_cast<uintptr_t>(low);
                s.high = s.low + size;
                s.room = std::min(std::clamp<size_t>(size / 8, size_t{256} << 10, size_t{1} << 20), size / 4);
            }
            pthread_attr_destroy(&attr);
        }
#endif
        return s;
    }();
    return stack;
}

// The native recursions into a tree in progress on this thread: the number
// of levels, the frame of the innermost level's guard, and the most stack that
// one level took from its guard to the next one's since the outermost began
// (the front end's frames and, between them, the interpreter's and a kernel
// class's own code).
struct Levels {
    int depth = 0;
    uintptr_t last = 0;
    size_t widest = 0;
};
thread_local Levels t_levels;
}  // namespace

uintptr_t stack_floor() {
    const ThreadStack& s = thread_stack();
    return s.low ? s.low + s.room : 0;
}

NativeDepth::NativeDepth() {
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    Levels& l = t_levels;
    if (l.depth > 0 && l.last > here) l.widest = std::max(l.widest, l.last - here);
    // Deeper than kMaxNativeDepth, or nearer the stack's end than its room
    // and two of the widest levels (this one and one more): RecursionError.
    // A frame outside the thread's stack (a stack of a coroutine library's
    // own) is held by the count alone.
    const ThreadStack& s = thread_stack();
    bool low = s.low && here >= s.low && here < s.high && here - s.low < s.room + 2 * l.widest;
    if (l.depth >= kMaxNativeDepth || low) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while visiting a syntax tree");
        throw py::error_already_set();
    }
    outer_ = l.last;
    l.last = here;
    ++l.depth;
}
NativeDepth::~NativeDepth() {
    Levels& l = t_levels;
    l.last = outer_;
    if (--l.depth == 0) l.widest = 0;
}

bool default_traversal(PyObject* self) {
    return zyv::class_defines_as(self, ZYV_NAME("generic_visit"), refs().generic_visit_member);
}

std::string expression_words(PyObject* node) {
    if (const char* words = node_kind(Py_TYPE(node)).expression) return words;
    py::object name = zyv::steal(PyType_GetName(Py_TYPE(node)));
    return "an expression of type " + std::string(zyv::utf8(name.ptr()));
}

std::string article(const std::string& n) {
    if (n.empty() || !std::strchr("aeiouAEIOU", n[0])) return "a ";
    static const char* const consonant_sound[] = {"uni", "uint", "use", "usa", "usu", "uti", "ura",
                                                  "ure", "uri", "uro", "eu", "one"};
    for (const char* p : consonant_sound) {
        size_t k = std::strlen(p);
        if (n.size() >= k && std::equal(p, p + k, n.begin(), [](char a, char b) { return a == (b | 0x20); }))
            return "a ";
    }
    return "an ";
}

py::object visitor_name(PyObject* node) { return node_kind(Py_TYPE(node)).visitor; }

const char* refused_words(PyObject* node) { return node_kind(Py_TYPE(node)).refused; }

bool has_visitor(PyObject* self, PyObject* node) {
    py::object name = visitor_name(node);
    return zyv::class_defines(self, name.ptr());
}

py::object visit_by_kind(PyObject* self, PyObject* node, PyObject* stmt) {
    NativeDepth depth;
    py::object keep_node = zyv::borrow(node);
    py::object visit = class_visit(self);
    if (!visit) return visitor_of_kind(self, node);
    // The class's own visit, which may pass the node on to
    // ast.NodeVisitor.visit: where that finds no visitor of the node's kind
    // and reaches Kernel.generic_visit, the front end's rule for the node
    // applies there (wanted_rule).
    bool wanted = !has_visitor(self, node) && default_traversal(self);
    if (!wanted) return zyv::call(visit.ptr(), node);
    WantedScope scope(self, node, stmt);
    return zyv::call(visit.ptr(), node);
}

py::object visit(PyObject* self, PyObject* node) {
    NativeDepth depth;
    py::object keep_node = zyv::borrow(node);
    if (py::object visit = class_visit(self)) return zyv::call(visit.ptr(), node);
    if (py::object value = visitor_of_kind(self, node)) return value;
    if (default_traversal(self)) return traverse(self, node);
    return zyv::call_method(self, ZYV_NAME("generic_visit"), node);
}

// Every route to a statement without a visitor ends here: the front end's
// own dispatch, ast.NodeVisitor.visit called by the library's hooks or by a
// subclass (self.visit, super().visit), and the walk into a node.
py::object generic_visit(const Call& c) {
    const auto a = zyv::bound(c, kGenericVisit);
    NativeDepth depth;
    return traverse(c.self(), a[0]);
}

// The module's _visit: the front end's own dispatch of a node, for the
// library's hooks, so that the statements they compile find the kernel's
// visitors as the front end finds them (on the class, not through a
// __getattr__ that answers every name).
py::object visit_m(const Call& c) {
    const auto a = zyv::bound(c, kVisitStatement);
    return visit(a[0], a[1]);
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
