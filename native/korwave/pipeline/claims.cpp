// Runs of two kernels may share an instruction object: one that both lists
// hold, or a pulse that a stage of one's own puts into both lists (a module
// constant placed after the trigger wait) where a run takes it as it is.  Each run puts back what runs before it
// wrote on the instructions it is given, and writes on them again
// (zyv/written.hpp): two such runs at once, on two threads, would each put
// back the other's writes in the middle of it, as two runs of one kernel
// would (turns.cpp).  So a run holds each instruction it is given, as it is
// given (`Claims::hold`: each of its list's instructions and those they refer
// to before they are put back, each a stage puts into the list before it is
// given to the run), and a run on another thread that holds it already is
// waited for first (a pulse a stage puts in is not: the run compiles a copy of
// its own instead, inserted.cpp, asking `held_elsewhere`): the turn of that run's kernel is taken and given back
// once nothing on another thread holds the instruction.  The wait is a turn's
// wait: with the interpreter lock released, ended by a signal's handler that
// raises, and refused (RuntimeError) where the run waited for waits, directly
// or through others, for a turn this thread holds.
//
// A write that reaches the IR classes' __setattr__ on an instruction a run in
// progress on another thread holds (a caller that sets a field of a pulse
// while a compile that places it is in progress) waits so too, and is made
// once that run has ended (`wait_unheld`, hooked into zyv::written::RunCounts
// for every module): the compile gives the program of the pulse as it stood,
// and the next compile takes the write.
//
// What each thread's runs hold is kept in the module's own list, by address,
// read and changed with the interpreter lock held; the instructions stay
// alive, held by their runs.  A run holds its kernel's turn while its claims
// stand, so the turn of a claim's kernel is held by the claim's thread.
#include "claims.hpp"

#include <zyv/written.hpp>

#include <pythread.h>

#include <vector>

