// The Assembler's method bodies, split by concern over three files: state and
// hand-over, linking, packing.
#pragma once

#include "qcmd.hpp"

namespace qa {

// assembler_state.cpp
py::object asm_init(const Call& c);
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
py::object asm_link_wave(const Call& c);
py::object asm_link_jump(const Call& c);
py::object asm_optimize_probe_q(const Call& c);
py::object asm_optimize_drive_q(const Call& c);

// assembler_pack.cpp
py::object asm_assemble(const Call& c);

// Shared by the three files.
void require_list_arg(PyObject* value, const char* fn, const char* arg);
// A fresh tag from the assembler (its generate_tag, our own for the class itself).
py::object new_tag(PyObject* self);
py::object get_item(PyObject* mapping, PyObject* key);

}  // namespace qa
