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
    methods.add("__init__", meth<asm_init>,
                "__init__($self, /, ch_map=None)\n--\n\nBuilds the per-channel tables of a layout (probe channel to its drive channels).");
    methods.add("probe_points", meth<asm_probe_points>,
                "probe_points($self, /, probe_ch)\n--\n\nTotal capture width of the probe channel, in seconds.");
    methods.add("longest_points", meth<asm_longest_points>,
                "longest_points($self, /, probe_ch)\n--\n\nLongest capture width of the probe channel, in seconds (0 without captures).");
    methods.add("probe_count", meth<asm_probe_count>,
                "probe_count($self, /, probe_ch)\n--\n\nNumber of captures of the probe channel.");
    methods.add("probe_list", meth<asm_probe_list>,
                "probe_list($self, /, probe_ch)\n--\n\nThe non-zero capture widths of the probe channel, in program order.");
    methods.add("trigger_count", meth<asm_trigger_count>,
                "trigger_count($self, /, probe_ch)\n--\n\nTrigger waits in the list handed over last for the probe channel (-1 before any).");
    methods.add("set_drive_delay", meth<asm_set_drive_delay>,
                "set_drive_delay($self, /, ch_id, delay)\n--\n\nSets the delay (seconds) after each trigger wait of a drive channel.");
    methods.add("set_probe_delay", meth<asm_set_probe_delay>,
                "set_probe_delay($self, /, ch_id, delay)\n--\n\nSets the delay (seconds) after each trigger wait of a probe channel.");
    methods.add("set_chnl_cmdq", meth<asm_set_chnl_cmdq>,
                "set_chnl_cmdq($self, /, ch_id, cmdq)\n--\n\nHands over and links one drive channel's Q-command list.");
    methods.add("_clear_drive_cache", meth<asm_clear_drive_cache>,
                "_clear_drive_cache($self, /, drive_ch)\n--\n\nEmpties the capture statistics of the drive channel's probe channel.");
    methods.add("extract_envelop", meth<asm_extract_envelop>,
                "extract_envelop($self, /, ch_id, cmdq)\n--\n\nLays out a list's envelopes in the channel's envelope memory: (envelope table, copies of the other commands).");
    methods.add("divide_cmd", meth<asm_divide_cmd>,
                "divide_cmd($self, /, ch_id, cmdq)\n--\n\nBuilds, merges and links the queues: (drive queue, probe queue, drive table, probe table).");
    methods.add("_link_wave", meth<asm_link_wave>,
                "_link_wave($self, /, drive_ch, cmdq)\n--\n\nBuilds the drive queue and the unmerged probe queue with their tag tables.");
    methods.add("_link_jump", meth<asm_link_jump>,
                "_link_jump($self, /, drive_queue, probe_queue, drive_symbol, probe_symbol)\n--\n\nResolves the jump targets of both queues to positions.");
    methods.add("_optimize_probe_q", meth<asm_optimize_probe_q>,
                "_optimize_probe_q($self, /, queue)\n--\n\nMerges runs of probe delays: (queue, tag table).");
    methods.add("_optimize_drive_q", meth<asm_optimize_drive_q>,
                "_optimize_drive_q($self, /, queue, symbol)\n--\n\nReturns (queue, symbol) unchanged.");
    methods.add("assemble", meth<asm_assemble>,
                "assemble($self, /)\n--\n\nPacks (envelope memories, drive programs, probe programs), each a dict by probe channel.");
    methods.attach(cls.ptr());
    m.attr("Assembler") = cls;
    refs.Assembler = cls.release().ptr();
}

}  // namespace qa

PYBIND11_MODULE(qcmd_asm, m) {
    using namespace qa;
    m.doc() =
        "Q-command records, their 32-byte drive and 16-byte probe words, envelope sample encoding, and the "
        "Assembler of drive programs, probe programs and envelope memory images.";
    refs.module = m.ptr();
    // Held for the process's life, like every handle of refs.
    refs.mdict = Py_NewRef(PyModule_GetDict(m.ptr()));
    Py_INCREF(m.ptr());
    refs.empty_tuple = PyTuple_New(0);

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
    zyv::import_optional(m, "waveforms", "wf", "HAS_WAVEFORM");

    py::list all;
    for (const char* n : {"AssemblyError", "GenTagMixin", "Assembler", "ZYVCommand", "korw_config", "QInsWait",
                          "QInsWaitTrig", "QInsEnd", "QInsFrame", "QInsEnvelop", "QInsJumpWithJudge", "QInsJump",
                          "QInsJumpWithReg", "QInsCapture", "QInsMov", "QInsIncPhase", "QInsPlayZero", "QInsPlayWave",
                          "QInsResetF"})
        all.append(n);
    m.attr("__all__") = all;

    refs.np = np.inc_ref().ptr();
    refs.np_uint32 = py::object(np.attr("uint32")).release().ptr();
    refs.np_int16 = py::object(np.attr("int16")).release().ptr();
    refs.np_int32 = py::object(np.attr("int32")).release().ptr();
    refs.np_zeros = py::object(np.attr("zeros")).release().ptr();
    refs.np_frombuffer = py::object(np.attr("frombuffer")).release().ptr();
    refs.ndarray = py::object(np.attr("ndarray")).release().ptr();
    refs.drive_pack = py::object(struct_.attr("Struct")("=BBIIHHHIIBBBBBBBB").attr("pack")).release().ptr();
    refs.probe_pack = py::object(struct_.attr("Struct")("=HHHHHHHH").attr("pack")).release().ptr();

    // global_config, korw_config, AssemblyError, GenTagMixin.
    zyv::install_shared_defs(m, false);
    refs.AssemblyError = py::object(m.attr("AssemblyError")).release().ptr();
    zyv::def_function(m, "_align_envelope_step", zyv::entry<align_envelope_step>,
                      "_align_envelope_step($module, nbytes)\n--\n\n"
                      "nbytes rounded up to a multiple of global_config['envelope_step'].");

    install_numbers(m);
    install_records(m);
    install_assembler(m);
}
