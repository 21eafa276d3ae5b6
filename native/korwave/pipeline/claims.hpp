// The instructions each run in progress holds, across threads: see claims.cpp.
#pragma once

#include "turns.hpp"

#include <zyv/core.hpp>

#include <cstddef>

namespace pipeline {

struct Held;

// The instructions a run holds, from its construction to its end however the
// run ends: while it stands, a run on another thread that would be given one
// of them, and a write on one from another thread, wait for this run's end.
class Claims {
public:
    // `turn`: the run's turn at its kernel, which outlives the claims.
    explicit Claims(const Turn& turn);
    ~Claims();
    Claims(const Claims&) = delete;
    Claims& operator=(const Claims&) = delete;

    // obj is the run's from here on: where a run on another thread holds it,
    // this one first waits for that run to end (refused, RuntimeError, where
    // the two would wait for each other).
    void hold(PyObject* obj);
    // The n instructions of objs are the run's together: none is taken while a
    // run on another thread holds one of them.
    void hold(PyObject* const* objs, size_t n);
    // Room for n more instructions.
    void reserve(size_t n);
    // Whether a run on another thread holds one of the n instructions of objs.
    bool held_elsewhere(PyObject* const* objs, size_t n) const;

private:
    Held* held_;  // on the heap: a run's stack may be switched away (a greenlet)
};

// Sets up what claims need of the process: the wait of a write made on
// another thread (zyv::written::RunCounts), and the hook that drops, in a
// child made by fork, the claims of the threads the child does not have.
void init_claims();

}  // namespace pipeline
