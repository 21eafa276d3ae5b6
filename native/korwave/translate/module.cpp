// The module's index: its functions and its two translator classes as tables
// of member rows, then the loading: numpy, copy, the IR classes, the export
// list, the module functions, then the classes.
#include "translate.hpp"

namespace tr {
namespace {

using zyv::entry;
using zyv::row::function;
using zyv::row::method;
using zyv::row::staticmethod;

// The functions are bound to the module, as a method table's are: "($module, ...)".
const zyv::Member kFunctions[] = {
    function("count_nops", entry<count_nops_body>, kCountNops,
             "1 plus the number of IRNop that directly follow ir_list[start_index] (at most 100 looked at)."),
    function("ir_calculate_time", entry<calculate_time_body>, kCalculateTime,
             "The padding (cycles) left after ir_list[index]: the wait_time of the IRDelay right after a fixed-\n"
             "or unfixed-duration instruction, else count_nops(index, ir_list) for those and for pre-configuration\n"
             "(no-ops aside) and overlap instructions; 0 for any other."),
    function("unfold_ir", entry<unfold_body>, kUnfoldIr,
             "A new flat list of ir_list: each unfixed-duration instruction followed by fresh padding and its\n"
             "ir_sub; waits, data and fake instructions left out, each placeholder's tag passed to the next."),
};

const zyv::Member kNormalTranslator[] = {
    staticmethod("get_longest_len", entry<longest_body>, kGetLongestLen,
                 "The largest len() of the instructions of ir_list (characters of their text)."),
    method("gen_program", entry<gen_program_body>, kGenProgram,
           "The program text of ir_list, unfolded: every tag mapped to its line number (each instruction's\n"
           "index_map, kernel.instr_target_map), one padded line per instruction with its index comment."),
    method("get_envelope", entry<get_envelope_body>, kGetEnvelope,
           "(the envelope samples of ir_list as one float64 array, ir_list with its envelope instructions first)."),
    method("translate_ir", entry<normal_translate_body>, kNormalTranslateIr,
           "(envelope samples, program text) of ir_list (a list); the keyword kernel is required."),
};

const zyv::Member kPlayDDRTranslator[] = {
    staticmethod("get_arb", entry<get_arb_body>, kGetArb,
                 "Sets each waveform definition's offset (bytes: the running sum of samples times b_width, bytes\n"
                 "per sample); returns (their names, the other instructions)."),
    method("translate_ir", entry<ddr_translate_body>, kDDRTranslateIr,
           "(external-memory waveform names, program text) of ir_list (a list); keywords kernel (required)\n"
           "and ddr_play_bwidth (bytes per sample, default 2)."),
};

// The C body of a special method that a class defines as a method
// descriptor; null otherwise (every instruction then formats and measures
// itself through format() and len()).
PyCFunction body_of(py::handle cls, const char* name) {
    PyMethodDef* def =
        zyv::method_descr_def(zyv::own_member(reinterpret_cast<PyTypeObject*>(cls.ptr()), zyv::interned(name)));
    return def ? def->ml_meth : nullptr;
}

// A class namespace holding only its docstring.
py::dict with_doc(const char* doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    return ns;
}

}  // namespace
}  // namespace tr

namespace py = pybind11;

PYBIND11_MODULE(_translate, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace tr;
    m.doc() =
        "Translators of the kernel road: unfolding of nested instructions and program text.\n\n"
        "Guide: docs/compiling.md";
    Refs& r = refs();
    r.globals = zyv::keep_namespace(m);

    py::module_ np = py::module_::import("numpy");
    py::module_ copy = py::module_::import("copy");
    m.attr("np") = np;
    m.attr("copy") = copy;
    m.attr("TYPE_CHECKING") = py::module_::import("typing").attr("TYPE_CHECKING");

    py::module_ ir = py::module_::import(zyv::sibling(m, "_ir").c_str());
    for (int k = 0; k < kKinds; ++k) {
        py::object cls = ir.attr(kKindNames[k]);
        m.attr(kKindNames[k]) = cls;
        r.originals[k] = cls.release().ptr();
    }
    zyv::set_all(m, {"NormalTranslator", "PlayDDRTranslator"});

    py::object base = ir.attr("IRBase");
    r.base_format = body_of(base, "__format__");
    r.base_len = body_of(base, "__len__");
    r.abc_token = py::object(py::module_::import("abc").attr("get_cache_token")).release().ptr();

    // Kept, so that the module tells its own function behind a global name from a user's.
    zyv::OwnFunction* own[] = {&r.count_nops, &r.calculate_time, &r.unfold};
    static_assert(std::size(own) == std::size(kFunctions), "one kept function per row");
    for (size_t i = 0; i < std::size(kFunctions); ++i)
        own[i]->define(m, kFunctions[i].name, kFunctions[i].fn, zyv::member_doc(kFunctions[i]), true);

    py::object normal = zyv::install_class(
        "NormalTranslator", py::make_tuple(), kNormalTranslator, kModule,
        with_doc("Translates an IR list into (envelope data, program text)."));
    m.attr("NormalTranslator") = normal;
    // The function behind the static method, kept to tell it from an override.
    r.longest = zyv::getattr(normal.ptr(), ZYV_NAME("get_longest_len")).release().ptr();
    m.attr("PlayDDRTranslator") =
        zyv::install_class("PlayDDRTranslator", py::make_tuple(normal), kPlayDDRTranslator, kModule,
                           with_doc("Translates an IR list into (external-memory waveform names, program text)."));
}
