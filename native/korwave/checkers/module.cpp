// The module's index: its functions and its checker classes as tables of
// member rows, then the loading: the names of the IR module, `copy`, the error
// classes, the export list, then the module functions and the checker classes
// in source order.
#include "checkers.hpp"

namespace chk {

using zyv::entry;
using zyv::row::function;
using zyv::row::method;

namespace {

// In Fn order.  The functions are bound to no object: their signatures read as
// a def's, "(start_index, IR_list)".
const zyv::Member kFunctions[F_FN_COUNT] = {
    function("count_nops", entry<count_nops_entry>, kCountNops,
             "1 plus the number of IRNop that directly follow IR_list[start_index] (at most 100 looked at)."),
    function("ir_calculate_time", entry<ir_calculate_time_entry>, kIrCalculateTime,
             "The padding count (cycles) after IR_list[index]."),
    function("append_error", entry<append_error_entry>, kAppendError,
             "Appends the error record of ir_list[index] (message msg, class error_type, code error_code)\n"
             "to error and returns error."),
    function("check_wait_time", entry<check_wait_time_entry>, kCheckWaitTime,
             "Reports into error the instructions whose padding is shorter than their issue; returns error."),
    function("check_overlap_time", entry<check_overlap_time_entry>, kCheckOverlapTime,
             "Checks the timing window of every fixed-duration instruction of ir_list; returns error."),
    function("check_limit", entry<check_limit_entry>, kCheckLimit,
             "Checks the instructions that follow ir_list[index] against its timing window; returns error."),
    function("drst_before_check", entry<drst_before_check_entry>, kDrstBeforeCheck,
             "One step of the frame-reset walk at ir_list[index]; returns (error, ir_before)."),
    function("two_capi_check", entry<two_capi_check_entry>, kTwoCapiCheck,
             "One step of the consecutive-capture walk at ir_list[index]; returns (error, ir_before)."),
    function("check_envelope", entry<check_envelope_entry>, kCheckEnvelope,
             "Tests the amplitude of the envelope ir_list[index]; returns (error, its length in samples)."),
    function("check_ply", entry<check_ply_entry>, kCheckPly,
             "Tests the amplitude and length of the immediate play ir_list[index]; returns error."),
};

// Binds the functions [first, last), kept for the life of the process for
// identity tests.
void add_functions(py::module_& m, unsigned first, unsigned last) {
    // Slot f of refs().fn is the one fn_now(f, own) reads, so this loop and the Fn enum must stay
    // in the same order as kFunctions.
    for (unsigned f = first; f < last; ++f)
        refs().fn[f].define(m, kFunctions[f].name, kFunctions[f].fn, zyv::unbound_doc(kFunctions[f]));
}

// Makes the classes [first, last): the docstring, __init__ and check_ir, then
// the class attributes, in this order; each class made by its base's metaclass.
void add_classes(py::module_& m, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
        // Each class is built from its row in kCheckers and its __init__ from kCheckerInits at the
        // same index.
        const CheckerRow& row = kCheckers[i];
        // EmptyWtgChecker alone gets an __init__ docstring; every other __init__ has none.
        const zyv::Member members[] = {
            method("__init__", kCheckerInits[i], i == C_EmptyWtg ? "Starts disabled: enable is False." : nullptr),
            row.check_ir,
        };
        py::dict ns;
        ns["__doc__"] = row.doc;
        // The members go into the namespace before the class exists, so make_class sees them as
        // ordinary class-body entries.
        zyv::install(ns, members);
        // Only BaseChecker defines these three lists. Its subclasses reach these same list objects
        // through attribute lookup unless something rebinds them.
        if (i == C_Base)
            for (const char* n : {"warnings_instruction", "error_instruction", "IR_list"}) ns[n] = py::list();
        // The class attribute IRNumberChecker's check is documented as testing against.
        if (i == C_IRNumber) ns["max_ir_number"] = 20480;
        // The base is fetched from the module by name, so it must already have been made by an
        // earlier iteration or call. BaseChecker comes first for that reason.
        py::tuple bases = row.base ? py::make_tuple(m.attr(row.base)) : py::tuple();
        // The metaclass is the type of the base, or type for a class with no base, as a class
        // statement would choose.
        py::handle meta = row.base ? py::handle(reinterpret_cast<PyObject*>(Py_TYPE(m.attr(row.base).ptr())))
                                   : py::handle(reinterpret_cast<PyObject*>(&PyType_Type));
        // The string given here becomes the class's module name.
        m.attr(row.name) = zyv::make_class(meta, row.name, bases, ns, "zyvdriver.korwave._checkers");
    }
}

}  // namespace

