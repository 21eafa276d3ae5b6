// The kernel state and the parse cycle: construction, clear, parse, calls,
// the text form, de-indentation, the decorator, the simulator attachment and
// the scope kernels.
#include <zyv/road.hpp>
#include "kernel.hpp"

namespace kn {

namespace {

// Builds a new dict on every call, so each kernel's compile_params can be changed without touching
// another kernel's.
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
    for (N n : {N::EnvelopeRule, N::PreConfigRule, N::WitiRule, N::WtgAlign,
                        N::BranchRule, N::TimingRule, N::ReTagRule, N::AddJumpRule})
        rules.append(global(n));
    py::list checkers;
    for (N n : {N::OverlapChecker, N::EnvelopeChecker, N::FmsiChecker,
                        N::PlyChecker, N::DrstChecker, N::CapiChecker,
                        N::IRNumberChecker, N::TwoCapiChecker, N::EmptyWtgChecker})
        checkers.append(global(n));
    py::list optimizers;
    for (N n : {N::JumpImmOptimizer, N::PlyiAmpOptimizer, N::PlayDDROptimizer})
        optimizers.append(global(n));
    d["rules"] = rules;
    d["checkers"] = checkers;
    d["optimizers"] = optimizers;
    d["translate"] = global(N::NormalTranslator);
    return d;
}

// The positional arguments after the instance, as a tuple.
py::object args_after_self(const Call& c) {
    // Callers check that nargs is at least 1 before calling, so the size is never negative;
    // c.args[0] is the instance and is left out.
    py::object args = zyv::steal(PyTuple_New(c.nargs - 1));
    // PyTuple_SET_ITEM takes over the reference it is given, so each value gets a new reference
    // first and the tuple ends up owning it.
    for (Py_ssize_t i = 1; i < c.nargs; ++i) PyTuple_SET_ITEM(args.ptr(), i - 1, Py_NewRef(c.args[i]));
    return args;
}

// The parameter names of an ast.arg list, appended to `out`.
void arg_names(PyObject* args, std::vector<py::object>& out) {
    zyv::for_each(args, [&](const py::object& arg) { out.push_back(zyv::getattr(arg.ptr(), ZYV_NAME("arg"))); });
}

// The call values c (after the instance) against the parameters of the kernel
// function in self's syntax tree, as the interpreter binds a call, where the
// parse would drop a value or bind None in silence: a keyword that names no
// parameter, a value given by position (not None) and by
// keyword, a parameter without default that gets no value.  TypeError in the
// interpreter's words, under the name `qualname()` gives (asked only then).
// Positional-only parameters take keywords and keyword-only ones the
// positional values beyond the others, as the parse binds them; too many
// positional values are the parse's to report.
template <class Name>
void check_call(PyObject* self, const Call& c, Name qualname) {
    // No syntax tree or no arguments node means nothing to check against, and the call goes ahead
    // unchecked.
    py::object def = kernel_def(self);
    if (!def) return;
    py::object node = zyv::lookup_attr(def.ptr(), ZYV_NAME("args"));
    if (!node || !is_node(node.ptr(), refs().arguments)) return;
    // A *rest or **keywords parameter is the parse's to refuse.
    if (zyv::getattr(node.ptr(), ZYV_NAME("vararg")).ptr() != Py_None ||
        zyv::getattr(node.ptr(), ZYV_NAME("kwarg")).ptr() != Py_None)
        return;
    // Parameter names in binding order: positional-only, then ordinary, then keyword-only, so one
    // index covers every parameter.
    std::vector<py::object> names;
    arg_names(zyv::getattr(node.ptr(), ZYV_NAME("posonlyargs")).ptr(), names);
    arg_names(zyv::getattr(node.ptr(), ZYV_NAME("args")).ptr(), names);
    // Positions below n_positional can be filled by position; the keyword-only names come after
    // it.
    const size_t n_positional = names.size();
    arg_names(zyv::getattr(node.ptr(), ZYV_NAME("kwonlyargs")).ptr(), names);
    Py_ssize_t n_defaults = PyObject_Length(zyv::getattr(node.ptr(), ZYV_NAME("defaults")).ptr());
    if (n_defaults < 0) throw py::error_already_set();
    std::vector<bool> has_default(names.size(), false);
    // Defaults belong to the last positional parameters. With 3 positional and 1 default, i=2
    // gives 2+1>=3 (has a default), while i=1 gives 1+1<3 (none).
    for (size_t i = 0; i < n_positional; ++i) has_default[i] = i + static_cast<size_t>(n_defaults) >= n_positional;
    size_t k = n_positional;
    // kw_defaults holds one entry per keyword-only parameter, and None marks one with no default;
    // k walks those slots from n_positional.
    zyv::for_each(zyv::getattr(node.ptr(), ZYV_NAME("kw_defaults")).ptr(), [&](const py::object& d) {
        if (k < names.size()) has_default[k++] = d.ptr() != Py_None;
    });

    // The number of values passed by position, not counting the instance.
    const size_t n_values = static_cast<size_t>(c.nargs - 1);
    std::vector<bool> given(names.size(), false);
    // Positional values fill slots in order. Values beyond the positional parameters fall on
    // keyword-only slots, and any beyond all names are left for the parse to report.
    for (size_t i = 0; i < names.size() && i < n_values; ++i) given[i] = true;
    for (Py_ssize_t j = 0; j < c.nkw(); ++j) {
        PyObject* kwname = c.kwname(j);
        size_t slot = names.size();
        // The first parameter whose name equals the keyword wins; slot stays at names.size() when
        // none matches.
        for (size_t i = 0; i < names.size() && slot == names.size(); ++i)
            if (equal(kwname, names[i].ptr())) slot = i;
        // qualname() is called only here and in the other raises, so the name is worked out only
        // when an error is reported.
        if (slot == names.size()) zyv::raise_unexpected_kw(qualname().c_str(), kwname);
        // A positional None leaves the parameter to its keyword value.
        if (slot < n_values && c.args[slot + 1] != Py_None)
            zyv::raise_multiple(qualname().c_str(), std::string(zyv::utf8(kwname)).c_str());
        // A keyword that follows a positional None still marks the slot as given, so it is never
        // reported as missing.
        given[slot] = true;
    }
    // Gathers every parameter in [from, to) that got no value and has no default, then raises one
    // TypeError that names them all; an empty list returns without raising.
    auto missing = [&](size_t from, size_t to, const char* kind) {
        std::vector<std::string> absent;
        for (size_t i = from; i < to; ++i)
            if (!given[i] && !has_default[i]) absent.emplace_back(zyv::utf8(names[i].ptr()));
        if (absent.empty()) return;
        std::vector<const char*> texts;
        for (const std::string& a : absent) texts.push_back(a.c_str());
        zyv::raise_missing(qualname().c_str(), zyv::quoted_names(texts.data(), texts.size()), texts.size(), kind);
    };
    // Missing positional parameters are reported before keyword-only ones, so only the positional
    // error shows when both are absent.
    missing(0, n_positional, "positional");
    missing(n_positional, names.size(), "keyword-only");
}

// Resets only the per-parse tables and counters. instr_target_map, jail_tag, compile_params and
// pass_params are left alone, so a clear keeps them.
void reset_tables(PyObject* self) {
    zyv::setattr(self, ZYV_NAME("var_symbol"), py::dict().ptr());
    zyv::setattr(self, ZYV_NAME("frame_symbol"), py::dict().ptr());
    zyv::setattr(self, ZYV_NAME("frame_idx"), py::int_(0).ptr());
    zyv::setattr(self, ZYV_NAME("envelope_symbol"), py::dict().ptr());
    zyv::setattr(self, ZYV_NAME("register_symbol"), py::dict().ptr());
    zyv::setattr(self, ZYV_NAME("register_idx"), py::int_(0).ptr());
    zyv::setattr(self, ZYV_NAME("instruction_list"), new_list().ptr());
}
}  // namespace

