// The kernel front end: the kernel classes, their syntax-tree visitors and the
// parse cycle.  Every method is a fast-call C function attached to a real
// Python class; methods that the front end calls on a kernel are looked up on
// the instance, so user subclasses override them by name.
#pragma once

#include <zyv/args.hpp>
#include <zyv/cache.hpp>
#include <zyv/lookup.hpp>
#include <zyv/members.hpp>
#include <zyv/pyclass.hpp>
#include <zyv/seq.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kn {
namespace py = pybind11;
using zyv::Call;

inline constexpr const char* kModule = "zyvdriver.korwave.kernel";

// ------------------------------------------------------------------ module state
// The names of the module namespace that the front end reads, each looked up
// at the time of use (users may rebind them): the enum N (N::<name>) and the
// texts are made from this one list.
#define KN_GLOBALS(X)                                                                                             \
    X(ast) X(astor) X(copy) X(inspect) X(wraps) X(lru_cache) X(KernelFunction) X(KernelParseError)                \
    X(ScopeKernel) X(WaveTimingSimulator) X(IRBase) X(IRWait) X(IRJmov) X(IRMov) X(IRJumpInside)                  \
    X(IRJumpConditional) X(IRJumpImmNormal) X(IRPlaceholder) X(IRTimingPlaceholder) X(IRNsw) X(IRLoadEvent)       \
    X(Iterable) X(Frame) X(Envelope) X(ArbWave) X(Var) X(Int) X(Reg) X(capture) X(receive) X(ins_envelope)        \
    X(EnvelopeRule) X(PreConfigRule) X(WitiRule) X(WtgAlign) X(BranchRule) X(TimingRule) X(ReTagRule)             \
    X(AddJumpRule) X(PlayDDRRule) X(OverlapChecker) X(EnvelopeChecker) X(FmsiChecker) X(PlyChecker)               \
    X(DrstChecker) X(CapiChecker) X(IRNumberChecker) X(TwoCapiChecker) X(EmptyWtgChecker) X(JumpImmOptimizer)     \
    X(PlyiAmpOptimizer) X(PlayDDROptimizer) X(NormalTranslator)
enum class N : size_t {
#define KN_ENUM(n) n,
    KN_GLOBALS(KN_ENUM)
#undef KN_ENUM
    count
};
inline constexpr const char* kGlobalNames[] = {
#define KN_TEXT(n) #n,
    KN_GLOBALS(KN_TEXT)
#undef KN_TEXT
};
// The syntax-node classes the front end tests nodes against (built-in,
// immutable), read from `ast` when the module loads.
#define KN_NODES(X)                                                                                              \
    X(Module) X(arguments) X(Call) X(Attribute) X(Name) X(Constant) X(Compare) X(Assign) X(BinOp) X(Subscript) \
    X(Eq) X(Gt) X(Lt) X(Load) X(NamedExpr) X(If) X(AST) X(FunctionDef) X(AsyncFunctionDef) X(UnaryOp) X(USub) \
    X(stmt) X(Tuple) X(BitOr)

// The caches are bounded: the least recently used entry goes first.  The
// code caches are bounded in entries and in bytes (16 MiB each: an entry
// counts the bytes of its key and of its code, and one larger than 1 MiB is
// not kept).
inline constexpr Py_ssize_t kTextCodeBound = 4096, kShapeCodeBound = 4096, kSourceBound = 64;
inline constexpr size_t kTextCodeBudget = size_t{16} << 20, kShapeCodeBudget = size_t{16} << 20;

// A name of a module's namespace and the object it held when the module
// loaded (the functions inspect.getsource goes through), null when it held none.
struct Original {
    PyObject* ns;
    PyObject* name;
    PyObject* value;
};

