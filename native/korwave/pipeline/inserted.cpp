// What a stage of one's own puts into the list it returns: a pulse of the
// caller's (a module constant placed by a rule after the trigger wait), which
// later stages of the run write on as on any instruction of the list.
//
// Such a pulse plays this kernel's own envelope, and an external-memory play
// or load this kernel's own waveform, as the same pulse placed in the
// kernel's body does (zyv/placed.hpp):
//
// - where the list holds the instruction the pulse refers to itself (the
//   kernel that placed the library's envelope first), the pulse is given to
//   the run as it is: held by the run with the instructions it refers to
//   (claims.cpp), and given to it (zyv/written.hpp, take), so that what
//   earlier runs wrote on it is put back and what this run writes on it is
//   the run's;
// - where the list holds a copy of it instead (a kernel made on the library
//   after another), a copy of the pulse of the run's own, as the caller left
//   the pulse, stands in the list in its place, referring to that copy; so
//   does one for an external-memory play or load of a waveform the kernel
//   places in no form, referring to a copy of its own of the waveform as made;
// - a play whose envelope the list holds in no form is refused once the
//   rules have run (a later rule may still put the envelope in);
// - a pulse that a run on another thread holds (the same pulse put into
//   another kernel's list) is never waited for: a copy of the run's own
//   stands for it;
// - a pulse that refers to an instruction put in with it for which a copy
//   stands (an envelope and its play) refers to that copy.
//
// A run inside another run on its thread (nested.cpp) keeps a pulse given as
// it is that the runs around it were given as they left it, and puts it back
// as made first.  A stage whose method is the package's own puts in only
// instructions it makes, and the list is not read after it.
#include "inserted.hpp"
#include "start.hpp"
#include "statement.hpp"

#include <zyv/lookup.hpp>
#include <zyv/written.hpp>

#include <array>
#include <unordered_set>

