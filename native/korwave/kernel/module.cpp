// Loading the module: the names of its namespace in their order (kernel
// expressions evaluate in it), then the classes, then the decorator.
#include "kernel.hpp"

#include <deque>

namespace kn {
namespace {

const char* const kModule = "zyvdriver.korwave.kernel";

enum class Kind : unsigned char { method, property, rproperty, classmethod, staticmethod, cached };
struct Member {
    const char* name;
    Kind kind;
    zyv::FastFn fn;
    zyv::FastFn setter = nullptr;
    const char* sig = "self";
};
#define M(name, fn, ...) Member{name, Kind::method, zyv::entry<fn>, nullptr, __VA_ARGS__}
#define PROP(name, fn) Member{name, Kind::rproperty, zyv::entry<fn>}

// The operations of Kernel, in source order.
const Member kKernel[] = {
    M("__init__", kernel_init, "self, func=None, args=None, kwargs=None"),
    PROP("Simulator", kernel_Simulator),
    PROP("simulator", kernel_simulator),
    M("clear", kernel_clear),
    M("parse", kernel_parse),
    M("show", kernel_show),
    M("__call__", kernel_call, "self, *args, **kwargs"),
    M("__repr__", kernel_repr),
    Member{"_remove_tabs", Kind::staticmethod, zyv::entry<remove_tabs>, nullptr, "source"},
    M("_kernel_eval", kernel_eval_m, "self, node, locals_list"),
    M("_get_line_source", get_line_source, "self, node"),
    M("_raise_error", raise_error, "self, error_type, node, msg"),
    M("_is_repeat_symbol", is_repeat_symbol, "self, name"),
    M("_kv_func_precall", kv_func_precall, "self, node"),
    M("_kv_func_on_if", kv_func_on_if, "self, call_node, if_node, *args"),
    M("_kv_func_on_for", kv_func_on_for, "self, call_node, for_node, *args"),
    M("_get_annotation_type", get_annotation_type, "self, node"),
    M("_get_value_type", get_value_type, "self, node"),
    M("_get_compare_type", get_compare_type, "self, node"),
    M("_set_variable_symbol", set_variable_symbol, "self, _type, ins, node, sym"),
    M("_set_judge_symbol", set_judge_symbol, "self, left_node, right_node, node"),
    M("_handle_eq", handle_eq, "self, left_node, right_node, node"),
    M("_handle_gt", handle_other, "self, left_node, right_node, node"),
    M("_handle_lt", handle_other, "self, left_node, right_node, node"),
    M("_handle_in", handle_other, "self, left_node, right_node, node"),
    M("_handle_noteq", handle_other, "self, left_node, right_node, node"),
    M("_handle_gte", handle_other, "self, left_node, right_node, node"),
    M("_handle_lte", handle_other, "self, left_node, right_node, node"),
    M("visit_Subscript", visit_Subscript, "self, node"),
    M("visit_arg", visit_nothing, "self, node"),
    M("visit_Assign", visit_Assign, "self, node"),
    M("visit_AugAssign", visit_AugAssign, "self, node"),
    M("visit_AnnAssign", visit_AnnAssign, "self, node"),
    M("visit_Call", visit_Call, "self, node"),
    M("visit_BinOp", visit_BinOp, "self, node"),
    M("visit_Constant", visit_Constant, "self, node"),
    M("visit_Expr", visit_Expr, "self, node"),
    M("visit_Compare", visit_Compare, "self, node"),
    M("visit_If", visit_If, "self, node"),
    M("_judgment_jump", judgment_jump, "self, node"),
    M("_is_compile_loop_var", is_compile_loop_var, "self, node"),
    M("_is_compile_loop_func", is_compile_loop_func, "self, node"),
    M("visit_For", visit_For, "self, node"),
    M("visit_While", visit_While, "self, node"),
    M("visit_Return", visit_nothing, "self, node"),
    M("visit_FunctionDef", visit_FunctionDef, "self, node"),
    M("visit_arguments", visit_arguments, "self, node"),
    M("visit_Module", visit_Module, "self, node"),
    M("with_error", with_error, "self, error"),
    M("node_line", node_line, "self, error_ir"),
    Member{"wrap", Kind::classmethod, zyv::entry<kernel_wrap>, nullptr, "cls, func"},
    M("create_scope", create_scope),
};
const Member kSimulateMixin[] = {
    M("__init__", mixin_init, "self, *args, **kwargs"),
    Member{"Simulator", Kind::property, zyv::entry<mixin_Simulator_get>, zyv::entry<mixin_Simulator_set>},
    PROP("simulator", mixin_simulator),
    Member{"_simulator", Kind::cached, zyv::entry<mixin_simulator_build>},
};
const Member kMeta[] = {M("__init__", meta_init, "cls, name, bases, attrs")};
const Member kSimulationKernel[] = {
    M("__init__", sim_init, "self, func=None, args=None, kwargs=None"),
    M("clear", sim_clear),
    M("parse", sim_parse),
};
const Member kScopeKernel[] = {
    M("__init__", scope_init, "self, _kernel"),
    Member{"from_kernel", Kind::classmethod, zyv::entry<scope_from_kernel>, nullptr, "cls, _kernel"},
};

const char* doc_of(const Member& m) {
    static std::deque<std::string>* store = new std::deque<std::string>();
    store->push_back(std::string(m.name) + "(" + m.sig + ")\n--\n\n");
    return store->back().c_str();
}

template <size_t N>
py::dict namespace_of(const Member (&members)[N]) {
    py::dict ns;
    py::object lru_cache = G("lru_cache");
    for (const Member& m : members) {
        const char* doc = doc_of(m);
        switch (m.kind) {
            case Kind::method: zyv::def_method(ns, m.name, m.fn, doc); break;
            case Kind::property:
            case Kind::rproperty: zyv::def_property(ns, m.name, m.fn, m.setter); break;
            case Kind::classmethod: zyv::def_classmethod(ns, m.name, m.fn, doc); break;
            case Kind::staticmethod: zyv::def_staticmethod(ns, m.name, m.fn, doc); break;
            case Kind::cached: {
                // functools.lru_cache(maxsize=1) around the function: one cache
                // entry for the whole process, keyed by the kernel.
                py::object decorate = lru_cache(py::arg("maxsize") = 1);
                ns[m.name] = decorate(zyv::function(m.name, m.fn, doc));
                break;
            }
        }
    }
    return ns;
}

}  // namespace
}  // namespace kn

