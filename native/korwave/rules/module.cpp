// The module's index: its functions and its rule classes as tables of member
// rows, then the loading: `copy`, the names of the IR module, numpy, the export
// list, the module functions, then the rule classes in order.
#include "rules.hpp"

namespace rules {
namespace {

using zyv::entry;
using zyv::row::function;
using zyv::row::method;

// Every signature reads as a `def` writes it: "(self, ir_list, **kwargs)".
const zyv::Member kFunctions[] = {
    function("acq_olp_index", entry<acq_olp_index_body>, kAcqOlpIndex,
             "The overlap runs of ir_list: a new list of lists of positions of consecutive overlap instructions."),
    function("order_unfxir", entry<order_unfxir_body>, kOrderUnfxir,
             "Times a new shallow copy of ir_list[index].ir_sub with order_process and returns the copy."),
    function("order_process", entry<order_process_body>, kOrderProcess,
             "Sets the real wait (cycles) of every instruction of ir_list; returns ir_list."),
    function("calculate_real_wait_time", entry<calculate_real_wait_time_body>, kCalculateRealWaitTime,
             "Sets ir_list[index - 1].real_wait_time to its wait_time less the charge of ir_list[index] (cycles);\n"
             "returns ir_list."),
};

// No rule class has a docstring or a class attribute.
const zyv::Member kBaseRule[] = {
    method("__init__", entry<base_init>, "Starts with an empty ir_list."),
    method("order_ins", entry<base_order_ins>, kBaseOrderIns,
           "A shallow copy of ir_list (a list); keyword options are accepted and ignored."),
};
// Each rule table pairs an __init__ row with an order_ins row, and that row uses the same Params
// constant from rules.hpp as its body, so the declared signature and the argument binding cannot
// drift apart.
const zyv::Member kBranchRule[] = {
    method("__init__", entry<branch_init>),
    method("order_ins", entry<branch_order_ins>, kBranchOrderIns,
           "Moves each instruction after an instruction of unfixed duration into that one's ir_sub\n"
           "(pre-configuration ones excepted); returns the new top-level list."),
};
// The helper methods are rows of their own because timing_order_ins and insert reach them through
// the instance, and a subclass that replaces one is recognised by comparing against the member
// kept in Refs::Timing at the end of module loading.
const zyv::Member kTimingRule[] = {
    method("__init__", entry<timing_init>),
    method("order_ins", entry<timing_order_ins>, kTimingOrderIns,
           "Computes the real waits (cycles) of a copy of ir_list and of the nested lists, then returns\n"
           "the list with every gap filled by no-ops, delays or external-memory waits."),
    method("insert_ir", entry<insert_ir>, kInsertIr,
           "A new list of every instruction of ir_list_ordered followed by its padding."),
    method("append_preir", entry<append_preir>, kAppendPreir,
           "[ir] and the no-ops for wait_time less overhead (cycles); none for an envelope."),
    method("append_unfixir", entry<append_unfixir>, kAppendUnfixir,
           "A copy of ir with its ir_sub padded, followed by the padding of its real wait (cycles)."),
    method("append_fixir", entry<append_fixir>, kAppendFixir,
           "[ir] and its padding: an external-memory wait and three no-ops, a delay and three no-ops\n"
           "(five cycles or more), or no-ops."),
    method("append_overlapir", entry<append_overlapir>, kAppendOverlapir,
           "[ir] and the no-ops for real_wait_time less overhead (cycles)."),
    method("append_reconstitutionir", entry<append_reconstitutionir>, kAppendReconstitutionir,
           "Nothing to add: the instruction leaves the list (returns an empty string)."),
    method("order_overlap", entry<order_overlap_method>, kOrderOverlap,
           "Sorts each overlap run of the nested lists by descending wait_time, in place; returns\n"
           "ir_list_ordered."),
};
const zyv::Member kPreConfigRule[] = {
    method("__init__", entry<pre_config_init>),
    method("order_ins", entry<pre_config_order_ins>, kPreConfigOrderIns,
           "A new list with the pre-configuration instructions first, each group in its order."),
};
// Unlike the other list rules, this order_ins writes envelope_slice onto the instruction objects
// themselves; only the list it returns is new.
const zyv::Member kEnvelopeRule[] = {
    method("__init__", entry<envelope_init>),
    method("order_ins", entry<envelope_order_ins>, kEnvelopeOrderIns,
           "Gives each envelope its envelope_slice (samples, in list order) and returns a new list\n"
           "with the envelopes first."),
};
// The jump's target is the very head no-op object placed first in the header, not a copy, so the
// jump and the list share that instance.
const zyv::Member kAddJumpRule[] = {
    method("__init__", entry<add_jump_init>),
    method("order_ins", entry<add_jump_order_ins>, kAddJumpOrderIns,
           "ir_list between three no-ops and a jump back to the first of them followed by three no-ops."),
};
const zyv::Member kJumpRule[] = {
    method("__init__", entry<jump_init>),
    method("order_ins", entry<jump_order_ins>, kJumpOrderIns, "A shallow copy of ir_list."),
};
// A wait is dropped only when its wait_time property compares equal to 0; every other instruction
// keeps its place.
const zyv::Member kWitiRule[] = {
    method("__init__", entry<witi_init>),
    method("order_ins", entry<witi_order_ins>, kWitiOrderIns, "A new list without the waits of zero cycles."),
};
// Every trigger wait receives the same value object, either the keyword's or a single int 10 made
// for the call.
const zyv::Member kWtgAlign[] = {
    method("__init__", entry<wtg_align_init>),
    method("order_ins", entry<wtg_align_order_ins>, kWtgAlignOrderIns,
           "Sets every trigger wait's wait_time to the option trig_align_time (cycles, default 10);\n"
           "returns a new list."),
};
const zyv::Member kReTagRule[] = {
    method("__init__", entry<retag_init>),
    method("order_ins", entry<retag_order_ins>, kRetagOrderIns,
           "Gives each placeholder the tag of the next instruction that is not one, nested lists\n"
           "included; returns ir_list."),
};
// PlayDDRRule's order_ins, like ReTagRule's, is kept in Refs below so that an override on a
// subclass can be told from this module's method.
const zyv::Member kPlayDDRRule[] = {
    method("__init__", entry<ddr_init>, "Starts disabled: enable is False."),
    method("order_ins", entry<ddr_order_ins>, kDdrOrderIns,
           "Sets b_width of every external-memory play to the option ddr_play_bwidth (bytes per sample,\n"
           "default 2) and bit 0 of the mode of the first one under each trigger wait."),
};

}  // namespace
}  // namespace rules

