// Runs of one kernel object take turns: see turns.cpp.
#pragma once

#include <zyv/core.hpp>

#include <functional>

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
    PyObject* kernel() const { return kernel_.ptr(); }

private:
    py::object kernel_;  // held, so the address the turn is kept by stays the kernel's
    bool nested_ = false;
};

// Sets the error a wait that would be a cross-wait is refused with (it may run
// Python code).
using Refusal = std::function<void()>;

// Takes the turn at `key` (a kernel's address), which this thread does not
// hold, waiting for the thread that holds it without holding the interpreter
// lock; false, with the error set, where the wait is refused as a cross-wait
// (`refuse` sets the error) or a signal's handler raised meanwhile.
bool take_turn(PyObject* key, const Refusal& refuse);
// Gives back the turn at `key` that take_turn took (nothing in a child made by
// fork that dropped it).
void give_turn(PyObject* key);

// A hook run in a child made by fork, after the turns of the threads the child
// does not have are dropped.
void at_fork_in_child(void (*hook)());

// Sets up what turns need of the process (the hook that drops, in a child
// made by fork, the turns of the threads the child does not have).
void init_turns();

}  // namespace pipeline