// What the module keeps for the process (never released).
struct Refs {
    PyObject* globals = nullptr;  // the module's namespace: kernel expressions evaluate in it
    std::array<PyObject*, static_cast<size_t>(N::count)> names{};  // kGlobalNames, interned
#define KN_NODE_FIELD(n) PyObject* n = nullptr;
    KN_NODES(KN_NODE_FIELD)
#undef KN_NODE_FIELD
    PyObject* load = nullptr;      // one ast.Load() for the names the front end makes
    PyObject* nv_visit = nullptr;  // ast.NodeVisitor.visit
    PyObject* IRFrame = nullptr;  // _ir.IRFrame (not a name of the namespace)
    // the interpreter's parser: the ast module, its parse, the builtin compile
    PyObject *ast_module = nullptr, *ast_parse = nullptr, *builtin_compile = nullptr;
    // astor as the module found it when it loaded, and astor's to_source
    // (its code that of astor's installed file, astor_to_source): the
    // function's code and defaults, the namespace it reads its generator
    // class from, that class and its version tag (which changes with any
    // change of the class or of a base)
    PyObject *astor = nullptr, *to_source = nullptr, *to_source_code = nullptr, *to_source_defaults = nullptr;
    PyObject* source_generator = nullptr;
    unsigned int source_generator_version = 0;
    // Where classes have no versions: the class's MRO and, for each class of
    // it that can change, a copy of its namespace, ((class, copy), ...).
    PyObject *source_generator_mro = nullptr, *source_generator_namespaces = nullptr;
    // the classes of this module
    PyObject *KORWaveKernel = nullptr, *Kernel = nullptr, *SimulationKernel = nullptr, *ScopeKernel = nullptr;
    PyObject* factory = nullptr;         // the class of the decorator's kernel factories
    // The members Kernel holds for generic_visit, _kernel_eval,
    // _kv_func_precall and _remove_tabs: a kernel that keeps them goes
    // straight to their C++ bodies.
    PyObject *generic_visit_member = nullptr, *kernel_eval_member = nullptr, *precall_member = nullptr;
    PyObject* remove_tabs_member = nullptr;

    // The compiled code of kernel expressions (code.cpp): by text and by node
    // structure (by node for one parse: ParseScope).
    zyv::LruDict text_code{kTextCodeBound, kTextCodeBudget};
    zyv::LruDict shape_code{kShapeCodeBound, kShapeCodeBudget};
    // The syntax trees (trees.cpp): kernel id -> (weak reference to the kernel,
    // text, private tree); the sources per code object; the functions that
    // inspect.getsource goes through as they were at load.
    PyObject* trees = nullptr;
    zyv::LruDict sources{kSourceBound};
    std::vector<Original>* originals = nullptr;
    PyObject *inspect = nullptr, *linecache_ns = nullptr, *checkcache = nullptr;
};
inline Refs& refs() {
    static Refs r;
    return r;
}

// A name of the module namespace, looked up at the time of use, as an owned
// reference; NameError when it is not bound.
inline py::object global(N n) { return zyv::global(refs().globals, refs().names[static_cast<size_t>(n)]); }
// The same, or a null object when it is not bound.
inline py::object find_global(N n) { return zyv::find_global(refs().globals, refs().names[static_cast<size_t>(n)]); }

// ------------------------------------------------------------------ helpers
inline bool is_node(PyObject* obj, PyObject* cls) {
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls));
}
// Whether the node is the literal None.
inline bool none_constant(PyObject* node) {
    return is_node(node, refs().Constant) && zyv::getattr(node, ZYV_NAME("value")).is_none();
}
bool isinstance(PyObject* obj, PyObject* cls);
using zyv::truth;
using zyv::contains;
using zyv::equal;
// `node.id` when node is an ast.Name, else null.
py::object name_id(PyObject* node);
// Whether `func` (a callee) is an attribute on the name kv or korwave; its
// attribute name in *fname when it is.
bool is_kv_callee(PyObject* func, py::object* fname = nullptr);
py::object str(const std::string& s);
using zyv::new_list;
void append(PyObject* list, PyObject* item);
py::object last_item(PyObject* seq);

