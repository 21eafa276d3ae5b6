// The module's index: the kernel classes as tables of member rows, then the
// loading: the names of its namespace in their order (kernel expressions
// evaluate in it), the classes, then the decorator.
#include "kernel.hpp"

namespace kn {
namespace {

using zyv::entry;
using zyv::row::classmethod;
using zyv::row::method;
using zyv::row::property;
using zyv::row::staticmethod;

// The visitor methods that take one syntax node.
constexpr const char* kNodeDoc = "Visits node (an ast node) and adds its instructions to instruction_list.";
// Six comparison handlers share this text and the handle_other entry; equality is the only
// comparison with a handler of its own.
constexpr const char* kRefusedDoc = "Refuses the comparison: raises KernelParseError at node.";

// The operations of Kernel, in source order.
const zyv::Member kKernel[] = {
    method("__init__", entry<kernel_init>, kKernelInit,
           "A kernel of the function func (None: an empty kernel), to be parsed with the positional values args\n"
           "and the keyword values kwargs of its parameters."),
    property("Simulator", entry<kernel_Simulator>, nullptr,
             "The simulator class of the kernel; a plain kernel has none (a NotImplementedError instance)."),
    property("simulator", entry<kernel_simulator>, nullptr,
             "The kernel's simulator; a plain kernel has none: raises NotImplementedError."),
    method("clear", entry<kernel_clear>, "Empties the symbol tables and the instruction list."),
    method("parse", entry<kernel_parse>,
           "Compiles the kernel function's source again and returns the new instruction list (IR objects)."),
    method("show", entry<kernel_show>, "Does nothing (a kernel has nothing to show); returns None."),
    method("__call__", entry<kernel_call>, kKernelCall,
           "Parses the kernel with these values of its function's parameters; returns the instruction list."),
    method("__repr__", entry<kernel_repr>, "'<class name:kernel name>'."),
    staticmethod("_remove_tabs", entry<remove_tabs>, kRemoveTabs,
                 "source (a str) without the blanks that begin it, and as many after each line feed."),
    method("_kernel_eval", entry<kernel_eval_m>, kKernelEval,
           "The value of the expression node, evaluated in the module namespace with the names of the\n"
           "dictionaries of locals_list (a list, later ones first); KernelParseError at node when it fails."),
    method("_get_line_source", entry<get_line_source>, kGetLineSource,
           "The source text of node in the kernel's de-indented source."),
    method("_raise_error", entry<raise_error>, kRaiseError,
           "Raises error_type with the kernel's name, node's line and source text, and msg."),
    method("_is_repeat_symbol", entry<is_repeat_symbol>, kIsRepeatSymbol,
           "Whether name is declared in one of the four symbol tables."),
    method("_kv_func_precall", entry<kv_func_precall>, kKvFuncPrecall,
           "A copy of the call node kv.<name>(...) that calls the bare name, after the kernel function's\n"
           "pre_call hook has seen it."),
    method("_kv_func_on_if", entry<kv_func_on_if>, kKvFuncOnIf,
           "Copies of call_node (the callee made bare) and of if_node, after the kernel function's if_call\n"
           "hook has had the if statement and the further arguments."),
    method("_kv_func_on_for", entry<kv_func_on_for>, kKvFuncOnFor,
           "Copies of call_node (the callee made bare) and of for_node, after the kernel function's for_call\n"
           "hook has had the for statement and the further arguments."),
    method("_get_annotation_type", entry<get_annotation_type>, kGetAnnotationType,
           "The type name that the annotation of node (a declaration or a parameter) gives."),
    method("_get_value_type", entry<get_value_type>, kGetValueType,
           "The name of the kernel function that the value of node (an assignment) calls."),
    method("_get_compare_type", entry<get_compare_type>, kGetCompareType,
           "The comparison operators of the test of node (a branch)."),
    method("_set_variable_symbol", entry<set_variable_symbol>, kSetVariableSymbol,
           "Declares sym of type name _type with value ins in its symbol table (node: the declaration)."),
    method("_set_judge_symbol", entry<set_judge_symbol>, kSetJudgeSymbol,
           "Hands the comparison node of left_node and right_node to the handler of its operator."),
    method("_handle_eq", entry<handle_eq>, kHandleEq,
           "Adds the conditional jump of a register (left_node) compared with a literal (right_node)."),
    method("_handle_gt", entry<handle_other>, kHandleOther, kRefusedDoc),
    method("_handle_lt", entry<handle_other>, kHandleOther, kRefusedDoc),
    method("_handle_in", entry<handle_other>, kHandleOther, kRefusedDoc),
    method("_handle_noteq", entry<handle_other>, kHandleOther, kRefusedDoc),
    method("_handle_gte", entry<handle_other>, kHandleOther, kRefusedDoc),
    method("_handle_lte", entry<handle_other>, kHandleOther, kRefusedDoc),
    method("generic_visit", entry<generic_visit>, kGenericVisit,
           "Visits the children of node (a node without a visitor of its kind) as ast.NodeVisitor does; a\n"
           "statement that the kernel language has no meaning for raises KernelParseError at its line instead."),
    method("visit_Subscript", entry<visit_Subscript>, kVisitSubscript,
           "The value of the subscript expression node."),
    method("visit_arg", entry<visit_nothing>, kVisitNothing, "Nothing to do: a parameter is bound by visit_arguments."),
    method("visit_Assign", entry<visit_Assign>, kVisitAssign, kNodeDoc),
    method("visit_AugAssign", entry<visit_AugAssign>, kVisitAugAssign,
           "Visits node as the assignment of the binary operation it abbreviates."),
    method("visit_AnnAssign", entry<visit_AnnAssign>, kVisitAnnAssign,
           "Declares the annotated name of node with its type and value."),
    method("visit_Call", entry<visit_Call>, kVisitCall,
           "The value of the call node: a kernel function, a numpy function or a name of the namespace."),
    method("visit_BinOp", entry<visit_BinOp>, kVisitBinOp, "The value of the binary operation node."),
    method("visit_Constant", entry<visit_Constant>, kVisitConstant, "The value of the constant node."),
    method("visit_Expr", entry<visit_Expr>, kVisitExpr, kNodeDoc),
    method("visit_Compare", entry<visit_Compare>, kVisitCompare,
           "Hands the comparison node to _set_judge_symbol."),
    method("visit_If", entry<visit_If>, kVisitIf, kNodeDoc),
    method("_judgment_jump", entry<judgment_jump>, kJudgmentJump,
           "Adds the conditional jump, the branches and their placeholders of the if statement node."),
    method("_is_compile_loop_var", entry<is_compile_loop_var>, kIsCompileLoopVar,
           "Whether the for statement node walks a declared variable."),
    method("_is_compile_loop_func", entry<is_compile_loop_func>, kIsCompileLoopFunc,
           "Whether the for statement node walks a call with a declared loop variable."),
    method("visit_For", entry<visit_For>, kVisitFor, kNodeDoc),
    method("visit_While", entry<visit_While>, kVisitWhile, kNodeDoc),
    method("visit_Return", entry<visit_Return>, kVisitReturn,
           "Nothing to do where the kernel function ends (a kernel returns nothing); refused before."),
    method("visit_FunctionDef", entry<visit_FunctionDef>, kVisitFunctionDef, kNodeDoc),
    method("visit_arguments", entry<visit_arguments>, kVisitArguments,
           "Binds the kernel's call values, else the defaults, to the parameters of node and declares them."),
    method("visit_Module", entry<visit_Module>, kVisitModule, "Visits the kernel function of node."),
    method("with_error", entry<with_error>, kWithError,
           "Raises the first finding of error (the pipeline's checker findings) at its statement; None when\n"
           "there is none."),
    method("node_line", entry<node_line>, kNodeLine,
           "The first statement of the kernel function, at any depth and in source order, that begins on\n"
           "error_ir's line, else the function definition."),
    classmethod("wrap", entry<kernel_wrap>, kKernelWrap,
                "A factory of kernels of this class for func: each call builds one and parses it.\n\n"
                "Guide: docs/kernel-language.md"),
    method("create_scope", entry<create_scope>, "A ScopeKernel that shares this kernel's tables."),
};
// The module's private functions.
const zyv::Member kFunctions[] = {
    zyv::row::function("_code_caches", entry<code_caches>, kCodeCaches,
                       "The compiled code of kernel expressions kept for the process: (entries, bytes, budget in "
                       "bytes)."),
    zyv::row::function("_pretty_source", entry<pretty_source>, kPrettySource,
                       "astor's pretty_source (astor.source_repr) of the pieces of text that its generator wrote, "
                       "in time linear in their length: the text that to_source returns."),
    zyv::row::function("_check_skipped", entry<check_skipped_m>, kCheckSkipped,
                       "Refuses, at its line, the first of statements (statement nodes that kernel does not compile:\n"
                       "a branch or loop body that is skipped) that kernel refuses wherever it stands (KernelParseError);\n"
                       "nothing is evaluated.  A node kind that kernel's class has a visitor of its own for is left to it."),
    zyv::row::function("_visit", entry<visit_m>, kVisitStatement,
                       "Visits node as the kernel's own statements are visited: through kernel's own visit where its\n"
                       "class defines one, else through the visitor of the node's kind that the class defines, else\n"
                       "the generic traversal."),
};
// The Simulator property is the only row here with both a getter and a setter.
const zyv::Member kSimulateMixin[] = {
    method("__init__", entry<mixin_init>, kMixinInit, "Sets the simulator class to WaveTimingSimulator."),
    property("Simulator", entry<mixin_Simulator_get>, entry<mixin_Simulator_set>,
             "The simulator class; setting it drops the cached simulator."),
    property("simulator", entry<mixin_simulator>, nullptr, "The kernel's simulator, built once (_simulator)."),
};
// SimulateMixin._simulator: a function of the instance wrapped in
// functools.lru_cache(maxsize=1) when the class is made, so one simulator is
// kept for the last kernel that asked.
const zyv::Member kSimulatorBuild = zyv::row::with_self(
    zyv::Member{"_simulator", zyv::Kind::method, entry<mixin_simulator_build>, {}, "Simulator(self): a new one."});
// The metaclass rows; the class is installed below with type as its only base.
const zyv::Member kMeta[] = {
    method("__init__", entry<meta_init>, kMetaInit, "Initialises the kernel class name (bases, attrs as for type)."),
};
// Installed with bases (SimulateMixin, Kernel). The mixin's Simulator and simulator properties
// therefore come first in the MRO and shadow Kernel's, which have no simulator.
const zyv::Member kSimulationKernel[] = {
    method("__init__", entry<sim_init>, kSimInit,
           "A kernel of func (args, kwargs: its call values) with a WaveTimingSimulator."),
    method("clear", entry<sim_clear>, "Empties the tables and resets the simulator."),
    method("parse", entry<sim_parse>, "Parses the kernel, then has the simulator analyse it; the instruction list."),
};
// The class that create_scope returns; from_kernel copies the parent's tables and parameters but
// starts with an empty instruction list.
const zyv::Member kScopeKernel[] = {
    method("__init__", entry<scope_init>, kScopeInit, "An empty kernel whose parent is _kernel."),
    classmethod("from_kernel", entry<scope_from_kernel>, kScopeFromKernel,
                "A scope of _kernel: its name, call values, source, tables and parameters, and an empty\n"
                "instruction list."),
};
// Because of __get__, a factory stored on a class is bound to the instance like a plain function.
const zyv::Member kFactory[] = {
    method("__call__", entry<wrapper_call>, kFactoryCall,
           "A new kernel of the function with these call values, parsed once."),
    method("__get__", entry<wrapper_get>, kFactoryGet, "Bound like a function when stored on a class."),
};

// The classes' own texts.
constexpr const char* kKernelParseErrorDoc = "A kernel function that cannot be compiled: where, and why.";
constexpr const char* kSimulateMixinDoc = "Gives a kernel a simulator of its instructions (a WaveTimingSimulator).";
constexpr const char* kMetaDoc = "The metaclass of the kernel classes.";
// The texts below become the __doc__ of each class that with_doc seeds.
constexpr const char* kKernelDoc =
    "A kernel: a restricted Python function compiled into a list of IR instructions by walking its syntax tree.";
constexpr const char* kSimulationKernelDoc = "A kernel with a simulator, as the kernel decorator builds it.";
constexpr const char* kScopeKernelDoc = "A kernel for one part of another (a loop body) that shares its tables.";
constexpr const char* kFactoryDoc = "A kernel factory: every call builds a new kernel from the function and parses it.";

// Returns a new namespace holding only __doc__. Callers add their own keys to it before a class is
// made; Kernel, for example, adds max_frame and DefaultError.
py::dict with_doc(const char* doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    return ns;
}

}  // namespace
}  // namespace kn

