// Loading the module: `copy`, the names of the IR module, numpy, the export
// list, the module functions, then the rule classes in order.
#include "rules.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_rules, m) {
    using namespace rules;
    m.doc() = "The ordering and timing rules of the kernel road.";
    State& s = state();
    s.globals = zyv::keep_namespace(m);

    m.attr("copy") = py::module_::import("copy");
    zyv::star_import(m, zyv::sibling(m, "_ir"));
    m.attr("np") = py::module_::import("numpy");

    zyv::set_all(m, {"BaseRule", "BranchRule", "TimingRule", "EnvelopeRule", "AddJumpRule", "WitiRule", "ReTagRule",
                     "PreConfigRule", "WtgAlign", "PlayDDRRule"});

    define_functions(m);

    py::object base = zyv::make_class("BaseRule", py::make_tuple(), base_rule_ns(), kModule);
    m.attr("BaseRule") = base;
    py::tuple bases = py::make_tuple(base);
    auto add = [&](const char* cls, py::dict ns) { m.attr(cls) = zyv::make_class(cls, bases, ns, kModule); };
    add("BranchRule", branch_rule_ns());
    add("TimingRule", timing_rule_ns());
    add("PreConfigRule", pre_config_rule_ns());
    add("EnvelopeRule", envelope_rule_ns());
    add("AddJumpRule", add_jump_rule_ns());
    add("JumpRule", jump_rule_ns());
    add("WitiRule", witi_rule_ns());
    add("WtgAlign", wtg_align_ns());
    add("ReTagRule", retag_rule_ns());
    add("PlayDDRRule", play_ddr_rule_ns());
}