// self.visit(node), with the dispatch of ast.NodeVisitor done here when the
// kernel keeps the inherited `visit` (and Kernel.generic_visit's refusals
// where no visitor of the node's kind is found).  A kernel's own visitors
// (`visit`, `visit_<kind>`, `generic_visit`) are those its class defines, found
// on the class as the interpreter finds a method there (zyv::class_defines),
// whatever the instance's attribute hooks answer for other names; a visitor
// found is called through the kernel.
py::object visit(PyObject* self, PyObject* node);
// The same where it reaches a visitor of the node's kind (a `visit_<kind>` of
// the kernel, or the class's own `visit`), else a null object (instead of the
// generic traversal).  When the class's own `visit` passes the node on to
// ast.NodeVisitor.visit and that reaches Kernel.generic_visit for it, the
// node gets the front end's rule there: the expression statement `stmt` is
// refused, or, without one, the node's value is evaluated as written.
py::object visit_by_kind(PyObject* self, PyObject* node, PyObject* stmt = nullptr);
// Whether the kernel's class defines a visitor of the node's kind ("visit_" +
// the node's class name).
bool has_visitor(PyObject* self, PyObject* node);
// "visit_" + the node's class name (interned).
py::object visitor_name(PyObject* node);
// The words of a statement that the kernel language has no meaning for
// ("raise", "try", ...) when node is one, else null.
const char* refused_words(PyObject* node);
// The depth to which the front end's native code goes into a syntax tree by
// recursion (visitors that visit what they hold, a kernel class's own visit
// reaching Kernel.generic_visit, the checks of statements that are not
// compiled): deeper than kMaxNativeDepth levels, or nearer the end of the
// thread's stack than the room kept there (an eighth of the stack, from 256
// KiB to 1 MiB, at most a quarter of it) and twice the most stack a level has
// taken on the way down, RecursionError, whatever the interpreter's recursion
// limit, so that the C stack holds on a stack of any size.  One guard per
// level, counted per thread.
inline constexpr int kMaxNativeDepth = 2000;
class NativeDepth {
public:
    NativeDepth();
    ~NativeDepth();
    NativeDepth(const NativeDepth&) = delete;
    NativeDepth& operator=(const NativeDepth&) = delete;

private:
    uintptr_t outer_;  // the frame of the enclosing level's guard, or 0
};
// The lowest address of this thread's stack that the front end's recursions
// go down to (its end and the room kept there), 0 where it is not known:
// recursions with frames of their own size alone (the copies of a kept tree)
// stop above it.
uintptr_t stack_floor();
// An expression statement `stmt` whose value `expr` has no visitor of its
// kind: the generic traversal would compile nothing of it, so it is refused
// at the statement, naming what stands there.
[[noreturn]] void refuse_expression(PyObject* self, PyObject* stmt, PyObject* expr);
// Whether the generic_visit that the kernel's class defines is Kernel's, the
// default traversal (which compiles nothing of a node it walks into).
bool default_traversal(PyObject* self);
// Whether node is a comparison of more than one operator (r == 1 == 2),
// which as a statement is refused with the words kChained.
bool chained_comparison(PyObject* node);
inline constexpr const char* kChained = "a chained comparison";
// The refusal of an else on a loop that the kernel unrolls.
inline constexpr const char* kLoopElse = "Unallowed else condition in Compile-time loops";
// The refusal of a compile-time loop's source that is neither a declared
// compile-time variable nor a call (loops.cpp).
inline constexpr const char* kCompileTimeSource =
    "Unallowed for condition: a for loop runs over a declared compile-time variable or a call, such as np.arange(n)";
// The refusal of a register loop's source that is no kernel function's call.
inline constexpr const char* kRegisterSource =
    "Unallowed for condition: a for loop over a register runs over a kernel function with a for hook, such as "
    "kv.repeat(n)";