namespace pipeline {

namespace py = pybind11;

namespace {

// A copy of `ir` of the run's own, as the caller left it (null where the
// instruction's copy protocol gives no instruction of its own), given to the
// run (a class's own __copy__ may not tell the run it made one): what the run
// writes on it is the run's, and no later stage's return puts it back.
py::object run_copy(PyObject* ir, PyTypeObject* base) {
    py::object copy = zyv::shallow_copy(ir);
    if (copy.ptr() == ir || !PyObject_TypeCheck(copy.ptr(), base)) return py::object();
    zyv::placed::as_left(copy.ptr());
    zyv::written::mark(copy.ptr());
    zyv::written::take(copy.ptr());
    return copy;
}

// An external-memory play or load made outside any kernel (its `kernel` None,
// or what a dump keeps of one) takes the run's kernel, whose compile
// parameters its text reads, as the run's write.
void give_kernel(PyObject* ir, PyObject* kernel) {
    py::object saved = zyv::loaded_type(ZYV_NAME("types"), ZYV_NAME("SimpleNamespace"));
    if (outside_a_kernel(ir, saved.ptr())) zyv::written::set(ir, ZYV_NAME("kernel"), kernel);
}

// Whether ir refers to an instruction (a play's envelope, a waveform).
bool refers(PyObject* ir, PyTypeObject* base) {
    for (PyObject* name : zyv::placed::reference_names()) {
        py::object target = zyv::placed::reference(ir, name);
        if (target && PyObject_TypeCheck(target.ptr(), base)) return true;
    }
    return false;
}

}  // namespace

py::object Inserted::take(py::object ir_list, PyObject* stage, PyObject* method, bool rules) {
    PyObject* list = ir_list.ptr();
    if (!PyList_CheckExact(list) && !PyTuple_CheckExact(list)) return ir_list;
    if (zyv::MethodObject* m = zyv::as_method_object(zyv::type_lookup(Py_TYPE(stage), method)); m && m->direct)
        return ir_list;
    py::object base = zyv::loaded_type(ZYV_NAME("zyvdriver.korwave._ir"), ZYV_NAME("IRBase"));
    if (!base) return ir_list;
    auto* cls = reinterpret_cast<PyTypeObject*>(base.ptr());
    py::object items = zyv::steal(zyv::check(PySequence_Tuple(list)));  // held: a put-back may run a class's code
    std::unique_ptr<zyv::placed::Placements> placements;
    if (!pending_.empty()) {  // an envelope a later stage put in
        placements = std::make_unique<zyv::placed::Placements>(items.ptr());
        std::erase_if(pending_, [&](const Pending& p) { return placements->find(p.envelope.ptr()) == p.envelope.ptr(); });
    }
    py::object replaced;  // the items, once a copy stands in for one
    // The instructions that refer to none first (envelopes, waveforms), so
    // that one that refers to an instruction put in with it finds the copy
    // that stands in for that one, wherever the two stand in the list.
    bool deferred = false;  // one that refers to an instruction waits for the second pass
    for (const bool referring : {false, true}) {
        if (referring && !deferred) break;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
            PyObject* ir = PyTuple_GET_ITEM(items.ptr(), i);
            if (!PyObject_TypeCheck(ir, cls)) continue;
            py::object stand_in;
            if (auto at = copies_.find(ir); at != copies_.end()) {
                stand_in = at->second;
            } else {
                // The run's own already (its list's, one put in before, a copy
                // a stage made), unless the runs around it were given it first.
                const zyv::written::Given* g = zyv::written::given();
                if (g && (g->objects.count(ir) || g->made.count(ir)) && !(around_ && around_->shares(ir))) continue;
                if (!referring && refers(ir, cls)) {
                    deferred = true;
                    continue;
                }
                stand_in = give(ir, items.ptr(), placements, cls, stage, method, rules);
            }
            if (!stand_in) continue;
            if (!replaced) replaced = zyv::steal(zyv::check(PySequence_List(items.ptr())));
            if (PyList_SetItem(replaced.ptr(), i, stand_in.inc_ref().ptr()) < 0) throw py::error_already_set();
        }
    }
    if (!replaced) return ir_list;
    return PyList_CheckExact(list) ? replaced : zyv::steal(zyv::check(PyList_AsTuple(replaced.ptr())));
}

py::object Inserted::give(PyObject* ir, PyObject* items, std::unique_ptr<zyv::placed::Placements>& placements,
                          PyTypeObject* base, PyObject* stage, PyObject* method, bool rules) {
    py::object held = zyv::borrow(ir);
    By by{held, zyv::borrow(reinterpret_cast<PyObject*>(Py_TYPE(stage))), method};

    // What it refers to, and what the list holds of each: the instruction
    // itself, the first copy made from it, or nothing.
    struct Ref {
        PyObject* name;
        py::object target;
        PyObject* in_list;
    };
    std::array<Ref, 2> refs;
    size_t n = 0;
    bool copy = false, wave = false;
    for (PyObject* name : zyv::placed::reference_names()) {
        py::object target = zyv::placed::reference(ir, name);
        if (!target || !PyObject_TypeCheck(target.ptr(), base)) continue;
        wave = wave || name == ZYV_NAME("wave");
        if (!placements) placements = std::make_unique<zyv::placed::Placements>(items);
        auto copied = copies_.find(target.ptr());  // put in and copied by this run: the copy stands in the list
        PyObject* in_list = copied != copies_.end() ? copied->second.ptr() : placements->find(target.ptr());
        if (in_list != target.ptr()) copy = copy || in_list || name == ZYV_NAME("wave");
        refs[n++] = {name, std::move(target), in_list};
    }
    // What the run holds where it takes the pulse as it is.
    std::array<PyObject*, 3> holds{ir};
    size_t held_n = 1;
    for (size_t j = 0; j < n; ++j) holds[held_n++] = refs[j].target.ptr();
    copy = copy || claims_.held_elsewhere(holds.data(), held_n);

    py::object stand_in = copy ? run_copy(ir, base) : py::object();
    PyObject* play = stand_in ? stand_in.ptr() : ir;
    for (size_t j = 0; j < n; ++j) {
        Ref& r = refs[j];
        if (r.in_list == r.target.ptr()) continue;
        if (!r.in_list && r.name == ZYV_NAME("envelope")) {
            pending_.push_back({zyv::borrow(play), r.target, by});
            if (!rules) refuse(pending_.back());
            continue;
        }
        if (!stand_in) continue;  // a copy protocol that gives no copy: the pulse as it is
        py::object target = r.in_list ? zyv::borrow(r.in_list) : py::object();
        if (!target) {  // a waveform the kernel places in no form: one of its own, as made
            target = run_copy(r.target.ptr(), base);
            if (!target) continue;
            zyv::placed::placed_with(target.ptr(), stand_in.ptr());
        }
        zyv::written::set(stand_in.ptr(), r.name, target.ptr());
    }
    if (stand_in) {
        if (wave) give_kernel(stand_in.ptr(), kernel_);
        copies_.emplace(ir, stand_in);
        by_.emplace(stand_in.ptr(), By{stand_in, by.stage, method});
        by_.emplace(ir, std::move(by));
        return stand_in;
    }
    // The pulse as it is: held by the run, after any run on another thread
    // that holds it or what it refers to has ended, all together, so that the
    // run never holds one while it waits for another.
    claims_.hold(holds.data(), held_n);
    if (around_)
        for (size_t j = 0; j < held_n; ++j) around_->adopt(holds[j]);
    zyv::written::take(ir);
    if (wave) give_kernel(ir, kernel_);
    by_.emplace(ir, std::move(by));
    return py::object();
}

