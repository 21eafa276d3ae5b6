// What a pipeline run does at its start, beside putting back what earlier
// runs wrote (zyv/placed.hpp): the kernel of a loaded kernel's instructions,
// the refusal of a caller's change that a
// kernel's copy could not take, the samples of an envelope set as a list, and
// the numbers of plays and frames set as 0-d arrays or text.
#pragma once

#include <zyv/core.hpp>

namespace pipeline {

// Each instruction of the kernel's list whose `kernel` is None or a
// types.SimpleNamespace (what a dump keeps of the kernel, IRBase.__getstate__:
// a kernel loaded from a pickle holds its instructions so) takes the kernel,
// whose maps and parameters its text and timing read.
void take_kernel(PyObject* ir_list, PyObject* kernel);

// Whether `ir` was made outside any kernel, as take_kernel tells it: its
// `kernel` None or such a namespace.  `saved`: types.SimpleNamespace where
// loaded, else null.
bool outside_a_kernel(PyObject* ir, PyObject* saved);

// The error pending as a kernel's copy of an instruction could not take a
// change the caller made on the original: raised again at the copy's
// statement where the kernel can place it.
void refuse_change(PyObject* kernel, PyObject* copy, PyObject* name);

// An envelope of the list whose samples were set as a list or a tuple takes
// them as kv.envelope takes samples.
void take_listed_samples(PyObject* ir_list, PyObject* kernel);

// A play's or a frame's number field that holds a 0-d array of a real number
// takes that number; one that holds text is refused at the instruction's
// statement.
void take_numbers(PyObject* ir_list, PyObject* kernel);

}  // namespace pipeline