// The refusals of a register test (branches.cpp), each made before the
// tables are read: an operator other than == (set_judge_symbol's words), a
// comparison with > or < (_handle_gt's), and the value that `left == right`
// tests for, an integer literal of the branch word, or the refusal of
// anything else (a literal on the left, a name or an expression compared).
[[noreturn]] void refuse_operator(PyObject* self, PyObject* op, PyObject* node);
[[noreturn]] void refuse_comparison(PyObject* self, PyObject* node);
py::object tested_value(PyObject* self, PyObject* left, PyObject* right, PyObject* node);
// The words that name the kind of an expression node standing as a statement
// ("a tuple", "a list comprehension", ...).
std::string expression_words(PyObject* node);
// "a " or "an " before a class name, as it is said: "an Items", "a UserList",
// "an OwnCopy", "a OneShot".
std::string article(const std::string& name);
using zyv::exception_words;
// Adds to the kernel's instruction list the IR instructions that the value of
// the expression statement `stmt` holds: the value itself, or the items of a
// tuple or list (of a subclass too) at any depth, in order, each claimed by
// the kernel at the statement's line (`placed`); values that hold no
// instruction add nothing.  A value that holds instructions where that walk
// does not go (an iterator, a dict, a set, an object's attributes, any other
// iterable) or whose search does not end, a function, method, partial or
// class standing as an item of those lists and tuples, a list that holds
// itself, and more than 65536 instructions are refused at the statement, which
// then adds nothing (values.cpp).
void add_instructions(PyObject* self, PyObject* stmt, PyObject* value);
// Refuses at `node` a send (IRNsw) or an event load (IRLoadEvent) among `irs`,
// of a subclass too, whose register index is none of those the kernel holds
// when it compiles the statement, %A0 to %A<register_idx - 1>
// (register_held.cpp); one type test per instruction otherwise.
void check_held_registers(PyObject* self, PyObject* node, std::span<const py::object> irs);
void check_held_registers(PyObject* self, PyObject* node, PyObject* ir);
// Makes each instruction object that the kernel's instruction list holds again
// its own at each later place: a copy with a tag of its own; then ties each
// reference of its instructions (a play's envelope, an external-memory play's
// waveform) to the list's own instruction, or to a copy of its own where the
// list holds neither the one referred to nor a copy of it (fresh.cpp).
void own_instructions(PyObject* self);
// The instruction that a statement's value places for `ir`, claimed (its
// `kernel` this kernel, its `line` the statement's `line`): `ir` itself when
// no kernel has placed it, or this kernel placed it at that line; else a copy
// of its own, so that the place before keeps its kernel and line.  A copy
// that copy.copy fails to make is refused at `node` (fresh.cpp).
py::object placed(PyObject* self, PyObject* ir, PyObject* line, PyObject* node);
// A kernel-function call's instruction (the call `call`) that a kernel has
// placed already (its `kernel` set), made its own before the call claims it,
// so that the first keeps its line and register (fresh.cpp); else `ir` itself.
py::object unclaimed(PyObject* self, PyObject* ir, PyObject* call);
// Visits each statement of a list of statements (re-reading the list after
// each visit).
void visit_all(PyObject* self, PyObject* stmts);
// The kernel function's definition: the first statement of the parsed tree
// (self.top_node), or null when top_node holds none (decl.cpp).
py::object kernel_def(PyObject* self);

// A return that does not end the kernel function, and a def that is not the
// kernel function's, are refused at node (decl.cpp).
void refuse_early_return(PyObject* self, PyObject* node);
void refuse_nested_def(PyObject* self, PyObject* node);
// Refuses, at its line, the first of the statements `stmts` (a list of
// statement nodes that the kernel does not compile: a branch or loop body
// that is skipped) that the kernel would refuse wherever it stands, going into
// the statements they hold; a node kind that the kernel's class takes by a
// visitor of its own (or its own generic_visit) is left to it, and so are the
// statements of an if or a for to a hook of a user's own (skipped.cpp).
void check_skipped(PyObject* self, PyObject* stmts);
// Called when the module loads: the visitors of Kernel whose rules
// check_skipped follows.
void keep_kernel_visitors(py::handle kernel_cls);

// Whether t is one of the interpreter's own syntax-node classes.
bool builtin_node(PyTypeObject* t);
// copy.copy(node): built-in node classes are copied here (a new node with the
// same field dictionary, which is what copy.copy does for them).
py::object shallow_copy(PyObject* node);
// ast.parse(src) for the kernel's construction, and again for each parse: a
// kernel keeps a private copy of the tree that construction parsed, and while
// its text and the interpreter's parser are the ones of its construction a
// parse keeps the kernel's own tree where nothing else can see it and it is
// that copy node for node (unseen_tree), else gets a new copy of it, instead
// of parsing the text again.
py::object parse_again(PyObject* self, PyObject* src);
// inspect.getsource's text of the function whose definition begins at
// lines[first], read from the lines without the tokenize module; a null object
// where the lines hold what it does not follow (blocks.cpp).
py::object function_block(PyObject* lines, Py_ssize_t first);
// Whether a line (an exact str) is where findsource's search for a function's
// first line stops at once: blanks, then `def` and a blank, or `@`.
bool opens_definition(PyObject* line);
// The construction's source: self._remove_tabs(inspect.getsource(func)) and
// ast.parse of it, through the cache of sources per function (trees.cpp).
struct Source {
    py::object src, tree;
};
Source source_at_construction(PyObject* self, PyObject* func);
// Called when the module loads: the functions that inspect.getsource goes
// through, and the class's own _remove_tabs.
void keep_source_originals();
// A new node of the built-in class t whose dictionary is `fields` (the class
// called without arguments sets nothing, then the fields are given).
py::object node_of(PyTypeObject* t, PyObject* fields);
// ast.Name(id=name, ctx=ast.Load())
py::object make_name(PyObject* id);