// Fills the module namespace before any class is made. refs() stores strong references that are
// never released: interned names, imported modules, node classes and the classes built here. The
// kernel code reads these later through refs() and global().
PYBIND11_MODULE(kernel, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace kn;
    m.doc() =
        "The kernel front end: the `kernel` decorator and the `Kernel` syntax-tree visitor that compiles a "
        "restricted Python function into an IR list.\n\nGuide: docs/kernel-language.md";
    // The interned names come from kGlobalNames in index order, so that table needs at least as
    // many entries as r.names holds.
    Refs& r = refs();
    r.globals = zyv::keep_namespace(m);
    for (size_t i = 0; i < r.names.size(); ++i) r.names[i] = zyv::interned(kGlobalNames[i]);

    // 1-5: modules and helpers
    for (const char* n : {"copy", "inspect", "ast", "astor"}) m.attr(n) = py::module_::import(n);
    // release() hands the reference over to refs, which keeps it for the life of the process.
    r.astor = py::object(m.attr("astor")).release().ptr();
    r.to_source = astor_to_source(r.astor).release().ptr();  // null: astor's own to_source is not at hand
    // Keeps the code and defaults of astor's to_source; the defaults may be null, which is why
    // Py_XNewRef is used.
    if (r.to_source) {
        r.to_source_code = Py_NewRef(PyFunction_GET_CODE(r.to_source));
        r.to_source_defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(r.to_source));
        PyObject* generator = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(r.to_source), ZYV_NAME("SourceGenerator"));
        // SourceGenerator is kept only when to_source's globals hold it as a type; otherwise
        // nothing is kept.
        if (generator && PyType_Check(generator)) {
            r.source_generator = Py_NewRef(generator);
            auto* gt = reinterpret_cast<PyTypeObject*>(generator);
            r.source_generator_version = zyv::type_version(gt);
#if !ZYV_CLASS_VERSIONS
            // no versions: the classes are told unchanged by their namespaces
            r.source_generator_mro = Py_NewRef(gt->tp_mro);
            // For each heap type in SourceGenerator's MRO, stores a pair of the type and a copy of
            // its dictionary. Static types are skipped.
            py::list kept;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(gt->tp_mro); ++i) {
                PyObject* base = PyTuple_GET_ITEM(gt->tp_mro, i);
                if (!PyType_Check(base) || !(reinterpret_cast<PyTypeObject*>(base)->tp_flags & Py_TPFLAGS_HEAPTYPE))
                    continue;  // a static type does not change
                py::object copy = zyv::steal(PyDict_Copy(zyv::type_dict(reinterpret_cast<PyTypeObject*>(base)).ptr()));
                kept.append(py::make_tuple(zyv::borrow(base), copy));
            }
            r.source_generator_namespaces = PySequence_Tuple(kept.ptr());
            if (!r.source_generator_namespaces) throw py::error_already_set();
            r.source_generator_version = 1;