// ------------------------------------------------------------------ Kernel
py::object kernel_init(const Call& c) {
    const auto a = zyv::bound(c, kKernelInit);
    PyObject* self = c.self();
    // a[0] to a[2] are the function, its positional values and its keyword values; any one that is
    // not given becomes None.
    PyObject* func = zyv::or_default(a[0], Py_None);
    py::object src, tree, name;
    if (func != Py_None) {
        Source source = source_at_construction(self, func);
        src = std::move(source.src);
        tree = std::move(source.tree);
        name = zyv::getattr(func, ZYV_NAME("__name__"));
    } else {
        src = py::none();
        // A kernel with no function gets an ast Constant(None) as its tree and an empty name in
        // place of parsed source.
        tree = zyv::call(refs().Constant, Py_None);
        name = py::str("");
    }
    zyv::setattr(self, ZYV_NAME("name"), name.ptr());
    // A top-level kernel is its own parent; scope_init sets parent to the kernel it was made from.
    zyv::setattr(self, ZYV_NAME("parent"), self);
    zyv::setattr(self, ZYV_NAME("func_args"), zyv::or_default(a[1], Py_None));
    zyv::setattr(self, ZYV_NAME("func_kwargs"), zyv::or_default(a[2], Py_None));
    zyv::setattr(self, ZYV_NAME("top_src"), src.ptr());
    zyv::setattr(self, ZYV_NAME("top_node"), tree.ptr());
    // The tables are set before the other attributes so the kernel starts in the same state that
    // clear() leaves it in.
    reset_tables(self);
    zyv::setattr(self, ZYV_NAME("instr_target_map"), py::dict().ptr());
    zyv::setattr(self, ZYV_NAME("jail_tag"), py::dict().ptr());
    zyv::setattr(self, ZYV_NAME("compile_params"), default_compile_params().ptr());
    zyv::setattr(self, ZYV_NAME("pass_params"), default_pass_params().ptr());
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
    // Goes through reset_tables only; a subclass that adds state does its own clear, as sim_clear
    // does.
    reset_tables(c.self());
    return py::none();
}

