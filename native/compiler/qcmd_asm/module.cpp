// The Q-command assembler module: Q-command records with their drive and probe
// words, envelope encoding, and the Assembler that links drive channels' lists
// into drive programs, probe programs and envelope memory images.
#include "assembler.hpp"

namespace qa {

namespace {

using zyv::descriptor_entry;
using zyv::entry;
using zyv::row::descriptor;

// The Assembler's methods are method descriptors of the class.
const zyv::Member kAssembler[] = {
    descriptor("__init__", descriptor_entry<asm_init>, kAsmInit,
               "Builds the per-channel tables of a layout: ch_map maps each probe channel id to the list of its "
               "drive channel ids (None: {1: [3, ..., 8], 2: [11, ..., 16]}).\n"
               "A ch_map that is not a mapping of lists (or tuples) raises TypeError; one that names a drive "
               "channel twice in one probe channel's list, ValueError."),
    descriptor("probe_points", descriptor_entry<asm_probe_points>, kProbePoints,
               "Total capture width of the probe channel probe_ch, in seconds."),
    descriptor("longest_points", descriptor_entry<asm_longest_points>, kLongestPoints,
               "Longest capture width of the probe channel probe_ch, in seconds (0 without captures)."),
    descriptor("probe_count", descriptor_entry<asm_probe_count>, kProbeCount,
               "Number of captures of the probe channel probe_ch."),
    descriptor("probe_list", descriptor_entry<asm_probe_list>, kProbeList,
               "The non-zero capture widths (seconds) of the probe channel probe_ch, in program order, as\n"
               "packed: whole steps of capture_step (a 1e-6 capture is 9.92e-07)."),
    descriptor("trigger_count", descriptor_entry<asm_trigger_count>, kTriggerCount,
               "Trigger waits in the list handed over last for the probe channel probe_ch (-1 before any)."),
    descriptor("set_drive_delay", descriptor_entry<asm_set_drive_delay>, kSetDriveDelay,
               "Sets the delay, in seconds, after each trigger wait of the drive channel ch_id.  It is read\n"
               "when the channel's list is handed over: a delay that is zero then adds nothing to that list's\n"
               "program, whatever it is set to later; one that is not zero then is an idle play after each\n"
               "trigger wait that holds the channel's delay itself, packed with its value when assemble() runs."),
    descriptor("set_probe_delay", descriptor_entry<asm_set_probe_delay>, kSetProbeDelay,
               "Sets the delay, in seconds, after each trigger wait of the probe channel ch_id.  It is read\n"
               "when a list of one of its drive channels is handed over: one set after the hand-over changes\n"
               "nothing until the next hand-over."),
    descriptor("set_chnl_cmdq", descriptor_entry<asm_set_chnl_cmdq>, kSetChnlCmdq,
               "Hands over and links the Q-command list cmdq of the drive channel ch_id."),
    descriptor("_clear_drive_cache", descriptor_entry<asm_clear_drive_cache>, kClearDriveCache,
               "Empties the capture statistics of the probe channel of the drive channel drive_ch."),
    descriptor("extract_envelop", descriptor_entry<asm_extract_envelop>, kExtractEnvelop,
               "Lays out the envelopes of the list cmdq in the envelope memory of the drive channel ch_id: "
               "(envelope table by tag, copies of the other commands).\nEnvelopes that do not fit the memory "
               "(102400 samples, 16 of them the header) raise AssemblyError."),
    descriptor("divide_cmd", descriptor_entry<asm_divide_cmd>, kDivideCmd,
               "Builds, merges and links the queues of the list cmdq of the drive channel ch_id: "
               "(drive queue, probe queue, drive table, probe table)."),
    descriptor("_link_wave", descriptor_entry<asm_link_wave>, kLinkWave,
               "Builds the drive queue and the unmerged probe queue of the list cmdq of the drive channel "
               "drive_ch, with their tag tables."),
    descriptor("_link_jump", descriptor_entry<asm_link_jump>, kLinkJump,
               "Resolves the jump targets of both queues to command indices through their tag tables."),
    descriptor("_optimize_probe_q", descriptor_entry<asm_optimize_probe_q>, kOptimizeProbeQ,
               "Merges runs of probe delays of the probe queue queue: (queue, tag table)."),
    descriptor("_optimize_drive_q", descriptor_entry<asm_optimize_drive_q>, kOptimizeDriveQ,
               "Returns (queue, symbol) unchanged."),
    descriptor("assemble", descriptor_entry<asm_assemble>,
               "Packs (envelope memories, drive programs, probe programs), each a dict by probe channel.\n"
               "A command with a field its word cannot hold raises AssemblyError naming the command and its "
               "channel, from the packing's error; a drive program longer than the drive memory (10240 "
               "commands, 81920 words) raises ValueError naming the channel and the commands it needs."),
    zyv::row::staticmethod("extract_frame", entry<asm_extract_frame>, kExtractFrame,
                           "Numbers the frame definitions of the list cmdq 0, 1, 2, ... in list order; returns "
                           "the table of them by tag."),
};

// Module-level functions, installed by `install_functions` during module init.
const zyv::Member kFunctions[] = {
    zyv::row::function("_align_envelope_step", entry<align_envelope_step>, kAlignEnvelopeStep,
                       "nbytes (a size in bytes) rounded up to a multiple of global_config['envelope_step']."),
};

}  // namespace

// Builds the Assembler class from the method table with `GenTagMixin` as its only base. It must
// run after `install_shared_defs`, which defines that mixin on the module.
void install_assembler(py::module_& m) {
    py::dict ns;
    ns["__doc__"] =
        "Links each drive channel's Q-command list into its drive program and envelope memory image, derives "
        "the probe program of its probe channel, and packs them per probe channel.\n\nGuide: docs/queue-road.md";
    // Raises if `GenTagMixin` is not yet a module attribute.
    py::object mixin = m.attr("GenTagMixin");
    py::object cls = zyv::install_class("Assembler", py::make_tuple(mixin), kAssembler, PyModule_GetName(m.ptr()), ns);
    m.attr("Assembler") = cls;
    // `release` hands the new reference to `refs()`, so the class stays alive for the life of the
    // process.
    refs().Assembler = cls.release().ptr();
}

}  // namespace qa

