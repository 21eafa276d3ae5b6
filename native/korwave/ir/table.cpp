// The class table: every class of the module in definition order, with its
// bases, the members it defines, its initialiser, timing and text recipe.
#include "ir.hpp"

namespace ir {
namespace {

constexpr RecipeFn A = piece_attr;

// Members shared by the plain categories.
const std::vector<const char*> kCategory = {"__init__", "overhead", "wait_time", "_pack_cmd", "_check_attr"};
const std::vector<const char*> kTimedText = {"overhead", "wait_time", "_pack_cmd"};
const std::vector<const char*> kInitTimedText = {"__init__", "overhead", "wait_time", "_pack_cmd"};
const std::vector<const char*> kSimulated = {"__init__", "duration", "overhead", "wait_time", "_pack_cmd"};

Prop k(long v) { return Prop{v, nullptr, nullptr}; }
Prop g(FastFn get, FastFn set = nullptr) { return Prop{0, get, set}; }

std::vector<Row> build() {
    std::vector<Row> t;
    auto add = [&](Row r) -> Row& { t.push_back(std::move(r)); return t.back(); };

    // ---------------------------------------------------------- base and categories
    add({.name = "IRBase",
         .bases = {"GenTagMixin", "abc.ABC"},
         .members = {"__init__", "__repr__", "__str__", "__format__", "__len__", "_pack_cmd", "_check_attr",
                     "overhead", "wait_time", "__copy__"},
         .steps = {{"tag", Src::tag}, {"real_wait_time", Src::integer, 0}, {"line", Src::integer, 0},
                   {"kernel", Src::kernel}, {"index_map", Src::new_dict}}});
    add({.name = "PreIR", .bases = {"IRBase"},
         .members = {"__init__", "__str__", "overhead", "wait_time", "_pack_cmd", "_check_attr"}});
    add({.name = "UnfixIR", .bases = {"IRBase"},
         .members = {"__init__", "overhead", "wait_time", "_pack_cmd", "_check_attr", "fetch_ir"},
         .steps = {{"ir_sub", Src::new_list}, {"irhead", Src::integer, 0}}});
    add({.name = "FixIR", .bases = {"IRBase"}, .members = kCategory});
    add({.name = "LoadDDRIR", .bases = {"IRBase"},
         .members = {"__init__", "_pack_cmd", "_check_attr", "overhead", "wait_time"},
         .steps = {{"wait_trig", Src::false_}, {"b_width", Src::integer, 2}, {"mode", Src::integer, 0}}});
    add({.name = "OverlapIR", .bases = {"IRBase"}, .members = kCategory});
    add({.name = "FakeIR", .bases = {"IRBase"}, .members = kCategory});
    add({.name = "SimulationIR", .bases = {"IRBase"},
         .members = {"SimIRType", "__init__", "sim_data", "duration", "overhead", "wait_time", "_pack_cmd",
                     "_check_attr"},
         .steps = {{"sim_ir_type", Src::sim_type, 0}},
         .duration = g(sim_duration)});
    add({.name = "ReconstitutionIR", .bases = {"IRBase"}, .members = kCategory});
    add({.name = "JumpImmIR", .bases = {"IRBase"},
         .members = {"__init__", "mapping_target", "_check_attr", "overhead", "wait_time", "_pack_cmd"},
         .steps = {{"target", Src::none}, {"cmd_idx", Src::integer, 0}},
         .check = Check::jump_target});

    // ---------------------------------------------------------- instructions
    add({.name = "IRFrame", .bases = {"PreIR"},
         .members = {"__init__", "__str__", "overhead", "wait_time", "_pack_cmd"},
         .params = {{"freq"}, {"phase"}, {"idx", Dflt::required, Conv::frame}},
         .steps = {{"freq", Src::param, 0}, {"phase", Src::param, 1}, {"idx", Src::param, 2},
                   {"real_wait_time", Src::integer, 6}},
         .overhead = k(2), .wait_time = k(6),
         .text = {{"fmsi 0b"}, {"idx", piece_frame_mask}, {" "}, {"freq", piece_frame_freq}, {" "},
                  {"phase", piece_frame_phase}}});
    add({.name = "IRArbWaveform", .bases = {"PreIR"}, .members = {"__init__"},
         .params = {{"name", Dflt::required, Conv::str_exact}, {"waveform"}},
         .steps = {{"name", Src::param, 0}, {"waveform", Src::param, 1}, {"wave_type", Src::hook, 0, hook_wave_type},
                   {"offset", Src::integer, 0}, {"step", Src::integer, 32768}}});
    add({.name = "IREnvelope", .bases = {"PreIR"},
         .members = {"__init__", "_get_envelope", "__len__", "__bytes__", "__repr__"},
         .params = {{"envelope_i"}, {"envelope_q", Dflt::none}, {"amp", Dflt::one}},
         .steps = {{"envelope", Src::hook, 0, hook_envelope_init}}});
    add({.name = "IRNop", .bases = {"PreIR"}, .members = kTimedText,
         .overhead = k(1), .wait_time = k(1), .text = {{"nop"}}});
    add({.name = "IRProt", .bases = {"PreIR"}, .members = kInitTimedText,
         .params = {{"freq_list"}, {"rotation"}},
         .steps = {{"fre", Src::param, 0}, {"rotation_real", Src::hook, 0, hook_rotation},
                   {"real_wait_time", Src::integer, 6}},
         .overhead = k(1), .wait_time = k(6),
         .text = {{"prot "}, {"fre", piece_hex_mask}, {" "}, {"rotation_real", A}, {" "}, {"rotation_imag", A}}});
    add({.name = "IRPth", .bases = {"PreIR"}, .members = kInitTimedText,
         .params = {{"freq_list"}, {"threshold"}},
         .steps = {{"fre", Src::param, 0}, {"threshold", Src::param, 1}, {"real_wait_time", Src::integer, 6}},
         .overhead = k(1), .wait_time = k(6),
         .text = {{"pth "}, {"fre", piece_hex_mask}, {" "}, {"threshold", A}}});
    add({.name = "IRWaitTrig", .bases = {"UnfixIR", "SimulationIR"}, .members = kSimulated,
         .steps = {{"ir_sub", Src::new_list}, {"irhead", Src::integer, 1}, {"sim_ir_type", Src::sim_type, 1},
                   {"_wait_time", Src::integer, 20}},
         .overhead = k(4), .wait_time = g(trig_wait_time, trig_set_wait_time), .duration = k(0),
         .text = {{"wtg"}}});
    add({.name = "IRJumpImmTiming", .bases = {"JumpImmIR", "UnfixIR"}, .members = kInitTimedText,
         .params = {{"target"}},
         .steps = {{"target", Src::param, 0}, {"cmd_idx", Src::integer, 0}},
         .overhead = k(4), .wait_time = k(10),
         .text = {{"jali $"}, {"cmd_idx", A}}});
    add({.name = "IRTimingPlaceholder", .bases = {"UnfixIR", "FakeIR"}, .members = kInitTimedText,
         .steps = {{"ir_sub", Src::new_list}, {"irhead", Src::integer, 1}},
         .overhead = k(0), .wait_time = k(6), .text = {{" "}}});
    add({.name = "IRJumpConditional", .bases = {"UnfixIR"},
         .members = {"__init__", "_check_attr", "overhead", "wait_time", "_pack_cmd"},
         .params = {{"register_idx"}, {"judge_result"}, {"feedback_chnl"}, {"jumpaddr", Dflt::zero}},
         .steps = {{"ir_sub", Src::new_list}, {"idx", Src::param, 0}, {"result", Src::param, 1},
                   {"irhead", Src::integer, 1}, {"jumpaddr", Src::param, 3}, {"feedback_chnl", Src::param, 2}},
         .overhead = k(1), .wait_time = k(6),
         .text = {{"beqi %A"}, {"idx", A}, {" 0xae"}, {"feedback_chnl", piece_hex2}, {"result", piece_hex4},
                  {" $"}, {"jumpaddr", A}},
         .check = Check::shared_tag});
    // The sequencer assembler knows "jali $N", not "jail N".
    add({.name = "IRJumpInside", .bases = {"OverlapIR"},
         .members = {"__init__", "_check_attr", "overhead", "wait_time", "_pack_cmd"},
         .steps = {{"irhead", Src::integer, 1}, {"jumpaddr", Src::integer, 0}},
         .overhead = k(1), .wait_time = k(1),
         .text = {{"jali $"}, {"jumpaddr", A}},
         .check = Check::shared_tag});
    add({.name = "IRLoadDDRImm", .bases = {"OverlapIR"}, .members = kInitTimedText,
         .params = {{"wave"}},
         .steps = {{"wave", Src::param, 0}, {"b_width", Src::integer, 2}, {"fifo_id", Src::integer, 0}},
         .overhead = k(2), .wait_time = k(6),
         .text = {{"", piece_load_ddr}}});
    add({.name = "IRPlayDDRImm", .bases = {"FixIR", "LoadDDRIR", "SimulationIR"},
         .members = {"__init__", "duration", "sim_data", "overhead", "wait_time", "_pack_cmd"},
         .params = {{"wave"}},
         .steps = {{"wave", Src::param, 0}, {"wave_delay", Src::integer, 0}, {"b_width", Src::integer, 2},
                   {"mode", Src::integer, 0}, {"fifo_id", Src::integer, 0}, {"pre_load", Src::false_}},
         .overhead = k(2), .wait_time = g(ddr_wait_time), .duration = g(ddr_duration),
         .text = {{"", piece_play_ddr}}});
    for (const char* name : {"IRPlayImm", "IRPlaycImm"}) {
        bool c = name[6] == 'c';
        add({.name = name, .bases = {"FixIR", "SimulationIR"}, .members = kSimulated,
             .params = {{"frame"}, {"envelope"}, {"amp"}, {"bias"}, {"freq"}, {"phase"}},
             .resim = true,
             .steps = {{"frame", Src::param, 0}, {"freq", Src::param, 4}, {"amp", Src::hook, 0, hook_play_amp},
                       {"bias", Src::param, 3}, {"envelope", Src::param, 1}, {"phase", Src::param, 5},
                       {"envelope_type", Src::hook, 0, hook_envelope_type}},
             .overhead = k(2), .wait_time = g(c ? playc_wait_time : play_wait_time), .duration = g(play_duration),
             .text = {{"", c ? piece_playc : piece_play}}});
    }
    add({.name = "IRCapture", .bases = {"FixIR", "SimulationIR"}, .members = kSimulated,
         .params = {{"freq_list", Dflt::required, Conv::list_exact},
                    {"acq_width", Dflt::required, Conv::real},
                    {"delay_width", Dflt::required, Conv::real},
                    {"play_width", Dflt::required, Conv::real},
                    {"raw_data_store", Dflt::true_},
                    {"iq_data_store", Dflt::true_},
                    {"judge_data_store", Dflt::true_},
                    {"double_fre_mode", Dflt::false_}},
         .resim = true,
         .after_base = hook_capture_limits,
         .steps = {{"fre", Src::param, 0}, {"acq_width", Src::param, 1}, {"delay_width", Src::param, 2},
                   {"play_width", Src::param, 3}, {"para", Src::hook, 0, hook_capture_para}},
         .overhead = k(1), .wait_time = g(capture_wait_time), .duration = g(capture_duration),
         .text = {{"", piece_capture}}});
    add({.name = "IRWait", .bases = {"FixIR", "SimulationIR"}, .members = kSimulated,
         .params = {{"width"}},
         .steps = {{"sim_ir_type", Src::sim_type, 0}, {"width", Src::param, 0}},
         .overhead = k(0), .wait_time = g(delay_wait_time), .duration = g(wait_duration),
         .pack_frames = true});
    add({.name = "IRWaitPoints", .bases = {"FixIR", "SimulationIR"}, .members = kSimulated,
         .params = {{"points"}},
         .steps = {{"sim_ir_type", Src::sim_type, 0}, {"points", Src::param, 0}},
         .overhead = k(0), .wait_time = g(points_wait_time), .duration = g(points_duration),
         .pack_frames = true});
    add({.name = "IRDelay", .bases = {"FixIR"}, .members = kInitTimedText,
         .params = {{"width"}},
         .steps = {{"width", Src::param, 0}},
         .overhead = k(2), .wait_time = g(delay_wait_time),
         .text = {{"witi "}, {"width", piece_delay_cycles}},
         .pack_frames = true});
    add({.name = "IRFrameAdd", .bases = {"OverlapIR"}, .members = kInitTimedText,
         .params = {{"frames", Dflt::required, Conv::frame_list},
                    {"frequency", Dflt::required, Conv::real},
                    {"phase", Dflt::required, Conv::real}},
         .steps = {{"frames", Src::param, 0}, {"frequency", Src::param, 1}, {"phase", Src::param, 2}},
         .overhead = k(2), .wait_time = k(7),
         .text = {{"Fmai 0b"}, {"frames", piece_frames_mask}, {" "}, {"frequency", piece_frame_freq}, {" "},
                  {"phase", piece_frame_phase}}});
    add({.name = "IRFrameRst", .bases = {"OverlapIR"}, .members = kTimedText,
         .overhead = k(1), .wait_time = k(8), .text = {{"drst"}}});
    add({.name = "IRAdd", .bases = {"ReconstitutionIR"}, .members = kTimedText,
         .overhead = k(2), .wait_time = k(2)});
    add({.name = "IRMov", .bases = {"PreIR"},
         .members = {"__init__", "__str__", "_check_attr", "overhead", "wait_time", "_pack_cmd"},
         .params = {{"register_idx"}, {"value"}},
         .steps = {{"idx", Src::param, 0}, {"reg_value", Src::param, 1}},
         .overhead = k(1), .wait_time = k(1),
         .text = {{"movi %A"}, {"idx", A}, {" "}, {"reg_value", A}}});
    add({.name = "IRNsw", .bases = {"OverlapIR"}, .members = kInitTimedText,
         .params = {{"register_idx"}}, .steps = {{"idx", Src::param, 0}},
         .overhead = k(1), .wait_time = k(2), .text = {{"nsw %A"}, {"idx", A}}});
    add({.name = "IRNlw", .bases = {"OverlapIR"},
         .members = {"__init__", "set_idx", "overhead", "wait_time", "_pack_cmd"},
         .params = {{"feedback_rd_chnl"}},
         .steps = {{"idx", Src::integer, 0}, {"feedback_rd_chnl", Src::param, 0}},
         .overhead = k(1), .wait_time = k(3), .text = {{"nlw %A"}, {"idx", A}}});
    add({.name = "IRJmov", .bases = {"OverlapIR"}, .members = kInitTimedText,
         .params = {{"register_idx"}}, .steps = {{"idx", Src::param, 0}},
         .overhead = k(1), .wait_time = k(3), .text = {{"jmov %A"}, {"idx", A}}});
    add({.name = "IRWaitDDR", .bases = {"OverlapIR"}, .members = kTimedText,
         .overhead = k(1), .wait_time = k(3), .text = {{"wnt"}}});
    add({.name = "IRLoadEvent", .bases = {"OverlapIR"}, .members = kInitTimedText,
         .params = {{"reg"}}, .steps = {{"reg_idx", Src::param, 0}},
         .overhead = k(1), .wait_time = k(1), .text = {{"elw %A"}, {"reg_idx", A}}});
    add({.name = "IRClearEvent", .bases = {"OverlapIR"}, .members = kInitTimedText,
         .params = {{"event_str"}}, .steps = {{"event_str", Src::param, 0}},
         .overhead = k(1), .wait_time = k(1), .text = {{"eclr "}, {"event_str", A}}});
    add({.name = "IRJumpEvent", .bases = {"JumpImmIR", "FixIR"}, .members = kInitTimedText,
         .params = {{"register_idx"}, {"event_str"}, {"target"}, {"jumpaddr", Dflt::zero}},
         .steps = {{"idx", Src::param, 0}, {"irhead", Src::integer, 1}, {"jumpaddr", Src::param, 3},
                   {"target", Src::param, 2}, {"event_str", Src::param, 1}, {"cmd_idx", Src::integer, 0}},
         .overhead = k(1), .wait_time = k(5),
         .text = {{"beqi %A"}, {"idx", A}, {" "}, {"event_str", A}, {" $"}, {"cmd_idx", A}}});
    add({.name = "IRNativeLoop", .bases = {"JumpImmIR", "OverlapIR", "SimulationIR"}, .members = kSimulated,
         .params = {{"count"}, {"target"}},
         .steps = {{"sim_ir_type", Src::sim_type, 4}, {"count", Src::param, 0}, {"target", Src::param, 1},
                   {"cmd_idx", Src::integer, 0}},
         .overhead = k(1), .wait_time = k(8), .duration = k(0),
         .text = {{"lopi "}, {"count", A}, {" $"}, {"cmd_idx", A}}});
    add({.name = "IRPlaceholder", .bases = {"OverlapIR", "FakeIR", "SimulationIR"}, .members = kSimulated,
         .steps = {{"sim_ir_type", Src::sim_type, 128}, {"irhead", Src::integer, 1}},
         .overhead = k(0), .wait_time = k(4), .duration = k(0), .text = {{" "}}});
    add({.name = "IRJumpImmNormal", .bases = {"JumpImmIR", "FixIR", "SimulationIR"}, .members = kSimulated,
         .params = {{"target"}},
         .steps = {{"target", Src::param, 0}, {"cmd_idx", Src::integer, 0}, {"sim_ir_type", Src::sim_type, 8}},
         .overhead = k(1), .wait_time = k(5), .duration = k(0),
         .text = {{"jali $"}, {"cmd_idx", A}}});
    return t;
}

}  // namespace

std::vector<Row>& rows() {
    static std::vector<Row> table = build();
    return table;
}

}  // namespace ir
