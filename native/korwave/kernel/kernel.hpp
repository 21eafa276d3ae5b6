// The kernel front end: the kernel classes, their syntax-tree visitors and the
// parse cycle.  Every method is a fast-call C function attached to a real
// Python class; methods that the front end calls on a kernel are looked up on
// the instance, so user subclasses override them by name.
#pragma once

#include <zyv/args.hpp>
#include <zyv/cache.hpp>
#include <zyv/lookup.hpp>
#include <zyv/pyclass.hpp>
#include <zyv/seq.hpp>

#include <string>
#include <vector>

namespace kn {
namespace py = pybind11;
using zyv::Call;

// Objects looked up once when the module loads and never released.
struct Handles {
    PyObject* globals = nullptr;  // the module's namespace: kernel expressions evaluate in it
    // syntax-node classes (built-in, immutable)
    PyObject *Module = nullptr, *Call = nullptr, *Attribute = nullptr, *Name = nullptr,
             *Constant = nullptr, *Compare = nullptr, *Assign = nullptr, *BinOp = nullptr, *Subscript = nullptr,
             *Eq = nullptr, *Gt = nullptr, *Lt = nullptr, *Load = nullptr;
    PyObject* nv_visit = nullptr;  // ast.NodeVisitor.visit
    // the interpreter's parser: the ast module, its parse, the builtin compile
    PyObject *ast_module = nullptr, *ast_parse = nullptr, *builtin_compile = nullptr;
    // astor and its to_source as the module found them when it loaded
    PyObject *astor = nullptr, *to_source = nullptr;
    // the classes of this module
    PyObject *KORWaveKernel = nullptr, *Kernel = nullptr, *SimulationKernel = nullptr, *ScopeKernel = nullptr;
    PyObject* load = nullptr;            // one ast.Load() for the names the front end makes
    PyObject* kwnames_kernel = nullptr;  // ("kernel",)
};
extern Handles H;

// ------------------------------------------------------------------ helpers
inline py::object attr(PyObject* obj, PyObject* name) { return zyv::getattr(obj, name); }
inline void set(PyObject* obj, PyObject* name, PyObject* value) { zyv::setattr(obj, name, value); }
#define A(obj, lit) ::kn::attr((obj), ZYV_NAME(lit))
#define SET(obj, lit, value) ::kn::set((obj), ZYV_NAME(lit), (value))

// A name of the module namespace, looked up at the time of use (users may
// rebind it), as an owned reference; NameError when it is not bound.
py::object global(PyObject* name);
#define G(lit) ::kn::global(ZYV_NAME(lit))

inline bool is_node(PyObject* obj, PyObject* cls) {
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls));
}
bool isinstance(PyObject* obj, PyObject* cls);
using zyv::truth;
bool contains(PyObject* container, PyObject* item);
bool equal(PyObject* a, PyObject* b);
// `node.id` when node is an ast.Name, else null.
py::object name_id(PyObject* node);
// Whether `func` (a callee) is an attribute on the name kv or korwave; its
// attribute name in *fname when it is.
bool is_kv_callee(PyObject* func, py::object* fname = nullptr);
py::object str(const std::string& s);
py::object new_list();
void append(PyObject* list, PyObject* item);
py::object last_item(PyObject* seq);

// self.<name>(args...) by the method lookup of the instance; a user's
// override runs with the caller's collector state (zyv::CallerGc).
template <class... X>
inline py::object call_self(PyObject* self, PyObject* name, X... a) {
    return zyv::call_method_as_caller(self, name, a...);
}
#define CALL(self, lit, ...) ::kn::call_self((self), ZYV_NAME(lit), ##__VA_ARGS__)

// self.visit(node), with the dispatch of ast.NodeVisitor done here when the
// instance keeps the inherited `visit`.
py::object visit(PyObject* self, PyObject* node);
// Visits each statement of a list of statements (re-reading the list after
// each visit).
void visit_all(PyObject* self, PyObject* stmts);