// In Checker order.
const CheckerRow kCheckers[C_COUNT] = {
    {"BaseChecker", nullptr, "A checker that tests nothing; check_ir returns a shallow copy of the list.",
     method("check_ir", entry<base_check_ir>, kBaseCheckIr, "A shallow copy of IR_list (a list).")},
    {"OverlapChecker", "BaseChecker",
     "Reports instructions that do not fit in the timing window of the fixed-duration instruction before them.",
     method("check_ir", entry<overlap_check_ir>, kOverlapCheckIr,
            "(a shallow copy of ir_list, error records) for the list ir_list.")},
    {"SequenceChecker", "BaseChecker", "A checker that tests nothing; check_ir returns a shallow copy of the list.",
     method("check_ir", entry<sequence_check_ir>, kSequenceCheckIr, "A shallow copy of ir_list (a list).")},
    {"EnvelopeChecker", "BaseChecker",
     "Tests envelope amplitudes and their total length, and takes the envelope definitions out of the list.",
     method("check_ir", entry<envelope_check_ir>, kEnvelopeCheckIr,
            "(ir_list without envelopes, error records) for the list ir_list.")},
    {"PlyChecker", "BaseChecker", "Tests the amplitude and length of every immediate play.",
     method("check_ir", entry<ply_check_ir>, kPlyCheckIr, "(ir_list, error records) for the list ir_list.")},
    {"DrstChecker", "BaseChecker", "Reports frame resets that follow neither a trigger wait nor a wait.",
     method("check_ir", entry<drst_check_ir>, kDrstCheckIr, "(ir_list, error records) for the list ir_list.")},
    {"CapiChecker", "BaseChecker", "Reports captures whose acquisition width is not a multiple of 16 ns.",
     method("check_ir", entry<capi_check_ir>, kCapiCheckIr, "(ir_list, error records) for the list ir_list.")},
    {"FmsiChecker", "BaseChecker", "Reports frame settings above 10 GHz.",
     method("check_ir", entry<fmsi_check_ir>, kFmsiCheckIr, "(ir_list, error records) for the list ir_list.")},
    {"IRNumberChecker", "BaseChecker", "Reports a list with more instructions than max_ir_number.",
     method("check_ir", entry<number_check_ir>, kNumberCheckIr, "(ir_list, error records) for the list ir_list.")},
    {"TwoCapiChecker", "BaseChecker", "Reports a capture that directly follows a capture.",
     method("check_ir", entry<two_capi_check_ir>, kTwoCapiCheckIr,
            "(ir_list, error records) for the list ir_list.")},
    {"EmptyWtgChecker", "BaseChecker",
     "Reports trigger waits without an external-memory play, once the list plays from external memory.",
     method("check_ir", entry<empty_wtg_check_ir>, kEmptyWtgCheckIr,
            "(ir_list, error records) for the list ir_list.")},
};

}  // namespace chk

namespace py = pybind11;

PYBIND11_MODULE(_checkers, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace chk;
    m.doc() =
        "The IR checkers: each tests an IR list against a limit of the instrument and returns the list for the "
        "next stage with its findings as error records.\n\nGuide: docs/compiling.md, docs/timing.md";
    // Keeps the module's namespace dict, from which names used at call time, such as the error
    // classes and the current function bindings, are read.
    refs().dict = zyv::keep_namespace(m);

    // Copies the public names of the sibling _ir module into this module, as from _ir import *
    // would.
    zyv::star_import(m, zyv::sibling(m, "_ir"));
    m.attr("copy") = py::module_::import("copy");
    py::module_ errors = py::module_::import(zyv::sibling(m, "_errors").c_str());
    // Stored as plain module attributes, so global(...) at report time returns whatever is bound
    // under these names then.
    for (const char* n : {"TimingError", "PlayError", "CaptureError"}) m.attr(n) = errors.attr(n);

    // __all__ lists only the checker classes; the module functions stay out of star imports.
    zyv::set_all(m, {"BaseChecker", "OverlapChecker", "EnvelopeChecker", "TwoCapiChecker", "SequenceChecker",
                     "PlyChecker", "DrstChecker", "CapiChecker", "FmsiChecker", "IRNumberChecker", "EmptyWtgChecker"});

    // Source order: the walk functions, the first checkers, the envelope and
    // play tests they call, then the remaining checkers.
    add_functions(m, F_count_nops, F_check_envelope);
    // The ranges are half-open over the Fn and Checker enums, so their order decides what lands in
    // each call: functions before check_envelope, checkers before DrstChecker, then the rest of
    // each.
    add_classes(m, C_Base, C_Drst);
    add_functions(m, F_check_envelope, F_FN_COUNT);
    add_classes(m, C_Drst, C_COUNT);
}