PYBIND11_MODULE(kernel, m) {
    using namespace kn;
    m.doc() =
        "The kernel front end: the `kernel` decorator and the `Kernel` syntax-tree visitor that compiles a "
        "restricted Python function into an IR list.";
    H.globals = PyModule_GetDict(m.ptr());
    Py_INCREF(H.globals);

    // 1-5: modules and helpers
    for (const char* n : {"copy", "inspect", "ast", "astor"}) m.attr(n) = py::module_::import(n);
    H.astor = py::object(m.attr("astor")).release().ptr();
    H.to_source = py::object(m.attr("astor").attr("to_source")).release().ptr();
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
    m.attr("KernelFunction") = py::module_::import("zyvdriver.korwave._functions").attr("KernelFunction");
    // 8: IR classes
    {
        py::module_ ir = py::module_::import("zyvdriver.korwave._ir");
        for (const char* n : {"IRBase", "IRWait", "IRJumpImmNormal", "IRJumpConditional", "IRMov", "IRJmov", "IRNop",
                              "IRJumpInside", "IRPlaceholder", "IRTimingPlaceholder"})
            m.attr(n) = ir.attr(n);
    }
    // 9-12: pass stages
    for (const char* mod : {"zyvdriver.korwave._rules", "zyvdriver.korwave._checkers",
                            "zyvdriver.korwave._optimizations", "zyvdriver.korwave._translate"})
        zyv::star_import(m, mod);
    // 13: the simulator
    {
        py::module_ sim = py::module_::import("zyvdriver.korwave._simulator");
        m.attr("WaveTimingSimulator") = sim.attr("WaveTimingSimulator");
        m.attr("SimulatorMeta") = sim.attr("SimulatorMeta");
    }
    // 14: the optional waveform library
    zyv::import_optional(m, "waveforms", "wf", "HAS_WAVEFORM");
    // 15
    zyv::set_all(m, {"kernel", "Kernel"});

    // 16: the classes
    py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    m.attr("KernelParseError") = zyv::make_class("KernelParseError", py::make_tuple(py::handle(PyExc_Exception)),
                                                 py::dict(), kModule);
    m.attr("SimulateMixin") = zyv::make_class("SimulateMixin", py::make_tuple(), namespace_of(kSimulateMixin), kModule);
    py::object meta = zyv::make_class("KORWaveKernel", py::make_tuple(type_type), namespace_of(kMeta), kModule);
    H.KORWaveKernel = meta.inc_ref().ptr();
    m.attr("KORWaveKernel") = meta;

    py::module_ ast = py::module_::import("ast");
    auto keep = [&](const char* n) { return py::object(ast.attr(n)).release().ptr(); };
    H.Module = keep("Module");
    H.Call = keep("Call");
    H.Attribute = keep("Attribute");
    H.Name = keep("Name");
    H.Constant = keep("Constant");
    H.Compare = keep("Compare");
    H.Assign = keep("Assign");
    H.BinOp = keep("BinOp");
    H.Subscript = keep("Subscript");
    H.Eq = keep("Eq");
    H.Gt = keep("Gt");
    H.Lt = keep("Lt");
    H.Load = keep("Load");
    H.load = zyv::steal(PyObject_CallNoArgs(H.Load)).release().ptr();
    H.ast_module = ast.inc_ref().ptr();
    H.ast_parse = keep("parse");
    H.builtin_compile = py::object(py::module_::import("builtins").attr("compile")).release().ptr();
    py::object node_visitor = ast.attr("NodeVisitor");
    H.nv_visit = zyv::type_dict(reinterpret_cast<PyTypeObject*>(node_visitor.ptr()))["visit"].ptr();
    Py_INCREF(H.nv_visit);
    H.kwnames_kernel = py::make_tuple("kernel").release().ptr();

    py::dict kns = namespace_of(kKernel);
    kns["max_frame"] = 16;
    kns["DefaultError"] = m.attr("KernelParseError");
    g_kernel_eval_member = py::object(kns["_kernel_eval"]).release().ptr();
    g_precall_member = py::object(kns["_kv_func_precall"]).release().ptr();
    keep_remove_tabs_member(py::object(kns["_remove_tabs"]).ptr());
    keep_source_originals();
    py::object kernel_cls = zyv::make_class(meta, "Kernel", py::make_tuple(node_visitor), kns, kModule);
    H.Kernel = kernel_cls.inc_ref().ptr();
    m.attr("Kernel") = kernel_cls;
    py::object sim_cls = zyv::make_class(meta, "SimulationKernel", py::make_tuple(m.attr("SimulateMixin"), kernel_cls),
                                         namespace_of(kSimulationKernel), kModule);
    H.SimulationKernel = sim_cls.inc_ref().ptr();
    m.attr("SimulationKernel") = sim_cls;
    py::object scope_cls =
        zyv::make_class(meta, "ScopeKernel", py::make_tuple(kernel_cls), namespace_of(kScopeKernel), kModule);
    H.ScopeKernel = scope_cls.inc_ref().ptr();
    m.attr("ScopeKernel") = scope_cls;

    // 17-18
    m.attr("kernel") = sim_cls.attr("wrap");
    m.attr("function") = m.attr("KernelFunction").attr("wrap");
}
