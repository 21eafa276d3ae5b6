// Loading the module: the names of the IR module, `copy`, the error classes,
// the export list, then the module functions and the checker classes in order.
#include "checkers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_checkers, m) {
    m.doc() =
        "The IR checkers: each tests an IR list against a limit of the instrument and returns the list for the "
        "next stage with its findings as error records.";
    chk::refs().dict = zyv::keep_namespace(m);

    zyv::star_import(m, zyv::sibling(m, "_ir"));
    m.attr("copy") = py::module_::import("copy");
    py::module_ errors = py::module_::import(zyv::sibling(m, "_errors").c_str());
    for (const char* n : {"TimingError", "PlayError", "CaptureError"}) m.attr(n) = errors.attr(n);

    zyv::set_all(m, {"BaseChecker", "OverlapChecker", "EnvelopeChecker", "TwoCapiChecker", "SequenceChecker",
                     "PlyChecker", "DrstChecker", "CapiChecker", "FmsiChecker", "IRNumberChecker", "EmptyWtgChecker"});

    // Source order: the walk functions, the first checkers, the envelope and
    // play tests they call, then the remaining checkers.
    chk::add_functions(m, chk::F_count_nops, chk::F_check_envelope);
    chk::add_classes(m, 0, 5);
    chk::add_functions(m, chk::F_check_envelope, chk::F_FN_COUNT);
    chk::add_classes(m, 5, 11);
}
