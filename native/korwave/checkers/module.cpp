// Loading the module: the names of the IR module, `copy`, the error classes,
// the export list, then the module functions and the checker classes in order.
#include "checkers.hpp"

namespace py = pybind11;

namespace {

const char* const kAll[] = {"BaseChecker", "OverlapChecker", "EnvelopeChecker", "TwoCapiChecker",
                            "SequenceChecker", "PlyChecker", "DrstChecker", "CapiChecker",
                            "FmsiChecker", "IRNumberChecker", "EmptyWtgChecker"};

// `from <package>.<name> import *`
void star_import(py::module_ m, const std::string& module_name) {
    py::module_ src = py::module_::import(module_name.c_str());
    for (py::handle n : src.attr("__all__")) m.attr(n) = src.attr(n);
}

}  // namespace

PYBIND11_MODULE(_checkers, m) {
    m.doc() =
        "The IR checkers: each tests an IR list against a limit of the instrument and returns the list for the "
        "next stage with its findings as error records.";
    chk::M.dict = Py_NewRef(PyModule_GetDict(m.ptr()));
    chk::M.builtins = Py_NewRef(PyEval_GetBuiltins());
    chk::M.abc_meta = py::object(py::module_::import("abc").attr("ABCMeta")).release().ptr();
    chk::M.class_descr = _PyType_Lookup(&PyBaseObject_Type, ZYV_NAME("__class__"));
    Py_XINCREF(chk::M.class_descr);

    std::string name = py::str(m.attr("__name__"));
    std::string package = name.substr(0, name.rfind('.'));
    star_import(m, package + "._ir");
    py::module_ copy = py::module_::import("copy");
    m.attr("copy") = copy;
    chk::M.copy_fn = py::object(copy.attr("copy")).release().ptr();
    py::module_ errors = py::module_::import((package + "._errors").c_str());
    for (const char* n : {"TimingError", "PlayError", "CaptureError"}) m.attr(n) = errors.attr(n);

    py::list all;
    for (const char* n : kAll) all.append(n);
    m.attr("__all__") = all;

    // Source order: the walk functions, the first checkers, the envelope and
    // play tests they call, then the remaining checkers.
    chk::add_functions(m, chk::F_count_nops, chk::F_check_envelope);
    chk::add_classes(m, 0, 5);
    chk::add_functions(m, chk::F_check_envelope, chk::F_FN_COUNT);
    chk::add_classes(m, 5, 11);
}
