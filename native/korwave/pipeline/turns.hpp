// Runs of one kernel object take turns: see turns.cpp.
#pragma once

#include <zyv/core.hpp>

namespace pipeline {

namespace py = pybind11;

// This thread's turn at a kernel object, from its construction to its end
// however the run ends.  A thread that holds the kernel's turn takes it again
// at once (a stage that runs its own kernel); any other waits for it without
// holding the interpreter lock.  `nested()` tells a turn taken again.
class Turn {
public:
    explicit Turn(PyObject* kernel);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool nested() const { return nested_; }

private:
    py::object kernel_;  // held, so the address the turn is kept by stays the kernel's
    bool nested_ = false;
};

// Sets up what turns need of the process (the hook that drops, in a child
// made by fork, the turns of the threads the child does not have).
void init_turns();

}  // namespace pipeline
