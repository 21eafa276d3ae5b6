// The class table: every class of the module in definition order, with its
// bases, the members it defines (member rows), its initialiser and text recipe.
#include "ir.hpp"

namespace ir {
namespace {

// Short alias for the recipe that renders a field as a plain attribute; every .text piece written
// {"field", A} goes through piece_attr, while fields that need their own rendering name a piece_*
// recipe instead.
constexpr RecipeFn A = piece_attr;

// ------------------------------------------------------------ member rows
// A timing property's value: a constant int, or a getter (and setter).
struct Prop {
    // The constant the property returns; property() reads it only when get is null, so a getter
    // row's value (0 from g) is never used.
    long value = 0;
    // When non-null this picks the getter branch in property(), and value is ignored.
    FastFn get = nullptr;
    // Passed to the row only on the getter branch; a constant row always gets a null setter, so a
    // constant timing property cannot be assigned through this row.
    FastFn set = nullptr;
};
// Constant timing value, e.g. k(6) yields Prop{6, nullptr, nullptr}, which property() turns into a
// const_fn row carrying PyLong_FromLong(6) as its data.
Prop k(long v) { return Prop{v, nullptr, nullptr}; }
// Getter-backed timing value; set defaults to null, so only rows that pass a second function get a
// setter, as IRWaitTrig does with trig_set_wait_time.
Prop g(FastFn get, FastFn set = nullptr) { return Prop{0, get, set}; }

// A property row; a constant's value is its row data (held for the process).
zyv::Member property(const char* name, const Prop& p, const char* doc) {
    // A getter wins over value: the getter and the possibly null setter go to the row, with no row
    // data.
    if (p.get) return zyv::row::property(name, p.get, p.set, doc);
    // Constant branch: every constant property shares const_fn(), and the number itself travels as
    // the row's data object, a new int made here.
    return zyv::row::property(name, const_fn(), nullptr, doc, PyLong_FromLong(p.value));
}
// The three timing helpers below fix each property's name and docstring so that every class row
// spells them alike; only the Prop differs from class to class.
zyv::Member overhead(const Prop& p) {
    return property("overhead", p, "Clock cycles (4 ns each) that the instruction itself occupies in the sequencer.");
}
// wait_time is the cycle count from this instruction's start to the next one's start, as distinct
// from overhead, the cycles the instruction itself occupies.
zyv::Member wait_time(const Prop& p) {
    return property("wait_time", p,
                    "Clock cycles (4 ns each) from the start of the instruction to the start of the next.");
}
// Only rows built with simulated() or listing duration() directly get this property;
// SimulationIR's own is a getter with no setter.
zyv::Member duration(const Prop& p) {
    return property("duration", p, "Length of the instruction in output samples, for a timing simulator.");
}

// __init__ and _pack_cmd take their parameter lists from the class row.
const zyv::Member kInit = zyv::row::method(
    "__init__", init_fn(),
    "Sets the instruction's fields from its parameters after the initialisers that follow its class in the "
    "method resolution order, which get the other keywords (kernel: the kernel that made it, else None).");
// Shared _pack_cmd row; classes that list kPack but give no .text keep the text of whatever the
// class row provides for them.
const zyv::Member kPack = zyv::row::method(
    "_pack_cmd", pack_fn(), "The instruction's one line of assembly text, without line break or comment.");
// One _check_attr row per kind, the docstring chosen to match check_fn(kind): jump_target is used
// by JumpImmIR alone, shared_tag by IRJumpConditional and IRJumpInside, and every other use passes
// Check::nothing.
zyv::Member check(Check kind) {
    return zyv::row::method(
        "_check_attr", check_fn(kind),
        kind == Check::jump_target ? "Resolves the jump's destination before rendering: calls mapping_target()."
        : kind == Check::shared_tag
            ? "Sets jumpaddr to the line index of the instruction's own tag (index_map) before rendering."
            : "Brings the fields that the text needs up to date before rendering; nothing to do here.");
}
// kRepr, kStr, kFormat_ and kLen are made with row::descriptor where the rest use row::method;
// kLen and kRepr appear only in IRBase's members, kStr also in PreIR, IRFrame and IRMov.
const zyv::Member kRepr = zyv::row::descriptor(
    "__repr__", repr_fn(), "\"<Class: tag>: \" followed by the instruction's text.");
const zyv::Member kStr = zyv::row::descriptor(
    "__str__", str_fn(), "The instruction's line of assembly text: _check_attr(), then _pack_cmd().");
// Members whose name ends in an underscore carry a separate parameter spec (here kFormat) as their
// third argument; the unsuffixed name is that spec.
const zyv::Member kFormat_ = zyv::row::descriptor(
    "__format__", format_fn(), kFormat, "The instruction's text formatted with format_spec.");
const zyv::Member kLen = zyv::row::descriptor("__len__", len_fn(), "Characters in the instruction's text.");
// No parameter spec is passed, unlike kDeepcopy_, which carries kDeepcopy.
const zyv::Member kCopy = zyv::row::method(
    "__copy__", copy_fn(), "The standard shallow copy: same class and attribute values, no initialiser run.");
// Listed only on IRBase, so every class in the table reaches this setter through its bases rather
// than its own row.
const zyv::Member kSetattr_ = zyv::row::method(
    "__setattr__", setattr_fn(), kSetattr,
    "Sets the attribute as object's own setting does, keeping who wrote it: a pipeline run in progress\n"
    "on this thread, or the caller.");
// Also only on IRBase; it pairs with kGetstate, whose trimmed state is what a load hands back to
// it.
const zyv::Member kSetstate_ = zyv::row::method(
    "__setstate__", setstate_fn(), kSetstate,
    "Sets the attributes of state (a dict, or a (dict, slots dict) pair) as a load does by default, each\n"
    "field a pipeline run wrote keeping that run's value as the run's.");
// No parameter spec is passed; the docstring lists the three things kept in reduced form rather
// than as object's own state keeps them.
const zyv::Member kGetstate = zyv::row::method(
    "__getstate__", getstate_fn(),
    "The state a dump (pickle) keeps: object's own, but for the kernel, of which it keeps what the text\n"
    "reads (None, or a types.SimpleNamespace), a run's program map, of which it keeps the instruction's own entry, and\n"
    "the program's instructions a run nested under it.");
const zyv::Member kDeepcopy_ = zyv::row::method(
    "__deepcopy__", deepcopy_fn(), kDeepcopy,
    "The standard deep copy, but for the kernel, which the copy shares (the kernel's own copy where the same\n"
    "deep copy copies the kernel).");
// Only UnfixIR lists this, so fetch_ir reaches the other classes through UnfixIR in their bases.
const zyv::Member kFetchIr_ =
    zyv::row::method("fetch_ir", fetch_ir, kFetchIr, "Appends the instruction ir to ir_sub.");
// SimulationIR's sim_data; kDdrSimData below reuses the same name and kSimData spec, so
// IRPlayDDRImm's own listing takes the place of this one for that class.
const zyv::Member kSimData_ = zyv::row::method(
    "sim_data", sim_data, kSimData,
    "The simulated output: zeros, one per sample of duration; arguments are ignored.");
// Listed only by IRPlayDDRImm, which also has SimulationIR among its bases.
const zyv::Member kDdrSimData = zyv::row::method(
    "sim_data", ddr_sim_data, kSimData, "The simulated output: the waveform of wave; arguments are ignored.");
// Only IRNlw lists set_idx; its idx starts at 0 from a step rather than from a parameter.
const zyv::Member kSetIdx_ = zyv::row::method("set_idx", set_idx, kSetIdx, "Sets idx, the register index.");
// Only JumpImmIR lists this; the jump_target kind of _check_attr calls it before rendering, per
// that row's docstring.
const zyv::Member kMappingTarget = zyv::row::method(
    "mapping_target", mapping_target_fn(),
    "Sets cmd_idx to the line index of target from the kernel's instr_target_map (-1 when absent, 0 without "
    "a kernel).");
// This and the three envelope rows after it are listed by IREnvelope alone.
const zyv::Member kGetEnvelope_ = zyv::row::method(
    "_get_envelope", get_envelope, kGetEnvelope,
    "Sets envelope to the samples envelope_i, joined with envelope_q (a complex envelope) unless it is None.");
// A row::method __len__, unlike the descriptor kLen on IRBase; IREnvelope lists it, so the
// envelope's sample count replaces the text length there.
const zyv::Member kEnvelopeLen = zyv::row::method("__len__", envelope_len, "Samples in the envelope.");
const zyv::Member kEnvelopeBytes = zyv::row::method(
    "__bytes__", envelope_bytes, "The envelope as 16-bit samples of envelope memory, scaled by envelope_quant.");
const zyv::Member kEnvelopeRepr = zyv::row::method(
    "__repr__", envelope_repr, "\"<Class: tag>: \" followed by the envelope's size in bytes.");

// The members of the plain categories.
std::vector<zyv::Member> category() { return {kInit, overhead(k(0)), wait_time(k(0)), kPack, check(Check::nothing)}; }
// No kInit, so a class built from this keeps the __init__ of its bases; its four users (IRNop,
// IRFrameRst, IRAdd, IRWaitDDR) declare no .params.
std::vector<zyv::Member> timed_text(Prop o, Prop w) { return {overhead(o), wait_time(w), kPack}; }
// Like timed_text but restating kInit, which the classes with their own .params use so their
// __init__ takes that parameter list.
std::vector<zyv::Member> init_timed_text(Prop o, Prop w) { return {kInit, overhead(o), wait_time(w), kPack}; }
// Adds duration ahead of the two cycle properties; e.g. simulated(k(0), k(1), k(5)) gives
// IRJumpImmNormal a zero duration, one cycle of overhead and five of wait.
std::vector<zyv::Member> simulated(Prop d, Prop o, Prop w) {
    return {kInit, duration(d), overhead(o), wait_time(w), kPack};
}

// Builds one Row per class; every base named here that is not "GenTagMixin" or "abc.ABC" is a row
// added earlier in the list than the class that names it.
std::vector<Row> build() {
    std::vector<Row> t;
    // The reference add returns points into t and is good only until the next add, since push_back
    // may reallocate the vector.
    auto add = [&](Row r) -> Row& { t.push_back(std::move(r)); return t.back(); };

    // ---------------------------------------------------------- base and categories
    add({.name = "IRBase",
         .doc = "Base of every IR instruction: tag, timing in 4 ns clock cycles (overhead, wait_time) and one line "
                "of assembly text.",
         .bases = {"GenTagMixin", "abc.ABC"},
         .members = {kInit, kRepr, kStr, kFormat_, kLen, kPack, check(Check::nothing), overhead(k(0)),
                     wait_time(k(0)), kCopy, kSetattr_, kSetstate_, kGetstate, kDeepcopy_},
         .steps = {{"tag", Src::tag}, {"real_wait_time", Src::integer, 0}, {"line", Src::integer, 0},
                   {"kernel", Src::kernel}, {"index_map", Src::new_dict}},
         .abstract = {"_pack_cmd", "_check_attr", "overhead", "wait_time"}});
    // PreIR gives no .steps, so it adds no field of its own; it restates the zero timing, kStr and
    // the no-op _check_attr.
    add({.name = "PreIR",
         .doc = "Pre-configuration instruction (frames, probe settings, waveforms, envelopes, no-op, register move), "
                "moved to the front of the list.",
         .bases = {"IRBase"},
         .members = {kInit, kStr, overhead(k(0)), wait_time(k(0)), kPack, check(Check::nothing)}});
    // ir_sub and irhead start as a fresh list and 0; IRWaitTrig, IRTimingPlaceholder and
    // IRJumpConditional restate ir_sub and set irhead to 1.
    add({.name = "UnfixIR",
         .doc = "Instruction of unfixed duration, owning in ir_sub the instructions that follow it.",
         .bases = {"IRBase"},
         .members = {kInit, overhead(k(0)), wait_time(k(0)), kPack, check(Check::nothing), kFetchIr_},
         .steps = {{"ir_sub", Src::new_list}, {"irhead", Src::integer, 0}}});
    // category() supplies kInit, zero overhead and wait, kPack and the no-op _check_attr; FixIR,
    // OverlapIR, FakeIR and ReconstitutionIR differ only in name and doc.
    add({.name = "FixIR",
         .doc = "Instruction of fixed duration; the cycles after it are filled with delays and no-ops.",
         .bases = {"IRBase"}, .members = category()});
    // b_width starts at 2 and mode at 0; IRPlayDDRImm repeats both steps in its own row.
    add({.name = "LoadDDRIR",
         .doc = "Playback from external waveform memory (b_width: bytes per sample, mode: flag bits).",
         .bases = {"IRBase"},
         .members = {kInit, kPack, check(Check::nothing), overhead(k(0)), wait_time(k(0))},
         .steps = {{"wait_trig", Src::false_}, {"b_width", Src::integer, 2}, {"mode", Src::integer, 0}}});
    add({.name = "OverlapIR",
         .doc = "Instruction that runs inside the wait of the instruction before it.",
         .bases = {"IRBase"}, .members = category()});
    add({.name = "FakeIR",
         .doc = "Placeholder that only carries a tag for a jump to land on; removed before the text.",
         .bases = {"IRBase"}, .members = category()});
    // The only row with .sim_type = true; sim_ir_type starts at 0, and subclasses override it with
    // 1 (IRWaitTrig), 4 (IRNativeLoop), 8 (IRJumpImmNormal) and 128 (IRPlaceholder).
    add({.name = "SimulationIR",
         .doc = "Instruction with a length in output samples (duration, sim_data, sim_ir_type) for a timing "
                "simulator.",
         .bases = {"IRBase"},
         .members = {kInit, kSimData_, duration(g(sim_duration)), overhead(k(0)), wait_time(k(0)), kPack,
                     check(Check::nothing)},
         .steps = {{"sim_ir_type", Src::sim_type, 0}},
         .sim_type = true});
    // IRAdd is the only class in the table with this base.
    add({.name = "ReconstitutionIR",
         .doc = "Instruction that the timing rule leaves out of the list it builds.",
         .bases = {"IRBase"}, .members = category()});
    // target starts as None and cmd_idx as 0; its four subclasses (IRJumpImmTiming, IRJumpEvent,
    // IRNativeLoop, IRJumpImmNormal) list JumpImmIR first among their bases and render cmd_idx
    // after " $".
    add({.name = "JumpImmIR",
         .doc = "Jump whose destination is another instruction object (target); cmd_idx is its line index.",
         .bases = {"IRBase"},
         .members = {kInit, kMappingTarget, check(Check::jump_target), overhead(k(0)), wait_time(k(0)), kPack},
         .steps = {{"target", Src::none}, {"cmd_idx", Src::integer, 0}}});

    // ---------------------------------------------------------- instructions
    add({.name = "IRFrame",
         .doc = "Sets frame idx to the frequency freq (hertz) and the phase phase (radians): \"fmsi\".",
         .bases = {"PreIR"},
         .members = {kInit, kStr, overhead(k(2)), wait_time(k(6)), kPack},
         .params = {{"freq"}, {"phase"}, {"idx", Conv::frame}},
         .steps = {{"freq", Src::param, 0}, {"phase", Src::param, 1}, {"idx", Src::param, 2},
                   {"real_wait_time", Src::integer, 6}},
         .text = {{"fmsi 0b"}, {"idx", piece_frame_mask}, {" "}, {"freq", piece_frame_freq}, {" "},
                  {"phase", piece_frame_phase}}});
    // Only kInit is listed and no .text is given; the step value 32768 is set as given, and
    // wave_type is derived by hook_wave_type.
    add({.name = "IRArbWaveform",
         .doc = "Defines the waveform name with the samples waveform, for external memory; no text of its own.",
         .bases = {"PreIR"}, .members = {kInit},
         .params = {{"name", Conv::str_exact}, {"waveform"}},
         .steps = {{"name", Src::param, 0}, {"waveform", Src::param, 1}, {"wave_type", Src::hook, 0, hook_wave_type},
                   {"offset", Src::integer, 0}, {"step", Src::integer, 32768}}});
    // Its one step runs hook_envelope_init for envelope; no step of this row names envelope_i,
    // envelope_q or amp, though all three are parameters.
    add({.name = "IREnvelope",
         .doc = "Envelope samples (envelope_i, with envelope_q for a complex envelope) for envelope memory; amp is "
                "kept for the plays.",
         .bases = {"PreIR"},
         .members = {kInit, kGetEnvelope_, kEnvelopeLen, kEnvelopeBytes, kEnvelopeRepr},
         .params = {{"envelope_i"}, {"envelope_q=None"}, {"amp=1"}},
         .steps = {{"envelope", Src::hook, 0, hook_envelope_init}}});
    // One cycle of overhead and one of wait; no .params, so timed_text leaves __init__ to the
    // bases.
    add({.name = "IRNop",
         .doc = "No operation: \"nop\".",
         .bases = {"PreIR"}, .members = timed_text(k(1), k(1)), .text = {{"nop"}}});
    // The parameter freq_list is stored as the field fre and rendered by piece_hex_mask; rotation
    // goes through hook_rotation into rotation_real, and real_wait_time 6 matches wait_time.
    add({.name = "IRProt",
         .doc = "Gives the frequency indices freq_list (0 to 7) the complex rotation rotation: \"prot\".",
         .bases = {"PreIR"}, .members = init_timed_text(k(1), k(6)),
         .params = {{"freq_list"}, {"rotation"}},
         .steps = {{"fre", Src::param, 0}, {"rotation_real", Src::hook, 0, hook_rotation},
                   {"real_wait_time", Src::integer, 6}},
         .text = {{"prot "}, {"fre", piece_hex_mask}, {" "}, {"rotation_real", A}, {" "}, {"rotation_imag", A}}});
    // Same shape as IRProt, but threshold is stored directly from parameter 1 and rendered as a
    // plain attribute.
    add({.name = "IRPth",
         .doc = "Gives the frequency indices freq_list (0 to 7) the threshold threshold: \"pth\".",
         .bases = {"PreIR"}, .members = init_timed_text(k(1), k(6)),
         .params = {{"freq_list"}, {"threshold"}},
         .steps = {{"fre", Src::param, 0}, {"threshold", Src::param, 1}, {"real_wait_time", Src::integer, 6}},
         .text = {{"pth "}, {"fre", piece_hex_mask}, {" "}, {"threshold", A}}});
    // The only timing property in the table with a setter is this wait_time; _wait_time starts at
    // 20, overhead is 4 and duration is 0.
    add({.name = "IRWaitTrig",
         .doc = "Waits for the trigger: \"wtg\".",
         .bases = {"UnfixIR", "SimulationIR"},
         .members = simulated(k(0), k(4), g(trig_wait_time, trig_set_wait_time)),
         .steps = {{"ir_sub", Src::new_list}, {"irhead", Src::integer, 1}, {"sim_ir_type", Src::sim_type, 1},
                   {"_wait_time", Src::integer, 20}},
         .text = {{"wtg"}}});
    // Steps restate target from parameter 0 and reset cmd_idx to 0; the text renders only cmd_idx.
    add({.name = "IRJumpImmTiming",
         .doc = "Jump to the instruction target, of unfixed duration: \"jali\".",
         .bases = {"JumpImmIR", "UnfixIR"}, .members = init_timed_text(k(4), k(10)),
         .params = {{"target"}},
         .steps = {{"target", Src::param, 0}, {"cmd_idx", Src::integer, 0}},
         .text = {{"jali $"}, {"cmd_idx", A}}});
    // Its text is a single space rather than an empty string; irhead is set to 1 over UnfixIR's 0.
    add({.name = "IRTimingPlaceholder",
         .doc = "Placeholder of unfixed duration whose tag passes to the next instruction.",
         .bases = {"UnfixIR", "FakeIR"}, .members = init_timed_text(k(0), k(6)),
         .steps = {{"ir_sub", Src::new_list}, {"irhead", Src::integer, 1}},
         .text = {{" "}}});
    // A step's number is an index into .params, not its order: idx takes register_idx (0), result
    // judge_result (1), feedback_chnl index 2 and jumpaddr index 3, whose default is 0.
    add({.name = "IRJumpConditional",
         .doc = "Jumps to jumpaddr when register register_idx matches judge_result on feedback channel "
                "feedback_chnl: \"beqi\".",
         .bases = {"UnfixIR"},
         .members = {kInit, check(Check::shared_tag), overhead(k(1)), wait_time(k(6)), kPack},
         .params = {{"register_idx"}, {"judge_result"}, {"feedback_chnl"}, {"jumpaddr=0"}},
         .steps = {{"ir_sub", Src::new_list}, {"idx", Src::param, 0}, {"result", Src::param, 1},
                   {"irhead", Src::integer, 1}, {"jumpaddr", Src::param, 3}, {"feedback_chnl", Src::param, 2}},
         .text = {{"beqi %A"}, {"idx", A}, {" 0xae"}, {"feedback_chnl", piece_hex2}, {"result", piece_hex4},
                  {" $"}, {"jumpaddr", A}}});
    // The sequencer assembler knows "jali $N", not "jail N".
    add({.name = "IRJumpInside",
         .doc = "Jump to the line jumpaddr inside a block: \"jali\".",
         .bases = {"OverlapIR"},
         .members = {kInit, check(Check::shared_tag), overhead(k(1)), wait_time(k(1)), kPack},
         .steps = {{"irhead", Src::integer, 1}, {"jumpaddr", Src::integer, 0}},
         .text = {{"jali $"}, {"jumpaddr", A}}});
    // A piece with an empty field name renders without a field of its own, so piece_load_ddr makes
    // the whole line.
    add({.name = "IRLoadDDRImm",
         .doc = "Names the address and block sizes of the external-memory waveform wave: \"lodiddr\".",
         .bases = {"OverlapIR"}, .members = init_timed_text(k(2), k(6)),
         .params = {{"wave"}},
         .steps = {{"wave", Src::param, 0}, {"b_width", Src::integer, 2}, {"fifo_id", Src::integer, 0}},
         .text = {{"", piece_load_ddr}}});
    // duration and wait_time are both getters (ddr_duration, ddr_wait_time); pre_load starts False
    // and wave_delay 0.
    add({.name = "IRPlayDDRImm",
         .doc = "Plays the external-memory waveform wave block by block: \"plyiddr\".",
         .bases = {"FixIR", "LoadDDRIR", "SimulationIR"},
         .members = {kInit, duration(g(ddr_duration)), kDdrSimData, overhead(k(2)), wait_time(g(ddr_wait_time)),
                     kPack},
         .params = {{"wave"}},
         .steps = {{"wave", Src::param, 0}, {"wave_delay", Src::integer, 0}, {"b_width", Src::integer, 2},
                   {"mode", Src::integer, 0}, {"fifo_id", Src::integer, 0}, {"pre_load", Src::false_}},
         .text = {{"", piece_play_ddr}}});
    // Both play classes are built from one row that differs only in doc, wait-time getter and text
    // recipe.
    for (const char* name : {"IRPlayImm", "IRPlaycImm"}) {
        // Index 6 is the seventh character: in "IRPlayImm" it is 'I' and in "IRPlaycImm" it is
        // 'c', so c is true only for the second name.
        bool c = name[6] == 'c';
        // Steps run out of parameter order: frame (0), freq (4), amp through hook_play_amp, bias
        // (3), envelope (1), phase (5), then envelope_type through its hook.
        add({.name = name,
             .doc = c ? "Plays envelope on frame with amplitude amp (1 is full scale), bias, frequency freq (hertz) "
                        "and phase (radians): \"plyic\"."
                      : "Plays envelope on frame with amplitude amp (1 is full scale), bias, frequency freq (hertz) "
                        "and phase (radians): \"plyi\".",
             .bases = {"FixIR", "SimulationIR"},
             .members = simulated(g(play_duration), k(2), g(c ? playc_wait_time : play_wait_time)),
             .params = {{"frame"}, {"envelope"}, {"amp"}, {"bias"}, {"freq"}, {"phase"}},
             .resim = true,
             .steps = {{"frame", Src::param, 0}, {"freq", Src::param, 4}, {"amp", Src::hook, 0, hook_play_amp},
                       {"bias", Src::param, 3}, {"envelope", Src::param, 1}, {"phase", Src::param, 5},
                       {"envelope_type", Src::hook, 0, hook_envelope_type}},
             .text = {{"", c ? piece_playc : piece_play}}});
    }
    // The only row with .after_base; the four store flags take literal defaults in their spec
    // strings and are named by no step, while para is derived by hook_capture_limits' sibling
    // hook_capture_para.
    add({.name = "IRCapture",
         .doc = "Starts an acquisition on the probe channels freq_list; acq_width, delay_width and play_width in "
                "seconds, and the storage flags: \"capi\".",
         .bases = {"FixIR", "SimulationIR"}, .members = simulated(g(capture_duration), k(1), g(capture_wait_time)),
         .params = {{"freq_list", Conv::list_exact},
                    {"acq_width", Conv::real},
                    {"delay_width", Conv::real},
                    {"play_width", Conv::real},
                    {"raw_data_store=True"},
                    {"iq_data_store=True"},
                    {"judge_data_store=True"},
                    {"double_fre_mode=False"}},
         .resim = true,
         .after_base = hook_capture_limits,
         .steps = {{"fre", Src::param, 0}, {"acq_width", Src::param, 1}, {"delay_width", Src::param, 2},
                   {"play_width", Src::param, 3}, {"para", Src::hook, 0, hook_capture_para}},
         .text = {{"", piece_capture}}});
    // No .text is given; .pack_frames is set here, on IRWaitPoints and on IRDelay, and on no other
    // row. wait_time shares delay_wait_time with IRDelay.
    add({.name = "IRWait",
         .doc = "Waits width seconds, with a length in output samples.",
         .bases = {"FixIR", "SimulationIR"}, .members = simulated(g(wait_duration), k(0), g(delay_wait_time)),
         .params = {{"width"}},
         .steps = {{"sim_ir_type", Src::sim_type, 0}, {"width", Src::param, 0}},
         .pack_frames = true});
    // Like IRWait, but the parameter is a count of output samples and both properties use the
    // points getters.
    add({.name = "IRWaitPoints",
         .doc = "Waits for points output samples.",
         .bases = {"FixIR", "SimulationIR"}, .members = simulated(g(points_duration), k(0), g(points_wait_time)),
         .params = {{"points"}},
         .steps = {{"sim_ir_type", Src::sim_type, 0}, {"points", Src::param, 0}},
         .pack_frames = true});
    // Shares IRWait's wait-time getter but has two cycles of overhead where IRWait has none, and
    // renders width through piece_delay_cycles after "witi ".
    add({.name = "IRDelay",
         .doc = "Delays by width seconds: \"witi\".",
         .bases = {"FixIR"}, .members = init_timed_text(k(2), g(delay_wait_time)),
         .params = {{"width"}},
         .steps = {{"width", Src::param, 0}},
         .text = {{"witi "}, {"width", piece_delay_cycles}},
         .pack_frames = true});
    // Each parameter has a converter (frame_list, real, real); frames is rendered by
    // piece_frames_mask, the frame list counterpart of IRFrame's piece_frame_mask.
    add({.name = "IRFrameAdd",
         .doc = "Sets the frames frames to the frequency frequency (hertz) and the phase phase (radians): \"Fmai\".",
         .bases = {"OverlapIR"}, .members = init_timed_text(k(2), k(7)),
         .params = {{"frames", Conv::frame_list},
                    {"frequency", Conv::real},
                    {"phase", Conv::real}},
         .steps = {{"frames", Src::param, 0}, {"frequency", Src::param, 1}, {"phase", Src::param, 2}},
         .text = {{"Fmai 0b"}, {"frames", piece_frames_mask}, {" "}, {"frequency", piece_frame_freq}, {" "},
                  {"phase", piece_frame_phase}}});
    // No parameters; one cycle of overhead and eight of wait.
    add({.name = "IRFrameRst",
         .doc = "Frame reset: \"drst\".",
         .bases = {"OverlapIR"}, .members = timed_text(k(1), k(8)),
         .text = {{"drst"}}});
    // No .text entries are given; timing is two cycles of overhead and two of wait.
    add({.name = "IRAdd",
         .doc = "Reconstitution marker, left out by the timing rule; no text.",
         .bases = {"ReconstitutionIR"}, .members = timed_text(k(2), k(2))});
    // Like PreIR, it restates kStr and the no-op _check_attr; register_idx is kept as idx and
    // value as reg_value.
    add({.name = "IRMov",
         .doc = "Moves value into register register_idx: \"movi\".",
         .bases = {"PreIR"},
         .members = {kInit, kStr, check(Check::nothing), overhead(k(1)), wait_time(k(1)), kPack},
         .params = {{"register_idx"}, {"value"}},
         .steps = {{"idx", Src::param, 0}, {"reg_value", Src::param, 1}},
         .text = {{"movi %A"}, {"idx", A}, {" "}, {"reg_value", A}}});
    // register_idx is kept as the field idx and rendered after "nsw %A".
    add({.name = "IRNsw",
         .doc = "Register register_idx: \"nsw\".",
         .bases = {"OverlapIR"}, .members = init_timed_text(k(1), k(2)),
         .params = {{"register_idx"}}, .steps = {{"idx", Src::param, 0}},
         .text = {{"nsw %A"}, {"idx", A}}});
    // idx is not a parameter: it starts at 0 and is changed through set_idx.
    add({.name = "IRNlw",
         .doc = "Reads feedback channel feedback_rd_chnl into register idx (set_idx): \"nlw\".",
         .bases = {"OverlapIR"},
         .members = {kInit, kSetIdx_, overhead(k(1)), wait_time(k(3)), kPack},
         .params = {{"feedback_rd_chnl"}},
         .steps = {{"idx", Src::integer, 0}, {"feedback_rd_chnl", Src::param, 0}},
         .text = {{"nlw %A"}, {"idx", A}}});
    // Same shape as IRNsw, with three cycles of wait instead of two.
    add({.name = "IRJmov",
         .doc = "Register register_idx: \"jmov\".",
         .bases = {"OverlapIR"}, .members = init_timed_text(k(1), k(3)),
         .params = {{"register_idx"}}, .steps = {{"idx", Src::param, 0}},
         .text = {{"jmov %A"}, {"idx", A}}});
    // No parameters; one cycle of overhead and three of wait.
    add({.name = "IRWaitDDR",
         .doc = "Waits for external memory: \"wnt\".",
         .bases = {"OverlapIR"}, .members = timed_text(k(1), k(3)),
         .text = {{"wnt"}}});
    // The parameter reg is stored under the field name reg_idx.
    add({.name = "IRLoadEvent",
         .doc = "Loads the event of register reg: \"elw\".",
         .bases = {"OverlapIR"}, .members = init_timed_text(k(1), k(1)),
         .params = {{"reg"}}, .steps = {{"reg_idx", Src::param, 0}},
         .text = {{"elw %A"}, {"reg_idx", A}}});
    // event_str is kept under its own name and rendered as a plain attribute after "eclr ".
    add({.name = "IRClearEvent",
         .doc = "Clears the event event_str: \"eclr\".",
         .bases = {"OverlapIR"}, .members = init_timed_text(k(1), k(1)),
         .params = {{"event_str"}}, .steps = {{"event_str", Src::param, 0}},
         .text = {{"eclr "}, {"event_str", A}}});
    // jumpaddr is stored from parameter 3 but the text renders cmd_idx; steps take idx from 0,
    // target from 2 and event_str from 1.
    add({.name = "IRJumpEvent",
         .doc = "Jumps to the instruction target when register register_idx holds the event event_str: \"beqi\".",
         .bases = {"JumpImmIR", "FixIR"}, .members = init_timed_text(k(1), k(5)),
         .params = {{"register_idx"}, {"event_str"}, {"target"}, {"jumpaddr=0"}},
         .steps = {{"idx", Src::param, 0}, {"irhead", Src::integer, 1}, {"jumpaddr", Src::param, 3},
                   {"target", Src::param, 2}, {"event_str", Src::param, 1}, {"cmd_idx", Src::integer, 0}},
         .text = {{"beqi %A"}, {"idx", A}, {" "}, {"event_str", A}, {" $"}, {"cmd_idx", A}}});
    // sim_ir_type 4; count and target come from parameters 0 and 1, and cmd_idx resets to 0 for
    // the text.
    add({.name = "IRNativeLoop",
         .doc = "Loops count times back to the instruction target: \"lopi\".",
         .bases = {"JumpImmIR", "OverlapIR", "SimulationIR"}, .members = simulated(k(0), k(1), k(8)),
         .params = {{"count"}, {"target"}},
         .steps = {{"sim_ir_type", Src::sim_type, 4}, {"count", Src::param, 0}, {"target", Src::param, 1},
                   {"cmd_idx", Src::integer, 0}},
         .text = {{"lopi "}, {"count", A}, {" $"}, {"cmd_idx", A}}});
    // sim_ir_type 128; its text is a single space, as IRTimingPlaceholder's is.
    add({.name = "IRPlaceholder",
         .doc = "Placeholder inside an overlapping block, ignored by the simulator.",
         .bases = {"OverlapIR", "FakeIR", "SimulationIR"}, .members = simulated(k(0), k(0), k(4)),
         .steps = {{"sim_ir_type", Src::sim_type, 128}, {"irhead", Src::integer, 1}},
         .text = {{" "}}});
    // sim_ir_type 8; apart from that and its bases, its steps and text match IRJumpImmTiming's.
    add({.name = "IRJumpImmNormal",
         .doc = "Jump to the instruction target, of fixed duration: \"jali\".",
         .bases = {"JumpImmIR", "FixIR", "SimulationIR"}, .members = simulated(k(0), k(1), k(5)),
         .params = {{"target"}},
         .steps = {{"target", Src::param, 0}, {"cmd_idx", Src::integer, 0}, {"sim_ir_type", Src::sim_type, 8}},
         .text = {{"jali $"}, {"cmd_idx", A}}});
    // Rows leave in the order added, which is the definition order the table keeps.
    return t;
}

}  // namespace

// The table is built on the first call and shared after that; the reference is non-const, so a
// change through it is seen by every later caller.
std::vector<Row>& rows() {
    // A function-local static is initialised once, and the language makes concurrent first calls
    // wait for that one build.
    static std::vector<Row> table = build();
    return table;
}

}  // namespace ir
