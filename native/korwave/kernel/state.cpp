// The kernel state and the parse cycle: construction, clear, parse, calls,
// the text form, de-indentation, the decorator, the simulator attachment and
// the scope kernels.
#include <zyv/road.hpp>
#include "kernel.hpp"

#include <zyv/cache.hpp>

namespace kn {

namespace {
using P1 = zyv::Params<1>;
using P3 = zyv::Params<3>;

py::object default_compile_params() {
    py::dict d;
    d["trig_align_time"] = 11;
    d["ddr_play_bwidth"] = 2;
    d["da_srate"] = zyv::road::kDefaultRate;
    d["ad_srate"] = zyv::road::kDefaultRate;
    d["base_clock"] = 32e-9;
    d["target_chnl_type"] = "da";
    return d;
}

// The stage classes of the defaults, looked up by name at every construction.
py::object default_pass_params() {
    py::dict d;
    py::list rules;
    for (PyObject* n : {ZYV_NAME("EnvelopeRule"), ZYV_NAME("PreConfigRule"), ZYV_NAME("WitiRule"), ZYV_NAME("WtgAlign"),
                        ZYV_NAME("BranchRule"), ZYV_NAME("TimingRule"), ZYV_NAME("ReTagRule"), ZYV_NAME("AddJumpRule")})
        rules.append(global(n));
    py::list checkers;
    for (PyObject* n : {ZYV_NAME("OverlapChecker"), ZYV_NAME("EnvelopeChecker"), ZYV_NAME("FmsiChecker"),
                        ZYV_NAME("PlyChecker"), ZYV_NAME("DrstChecker"), ZYV_NAME("CapiChecker"),
                        ZYV_NAME("IRNumberChecker"), ZYV_NAME("TwoCapiChecker"), ZYV_NAME("EmptyWtgChecker")})
        checkers.append(global(n));
    py::list optimizers;
    for (PyObject* n : {ZYV_NAME("JumpImmOptimizer"), ZYV_NAME("PlyiAmpOptimizer"), ZYV_NAME("PlayDDROptimizer")})
        optimizers.append(global(n));
    d["rules"] = rules;
    d["checkers"] = checkers;
    d["optimizers"] = optimizers;
    d["translate"] = G("NormalTranslator");
    return d;
}

// The positional arguments after the instance, as a tuple.
py::object args_after_self(const Call& c) {
    py::object args = zyv::steal(PyTuple_New(c.nargs - 1));
    for (Py_ssize_t i = 1; i < c.nargs; ++i) PyTuple_SET_ITEM(args.ptr(), i - 1, Py_NewRef(c.args[i]));
    return args;
}

void reset_tables(PyObject* self) {
    SET(self, "var_symbol", py::dict().ptr());
    SET(self, "frame_symbol", py::dict().ptr());
    SET(self, "frame_idx", py::int_(0).ptr());
    SET(self, "envelope_symbol", py::dict().ptr());
    SET(self, "register_symbol", py::dict().ptr());
    SET(self, "register_idx", py::int_(0).ptr());
    SET(self, "instruction_list", new_list().ptr());
}
}  // namespace

// ------------------------------------------------------------------ Kernel
py::object kernel_init(const Call& c) {
    static const P3 p{"Kernel.__init__", true, 0, {"func", "args", "kwargs"}};
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    zyv::GcPause pause;
    PyObject* self = c.self();
    PyObject* func = zyv::or_default(a[0], Py_None);
    py::object src, tree, name;
    if (func != Py_None) {
        Source source = source_at_construction(self, func);
        src = std::move(source.src);
        tree = std::move(source.tree);
        name = A(func, "__name__");
    } else {
        src = py::none();
        tree = zyv::call(H.Constant, Py_None);
        name = py::str("");
    }
    SET(self, "name", name.ptr());
    SET(self, "parent", self);
    SET(self, "func_args", zyv::or_default(a[1], Py_None));
    SET(self, "func_kwargs", zyv::or_default(a[2], Py_None));
    SET(self, "top_src", src.ptr());
    SET(self, "top_node", tree.ptr());
    reset_tables(self);
    SET(self, "instr_target_map", py::dict().ptr());
    SET(self, "jail_tag", py::dict().ptr());
    SET(self, "compile_params", default_compile_params().ptr());
    SET(self, "pass_params", default_pass_params().ptr());
    return py::none();
}

py::object kernel_Simulator(const Call& c) {
    zyv::no_args(c, "Simulator");
    return zyv::steal(PyObject_CallNoArgs(PyExc_NotImplementedError));
}
py::object kernel_simulator(const Call& c) {
    zyv::no_args(c, "simulator");
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object kernel_clear(const Call& c) {
    zyv::no_args(c, "Kernel.clear");
    reset_tables(c.self());
    return py::none();
}

py::object kernel_parse(const Call& c) {
    zyv::no_args(c, "Kernel.parse");
    zyv::GcPause pause;
    PyObject* self = c.self();
    ParseScope scope;
    CALL(self, "clear");
    py::object src = A(self, "top_src");
    py::object tree = parse_again(self, src.ptr());
    SET(self, "top_node", tree.ptr());
    visit(self, tree.ptr());
    return A(self, "instruction_list");
}

py::object kernel_show(const Call& c) {
    zyv::no_args(c, "Kernel.show");
    return py::none();
}

py::object kernel_call(const Call& c) {
    if (c.nargs < 1) zyv::raise_missing("Kernel.__call__", "'self'", 1);
    PyObject* self = c.self();
    py::object args = args_after_self(c);
    py::dict kwargs = c.kwargs();
    SET(self, "func_args", args.ptr());
    SET(self, "func_kwargs", kwargs.ptr());
    return CALL(self, "parse");
}

py::object kernel_repr(const Call& c) {
    zyv::no_args(c, "Kernel.__repr__");
    py::object name = A(c.self(), "name");
    py::str text = zyv::text(name.ptr());
    py::object cls_name = zyv::steal(PyType_GetName(Py_TYPE(c.self())));
    return zyv::steal(PyUnicode_FromFormat("<%U:%U>", cls_name.ptr(), text.ptr()));
}

// The blanks that begin the text are removed, and as many after every line
// feed that is followed by at least that many.
py::object remove_tabs(const Call& c) {
    static const P1 p{"_remove_tabs", false, 1, {"source"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject* source = a[0];
    if (!PyUnicode_Check(source)) zyv::raise(PyExc_TypeError, "source must be str, not " + zyv::type_name(source));
    if (PyUnicode_READY(source) < 0) throw py::error_already_set();
    Py_ssize_t len = PyUnicode_GET_LENGTH(source), n = 0;
    int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    while (n < len && PyUnicode_READ(kind, data, n) == ' ') ++n;
    if (n == 0) return zyv::borrow(source);
    py::object rest = zyv::steal(PyUnicode_Substring(source, n, len));
    std::string pattern = "\n" + std::string(static_cast<size_t>(n), ' ');
    py::object from = str(pattern), to = str("\n");
    return zyv::steal(PyUnicode_Replace(rest.ptr(), from.ptr(), to.ptr(), -1));
}

// ------------------------------------------------------------------ decorator
py::object kernel_wrap(const Call& c) {
    static const P1 p{"Kernel.wrap", true, 1, {"func"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    static PyObject* wrapper_cls = make_wrapper_class().release().ptr();
    py::object wrapper = zyv::steal(PyObject_CallNoArgs(wrapper_cls));
    SET(wrapper.ptr(), "_kernel_class", c.self());
    SET(wrapper.ptr(), "_kernel_func", a[0]);
    py::object wraps = zyv::call(G("wraps").ptr(), a[0]);
    return zyv::call(wraps.ptr(), wrapper.ptr());
}

// A call of the decorated function: a new kernel of the class, parsed once.
py::object wrapper_call(const Call& c) {
    if (c.nargs < 1) zyv::raise_missing("wrapper", "'self'", 1);
    PyObject* self = c.self();
    py::object cls = A(self, "_kernel_class");
    py::object func = A(self, "_kernel_func");
    py::object args = args_after_self(c);
    py::dict kwargs = c.kwargs();
    py::object k = zyv::call(cls.ptr(), func.ptr(), args.ptr(), kwargs.ptr());
    CALL(k.ptr(), "parse");
    return k;
}

// Bound like a function when stored on a class.
py::object wrapper_get(const Call& c) {
    if (c.nargs < 2) zyv::raise(PyExc_TypeError, "__get__ expected at least 1 argument");
    PyObject* obj = c.args[1];
    if (obj == Py_None) return zyv::borrow(c.self());
    return zyv::steal(PyMethod_New(c.self(), obj));
}

py::object make_wrapper_class() {
    py::dict ns;
    ns["__slots__"] = py::make_tuple("_kernel_class", "_kernel_func", "__dict__", "__weakref__");
    ns["__doc__"] = "A kernel factory: every call builds a new kernel from the function and parses it.";
    zyv::def_method(ns, "__call__", zyv::entry<wrapper_call>);
    zyv::def_method(ns, "__get__", zyv::entry<wrapper_get>);
    return zyv::make_class("KernelFactory", py::make_tuple(), ns, "zyvdriver.korwave.kernel");
}

py::object create_scope(const Call& c) {
    zyv::no_args(c, "Kernel.create_scope");
    py::object scope_cls = G("ScopeKernel");
    return zyv::call_method(scope_cls.ptr(), ZYV_NAME("from_kernel"), c.self());
}

// ------------------------------------------------------------------ metaclass
py::object meta_init(const Call& c) {
    static const P3 p{"KORWaveKernel.__init__", true, 3, {"name", "bases", "attrs"}};
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    PyObject* argv[] = {a[0], a[1], a[2]};
    zyv::call_next(H.KORWaveKernel, c.self(), ZYV_NAME("__init__"), argv, 3, nullptr);
    return py::none();
}

// ------------------------------------------------------------------ simulator
py::object mixin_init(const Call& c) {
    if (c.nargs < 1) zyv::raise_missing("SimulateMixin.__init__", "'self'", 1);
    SET(c.self(), "_Simulator", G("WaveTimingSimulator").ptr());
    return py::none();
}
py::object mixin_Simulator_get(const Call& c) {
    zyv::no_args(c, "Simulator");
    return A(c.self(), "_Simulator");
}
py::object mixin_Simulator_set(const Call& c) {
    zyv::need_args(c, 2, "Simulator");
    SET(c.self(), "_Simulator", c.args[1]);
    py::object cached = A(c.self(), "_simulator");
    zyv::call_method(cached.ptr(), ZYV_NAME("cache_clear"));
    return py::none();
}
py::object mixin_simulator(const Call& c) {
    zyv::no_args(c, "simulator");
    return CALL(c.self(), "_simulator");
}
// The function behind the one-entry cache: Simulator(self).
py::object mixin_simulator_build(const Call& c) {
    zyv::no_args(c, "SimulateMixin._simulator");
    py::object sim_cls = A(c.self(), "Simulator");
    zyv::CallerGc as_caller;
    return zyv::call(sim_cls.ptr(), c.self());
}

py::object sim_init(const Call& c) {
    static const P3 p{"SimulationKernel.__init__", true, 0, {"func", "args", "kwargs"}};
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    PyObject* self = c.self();
    py::object init = A(H.Kernel, "__init__");
    zyv::call(init.ptr(), self, zyv::or_default(a[0], Py_None), zyv::or_default(a[1], Py_None),
              zyv::or_default(a[2], Py_None));
    zyv::call_next(H.SimulationKernel, self, ZYV_NAME("__init__"), nullptr, 0, nullptr);
    SET(self, "Simulator", G("WaveTimingSimulator").ptr());
    return py::none();
}
py::object sim_clear(const Call& c) {
    zyv::no_args(c, "SimulationKernel.clear");
    zyv::call_next(H.SimulationKernel, c.self(), ZYV_NAME("clear"), nullptr, 0, nullptr);
    py::object sim = A(c.self(), "simulator");
    zyv::call_method_as_caller(sim.ptr(), ZYV_NAME("reset"));
    return py::none();
}
py::object sim_parse(const Call& c) {
    zyv::no_args(c, "SimulationKernel.parse");
    py::object result = zyv::call_next(H.SimulationKernel, c.self(), ZYV_NAME("parse"), nullptr, 0, nullptr);
    py::object sim = A(c.self(), "simulator");
    zyv::call_method_as_caller(sim.ptr(), ZYV_NAME("analyze"));
    return result;
}

// ------------------------------------------------------------------ scopes
py::object scope_init(const Call& c) {
    static const P1 p{"ScopeKernel.__init__", true, 1, {"_kernel"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    zyv::call_next(H.ScopeKernel, c.self(), ZYV_NAME("__init__"), nullptr, 0, nullptr);
    SET(c.self(), "parent", a[0]);
    return py::none();
}

py::object scope_from_kernel(const Call& c) {
    static const P1 p{"ScopeKernel.from_kernel", true, 1, {"_kernel"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject* k = a[0];
    py::object scope = zyv::call(c.self(), k);
    PyObject* s = scope.ptr();
    for (PyObject* n : {ZYV_NAME("name"), ZYV_NAME("func_args"), ZYV_NAME("func_kwargs"), ZYV_NAME("top_src"),
                        ZYV_NAME("top_node"), ZYV_NAME("var_symbol"), ZYV_NAME("frame_symbol"),
                        ZYV_NAME("frame_idx"), ZYV_NAME("envelope_symbol"), ZYV_NAME("register_symbol"),
                        ZYV_NAME("register_idx")})
        set(s, n, attr(k, n).ptr());
    SET(s, "instruction_list", new_list().ptr());
    for (PyObject* n : {ZYV_NAME("instr_target_map"), ZYV_NAME("jail_tag"), ZYV_NAME("compile_params"),
                        ZYV_NAME("pass_params")})
        set(s, n, attr(k, n).ptr());
    return scope;
}

}  // namespace kn
