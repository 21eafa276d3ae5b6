// The instruction-queue builder: user code programs one drive channel through
// frames, envelopes, signals, commands and if/else and loop blocks, and compiles
// it into the Q-command list of the Q-command assembler (zyvdriver.compiler.qcmd_asm,
// whose exported names this module takes over).
//
// This file is the module's index: one table of member rows per class.  The
// parameter lists (kw.hpp) give each member both its binder and its text
// signature; the bodies live in the file of their class family.
#include "kw.hpp"

#include <zyv/lookup.hpp>
#include <zyv/members.hpp>

#include <span>

namespace kw {
namespace {

using zyv::entry;
using zyv::row::classmethod;
using zyv::row::method;
using zyv::row::property;

// ---------------------------------------------------------------- waves
const char* const kWaveDoc =
    "Base of frames, envelopes and signals: a wave object of one queue (its `instruction`).";
// __init__ comes before the nested enumeration Tag, the rest after it.
const zyv::Member kWave[] = {
    method("__init__", entry<wave_init>, kWaveInit,
           "ins_obj: the owning queue (kept as `instruction`); ins_id: exactly a dict, not kept."),
    method("__repr__", entry<wave_repr>, kWaveRepr, "'<' class '::' owning queue '>'."),
};
// Frame gets its __repr__ from Wave, because make() is given r.Wave as its base, and these rows
// only add to it. Its format row is bound to the same wave_format entry as Envelope's. The freq
// property has a setter, so assigning it goes through frame_freq_set rather than a plain attribute
// write.
const zyv::Member kFrame[] = {
    method("__init__", entry<frame_init>, kFrameInit,
           "ins_obj: the owning queue; ins_id: the frame's index (exactly an int, not kept); freq: the carrier\n"
           "frequency in hertz (converted to float).  Draws the frame's tag."),
    property("freq", entry<frame_freq_get>, entry<frame_freq_set>,
             "The carrier frequency in hertz; assigning it rebuilds the frame-definition command."),
    method("format", entry<wave_format>, kWaveFormat, "The frame-definition command (QInsFrame) itself."),
    method("__mul__", entry<frame_mul>, kFrameMul,
           "frame * envelope, or frame * signal (taking its envelope): a new Signal of the frame's queue."),
};
// Envelope mirrors kFrame: the same base, the same wave_format entry for format, and a content
// property with a setter in place of freq. Its own __mul__ (envelope_mul) is what lets the product
// be written either way round, envelope * frame as well as frame * envelope.
const zyv::Member kEnvelope[] = {
    method("__init__", entry<envelope_init>, kEnvelopeInit,
           "ins_obj: the owning queue; ins_id: the envelope's index (exactly an int, not kept); content: the\n"
           "samples (a numpy array or a waveforms Waveform), kept as given.  Draws the envelope's tag."),
    property("content", entry<envelope_content_get>, entry<envelope_content_set>,
             "The envelope samples; assigning them rebuilds the envelope-definition command."),
    method("format", entry<wave_format>, kWaveFormat, "The envelope-definition command (QInsEnvelop) itself."),
    method("__mul__", entry<envelope_mul>, kEnvelopeMul,
           "envelope * frame, or envelope * signal (taking its frame): a new Signal of the envelope's queue."),
};
// Signal adds only its __init__ to Wave's members. play_wave in queue.cpp reads `frame.tag` and
// `envelope.tag` from the Signal it is given, so those two attributes are what the Signal carries
// into a command.
const zyv::Member kSignal[] = {
    method("__init__", entry<signal_init>, kSignalInit,
           "ins_obj: the owning queue; ins_id: exactly a dict.  `frame` and `envelope` start as None."),
};

// ---------------------------------------------------------------- InstructionQ
const zyv::Member kInstructionQ[] = {
    method("__init__", entry<queue_init>, kQueueInit,
           "freqs: frame frequencies in hertz, envelopes: envelope samples (None: none), each filed through\n"
           "ins_frame / ins_envelope."),
    method("__enter__", entry<queue_enter>, kQueueEnter, "The queue itself."),
    method("__exit__", entry<queue_exit>, kQueueExit, "None: an exception of the with body passes on."),
    method("clear", entry<queue_clear>, kQueueClear,
           "Empties the program and the variable registers; frames, envelopes and last_ins stay.  A block\n"
           "that it drops refuses, from then on, every command and block added to it (RuntimeError)."),
    property("length", entry<queue_length>, nullptr, "The number of top-level items (a block counts as one)."),
    method("ins_frame", entry<queue_ins_frame>, kQueueInsFrame,
           "freq in hertz, idx: the index or None.  Refused on a plain queue (RuntimeError)."),
    method("ins_envelope", entry<queue_ins_envelope>, kQueueInsEnvelope,
           "envelope: the samples, idx: the index or None.  Refused on a plain queue (RuntimeError)."),
    method("evlp_gaussian", entry<evlp_gaussian>, kEvlpGaussian,
           "A Gaussian envelope of `width` seconds through ins_envelope; srate: samples per second, used\n"
           "when the waveforms library is missing."),
    method("evlp_cospulse", entry<evlp_cospulse>, kEvlpCospulse,
           "A cosine-pulse envelope of `width` seconds through ins_envelope (needs the waveforms library)."),
    method("evlp_square", entry<evlp_square>, kEvlpSquare,
           "A square envelope of `width` seconds through ins_envelope (needs the waveforms library)."),
    method("_append_ins", entry<queue_append_ins>, kQueueAppendIns,
           "Appends cmd (a Q-command or a block) to the program and makes it last_ins."),
    method("_map_var", entry<queue_map_var>, kQueueMapVar,
           "The register (0 to 15) of the variable named var, given on first use."),
    method("wait_for_trigger", entry<queue_wait_for_trigger>, kQueueWaitForTrigger,
           "Appends a trigger wait (QInsWaitTrig), after a wait unless is_first_trig; returns it."),
    method("ins_variable", entry<queue_ins_variable>, kQueueInsVariable,
           "Sets the variable named reg (a str) to value (an int): appends a QInsMov and returns it."),
    method("ins_add", entry<queue_ins_add>, kQueueInsAdd,
           "Adds value (an int) to the variable named reg (a str), one that ins_variable set (RuntimeError\n"
           "otherwise): appends a QInsMov and returns it."),
    method("ins_reset_frame", entry<queue_ins_reset_frame>, kQueueInsResetFrame,
           "flag: 'all', 'single' or 'phase'; frame: a Frame.  Appends a QInsResetF and returns it."),
    method("inc_phase", entry<queue_inc_phase>, kQueueIncPhase,
           "Advances the phase of frame (a Frame) by phase radians: appends a QInsIncPhase and returns it.\n"
           "A phase that is no real number (a str, None) is refused (TypeError)."),
    method("play_wave", entry<queue_play_wave>, kQueuePlayWave,
           "Plays wave (a Signal) at amplitude amp (0 to 1), with freq hertz and phase radians added:\n"
           "appends a QInsPlayWave and returns it.  Any other real amplitude is refused (ValueError), and an\n"
           "amp, freq or phase that is no real number (a str, None) with a TypeError naming it."),
    method("play_zero", entry<queue_play_zero>, kQueuePlayZero,
           "Plays nothing for width seconds (finite, at least 0; ValueError otherwise): appends a\n"
           "QInsPlayZero and returns it.  A width that is no real number (a str, None) is refused\n"
           "(TypeError); a QNumber's value is read when the command is packed."),
    method("wait", entry<queue_wait>, kQueueWait, "Appends a QInsWait and returns it."),
    method("end", entry<queue_end>, kQueueEnd,
           "Appends a QInsEnd (after a wait unless the last item is one) and returns it.  The queue has\n"
           "ended then: adding a command or block to it, or to a block of it that the user still holds,\n"
           "raises RuntimeError until clear().  A block that stands in a queue refuses it (RuntimeError):\n"
           "the block closes where its with statement ends, or at the next command to its queue."),
    method("capture", entry<queue_capture>, kQueueCapture,
           "Captures for width seconds (finite, at least 0; ValueError otherwise) after delay seconds:\n"
           "appends a QInsCapture and returns it (a width or delay that is no real number: TypeError).  The width is packed in whole 16 ns steps, rounded to\n"
           "the nearest, ties to even (1e-6 captures 992 ns), where the kernel road refuses a width that\n"
           "is not a multiple of 16 ns."),
    method("_compile", entry<queue_compile_items>, kQueueCompileItems,
           "The program's items flattened into a new list: copies of the commands, blocks expanded."),
    method("compile", entry<queue_compile>, kQueueCompile,
           "The Q-command list: frame and envelope definitions, the flattened program, a closing wait and\n"
           "end (appended to the queue when missing, which ends it as end() does), jumps to block ends\n"
           "resolved.  Compiling again gives the same commands, with new tags for the commands that\n"
           "blocks make (waits, jumps, counter moves; an if block's conditional jump keeps its own), and\n"
           "one wait more where the queue ended in a loop block (the wait that end() put before its end).\n"
           "A block that stands in an open queue only shows its commands: no closing wait and end, the\n"
           "placeholders of its exits left at the end of the list, nothing changed."),
    method("lookup", entry<queue_lookup>, kQueueLookup,
           "Prints the compiled list as a JSON array of the commands' text forms; returns None."),
};

// ---------------------------------------------------------------- InsChannel
const zyv::Member kInsChannel[] = {
    method("__init__", entry<channel_init>, kChannelInit,
           "freqs: frame frequencies in hertz, envelopes: envelope samples (None: none), filed under\n"
           "indices 0, 1, 2 ... through ins_frame and ins_envelope."),
    method("clear", entry<channel_clear>, kChannelClear, "InstructionQ.clear, and the channel leaves its loop."),
    method("ins_frame", entry<channel_ins_frame>, kChannelInsFrame,
           "A new Frame of freq hertz filed under idx (an int; None: the largest index plus 1); returns it."),
    method("ins_envelope", entry<channel_ins_envelope>, kChannelInsEnvelope,
           "A new Envelope of the samples `envelope` filed under idx (an int; None: the largest index plus 1);\n"
           "returns it.  A list or tuple is taken as a float array; complex samples are refused\n"
           "(ValueError) unless every imaginary part is zero, when they are their real part."),
    method("ins_if", entry<channel_ins_if>, kChannelInsIf,
           "Opens an if block on formula ('name == value': a variable, or FREQ_0 to FREQ_5 with 0 or 1);\n"
           "returns the InsIF."),
    method("ins_else", entry<channel_ins_else>, kChannelInsElse,
           "Opens the else block of the if block opened last on this queue; returns the InsElse."),
    method("ins_loop", entry<channel_ins_loop>, kChannelInsLoop,
           "Opens a loop block run `times` times, a whole number from 1 to 4294967295 (3.0, Decimal('3') and\n"
           "a 0-d array of 3.0 are taken as 3; 2.5, 0, 2**32, nan, a bool, a str, None and a 1-d array are\n"
           "refused with ValueError); returns the InsLoop."),
};

// ---------------------------------------------------------------- blocks
const char* const kFromChannelDoc = "A new block of this class whose channel is `channel`.";
// Shared by the capture rows of InsIF and InsElse, which are both bound to branch_capture. InsLoop
// binds loop_capture with its own text instead.
const char* const kBranchCaptureDoc = "Refused in a branch (RuntimeError).";
// All three block classes bind _map_var to block_map_var, which replaces InstructionQ._map_var.
// mov() in queue.cpp reaches variables through channel_of(self), so registers are looked up in the
// channel's symbol_set.
const char* const kBlockMapVarDoc = "The register of the variable named var, from the block's channel.";

// InsIF is made with InsChannel as base, so it keeps the channel's command methods and overrides
// only these rows. Its ins_else property shadows the method InsChannel.ins_else for instances of
// InsIF. The ch_judge_name attribute comes from the namespace built at if_ns, not from these rows.
const zyv::Member kInsIF[] = {
    method("__init__", entry<if_init>, kIfInit, "freqs, envelopes: as for InsChannel (normally None)."),
    classmethod("from_channel", entry<block_from_channel>, kFromChannel, kFromChannelDoc),
    property("formula", entry<if_formula_get>, entry<if_formula_set>,
             "Write-only: 'name == value' (a str); builds the block's conditional jump."),
    method("_compile", entry<if_compile>, kIfCompile,
           "The expanded block: waits, the conditional jump, the else commands, the exit jump, the if\n"
           "commands and the exit marker."),
    method("capture", entry<branch_capture>, kBranchCapture, kBranchCaptureDoc),
    method("_map_var", entry<block_map_var>, kBlockMapVar, kBlockMapVarDoc),
    property("ins_else", entry<if_else_get>, entry<if_else_set>,
             "The InsElse bound to this block (kept in its __dict__); while none is, the method\n"
             "InsChannel.ins_else of the block.  Either way, calling it opens the else of the if block opened\n"
             "last in this block.  A subclass that defines its own ins_else keeps it; the else block bound\n"
             "to such a block is kept under _else."),
};
// Giving InsElse a __call__ is what keeps `if_block.ins_else()` working once the ins_else property
// of InsIF returns a bound InsElse instead of the method.
const zyv::Member kInsElse[] = {
    method("__init__", entry<else_init>, kElseInit, "freqs, envelopes: as for InsChannel (normally None)."),
    classmethod("from_channel", entry<block_from_channel>, kFromChannel, kFromChannelDoc),
    method("capture", entry<branch_capture>, kBranchCapture, kBranchCaptureDoc),
    method("__call__", entry<else_call>, kElseCall,
           "Called as `if_block.ins_else()` (see InsIF.ins_else): opens the else of the if block opened\n"
           "last in the if block `_if`; returns the InsElse."),
    method("_map_var", entry<block_map_var>, kBlockMapVar, kBlockMapVarDoc),
};
// InsLoop replaces InstructionQ's __enter__ and __exit__ with its own pair. Per their rows, these
// set and then unset the channel's looping mark around the with body.
const zyv::Member kInsLoop[] = {
    method("__init__", entry<loop_init>, kLoopInit,
           "freqs, envelopes: as for InsChannel (normally None).  Draws the tag that names the loop counter."),
    method("__enter__", entry<loop_enter>, kLoopEnter, "Marks the channel as looping; returns the block."),
    method("__exit__", entry<loop_exit>, kLoopExit, "Marks the channel as no longer looping; returns None."),
    classmethod("from_channel", entry<block_from_channel>, kFromChannel, kFromChannelDoc),
    method("capture", entry<loop_capture>, kLoopCapture, "Refused in a loop (RuntimeError)."),
    method("_compile", entry<loop_compile>, kLoopCompile,
           "The expanded loop: counter reset, body, counter step, exit test, jump back, exit marker."),
    method("_map_var", entry<block_map_var>, kBlockMapVar, kBlockMapVarDoc),
};

// ---------------------------------------------------------------- classes
// The class `name` (metaclass: the base's) from its rows and whatever `ns`
// holds already, with its docstring, bound in the module.
PyObject* make(py::module_& m, const char* name, py::handle base, std::span<const zyv::Member> rows,
               const char* doc, py::dict ns = py::dict()) {
    // The metaclass is read from the base's type, so each class is built by the same metaclass as
    // the class it derives from (GenTagMixin's, ZYVCommand's, or that of one built earlier here).
    py::handle meta(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    // The rows are installed on top of whatever `ns` already holds. For Wave that is __init__ and
    // Tag; for InsIF it is ch_judge_name. Their order in the namespace therefore follows ns first,
    // then the rows.
    py::object cls = zyv::install_class(meta, name, py::make_tuple(base), rows, kModule, ns);
    // Set after creation, so that __doc__ keeps its place at the end of the class namespace.
    zyv::setattr(cls.ptr(), ZYV_NAME("__doc__"), py::str(doc).ptr());
    // Binding the class in the module makes it a module global. The later lookups at the bottom,
    // such as m.attr for a class used as a base, find it there.
    m.attr(name) = cls;
    // release() hands the class's strong reference to the caller, which stores it in a Refs field.
    // The field keeps the class alive beside the module attribute.
    return cls.release().ptr();
}

}  // namespace
}  // namespace kw

// The order of steps matters. ZYVCommand, GenTagMixin and QNumber exist only after the star
// import. Each base is built before its subclasses. Each keep_member call follows the class whose
// member it keeps.
PYBIND11_MODULE(kor_wave, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace kw;
    m.doc() =
        "The instruction-queue builder: channels, frames, envelopes, signals, if/else and loop blocks, "
        "compiled into Q-command lists.\n\nGuide: docs/queue-road.md";
    // init_refs receives the module's dict before anything is bound. refs() then returns the Refs
    // structure that the assignments below fill in, class by class.
    init_refs(PyModule_GetDict(m.ptr()));
    Refs& r = refs();

    // These become globals of kor_wave itself: copy, the typing names, IntEnum, namedtuple and np.
    // They run before the star import, which sets every name it exports and so replaces any of
    // these that qcmd_asm also exports.
    m.attr("copy") = py::module_::import("copy");
    py::module_ typing = py::module_::import("typing");
    for (const char* n : {"Union", "List", "Dict"}) m.attr(n) = typing.attr(n);
    m.attr("IntEnum") = py::module_::import("enum").attr("IntEnum");
    m.attr("namedtuple") = py::module_::import("collections").attr("namedtuple");
    m.attr("np") = py::module_::import("numpy");

    // Binds waveforms as `wf` when it can be imported and records whether it could in
    // HAS_WAVEFORM. Per the rows, evlp_cospulse and evlp_square need it, while evlp_gaussian falls
    // back on its srate argument without it.
    zyv::import_optional(m, "waveforms", "wf", "HAS_WAVEFORM");

    // `from .qcmd_asm import *`
    py::module_ qcmd = zyv::star_import(m, zyv::sibling(m, "qcmd_asm"));

    // Both names are read from this module's namespace, where the star import has just copied
    // them. Asking for them before that import would raise AttributeError.
    py::object command = m.attr("ZYVCommand");
    py::object tags = m.attr("GenTagMixin");
    // The placeholder has no rows of its own: it is a ZYVCommand subclass with only its docstring.
    // It is not in qcmd_asm's __all__, so the loop below never sees it and it is registered on its
    // own at the end.
    r.Placeholder = make(m, "QInsPlaceholder", command, {},
                         "Marker command ending an expanded block: the jumps aimed at it go to the command after "
                         "it, and compilation removes it.");
    // Each exported name counts only if it is a class, a subclass of ZYVCommand (ZYVCommand itself
    // included) and a dataclass; functions, QNumber and any other export are skipped. The name is
    // read back through m, i.e. the object now bound in this module.
    for (py::handle n : qcmd.attr("__all__")) {
        py::object obj = m.attr(n);
        if (PyType_Check(obj.ptr()) && zyv::is_subclass(obj.ptr(), command.ptr()) &&
            py::hasattr(obj, "__dataclass_fields__"))
            register_record_class(obj.ptr());
    }
    // Registered after the loop, so the qcmd_asm record classes are registered first and the
    // placeholder last.
    register_record_class(r.Placeholder);

    py::dict wave_ns;
    // first(1) installs only __init__ into wave_ns, Tag is added next, and subspan(1) hands make()
    // the remaining rows. Together they install each kWave row exactly once, in row order.
    zyv::install(wave_ns, std::span(kWave).first(1));
    wave_ns["Tag"] = wave_tag_enum();
    r.Wave = make(m, "Wave", tags, std::span(kWave).subspan(1), kWaveDoc, wave_ns);
    // Frame, Envelope and Signal all derive from r.Wave, so they share its Tag enumeration and
    // __repr__.
    r.Frame = make(m, "Frame", r.Wave, kFrame, "A carrier frame of a channel, with its frame-definition command.");
    r.Envelope = make(m, "Envelope", r.Wave, kEnvelope,
                      "A pulse envelope of a channel, with its envelope-definition command.");
    r.Signal = make(m, "Signal", r.Wave, kSignal, "A frame paired with an envelope: what play_wave plays.");
    // InstructionQ derives from GenTagMixin directly, not from Wave. Queues and wave objects meet
    // only through the `instruction` attribute that Wave.__init__ keeps.
    r.InstructionQ = make(m, "InstructionQ", tags, kInstructionQ,
                          "An instruction queue: Q-commands and blocks in program order, variables, compilation.");
    // Kept right after InstructionQ is made. append() in queue.cpp compares the queue's resolved
    // _append_ins with own_append_ins: it runs the body in place when they match and calls the
    // attribute when a subclass has replaced it. The two compile members are kept alongside it.
    r.own_append_ins = zyv::keep_member(r.InstructionQ, "_append_ins");
    r.own_compile = zyv::keep_member(r.InstructionQ, "compile");
    r.own_compile_items = zyv::keep_member(r.InstructionQ, "_compile");
    // All three block classes below derive from InsChannel, so a block is itself a channel with
    // its own i_set, tables and command methods.
    r.InsChannel = make(m, "InsChannel", r.InstructionQ, kInsChannel,
                        "A channel program: an instruction queue with frame and envelope tables and blocks.\n\n"
                        "Guide: docs/queue-road.md");
    py::dict if_ns;
    // ch_judge_name is placed in the namespace before the rows, so it is a class attribute of
    // InsIF from the moment the class exists.
    if_ns["ch_judge_name"] = judge_names();
    r.InsIF = make(m, "InsIF", r.InsChannel, kInsIF,
                   "An if block: its commands run when its formula holds, those of its InsElse otherwise.", if_ns);
    // InsIF's ins_else property object is kept before InsElse is made. A subclass that redefines
    // ins_else therefore does not hide the original from this module.
    r.else_property = zyv::keep_member(r.InsIF, "ins_else");
    r.own_if_compile = zyv::keep_member(r.InsIF, "_compile");
    // InsElse and InsLoop derive from InsChannel, not from InsIF. An else block is tied to its if
    // block only through what if_else_set and else_call keep.
    r.InsElse = make(m, "InsElse", r.InsChannel, kInsElse, "The else block of an InsIF.");
    r.InsLoop = make(m, "InsLoop", r.InsChannel, kInsLoop, "A loop block: its commands run `times` times.");
    // InsLoop's own _compile is kept the same way as InsIF's at own_if_compile.
    r.own_loop_compile = zyv::keep_member(r.InsLoop, "_compile");
    // json.dumps is held here for lookup(), which per its row prints the compiled list as a JSON
    // array.
    r.json_dumps = py::object(py::module_::import("json").attr("dumps")).release().ptr();
    r.Real = py::object(py::module_::import("numbers").attr("Real")).release().ptr();
    // QNumber is taken from qcmd itself. read_number in numbers.cpp tests against this class to
    // tell a deferred value (the holder case) from a plain number.
    r.QNumber = py::object(qcmd.attr("QNumber")).release().ptr();
    // numbers_ready runs once Real and QNumber are in refs; ndarray and np_bool are filled in
    // after it.
    zyv::numbers_ready();
    py::module_ numpy = py::module_::import("numpy");
    // refused_kind in numbers.cpp tests against this class to describe a refused array by its
    // number of dimensions, or by its dtype when it has none.
    r.ndarray = py::object(numpy.attr("ndarray")).release().ptr();
    r.np_bool = py::object(numpy.attr("bool_")).release().ptr();
}
