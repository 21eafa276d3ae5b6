// The Assembler's method bodies, split by concern over three files: state and
// hand-over, linking, packing.
#pragma once

#include "qcmd.hpp"

namespace qa {

// The parameter lists of the Assembler's methods, each shared by its member
// row (module.cpp) and its body.
inline constexpr zyv::Params<1> kAsmInit{"Assembler.__init__", true, 0, {"ch_map=None"}};
// Each row gives a qualified name and its parameter names, and the template argument is the number
// of names. In every row here the integer equals the count of names without a default, so
// kAsmInit's lone defaulted ch_map gives 0.
inline constexpr zyv::Params<1> kProbePoints{"Assembler.probe_points", true, 1, {"probe_ch"}};
inline constexpr zyv::Params<1> kLongestPoints{"Assembler.longest_points", true, 1, {"probe_ch"}};
inline constexpr zyv::Params<1> kProbeCount{"Assembler.probe_count", true, 1, {"probe_ch"}};
inline constexpr zyv::Params<1> kProbeList{"Assembler.probe_list", true, 1, {"probe_ch"}};
inline constexpr zyv::Params<1> kTriggerCount{"Assembler.trigger_count", true, 1, {"probe_ch"}};
inline constexpr zyv::Params<2> kSetDriveDelay{"Assembler.set_drive_delay", true, 2, {"ch_id", "delay"}};
inline constexpr zyv::Params<2> kSetProbeDelay{"Assembler.set_probe_delay", true, 2, {"ch_id", "delay"}};
inline constexpr zyv::Params<2> kSetChnlCmdq{"Assembler.set_chnl_cmdq", true, 2, {"ch_id", "cmdq"}};
inline constexpr zyv::Params<1> kClearDriveCache{"Assembler._clear_drive_cache", true, 1, {"drive_ch"}};
inline constexpr zyv::Params<2> kExtractEnvelop{"Assembler.extract_envelop", true, 2, {"ch_id", "cmdq"}};
// Unlike the rows around it, this row has false in its flag, although its name keeps the class
// prefix.
inline constexpr zyv::Params<1> kExtractFrame{"Assembler.extract_frame", false, 1, {"cmdq"}};
inline constexpr zyv::Params<2> kDivideCmd{"Assembler.divide_cmd", true, 2, {"ch_id", "cmdq"}};
inline constexpr zyv::Params<2> kLinkWave{"Assembler._link_wave", true, 2, {"drive_ch", "cmdq"}};
inline constexpr zyv::Params<4> kLinkJump{
    "Assembler._link_jump", true, 4, {"drive_queue", "probe_queue", "drive_symbol", "probe_symbol"}};
inline constexpr zyv::Params<1> kOptimizeProbeQ{"Assembler._optimize_probe_q", true, 1, {"queue"}};
inline constexpr zyv::Params<2> kOptimizeDriveQ{"Assembler._optimize_drive_q", true, 2, {"queue", "symbol"}};
// This is the only row whose name lacks the "Assembler." prefix, and its flag is false as well.
inline constexpr zyv::Params<1> kAlignEnvelopeStep{"_align_envelope_step", false, 1, {"nbytes"}};

// assembler_state.cpp
py::object asm_init(const Call& c);
// Each body takes the Call and reads its receiver through c.self() where it needs one; the bodies
// in assembler_link.cpp bind their arguments with the matching Params row.
py::object asm_probe_points(const Call& c);
py::object asm_longest_points(const Call& c);
py::object asm_probe_count(const Call& c);
py::object asm_probe_list(const Call& c);
py::object asm_trigger_count(const Call& c);
py::object asm_set_drive_delay(const Call& c);
py::object asm_set_probe_delay(const Call& c);
py::object asm_set_chnl_cmdq(const Call& c);
py::object asm_clear_drive_cache(const Call& c);
py::object asm_extract_envelop(const Call& c);
py::object asm_extract_frame(const Call& c);
py::object align_envelope_step(const Call& c);

// assembler_link.cpp
py::object asm_divide_cmd(const Call& c);
// asm_divide_cmd either links in one merged pass or, for a subclass, calls the other four through
// the instance in the order wave, drive queue, probe queue, jump.
py::object asm_link_wave(const Call& c);
py::object asm_link_jump(const Call& c);
py::object asm_optimize_probe_q(const Call& c);
py::object asm_optimize_drive_q(const Call& c);

// assembler_pack.cpp
py::object asm_assemble(const Call& c);

// Shared by the three files.
// A fresh tag from the assembler (its generate_tag, our own for the class itself).
py::object new_tag(PyObject* self);
// The linking code uses it for per-channel tables and also for sequences indexed by a Python int,
// such as counts[last - 1] and points[-1].
py::object get_item(PyObject* mapping, PyObject* key);

}  // namespace qa
