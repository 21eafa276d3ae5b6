// A run of a kernel inside a run of the same kernel on this thread: see nested.cpp.
#pragma once

#include <zyv/core.hpp>
#include <zyv/written.hpp>

#include <unordered_set>
#include <utility>
#include <vector>

namespace pipeline {

namespace py = pybind11;

// The instructions a nested run shares with the runs around it, kept as those
// runs left them from the nested run's start (before it puts anything back)
// and set back as they were when it ends, however it ends.
class KeptAround {
public:
    // `list`: the nested run's copy of its kernel's list.
    explicit KeptAround(PyObject* list);
    ~KeptAround();
    KeptAround(const KeptAround&) = delete;
    KeptAround& operator=(const KeptAround&) = delete;

    // obj, which a stage of the nested run has put into its list: one the runs
    // around were given and not kept yet is kept as they left it and put back
    // as made (zyv::written::undo), as the list's own are at the run's start.
    void adopt(PyObject* obj);
    // Whether obj is one the runs around were given that is not kept yet.
    bool shares(PyObject* obj) const { return around_ && around_->objects.count(obj) && !seen_.count(obj); }

private:
    struct Kept {
        py::object obj;    // the instruction
        py::object state;  // a copy of its attributes
        // Each list, dict or set among them (or in a tuple among them), with a copy of what it held.
        std::vector<std::pair<py::object, py::object>> contents;
    };
    void keep(PyObject* obj);
    void put_back(Kept& kept);
    std::vector<Kept> kept_;
    py::object capsule_;                             // holds what the runs around were given
    const zyv::written::Given* around_ = nullptr;  // those instructions, else null
    std::unordered_set<PyObject*> seen_;             // the instructions looked at
};

}  // namespace pipeline