// Raises through self._raise_error(error_type, node, msg).
[[noreturn]] void raise_at(PyObject* self, PyObject* error_type, PyObject* node, PyObject* msg);
[[noreturn]] void parse_error(PyObject* self, PyObject* node, const std::string& detail);
[[noreturn]] void parse_error(PyObject* self, PyObject* node, PyObject* detail);
// KernelParseError at node: "<what> is not part of the kernel language".
[[noreturn]] void not_in_language(PyObject* self, PyObject* node, const std::string& what);

// to_source(node) for astor's to_source: the same text, its line wrapping in
// time linear in its length while to_source and the functions it wraps lines
// with run astor's code (pretty.cpp), else to_source(node) as it is.
py::object astor_source(PyObject* to_source, PyObject* node);
// The module's _pretty_source: astor's pretty_source of the pieces of text
// that its generator wrote, in time linear in their length.
py::object pretty_source(const Call& c);
// Called when the module loads: learns astor's code from astor's installed
// files, and returns astor's to_source (astor.to_source, else the one of
// astor.code_gen, when its code is astor's), or null.
py::object astor_to_source(PyObject* astor);

// The evaluation of expressions (evaluate.cpp).  `registers`: the position of
// the kernel's register table among the tables (whose registers are refused
// where the expression reads them), -1 for none, or kFindRegisters to find it
// by identity.
inline constexpr Py_ssize_t kFindRegisters = -2;
py::object kernel_eval(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* key, Py_ssize_t registers);
// The value of an expression node as written, evaluated as a binary
// operation is: with the variables (var_symbol) as local names.
py::object evaluate_as_written(PyObject* self, PyObject* node);
// One parse, while it runs on its thread: with a user's `astor.to_source`, the
// code of a node is reused within the parse only, from a cache of its own
// (node -> (code, to_source, structure)), released when the parse ends.  A
// parse started inside another (a kernel function parsing a kernel) has its
// own.  It also keeps what the searches of statement values (hidden.cpp) have
// found clean, so that a value met in many statements is searched once.
class ParseScope {
public:
    ParseScope();
    ~ParseScope();
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;
    // The innermost parse that runs on this thread, or null.
    static ParseScope* current();
    // Its cache, made at first use (borrowed: held by the scope).
    PyObject* node_code();
    // Whether the parsed text may hold an assignment expression (it holds
    // ":="); a parse of a text without one need not look for them.
    bool may_assign = true;
    // The values that a search of a statement's value has searched to their
    // end and found to hold no IR instruction, held so that an address stays
    // theirs until the parse ends.
    std::unordered_map<PyObject*, py::object> searched_clean;

private:
    ParseScope* outer_;
    PyObject* node_code_ = nullptr;
};

// The kernel function registered under `name` (KernelFunction.get_func(name)
// when KernelFunction.has_func(name)), else null.
py::object kernel_function(PyObject* name);
// Makes `copy` (of the written call kv.<name>(...)) call the bare name, read
// from the callee of `written`; a call with keywords is refused.  The name.
py::object bare_callee(PyObject* self, PyObject* written, PyObject* copy);
// The refusals of visit_Call that hold before anything is evaluated, at the
// call (calls.cpp): a callee that is neither kv.<name>, numpy's nor a plain
// name, and, where `precall` (the kernel keeps Kernel's _kv_func_precall),
// keywords to a kernel function (kv.<name>(k=...)).
void check_call(PyObject* self, PyObject* call, bool precall);
// The declaration's target name, or its refusal when it is no plain name;
// the value of a declaration written without one, or its refusal; whether a
// type name is one that declarations bind; its refusal (decl.cpp).
py::object declared_name(PyObject* self, PyObject* node);
py::object value_without(PyObject* self, PyObject* type_name, PyObject* node);
bool known_type(PyObject* type_name);
[[noreturn]] void refuse_type(PyObject* self, PyObject* type_name, PyObject* node);
// Whether KernelFunction.has_func(name) answers true.
bool known_kernel_function(PyObject* name);
// The shared part of _kv_func_on_if and _kv_func_on_for.
py::object kv_func_hook(const Call& c, const zyv::Params<2>& p, PyObject* hook_name);