namespace pipeline {

namespace py = pybind11;

struct Held {
    unsigned long thread;
    PyObject* kernel;  // the kernel whose turn the run holds (the turn holds it)
    zyv::written::AddressSet objects;
};

namespace {

// The claims of the runs in progress on all threads, innermost last on each.
std::vector<Held*>& registry() {
    static auto* r = new std::vector<Held*>();
    return *r;
}

// A claim of a run on a thread other than `me` that holds one of `objs`, else null.
Held* holder(PyObject* const* objs, size_t n, unsigned long me) {
    for (Held* h : registry()) {
        if (h->thread == me) continue;
        for (size_t i = 0; i < n; ++i)
            if (h->objects.count(objs[i])) return h;
    }
    return nullptr;
}

// The first of `objs` that h holds, else null.
PyObject* first_held(const Held* h, PyObject* const* objs, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (h->objects.count(objs[i])) return objs[i];
    return nullptr;
}

// Waits until no run on a thread other than `me` holds any of `objs`; then
// `then()` runs while the turn of the last run waited for is held, so that no
// run of its kernel takes one of them meanwhile.  False, with the error set,
// where a wait is refused (`refuse(obj)` sets the error, obj the instruction
// the run waited for holds) or a signal's handler raised.  A wait is refused
// only while a run of the kernel whose turn it waits for still holds one of
// them (the run waited for may have ended meanwhile, its kernel's turn gone to
// another run): otherwise the holders are looked for anew.
template <class Refuse, class Then>
bool wait_for_holders(PyObject* const* objs, size_t n, unsigned long me, Refuse&& refuse, Then&& then) {
    for (Held* other = holder(objs, n, me); other;) {
        py::object kernel = zyv::borrow(other->kernel);  // its address stays the turn's while this waits
        bool gone = false;
        auto refusal = [&] {
            Held* now = holder(objs, n, me);
            if (now && now->kernel == kernel.ptr()) return refuse(first_held(now, objs, n));
            gone = true;  // an error stands for the refusal, taken back below
            PyErr_SetNone(PyExc_RuntimeError);
        };
        if (!take_turn(kernel.ptr(), refusal)) {
            if (!gone) return false;
            PyErr_Clear();
            other = holder(objs, n, me);
            continue;
        }
        other = holder(objs, n, me);
        if (!other) then();
        give_turn(kernel.ptr());
        if (!other) return true;
    }
    then();
    return true;
}

// The words of a refused wait: "<what> would wait for another thread's run
// that places <obj> ..., which waits for a run in progress on this thread".
void refuse_wait(PyObject* what, PyObject* obj) {
    PyObject* shown = PyObject_Repr(obj);
    if (shown)
        PyErr_Format(PyExc_RuntimeError,
                     "%U would wait for another thread's run that places %U, which waits for a run in progress "
                     "on this thread: the two would wait for each other forever",
                     what, shown);
    Py_XDECREF(shown);
}

// The wait of a write on obj made on this thread outside any run given obj
// (zyv::written::attribute_set): 0 once no run on another thread holds it, -1
// with the error set where the wait is refused or a handler raised.
int wait_unheld(PyObject* obj, PyObject* name) {
    auto& all = registry();
    if (all.empty()) return 0;
    const unsigned long me = PyThread_get_thread_ident();
    bool others = false;
    for (Held* h : all) others = others || h->thread != me;
    if (!others) return 0;
    py::object held_obj = zyv::borrow(obj), held_name = zyv::borrow(name);
    auto refuse = [&](PyObject* held) {
        PyObject* what = PyUnicode_FromFormat("setting %R", name);
        if (!what) return;
        refuse_wait(what, held);
        Py_DECREF(what);
    };
    PyObject* const objs[] = {obj};
    return wait_for_holders(objs, 1, me, refuse, [] {}) ? 0 : -1;
}

// In a child made by fork: the claims of the threads it does not have go
// (their runs never end there; what they held is left as it is).
void drop_other_threads() {
    const unsigned long me = PyThread_get_thread_ident();
    auto& all = registry();
    std::vector<Held*> kept;
    for (Held* h : all)
        if (h->thread == me) kept.push_back(h);
    all.swap(kept);
}

}  // namespace

Claims::Claims(const Turn& turn) : held_(new Held{PyThread_get_thread_ident(), turn.kernel(), {}}) {
    registry().push_back(held_);
}

Claims::~Claims() {
    auto& all = registry();
    for (auto it = all.end(); it != all.begin();)
        if (*--it == held_) {
            all.erase(it);
            break;
        }
    delete held_;
}

void Claims::reserve(size_t n) { held_->objects.reserve(held_->objects.size() + n); }

bool Claims::held_elsewhere(PyObject* const* objs, size_t n) const {
    return registry().size() > 1 && holder(objs, n, held_->thread);
}

void Claims::hold(PyObject* obj) {
    if (registry().size() == 1) {  // no run on another thread
        held_->objects.insert(obj);
        return;
    }
    PyObject* const objs[] = {obj};
    hold(objs, 1);
}

void Claims::hold(PyObject* const* objs, size_t n) {
    Held* h = held_;
    auto take = [&] {
        for (size_t i = 0; i < n; ++i) h->objects.insert(objs[i]);
    };
    if (registry().size() == 1) {  // no run on another thread
        take();
        return;
    }
    size_t missing = 0;
    for (size_t i = 0; i < n; ++i) missing += !h->objects.count(objs[i]);
    if (!missing) return;
    auto refuse = [&](PyObject* held) {
        PyObject* what = PyUnicode_FromFormat("pipeline() of %R", h->kernel);
        if (!what) return;
        refuse_wait(what, held);
        Py_DECREF(what);
    };
    if (!wait_for_holders(objs, n, h->thread, refuse, take)) throw py::error_already_set();
}

void init_claims() {
    zyv::written::run_counts().wait_unheld = &wait_unheld;
    at_fork_in_child(&drop_other_threads);
}

}  // namespace pipeline
