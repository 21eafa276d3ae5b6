// What a stage of one's own puts into the list it returns: see inserted.cpp.
#pragma once

#include "claims.hpp"
#include "nested.hpp"

#include <zyv/core.hpp>
#include <zyv/placed.hpp>

#include <memory>

#include <unordered_map>
#include <vector>

namespace pipeline {

// The instructions the stages of one's own put into a run's list, from the
// run's first stage to its end.
class Inserted {
public:
    // `kernel`: the run's kernel; `around`: in a run nested in a run on its
    // thread, what it keeps of the runs around it (KeptAround), else null.
    Inserted(PyObject* kernel, Claims& claims, KeptAround* around) : kernel_(kernel), claims_(claims), around_(around) {}
    Inserted(const Inserted&) = delete;
    Inserted& operator=(const Inserted&) = delete;

    // `ir_list`, as `stage`'s `method` returned it: each instruction the
    // stage put into it is given to the run, or stands in it as a copy of the
    // run's own; the list to hand on, ir_list itself where no copy stands in
    // it.  `rules`: whether the rules still run (a later rule may put in the
    // envelope of a play put in here).  Nothing is read of a list that the
    // package's own stage returned.
    py::object take(py::object ir_list, PyObject* stage, PyObject* method, bool rules);

    // Once the rules have run and returned `ir_list`: a play put in whose
    // envelope the kernel places in no form is refused (PlayError), naming the
    // play and its stage, where the list still holds it at any depth.
    void rules_done(PyObject* ir_list);

    // "AddTone.order_ins()" for an instruction a stage of one's own put into
    // the list, or the run's copy of one, else null.
    py::object put_in_by(PyObject* obj) const;

private:
    struct By {
        py::object obj;    // the instruction, held while it is a key
        py::object stage;  // the class of the stage
        PyObject* method;  // the name of its method (interned)
    };
    struct Pending {
        py::object play, envelope;
        By by;
    };
    // The run's copy that stands for `ir` in the list (null: `ir` is given as it is).
    py::object give(PyObject* ir, PyObject* items, std::unique_ptr<zyv::placed::Placements>& placements,
                    PyTypeObject* base, PyObject* stage, PyObject* method, bool rules);
    [[noreturn]] void refuse(const Pending& p) const;

    PyObject* kernel_;
    Claims& claims_;
    KeptAround* around_;
    std::unordered_map<PyObject*, py::object> copies_;  // an instruction put in -> the run's copy of it
    std::unordered_map<PyObject*, By> by_;
    std::vector<Pending> pending_;  // plays whose envelope the list did not hold yet
};

}  // namespace pipeline