// ------------------------------------------------------------------ parameters
// The parameter lists, each shared by its member's row (module.cpp) and its
// body.  Methods that take only their instance have none (zyv::no_args).
using P1 = zyv::Params<1>;
using P2 = zyv::Params<2>;
using P3 = zyv::Params<3>;
using P4 = zyv::Params<4>;
inline constexpr P3 kKernelInit{"Kernel.__init__", true, 0, {"func=None", "args=None", "kwargs=None"}};
// The body takes any arguments; only the instance is required.
inline constexpr zyv::Params<0> kKernelCall{"Kernel.__call__", true, 0, {}, true, "self", true};
inline constexpr P1 kRemoveTabs{"_remove_tabs", false, 1, {"source"}};
inline constexpr P2 kKernelEval{"Kernel._kernel_eval", true, 2, {"node", "locals_list"}};
inline constexpr P1 kGetLineSource{"Kernel._get_line_source", true, 1, {"node"}};
inline constexpr P3 kRaiseError{"Kernel._raise_error", true, 3, {"error_type", "node", "msg"}};
inline constexpr P1 kIsRepeatSymbol{"Kernel._is_repeat_symbol", true, 1, {"name"}};
inline constexpr P1 kKvFuncPrecall{"Kernel._kv_func_precall", true, 1, {"node"}};
inline constexpr P2 kKvFuncOnIf{"Kernel._kv_func_on_if", true, 2, {"call_node", "if_node"}, false, "self", true};
inline constexpr P2 kKvFuncOnFor{"Kernel._kv_func_on_for", true, 2, {"call_node", "for_node"}, false, "self", true};
inline constexpr P1 kGetAnnotationType{"Kernel._get_annotation_type", true, 1, {"node"}};
inline constexpr P1 kGetValueType{"Kernel._get_value_type", true, 1, {"node"}};
inline constexpr P1 kGetCompareType{"Kernel._get_compare_type", true, 1, {"node"}};
inline constexpr P4 kSetVariableSymbol{"Kernel._set_variable_symbol", true, 4, {"_type", "ins", "node", "sym"}};
inline constexpr P3 kSetJudgeSymbol{"Kernel._set_judge_symbol", true, 3, {"left_node", "right_node", "node"}};
inline constexpr P3 kHandleEq{"Kernel._handle_eq", true, 3, {"left_node", "right_node", "node"}};
// One body for the refused comparisons (_handle_gt, _lt, _in, _noteq, _gte, _lte).
inline constexpr P3 kHandleOther{"Kernel._handle_gt", true, 3, {"left_node", "right_node", "node"}};
inline constexpr P1 kGenericVisit{"Kernel.generic_visit", true, 1, {"node"}};
inline constexpr P1 kVisitSubscript{"Kernel.visit_Subscript", true, 1, {"node"}};
inline constexpr P1 kVisitNothing{"Kernel.visit_arg", true, 1, {"node"}};
inline constexpr P1 kVisitReturn{"Kernel.visit_Return", true, 1, {"node"}};
inline constexpr P1 kVisitAssign{"Kernel.visit_Assign", true, 1, {"node"}};
inline constexpr P1 kVisitAugAssign{"Kernel.visit_AugAssign", true, 1, {"node"}};
inline constexpr P1 kVisitAnnAssign{"Kernel.visit_AnnAssign", true, 1, {"node"}};
inline constexpr P1 kVisitCall{"Kernel.visit_Call", true, 1, {"node"}};
inline constexpr P1 kVisitBinOp{"Kernel.visit_BinOp", true, 1, {"node"}};
inline constexpr P1 kVisitConstant{"Kernel.visit_Constant", true, 1, {"node"}};
inline constexpr P1 kVisitExpr{"Kernel.visit_Expr", true, 1, {"node"}};
inline constexpr P1 kVisitCompare{"Kernel.visit_Compare", true, 1, {"node"}};
inline constexpr P1 kVisitIf{"Kernel.visit_If", true, 1, {"node"}};
inline constexpr P1 kJudgmentJump{"Kernel._judgment_jump", true, 1, {"node"}};
inline constexpr P1 kIsCompileLoopVar{"Kernel._is_compile_loop_var", true, 1, {"node"}};
inline constexpr P1 kIsCompileLoopFunc{"Kernel._is_compile_loop_func", true, 1, {"node"}};
inline constexpr P1 kVisitFor{"Kernel.visit_For", true, 1, {"node"}};
inline constexpr P1 kVisitWhile{"Kernel.visit_While", true, 1, {"node"}};
inline constexpr P1 kVisitFunctionDef{"Kernel.visit_FunctionDef", true, 1, {"node"}};
inline constexpr P1 kVisitArguments{"Kernel.visit_arguments", true, 1, {"node"}};
inline constexpr P1 kVisitModule{"Kernel.visit_Module", true, 1, {"node"}};
inline constexpr P1 kWithError{"Kernel.with_error", true, 1, {"error"}};
inline constexpr P1 kNodeLine{"Kernel.node_line", true, 1, {"error_ir"}};
inline constexpr P1 kKernelWrap{"Kernel.wrap", true, 1, {"func"}};
inline constexpr zyv::Params<0> kCodeCaches{"_code_caches", false, 0, {}};
inline constexpr P1 kPrettySource{"_pretty_source", false, 1, {"source"}};
inline constexpr P2 kCheckSkipped{"_check_skipped", false, 2, {"kernel", "statements"}};
inline constexpr P2 kVisitStatement{"_visit", false, 2, {"kernel", "node"}};
inline constexpr zyv::Params<0> kMixinInit{"SimulateMixin.__init__", true, 0, {}, true, "self", true};
inline constexpr P3 kMetaInit{"KORWaveKernel.__init__", true, 3, {"name", "bases", "attrs"}};
inline constexpr P3 kSimInit{"SimulationKernel.__init__", true, 0, {"func=None", "args=None", "kwargs=None"}};
inline constexpr P1 kScopeInit{"ScopeKernel.__init__", true, 1, {"_kernel"}};
inline constexpr P1 kScopeFromKernel{"ScopeKernel.from_kernel", true, 1, {"_kernel"}};
// The decorator's factory: a call takes anything; __get__ takes its two
// arguments by position, as the interpreter's descriptor slot passes them.
inline constexpr zyv::Params<0> kFactoryCall{"wrapper", true, 0, {}, true, "self", true};
inline constexpr P2 kFactoryGet{"KernelFactory.__get__", true, 1, {"instance", "owner=None"}};