// Whether t is one of the interpreter's own syntax-node classes.
bool builtin_node(PyTypeObject* t);
// copy.copy(node): built-in node classes are copied here (a new node with the
// same field dictionary, which is what copy.copy does for them).
py::object shallow_copy(PyObject* node);
// ast.parse(src) for the kernel's construction, and again for each parse: a
// kernel keeps a private copy of the tree that construction parsed, and while
// its text and the interpreter's parser are the ones of its construction a
// parse gets a new copy of that tree instead of parsing the text again.
py::object parse_again(PyObject* self, PyObject* src);
// The construction's source: self._remove_tabs(inspect.getsource(func)) and
// ast.parse of it, through the cache of sources per function (trees.cpp).
struct Source {
    py::object src, tree;
};
Source source_at_construction(PyObject* self, PyObject* func);
// Called when the module loads: the functions that inspect.getsource goes
// through, and the class's own _remove_tabs.
void keep_source_originals();
void keep_remove_tabs_member(PyObject* member);
// A new node of the built-in class t whose dictionary is `fields` (the class
// called without arguments sets nothing, then the fields are given).
py::object node_of(PyTypeObject* t, PyObject* fields);
// ast.Name(id=name, ctx=ast.Load())
py::object make_name(PyObject* id);

// Raises through self._raise_error(error_type, node, msg).
[[noreturn]] void raise_at(PyObject* self, PyObject* error_type, PyObject* node, PyObject* msg);
[[noreturn]] void parse_error(PyObject* self, PyObject* node, const std::string& detail);
[[noreturn]] void parse_error(PyObject* self, PyObject* node, PyObject* detail);

// The evaluation of expressions (calls.cpp): the compiled code of a source
// text is reused while one parse runs.
py::object kernel_eval(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* key);
// The members stored on Kernel for _kernel_eval and _kv_func_precall (the
// evaluator goes straight to its C++ body when a kernel keeps them).
extern PyObject* g_kernel_eval_member;
extern PyObject* g_precall_member;
struct ParseScope {
    ParseScope();
    ~ParseScope();
};

// The kernel function registered under `name` (KernelFunction.get_func(name)
// when KernelFunction.has_func(name)), else null.
py::object kernel_function(PyObject* name);
// Makes `copy` (of the written call kv.<name>(...)) call the bare name, read
// from the callee of `written`; a call with keywords is refused.  The name.
py::object bare_callee(PyObject* self, PyObject* written, PyObject* copy);
// Whether KernelFunction.has_func(name) answers true.
bool known_kernel_function(PyObject* name);
// The shared part of _kv_func_on_if and _kv_func_on_for.
py::object kv_func_hook(const Call& c, const char* qualname, const char* second, PyObject* hook_name);

// ------------------------------------------------------------------ members
// Method bodies, one per operation (module.cpp lays them out in the classes).
#define KN_BODIES(X)                                                                                      \
    X(kernel_init) X(kernel_Simulator) X(kernel_simulator) X(kernel_clear) X(kernel_parse) X(kernel_show)   \
    X(kernel_call) X(kernel_repr) X(remove_tabs) X(kernel_eval_m) X(get_line_source) X(raise_error)         \
    X(is_repeat_symbol) X(kv_func_precall) X(kv_func_on_if) X(kv_func_on_for) X(get_annotation_type)       \
    X(get_value_type) X(get_compare_type) X(set_variable_symbol) X(set_judge_symbol) X(handle_eq)           \
    X(handle_other) X(visit_Subscript) X(visit_nothing) X(visit_Assign) X(visit_AugAssign)                   \
    X(visit_AnnAssign) X(visit_Call) X(visit_BinOp) X(visit_Constant) X(visit_Expr) X(visit_Compare)         \
    X(visit_If) X(judgment_jump) X(is_compile_loop_var) X(is_compile_loop_func) X(visit_For) X(visit_While)  \
    X(visit_FunctionDef) X(visit_arguments) X(visit_Module) X(with_error) X(node_line) X(kernel_wrap)        \
    X(create_scope) X(mixin_init) X(mixin_Simulator_get) X(mixin_Simulator_set) X(mixin_simulator)          \
    X(mixin_simulator_build) X(meta_init) X(sim_init) X(sim_clear) X(sim_parse) X(scope_init)               \
    X(scope_from_kernel) X(wrapper_call) X(wrapper_get)
py::object make_wrapper_class();
#define KN_DECLARE(name) py::object name(const Call& c);
KN_BODIES(KN_DECLARE)
#undef KN_DECLARE

}  // namespace kn