py::object kernel_parse(const Call& c) {
    zyv::no_args(c, "Kernel.parse");
    PyObject* self = c.self();
    // The scope object lasts for the whole parse, and may_assign is set on it before the tree is
    // parsed.
    ParseScope scope;
    // Called as a method so that a subclass's clear also runs, such as the one that resets the
    // simulator.
    zyv::call_method(self, ZYV_NAME("clear"));
    py::object src = zyv::getattr(self, ZYV_NAME("top_src"));
    if (PyUnicode_CheckExact(src.ptr())) {
        // PyUnicode_Find returns -1 when ":=" is absent and -2 on error. So may_assign is true
        // only when the source text has ":=" somewhere, in code or not.
        Py_ssize_t at = PyUnicode_Find(src.ptr(), ZYV_NAME(":="), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw py::error_already_set();
        // A top_src that is not exactly a str, for example None, leaves may_assign as the scope
        // set it.
        scope.may_assign = at >= 0;
    }
    // The tree is built again from the source on every parse and replaces top_node, so any earlier
    // tree is not reused.
    py::object tree = parse_again(self, src.ptr());
    zyv::setattr(self, ZYV_NAME("top_node"), tree.ptr());
    visit(self, tree.ptr());
    // The result is the instruction_list attribute after own_instructions has run on the kernel.
    own_instructions(self);
    return zyv::getattr(self, ZYV_NAME("instruction_list"));
}

py::object kernel_show(const Call& c) {
    zyv::no_args(c, "Kernel.show");
    return py::none();
}

py::object kernel_call(const Call& c) {
    if (c.nargs < 1) zyv::raise_missing(kKernelCall.qualname, "'self'", 1);
    PyObject* self = c.self();
    // Checks the binding before func_args and func_kwargs are replaced, so a call that raises
    // leaves the kernel's stored arguments as they were.
    check_call(self, c, [&] { return std::string(zyv::utf8(zyv::text(zyv::getattr(self, ZYV_NAME("name")).ptr()).ptr())); });
    py::object args = args_after_self(c);
    py::dict kwargs = c.kwargs();
    zyv::setattr(self, ZYV_NAME("func_args"), args.ptr());
    zyv::setattr(self, ZYV_NAME("func_kwargs"), kwargs.ptr());
    // Called as a method so that an overriding parse, for example a simulation kernel's, runs and
    // its result is returned.
    return zyv::call_method(self, ZYV_NAME("parse"));
}

py::object kernel_repr(const Call& c) {
    zyv::no_args(c, "Kernel.__repr__");
    py::object name = zyv::getattr(c.self(), ZYV_NAME("name"));
    py::str text = zyv::text(name.ptr());
    // The text form is "<ClassName:name>", with a str() of the name for a name that is not a str.
    py::object cls_name = zyv::steal(PyType_GetName(Py_TYPE(c.self())));
    return zyv::steal(PyUnicode_FromFormat("<%U:%U>", cls_name.ptr(), text.ptr()));
}

// The blanks that begin the text are removed, and as many after every line
// feed that is followed by at least that many.
py::object remove_tabs(const Call& c) {
    const auto a = zyv::bound(c, kRemoveTabs);
    PyObject* source = a[0];
    if (!PyUnicode_Check(source)) zyv::raise(PyExc_TypeError, "source must be str, not " + zyv::type_name(source));
    if (PyUnicode_READY(source) < 0) throw py::error_already_set();
    // n counts spaces only; a tab or any other blank at the start ends the count.
    Py_ssize_t len = PyUnicode_GET_LENGTH(source), n = 0;
    int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    while (n < len && PyUnicode_READ(kind, data, n) == ' ') ++n;
    // Text that does not begin with a space is returned as the same object.
    if (n == 0) return zyv::borrow(source);
    py::object rest = zyv::steal(PyUnicode_Substring(source, n, len));
    // Example with n=2: "  a\n    b\n c" becomes "a\n  b\n c". The line with only one space keeps
    // it, because "\n" followed by two spaces does not match there.
    std::string pattern = "\n" + std::string(static_cast<size_t>(n), ' ');
    py::object from = str(pattern), to = str("\n");
    return zyv::steal(PyUnicode_Replace(rest.ptr(), from.ptr(), to.ptr(), -1));
}

// ------------------------------------------------------------------ decorator
py::object kernel_wrap(const Call& c) {
    const auto a = zyv::bound(c, kKernelWrap);
    // c.self() here is the kernel class that was used as the decorator, and it is stored on the
    // wrapper along with the function.
    py::object wrapper = zyv::steal(PyObject_CallNoArgs(refs().factory));
    zyv::setattr(wrapper.ptr(), ZYV_NAME("_kernel_class"), c.self());
    zyv::setattr(wrapper.ptr(), ZYV_NAME("_kernel_func"), a[0]);
    // functools-style wraps copies the function's name, docs and qualname onto the wrapper, and
    // the wrapper is returned in the function's place.
    py::object wraps = zyv::call(global(N::wraps).ptr(), a[0]);
    return zyv::call(wraps.ptr(), wrapper.ptr());
}

// A call of the decorated function: a new kernel of the class, parsed once.
py::object wrapper_call(const Call& c) {
    if (c.nargs < 1) zyv::raise_missing(kFactoryCall.qualname, "'self'", 1);
    PyObject* self = c.self();
    py::object cls = zyv::getattr(self, ZYV_NAME("_kernel_class"));
    py::object func = zyv::getattr(self, ZYV_NAME("_kernel_func"));
    py::object args = args_after_self(c);
    py::dict kwargs = c.kwargs();
    // Each call builds a fresh kernel, so no state from earlier calls carries over between calls
    // of the decorated function.
    py::object k = zyv::call(cls.ptr(), func.ptr(), args.ptr(), kwargs.ptr());
    // The binding is checked on the new kernel's tree. The function's __qualname__ names it in
    // errors, with the kernel's name as the fallback.
    check_call(k.ptr(), c, [&] {
        py::object qualname = zyv::lookup_attr(func.ptr(), ZYV_NAME("__qualname__"));
        if (!qualname || !PyUnicode_Check(qualname.ptr())) qualname = zyv::text(zyv::getattr(k.ptr(), ZYV_NAME("name")).ptr());
        return std::string(zyv::utf8(qualname.ptr()));
    });
    // The result of parse is discarded; the caller gets the parsed kernel itself.
    zyv::call_method(k.ptr(), ZYV_NAME("parse"));
    return k;
}

// Bound like a function when stored on a class.
py::object wrapper_get(const Call& c) {
    if (c.nargs < 2) zyv::raise(PyExc_TypeError, "__get__ expected at least 1 argument");
    PyObject* obj = c.args[1];
    // Looked up on the class rather than an instance, the wrapper is returned as it is.
    if (obj == Py_None) return zyv::borrow(c.self());
    return zyv::steal(PyMethod_New(c.self(), obj));
}

py::object create_scope(const Call& c) {
    zyv::no_args(c, "Kernel.create_scope");
    py::object scope_cls = global(N::ScopeKernel);
    // Passing self lets from_kernel take this kernel's name, tables and parameters into the new
    // scope.
    return zyv::call_method(scope_cls.ptr(), ZYV_NAME("from_kernel"), c.self());
}

// ------------------------------------------------------------------ metaclass
py::object meta_init(const Call& c) {
    const auto a = zyv::bound(c, kMetaInit);
    PyObject* argv[] = {a[0], a[1], a[2]};
    // Hands the three class-creation arguments to the next __init__ after KORWaveKernel in the
    // method order.
    zyv::call_next(refs().KORWaveKernel, c.self(), ZYV_NAME("__init__"), argv, 3, nullptr);
    return py::none();
}

// ------------------------------------------------------------------ simulator
py::object mixin_init(const Call& c) {
    if (c.nargs < 1) zyv::raise_missing(kMixinInit.qualname, "'self'", 1);
    // Every instance starts with WaveTimingSimulator as its simulator class until the Simulator
    // setter replaces it.
    zyv::setattr(c.self(), ZYV_NAME("_Simulator"), global(N::WaveTimingSimulator).ptr());
    return py::none();
}
py::object mixin_Simulator_get(const Call& c) {
    zyv::no_args(c, "Simulator");
    return zyv::getattr(c.self(), ZYV_NAME("_Simulator"));
}
py::object mixin_Simulator_set(const Call& c) {
    zyv::need_args(c, 2, "Simulator");
    zyv::setattr(c.self(), ZYV_NAME("_Simulator"), c.args[1]);
    py::object cached = zyv::getattr(c.self(), ZYV_NAME("_simulator"));
    // The cache of _simulator is cleared so the next simulator access builds an instance of the
    // new class, not the one cached earlier.
    zyv::call_method(cached.ptr(), ZYV_NAME("cache_clear"));
    return py::none();
}
py::object mixin_simulator(const Call& c) {
    zyv::no_args(c, "simulator");
    // Goes through the cached _simulator, so repeated calls return the same simulator until the
    // cache is cleared.
    return zyv::call_method(c.self(), ZYV_NAME("_simulator"));
}
// The function behind the one-entry cache: Simulator(self).
py::object mixin_simulator_build(const Call& c) {
    zyv::no_args(c, "SimulateMixin._simulator");
    py::object sim_cls = zyv::getattr(c.self(), ZYV_NAME("Simulator"));
    // Read through the Simulator attribute, so a class set with the setter is the one constructed.
    return zyv::call(sim_cls.ptr(), c.self());
}

py::object sim_init(const Call& c) {
    const auto a = zyv::bound(c, kSimInit);
    PyObject* self = c.self();
    py::object init = zyv::getattr(refs().Kernel, ZYV_NAME("__init__"));
    // Kernel.__init__ is called by name with the three values, and the next __init__ in the method
    // order then runs with no arguments.
    zyv::call(init.ptr(), self, zyv::or_default(a[0], Py_None), zyv::or_default(a[1], Py_None),
              zyv::or_default(a[2], Py_None));
    zyv::call_next(refs().SimulationKernel, self, ZYV_NAME("__init__"), nullptr, 0, nullptr);
    zyv::setattr(self, ZYV_NAME("Simulator"), global(N::WaveTimingSimulator).ptr());
    return py::none();
}
py::object sim_clear(const Call& c) {
    zyv::no_args(c, "SimulationKernel.clear");
    // The tables are reset first, then the simulator is reset.
    zyv::call_next(refs().SimulationKernel, c.self(), ZYV_NAME("clear"), nullptr, 0, nullptr);
    py::object sim = zyv::getattr(c.self(), ZYV_NAME("simulator"));
    zyv::call_method(sim.ptr(), ZYV_NAME("reset"));
    return py::none();
}
py::object sim_parse(const Call& c) {
    zyv::no_args(c, "SimulationKernel.parse");
    py::object result = zyv::call_next(refs().SimulationKernel, c.self(), ZYV_NAME("parse"), nullptr, 0, nullptr);
    py::object sim = zyv::getattr(c.self(), ZYV_NAME("simulator"));
    // analyze runs only after a parse that did not raise, and parse's instruction list is still
    // what is returned.
    zyv::call_method(sim.ptr(), ZYV_NAME("analyze"));
    return result;
}

// ------------------------------------------------------------------ scopes
py::object scope_init(const Call& c) {
    const auto a = zyv::bound(c, kScopeInit);
    // The next __init__ runs with no arguments, then parent is set to the kernel this scope
    // belongs to.
    zyv::call_next(refs().ScopeKernel, c.self(), ZYV_NAME("__init__"), nullptr, 0, nullptr);
    zyv::setattr(c.self(), ZYV_NAME("parent"), a[0]);
    return py::none();
}

py::object scope_from_kernel(const Call& c) {
    const auto a = zyv::bound(c, kScopeFromKernel);
    PyObject* k = a[0];
    // Calling the class with k runs scope_init, so parent is k before the attributes are taken
    // over.
    py::object scope = zyv::call(c.self(), k);
    PyObject* s = scope.ptr();
    // The symbol tables and counters are taken from k, so names declared in the kernel are known
    // in the scope.
    for (PyObject* n : {ZYV_NAME("name"), ZYV_NAME("func_args"), ZYV_NAME("func_kwargs"), ZYV_NAME("top_src"),
                        ZYV_NAME("top_node"), ZYV_NAME("var_symbol"), ZYV_NAME("frame_symbol"),
                        ZYV_NAME("frame_idx"), ZYV_NAME("envelope_symbol"), ZYV_NAME("register_symbol"),
                        ZYV_NAME("register_idx")})
        zyv::setattr(s, n, zyv::getattr(k, n).ptr());
    // The scope gets an instruction list of its own, so instructions compiled in the scope are
    // kept apart from k's list.
    zyv::setattr(s, ZYV_NAME("instruction_list"), new_list().ptr());
    for (PyObject* n : {ZYV_NAME("instr_target_map"), ZYV_NAME("jail_tag"), ZYV_NAME("compile_params"),
                        ZYV_NAME("pass_params")})
        zyv::setattr(s, n, zyv::getattr(k, n).ptr());
    return scope;
}

}  // namespace kn