// ------------------------------------------------------------------ members
// Method bodies, one per operation (module.cpp lays them out in the classes).
#define KN_BODIES(X)                                                                                      \
    X(kernel_init) X(kernel_Simulator) X(kernel_simulator) X(kernel_clear) X(kernel_parse) X(kernel_show)   \
    X(kernel_call) X(kernel_repr) X(remove_tabs) X(kernel_eval_m) X(get_line_source) X(raise_error)         \
    X(is_repeat_symbol) X(kv_func_precall) X(kv_func_on_if) X(kv_func_on_for) X(get_annotation_type)       \
    X(get_value_type) X(get_compare_type) X(set_variable_symbol) X(set_judge_symbol) X(handle_eq)           \
    X(handle_other) X(generic_visit) X(visit_Subscript) X(visit_nothing) X(visit_Return) X(visit_Assign)    \
    X(visit_AugAssign)                                                                                     \
    X(visit_AnnAssign) X(visit_Call) X(visit_BinOp) X(visit_Constant) X(visit_Expr) X(visit_Compare)         \
    X(visit_If) X(judgment_jump) X(is_compile_loop_var) X(is_compile_loop_func) X(visit_For) X(visit_While)  \
    X(visit_FunctionDef) X(visit_arguments) X(visit_Module) X(with_error) X(node_line) X(kernel_wrap)        \
    X(create_scope) X(mixin_init) X(mixin_Simulator_get) X(mixin_Simulator_set) X(mixin_simulator)          \
    X(mixin_simulator_build) X(meta_init) X(sim_init) X(sim_clear) X(sim_parse) X(scope_init)               \
    X(scope_from_kernel) X(wrapper_call) X(wrapper_get) X(code_caches)
#define KN_DECLARE(name) py::object name(const Call& c);
KN_BODIES(KN_DECLARE)
#undef KN_DECLARE
// The module's _check_skipped (skipped.cpp) and _visit (common.cpp).
py::object check_skipped_m(const Call& c);
py::object visit_m(const Call& c);

}  // namespace kn
