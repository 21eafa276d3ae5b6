// Runs of one kernel object take turns.  A run writes on the instructions of
// its kernel's list, and a run's start puts back what runs before it wrote
// (zyv/written.hpp): two runs of one kernel at once, on two threads, would
// each put back the other's writes in the middle of it.  So a run takes its
// kernel's turn first, and a second thread waits for it with the interpreter
// lock released, as threading's locks wait: a signal's handler runs while it
// waits (the main thread's KeyboardInterrupt ends the wait).
//
// The turns are kept in a table of the module's own, by the kernel's address,
// only while a thread holds or waits for one; each of those threads holds the
// kernel, so the address stays the kernel's.  The kernel object gets nothing:
// any object serves as a kernel, one without a __dict__ or weak references
// too.  The table is read and changed with the interpreter lock held.
//
// A thread that holds a kernel's turn takes it again at once: a stage may run
// its own kernel (the run is nested, nested.cpp).  A thread that would wait
// for a turn whose holder waits, directly or through others, for a turn this
// thread holds is refused (RuntimeError) rather than left waiting forever.
#include "turns.hpp"

#include <pythread.h>

#include <unordered_map>

namespace pipeline {

namespace py = pybind11;

namespace {

struct Entry {
    PyThread_type_lock lock = nullptr;
    bool held = false;
    unsigned long owner = 0;  // the thread that holds the turn, while held
    long depth = 0;           // how often the owner has taken it
    long users = 0;           // the threads that hold or wait for it
};

// kernel address -> its turn, while a thread holds or waits for it
std::unordered_map<PyObject*, Entry*>& turns() {
    static auto* t = new std::unordered_map<PyObject*, Entry*>();
    return *t;
}
// thread -> the kernel whose turn it waits for
std::unordered_map<unsigned long, PyObject*>& waiting() {
    static auto* w = new std::unordered_map<unsigned long, PyObject*>();
    return *w;
}

void drop(PyObject* kernel, Entry* e) {
    PyThread_free_lock(e->lock);
    delete e;
    turns().erase(kernel);
}

// One thread fewer holds or waits for e; the last takes the entry away.
void leave(PyObject* kernel, Entry* e) {
    if (--e->users == 0) drop(kernel, e);
}

// Whether the holder of e waits, directly or through the holders of the turns
// it waits for, for a turn that thread `me` holds.
bool waits_for(const Entry* e, unsigned long me) {
    for (size_t steps = 0; e->held && steps <= waiting().size(); ++steps) {
        if (e->owner == me) return true;
        auto w = waiting().find(e->owner);
        if (w == waiting().end()) return false;
        auto t = turns().find(w->second);
        if (t == turns().end()) return false;
        e = t->second;
    }
    return false;
}

// Waits for e's lock with the interpreter lock released; false, with the
// error set, when a signal's handler raised meanwhile.
bool acquire(Entry* e) {
    if (PyThread_acquire_lock(e->lock, NOWAIT_LOCK)) return true;
    for (;;) {
        PyLockStatus r;
        Py_BEGIN_ALLOW_THREADS
        r = PyThread_acquire_lock_timed(e->lock, -1, 1);
        Py_END_ALLOW_THREADS
        if (r == PY_LOCK_ACQUIRED) return true;
        if (r == PY_LOCK_INTR && Py_MakePendingCalls() < 0) return false;
    }
}

// In a child made by fork only the thread that forked runs: the turns it
// holds stay, those of other threads go, and no thread waits.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    const unsigned long me = PyThread_get_thread_ident();
    auto& table = turns();
    for (auto it = table.begin(); it != table.end();) {
        Entry* e = it->second;
        if (e->held && e->owner == me) {
            e->users = 1;
            ++it;
            continue;
        }
        // The lock is left as it is (another thread held it or was taking it).
        delete e;
        it = table.erase(it);
    }
    waiting().clear();
    Py_RETURN_NONE;
}

}  // namespace

Turn::Turn(PyObject* kernel) : kernel_(zyv::borrow(kernel)) {
    const unsigned long me = PyThread_get_thread_ident();
    auto& table = turns();
    auto found = table.find(kernel);
    Entry* e;
    if (found != table.end()) {
        e = found->second;
    } else {
        PyThread_type_lock lock = PyThread_allocate_lock();
        if (!lock) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        e = new Entry();
        e->lock = lock;
        table.emplace(kernel, e);
    }
    if (e->held && e->owner == me) {  // a stage of this thread's run runs its own kernel
        ++e->depth;
        nested_ = true;
        return;
    }
    ++e->users;
    if (waits_for(e, me)) {
        PyObject* shown = PyObject_Repr(kernel);
        if (shown)
            PyErr_Format(PyExc_RuntimeError,
                         "pipeline() of %U would wait for another thread's run of that kernel, which waits for "
                         "a run in progress on this thread: the two runs would wait for each other forever",
                         shown);
        Py_XDECREF(shown);
        leave(kernel, e);
        throw py::error_already_set();
    }
    waiting()[me] = kernel;
    const bool got = acquire(e);
    waiting().erase(me);
    if (!got) {
        leave(kernel, e);
        throw py::error_already_set();
    }
    e->held = true;
    e->owner = me;
    e->depth = 1;
}

Turn::~Turn() {
    auto found = turns().find(kernel_.ptr());
    if (found == turns().end()) return;  // taken away in a child made by fork
    Entry* e = found->second;
    if (nested_) {
        --e->depth;
        return;
    }
    e->held = false;
    e->depth = 0;
    PyThread_release_lock(e->lock);
    leave(kernel_.ptr(), e);
}

void init_turns() {
    py::object os = zyv::steal(PyImport_ImportModule("os"));
    py::object hook = py::reinterpret_steal<py::object>(PyObject_GetAttrString(os.ptr(), "register_at_fork"));
    if (!hook) {  // no fork on this platform
        PyErr_Clear();
        return;
    }
    static PyMethodDef def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};
    py::object fn = zyv::steal(PyCFunction_New(&def, nullptr));
    py::object args = zyv::steal(PyTuple_New(0));
    py::object kwargs = zyv::steal(Py_BuildValue("{sO}", "after_in_child", fn.ptr()));
    zyv::steal(PyObject_Call(hook.ptr(), args.ptr(), kwargs.ptr()));
}

}  // namespace pipeline
