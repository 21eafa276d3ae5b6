// Loading the module: its imports, the unfolding functions, then the two
// translator classes.
#include "translate.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "zyvdriver.korwave._translate";

// The C body of a special method that a class defines as a method
// descriptor; null otherwise (every instruction then formats and measures
// itself through format() and len()).
PyCFunction body_of(py::handle cls, const char* name) {
    PyMethodDef* def =
        zyv::method_descr_def(zyv::own_member(reinterpret_cast<PyTypeObject*>(cls.ptr()), zyv::interned(name)));
    return def ? def->ml_meth : nullptr;
}

}  // namespace

PYBIND11_MODULE(_translate, m) {
    using namespace tr;
    m.doc() = "Translators of the kernel road: unfolding of nested instructions and program text.";
    S.globals = zyv::keep_namespace(m);

    py::module_ np = py::module_::import("numpy");
    py::module_ copy = py::module_::import("copy");
    m.attr("np") = np;
    m.attr("copy") = copy;
    m.attr("TYPE_CHECKING") = py::module_::import("typing").attr("TYPE_CHECKING");

    py::module_ ir = py::module_::import(zyv::sibling(m, "_ir").c_str());
    for (int k = 0; k < kKinds; ++k) {
        py::object cls = ir.attr(kKindNames[k]);
        m.attr(kKindNames[k]) = cls;
        S.originals[k] = cls.release().ptr();
    }
    zyv::set_all(m, {"NormalTranslator", "PlayDDRTranslator"});

    py::object base = ir.attr("IRBase");
    S.base_format = body_of(base, "__format__");
    S.base_len = body_of(base, "__len__");
    S.abc_token = py::object(py::module_::import("abc").attr("get_cache_token")).release().ptr();
    S.builtin_max = Py_NewRef(PyDict_GetItemString(PyEval_GetBuiltins(), "max"));

    // Functions of the module (bound to it, as a method table's are).
    S.fn_count_nops.define(m, "count_nops", zyv::entry<count_nops_body>,
                           "count_nops($module, start_index, ir_list)\n--\n\n"
                           "1 plus the number of IRNop directly after start_index (at most 100).",
                           true);
    S.fn_calc_time.define(m, "ir_calculate_time", zyv::entry<calculate_time_body>,
                          "ir_calculate_time($module, index, ir_list)\n--\n\n"
                          "The padding, in cycles, after the instruction at index.",
                          true);
    S.fn_unfold.define(m, "unfold_ir", zyv::entry<unfold_body>,
                       "unfold_ir($module, ir_list)\n--\n\n"
                       "The flat list: nested instructions back in line behind fresh padding.",
                       true);

    py::object normal = zyv::make_class("NormalTranslator", py::make_tuple(), normal_namespace(), kModule);
    m.attr("NormalTranslator") = normal;
    m.attr("PlayDDRTranslator") =
        zyv::make_class("PlayDDRTranslator", py::make_tuple(normal), play_ddr_namespace(), kModule);
}