// The init order matters: `refs()` handles, the numpy members and the packers are filled before
// the installers that read them run.
PYBIND11_MODULE(qcmd_asm, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace qa;
    m.doc() =
        "Q-command records, their 32-byte drive and 16-byte probe words, envelope sample encoding, and the "
        "Assembler of drive programs, probe programs and envelope memory images.\n\nGuide: docs/queue-road.md";
    Refs& r = refs();
    r.module = m.ptr();
    // Held for the process's life, like every handle of refs().
    r.mdict = zyv::keep_namespace(m);
    // `r.module` holds a raw pointer, so this extra reference keeps the module alive for as long
    // as `refs()` uses it.
    Py_INCREF(m.ptr());
    // The tuple is a new reference that is kept and never released.
    r.empty_tuple = PyTuple_New(0);
    // Interned so that later lookups by this name can compare by identity; the name is the sibling
    // module `kor_wave` inside the same package.
    r.builder_name = PyUnicode_InternFromString(zyv::sibling(m, "kor_wave").c_str());

    // Imports, bound under the names the module uses.
    py::module_ struct_ = py::module_::import("struct");
    py::module_ copy = py::module_::import("copy");
    py::module_ typing = py::module_::import("typing");
    py::module_ np = py::module_::import("numpy");
    m.attr("struct") = struct_;
    m.attr("copy") = copy;
    m.attr("uuid") = py::module_::import("uuid");
    // The typing names become module attributes, where the module's own definitions look them up.
    for (const char* name : {"Union", "List", "Tuple", "Dict"}) m.attr(name) = typing.attr(name);
    m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
    m.attr("ChainMap") = py::module_::import("collections").attr("ChainMap");
    m.attr("np") = np;

    // The optional waveform library: only its absence is tolerated.
    zyv::import_optional(m, "waveforms", "wf", "HAS_WAVEFORM");

    // The names for star-imports; several of them are defined only by the installers called
    // further down.
    zyv::set_all(m, {"AssemblyError", "GenTagMixin", "Assembler", "ZYVCommand", "korw_config", "QInsWait",
                     "QInsWaitTrig", "QInsEnd", "QInsFrame", "QInsEnvelop", "QInsJumpWithJudge", "QInsJump",
                     "QInsJumpWithReg", "QInsCapture", "QInsMov", "QInsIncPhase", "QInsPlayZero", "QInsPlayWave",
                     "QInsResetF"});

    // `inc_ref` gives `refs()` its own reference, independent of the local `np` handle that goes
    // away at the end of init.
    r.np = np.inc_ref().ptr();
// Each entry of the `QA_NUMPY` list stores one numpy attribute in `refs()`, such as `np_int16` and
// `np_uint32`, which the encoders compare against or call.
#define QA_NUMPY_GET(member, name) r.member = zyv::getattr(np.ptr(), ZYV_NAME(name)).release().ptr();
    QA_NUMPY(QA_NUMPY_GET)
#undef QA_NUMPY_GET
    r.drive_pack = py::object(struct_.attr("Struct")("=BBIIHHHIIBBBBBBBB").attr("pack")).release().ptr();
    // Eight unsigned 16-bit fields, 16 bytes in all.
    r.probe_pack = py::object(struct_.attr("Struct")("=HHHHHHHH").attr("pack")).release().ptr();
    // The struct error class is kept in `refs()` alongside the two packers.
    r.struct_error = py::object(struct_.attr("error")).release().ptr();
    zyv::numbers_ready();

    // global_config, korw_config, AssemblyError, GenTagMixin.
    zyv::install_shared_defs(m, false);
    // Read only after `install_shared_defs` has defined AssemblyError; `assembly_error` raises
    // through this handle.
    r.AssemblyError = py::object(m.attr("AssemblyError")).release().ptr();
    zyv::install_functions(m, kFunctions);

    install_numbers(m);
    install_records(m);
    // Installed last, because it needs `GenTagMixin` from `install_shared_defs`.
    install_assembler(m);
}
