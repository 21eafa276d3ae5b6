// The Q-command assembler module: Q-command records with their drive and probe
// words, envelope encoding, and the Assembler that links drive channels' lists
// into drive programs, probe programs and envelope memory images.
#include "assembler.hpp"

namespace qa {

void install_assembler(py::module_& m) {
    const char* mod = PyModule_GetName(m.ptr());
    py::dict ns;
    ns["__doc__"] =
        "Links each drive channel's Q-command list into its drive program and envelope memory image, derives "
        "the probe program of its probe channel, and packs them per probe channel.";
    zyv::def_staticmethod(ns, "extract_frame", zyv::entry<asm_extract_frame>);
    py::object mixin = m.attr("GenTagMixin");
    py::object cls = zyv::make_class("Assembler", py::make_tuple(mixin), ns, mod);
    Methods methods;
    methods.add("__init__", meth<asm_init>);
    methods.add("probe_points", meth<asm_probe_points>);
    methods.add("longest_points", meth<asm_longest_points>);
    methods.add("probe_count", meth<asm_probe_count>);
    methods.add("probe_list", meth<asm_probe_list>);
    methods.add("trigger_count", meth<asm_trigger_count>);
    methods.add("set_drive_delay", meth<asm_set_drive_delay>);
    methods.add("set_probe_delay", meth<asm_set_probe_delay>);
    methods.add("set_chnl_cmdq", meth<asm_set_chnl_cmdq>);
    methods.add("_clear_drive_cache", meth<asm_clear_drive_cache>);
    methods.add("extract_envelop", meth<asm_extract_envelop>);
    methods.add("divide_cmd", meth<asm_divide_cmd>);
    methods.add("_link_wave", meth<asm_link_wave>);
    methods.add("_link_jump", meth<asm_link_jump>);
    methods.add("_optimize_probe_q", meth<asm_optimize_probe_q>);
    methods.add("_optimize_drive_q", meth<asm_optimize_drive_q>);
    methods.add("assemble", meth<asm_assemble>);
    methods.attach(cls.ptr());
    m.attr("Assembler") = cls;
    S.Assembler = cls.release().ptr();
}

}  // namespace qa

PYBIND11_MODULE(qcmd_asm, m) {
    using namespace qa;
    m.doc() =
        "Q-command records, their 32-byte drive and 16-byte probe words, envelope sample encoding, and the "
        "Assembler of drive programs, probe programs and envelope memory images.";
    S.module = m.ptr();
    S.mdict = PyModule_GetDict(m.ptr());
    S.empty_tuple = PyTuple_New(0);

    // Imports, bound under the names the module uses.
    py::module_ struct_ = py::module_::import("struct");
    py::module_ copy = py::module_::import("copy");
    py::module_ typing = py::module_::import("typing");
    py::module_ np = py::module_::import("numpy");
    m.attr("struct") = struct_;
    m.attr("copy") = copy;
    m.attr("uuid") = py::module_::import("uuid");
    for (const char* name : {"Union", "List", "Tuple", "Dict"}) m.attr(name) = typing.attr(name);
    m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
    m.attr("ChainMap") = py::module_::import("collections").attr("ChainMap");
    m.attr("np") = np;

    // The optional waveform library: only its absence is tolerated.
    PyObject* wf = PyImport_ImportModule("waveforms");
    if (wf) {
        m.attr("wf") = zyv::steal(wf);
        m.attr("HAS_WAVEFORM") = true;
    } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        m.attr("HAS_WAVEFORM") = false;
    } else {
        throw py::error_already_set();
    }

    py::list all;
    for (const char* n : {"AssemblyError", "GenTagMixin", "Assembler", "ZYVCommand", "korw_config", "QInsWait",
                          "QInsWaitTrig", "QInsEnd", "QInsFrame", "QInsEnvelop", "QInsJumpWithJudge", "QInsJump",
                          "QInsJumpWithReg", "QInsCapture", "QInsMov", "QInsIncPhase", "QInsPlayZero", "QInsPlayWave",
                          "QInsResetF"})
        all.append(n);
    m.attr("__all__") = all;

    S.np = np.inc_ref().ptr();
    S.np_uint32 = py::object(np.attr("uint32")).release().ptr();
    S.np_int16 = py::object(np.attr("int16")).release().ptr();
    S.np_int32 = py::object(np.attr("int32")).release().ptr();
    S.np_zeros = py::object(np.attr("zeros")).release().ptr();
    S.np_frombuffer = py::object(np.attr("frombuffer")).release().ptr();
    S.ndarray = py::object(np.attr("ndarray")).release().ptr();
    S.drive_pack = py::object(struct_.attr("Struct")("=BBIIHHHIIBBBBBBBB").attr("pack")).release().ptr();
    S.probe_pack = py::object(struct_.attr("Struct")("=HHHHHHHH").attr("pack")).release().ptr();
    S.copy_copy = py::object(copy.attr("copy")).release().ptr();

    // global_config, korw_config, AssemblyError, GenTagMixin.
    zyv::install_twins(m, false);
    S.AssemblyError = py::object(m.attr("AssemblyError")).release().ptr();
    {
        static PyMethodDef def = {"_align_envelope_step",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(zyv::entry<align_envelope_step>)),
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "_align_envelope_step($module, nbytes)\n--\n\n"
                                  "nbytes rounded up to a multiple of global_config['envelope_step']."};
        PyObject* modname = PyModule_GetNameObject(m.ptr());
        m.attr("_align_envelope_step") = zyv::steal(PyCFunction_NewEx(&def, m.ptr(), modname));
        Py_DECREF(modname);
    }

    install_numbers(m);
    install_records(m);
    install_assembler(m);
}
