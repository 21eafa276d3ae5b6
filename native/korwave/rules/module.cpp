// Loading the module: `copy`, the names of the IR module, numpy, the export
// list, the module functions, then the rule classes in order.
#include "rules.hpp"

namespace py = pybind11;

namespace {

const char* const kAll[] = {"BaseRule",  "BranchRule", "TimingRule",    "EnvelopeRule", "AddJumpRule",
                            "WitiRule",  "ReTagRule",  "PreConfigRule", "WtgAlign",     "PlayDDRRule"};

// `from <package>._ir import *`
void star_import(py::module_ m, const std::string& module_name) {
    py::module_ src = py::module_::import(module_name.c_str());
    for (py::handle n : src.attr("__all__")) m.attr(n) = src.attr(n);
}

}  // namespace

PYBIND11_MODULE(_rules, m) {
    using namespace rules;
    m.doc() = "The ordering and timing rules of the kernel road.";
    State& s = state();
    s.globals = Py_NewRef(PyModule_GetDict(m.ptr()));  // kept for the life of the process

    py::module_ copy = py::module_::import("copy");
    m.attr("copy") = copy;
    s.copy_copy = py::object(copy.attr("copy")).release().ptr();
    std::string name = py::str(m.attr("__name__"));
    size_t dot = name.rfind('.');
    star_import(m, dot == std::string::npos ? "_ir" : name.substr(0, dot) + "._ir");
    m.attr("np") = py::module_::import("numpy");

    py::list all;
    for (const char* n : kAll) all.append(n);
    m.attr("__all__") = all;

    py::object acq = acq_olp_index_fn(), unfxir = order_unfxir_fn(), process = order_process_fn(),
               crwt = calculate_real_wait_time_fn();
    s.acq_olp_index = Py_NewRef(acq.ptr());
    s.order_process = Py_NewRef(process.ptr());
    s.calculate_real_wait_time = Py_NewRef(crwt.ptr());
    m.attr("acq_olp_index") = acq;
    m.attr("order_unfxir") = unfxir;
    m.attr("order_process") = process;
    m.attr("calculate_real_wait_time") = crwt;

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