#endif
        }
        // Clears any error left by the SourceGenerator lookup, so a failed lookup leaves the
        // module importable without the generator.
        PyErr_Clear();
    }
    // These typing, functools, itertools and numpy names are bound as module attributes; global()
    // lookups such as N::lru_cache and N::Iterable read them from here.
    py::module_ typing = py::module_::import("typing");
    for (const char* n : {"Dict", "List", "Union", "Iterable", "Any", "Generic", "TypeVar"}) m.attr(n) = typing.attr(n);
    py::module_ functools = py::module_::import("functools");
    m.attr("wraps") = functools.attr("wraps");
    m.attr("lru_cache") = functools.attr("lru_cache");
    py::module_ itertools = py::module_::import("itertools");
    m.attr("chain") = itertools.attr("chain");
    m.attr("zip_longest") = itertools.attr("zip_longest");
    m.attr("np") = py::module_::import("numpy");
    // 6-7: the kernel-function library
    zyv::star_import(m, "zyvdriver.korwave._functions");
    // Bound by name here, whatever the star import above exported.
    m.attr("KernelFunction") = py::module_::import("zyvdriver.korwave._functions").attr("KernelFunction");
    // 8: IR classes
    {
        // IRFrame is kept in refs but is not bound as a module attribute, unlike the names in this
        // list.
        py::module_ ir = py::module_::import("zyvdriver.korwave._ir");
        for (const char* n : {"IRBase", "IRWait", "IRJumpImmNormal", "IRJumpConditional", "IRMov", "IRJmov", "IRNop",
                              "IRJumpInside", "IRPlaceholder", "IRTimingPlaceholder", "IRNsw", "IRLoadEvent"})
            m.attr(n) = ir.attr(n);
        r.IRFrame = py::object(ir.attr("IRFrame")).release().ptr();
    }
    // 9-12: pass stages
    for (const char* mod : {"zyvdriver.korwave._rules", "zyvdriver.korwave._checkers",
                            "zyvdriver.korwave._optimizations", "zyvdriver.korwave._translate"})
        zyv::star_import(m, mod);
    // 13: the simulator
    {
        // Only these two names of the simulator module are bound.
        py::module_ sim = py::module_::import("zyvdriver.korwave._simulator");
        m.attr("WaveTimingSimulator") = sim.attr("WaveTimingSimulator");
        m.attr("SimulatorMeta") = sim.attr("SimulatorMeta");
    }
    // 14: the optional waveform library
    zyv::import_optional(m, "waveforms", "wf", "HAS_WAVEFORM");
    // 15
    zyv::set_all(m, {"kernel", "Kernel"});

    // The interpreter's parser and the node classes.
    py::module_ ast = py::module_::import("ast");
    // Each call returns a new reference taken from the ast module, for refs to keep.
    auto keep = [&](const char* n) { return py::object(ast.attr(n)).release().ptr(); };