void Inserted::rules_done(PyObject* ir_list) {
    if (pending_.empty()) return;
    if (!PyList_CheckExact(ir_list) && !PyTuple_CheckExact(ir_list)) refuse(pending_.front());
    // The pending plays the list holds, through the nested lists of the
    // instructions of unfixed duration (ir_sub), each list looked at once.
    std::unordered_set<PyObject*> pending, held;
    for (const Pending& p : pending_) pending.insert(p.play.ptr());
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> lists{zyv::borrow(ir_list)}, kept;  // kept: the lists seen, held while their addresses count
    while (!lists.empty()) {
        py::object items = zyv::steal(zyv::check(PySequence_Tuple(lists.back().ptr())));
        lists.pop_back();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
            PyObject* ir = PyTuple_GET_ITEM(items.ptr(), i);
            if (pending.count(ir)) held.insert(ir);
            if (!zyv::holds_attributes(ir)) continue;
            py::object sub = zyv::generic_attr(ir, ZYV_NAME("ir_sub"));
            if (sub && (PyList_CheckExact(sub.ptr()) || PyTuple_CheckExact(sub.ptr())) && seen.insert(sub.ptr()).second) {
                kept.push_back(sub);
                lists.push_back(std::move(sub));
            }
        }
    }
    for (const Pending& p : pending_)
        if (held.count(p.play.ptr())) refuse(p);
    pending_.clear();
}

void Inserted::refuse(const Pending& p) const {
    py::object errors = zyv::steal(zyv::check(PyImport_ImportModule("zyvdriver.korwave._errors")));
    py::object play_error = zyv::getattr(errors.ptr(), ZYV_NAME("PlayError"));
    py::object words = zyv::join({in_kernel(kernel_), "the play ", zyv::shown(p.play.ptr(), 200), " that ",
                                  stage_text(p.by.stage.ptr(), p.by.method), " put into the list:\n",
                                  "[error 0x1000]-PlayError The play-wave length is less than 2; ",
                                  zyv::placed::kEnvelopeNotPlaced});
    PyErr_SetObject(play_error.ptr(), words.ptr());
    throw py::error_already_set();
}

py::object Inserted::put_in_by(PyObject* obj) const {
    auto at = by_.find(obj);
    if (at == by_.end()) return py::object();
    return stage_text(at->second.stage.ptr(), at->second.method);
}

}  // namespace pipeline