namespace py = pybind11;

PYBIND11_MODULE(_rules, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace rules;
    m.doc() = "The ordering and timing rules of the kernel road.\n\nGuide: docs/compiling.md, docs/timing.md";
    // r.globals must be set before any rule runs, because every Ctx reads copy, the IR classes and
    // the module functions from this namespace on each call.
    Refs& r = refs();
    r.globals = zyv::keep_namespace(m);

    // copy is bound as a global, not used directly, so Ctx::copy follows a user's rebinding of the
    // name.
    m.attr("copy") = py::module_::import("copy");
    // The star import supplies PreIR through IRJumpImmNormal; the rules look these names up per
    // call, so one missing name raises NameError when a rule runs, not at import.
    zyv::star_import(m, zyv::sibling(m, "_ir"));
    m.attr("np") = py::module_::import("numpy");

    // JumpRule is installed below but not listed here, so a star import of this module does not
    // bring it in.
    zyv::set_all(m, {"BaseRule", "BranchRule", "TimingRule", "EnvelopeRule", "AddJumpRule", "WitiRule", "ReTagRule",
                     "PreConfigRule", "WtgAlign", "PlayDDRRule"});

    // Kept, so that a rule tells its own function behind a global name from a user's.
    zyv::OwnFunction* own[] = {&r.acq_olp_index, &r.order_unfxir, &r.order_process, &r.calculate_real_wait_time};
    // own[i] is paired with kFunctions[i] by index, so adding a module function needs a new Refs
    // slot and a row in the same position.
    static_assert(std::size(own) == std::size(kFunctions), "one kept function per row");
    // define records each function in its OwnFunction, which is how is_own_function later tells
    // this module's function from a user's rebinding of the global name.
    for (size_t i = 0; i < std::size(kFunctions); ++i)
        own[i]->define(m, kFunctions[i].name, kFunctions[i].fn, zyv::unbound_doc(kFunctions[i]));

    // BaseRule is the only class made with no bases; each class that add installs derives from it
    // through the one shared bases tuple.
    py::object base = zyv::install_class("BaseRule", py::make_tuple(), kBaseRule, kModule);
    m.attr("BaseRule") = base;
    py::tuple bases = py::make_tuple(base);
    // Each class is installed and then bound under the same name; the lambda returns the class so
    // its members can be kept.
    auto add = [&](const char* name, std::span<const zyv::Member> rows) {
        py::object cls = zyv::install_class(name, bases, rows, kModule);
        m.attr(name) = cls;
        return cls;
    };
    add("BranchRule", kBranchRule);
    // TimingRule's class object is held because its seven step methods are kept from it after all
    // classes exist.
    py::object timing = add("TimingRule", kTimingRule);
    add("PreConfigRule", kPreConfigRule);
    add("EnvelopeRule", kEnvelopeRule);
    add("AddJumpRule", kAddJumpRule);
    add("JumpRule", kJumpRule);
    add("WitiRule", kWitiRule);
    add("WtgAlign", kWtgAlign);
    // keep_member takes order_ins as the class holds it right after install, before any subclass
    // could shadow it.
    r.retag_order_ins = zyv::keep_member(add("ReTagRule", kReTagRule), "order_ins");
    r.ddr_order_ins = zyv::keep_member(add("PlayDDRRule", kPlayDDRRule), "order_ins");

    Refs::Timing& t = r.timing;
    // These slots must be filled before any TimingRule call: timing.cpp's Steps, built per call,
    // copies them, and finds_own_member compares the instance's method against them to choose
    // between the native body and a call through self.
    for (auto [slot, name] : {std::pair{&t.order_overlap, "order_overlap"}, {&t.insert_ir, "insert_ir"},
                              {&t.append_preir, "append_preir"}, {&t.append_unfixir, "append_unfixir"},
                              {&t.append_fixir, "append_fixir"}, {&t.append_overlapir, "append_overlapir"},
                              {&t.append_reconstitutionir, "append_reconstitutionir"}})
        *slot = zyv::keep_member(timing, name);
}