// KN_NODES applies this to each node class name, so every listed class is stored in the refs field
// of the same name.
#define KN_KEEP_NODE(n) r.n = keep(#n);
    KN_NODES(KN_KEEP_NODE)
#undef KN_KEEP_NODE
    r.load = zyv::steal(PyObject_CallNoArgs(r.Load)).release().ptr();
    r.ast_module = ast.inc_ref().ptr();
    r.ast_parse = keep("parse");
    r.builtin_compile = zyv::builtin(ZYV_NAME("compile")).release().ptr();
    py::object node_visitor = ast.attr("NodeVisitor");
    // Keeps NodeVisitor's own visit member with a strong reference.
    r.nv_visit = Py_NewRef(zyv::own_member(reinterpret_cast<PyTypeObject*>(node_visitor.ptr()), ZYV_NAME("visit")));

    // 16: the classes
    m.attr("KernelParseError") = zyv::make_class("KernelParseError", py::make_tuple(py::handle(PyExc_Exception)),
                                                 with_doc(kKernelParseErrorDoc), kModule);
    // This is the functools.lru_cache bound in the namespace above, so it must follow that
    // binding.
    py::object lru_cache = global(N::lru_cache);
    py::dict mixin_ns = with_doc(kSimulateMixinDoc);
    {
        // functools.lru_cache(maxsize=1)(the function)
        py::object decorate = lru_cache(py::arg("maxsize") = 1);
        // The cached function is placed in the mixin namespace before the class is created, so it
        // becomes a class attribute.
        py::object cached =
            decorate(zyv::function(kSimulatorBuild.name, kSimulatorBuild.fn, zyv::member_doc(kSimulatorBuild)));
        cached.attr("__qualname__") = "SimulateMixin._simulator";  // as the def in the class body names it
        mixin_ns[kSimulatorBuild.name] = cached;
    }
    // SimulateMixin has no bases of its own.
    m.attr("SimulateMixin") = zyv::install_class("SimulateMixin", py::make_tuple(), kSimulateMixin, kModule, mixin_ns);
    py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    // The metaclass derives from type. refs keeps its own reference in addition to the module
    // attribute.
    py::object meta =
        zyv::install_class("KORWaveKernel", py::make_tuple(type_type), kMeta, kModule, with_doc(kMetaDoc));
    r.KORWaveKernel = meta.inc_ref().ptr();
    m.attr("KORWaveKernel") = meta;

    py::dict kns = with_doc(kKernelDoc);
    // max_frame and DefaultError become class attributes of Kernel, next to the member rows.
    kns["max_frame"] = 16;
    kns["DefaultError"] = m.attr("KernelParseError");
    keep_source_originals();
    // Kernel is made by the metaclass, with ast.NodeVisitor as its base and the kKernel rows as
    // its members.
    py::object kernel_cls = zyv::install_class(meta, "Kernel", py::make_tuple(node_visitor), kKernel, kModule, kns);
    // These members are looked up on the finished class and kept, so they must follow
    // install_class.
    r.generic_visit_member = zyv::keep_member(kernel_cls, "generic_visit");
    r.kernel_eval_member = zyv::keep_member(kernel_cls, "_kernel_eval");
    r.precall_member = zyv::keep_member(kernel_cls, "_kv_func_precall");
    r.remove_tabs_member = zyv::keep_member(kernel_cls, "_remove_tabs");
    keep_kernel_visitors(kernel_cls);
    r.Kernel = kernel_cls.inc_ref().ptr();
    m.attr("Kernel") = kernel_cls;
    // Listing the mixin first puts its __init__ and properties ahead of Kernel's in the MRO.
    py::object sim_cls = zyv::install_class(meta, "SimulationKernel",
                                            py::make_tuple(m.attr("SimulateMixin"), kernel_cls), kSimulationKernel,
                                            kModule, with_doc(kSimulationKernelDoc));
    r.SimulationKernel = sim_cls.inc_ref().ptr();
    m.attr("SimulationKernel") = sim_cls;
    py::object scope_cls = zyv::install_class(meta, "ScopeKernel", py::make_tuple(kernel_cls), kScopeKernel, kModule,
                                              with_doc(kScopeKernelDoc));
    r.ScopeKernel = scope_cls.inc_ref().ptr();
    m.attr("ScopeKernel") = scope_cls;

    // The decorator's factories, of a class not bound in the module.
    py::dict factory_ns = with_doc(kFactoryDoc);
    // Besides the two slots, __dict__ and __weakref__ give instances a dictionary and
    // weak-reference support.
    factory_ns["__slots__"] = py::make_tuple("_kernel_class", "_kernel_func", "__dict__", "__weakref__");
    // The factory class is not a module attribute and is reached only through r.factory.
    r.factory = zyv::install_class("KernelFactory", py::make_tuple(), kFactory, kModule, factory_ns).release().ptr();

    // The private functions are installed after the classes they work with.
    zyv::install_functions(m, kFunctions);

    // 17-18
    m.attr("kernel") = sim_cls.attr("wrap");
    // function is bound to KernelFunction's own wrap, next to kernel, which is SimulationKernel's
    // wrap.
    m.attr("function") = m.attr("KernelFunction").attr("wrap");
}
