// A field a stage read that an instruction of the run lacks: see fields.cpp.
#pragma once

#include "inserted.hpp"

#include <zyv/core.hpp>

namespace pipeline {

// The AttributeError pending, raised where a stage read a field that an
// instruction lacks (deleted from a library's pulse, or left out by its
// class's copy or pickle protocol), raised again naming the field and the
// kernel's line that placed the instruction (or the stage that put it into
// the list), the error as its context; any other error stays pending as it is.
void refuse_missing_field(PyObject* kernel, const Inserted& inserted);

}  // namespace pipeline
