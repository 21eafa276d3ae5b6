// What a stage of one's own puts into the list it returns: see inserted.cpp.
#pragma once

#include "claims.hpp"
#include "nested.hpp"

#include <zyv/core.hpp>

namespace pipeline {

// Each instruction of `ir_list` that `stage`, whose `method` returned the
// list, put into it is held by the run (`claims`) and given to it
// (zyv::written::take), unless the method is the package's own; in a run
// nested in a run of its own kernel (`around`, else null), one that the runs
// around were given is kept for them and put back (KeptAround::adopt).
void take_inserted(PyObject* ir_list, PyObject* stage, PyObject* method, Claims& claims, KeptAround* around);

}  // namespace pipeline
