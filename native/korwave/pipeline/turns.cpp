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
// thread holds is refused (RuntimeError) rather than left waiting forever;
// the wait is looked at again whenever a signal's handler has run during it,
// since the handler may have taken turns of its own meanwhile (what a thread
// waits for is kept across a handler's wait and set back after it).
//
// A child made by fork has only the thread that forked: the turns of the other
// threads go, and an entry read before Python code ran (a signal's handler
// that forks) is read again only where no fork came between
// (`forks`): a wait that a handler's fork ended starts anew in the child,
// where no thread holds the turn it waited for.
#include "turns.hpp"

#include <pythread.h>

#include <unordered_map>
#include <vector>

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
// How many forks made this process a child: counted up in each child.
unsigned long long& forks() {
    static unsigned long long n = 0;
    return n;
}
std::vector<void (*)()>& fork_hooks() {
    static auto* h = new std::vector<void (*)()>();
    return *h;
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

// The turn at `key`, made (held by no one) where there is none; null, with
// the error set, where no lock could be made.
Entry* entry_at(PyObject* key) {
    auto& table = turns();
    auto found = table.find(key);
    if (found != table.end()) return found->second;
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (!lock) {
        PyErr_NoMemory();
        return nullptr;
    }
    auto* e = new Entry();
    e->lock = lock;
    table.emplace(key, e);
    return e;
}

// While it stands, this thread waits for the turn at `key`; what it waited for
// before (a signal's handler takes a turn while its thread waits) stands again
// after it.
class Waiting {
public:
    Waiting(unsigned long me, PyObject* key) : me_(me) {
        auto& w = waiting();
        auto found = w.find(me);
        if (found != w.end()) before_ = found->second;
        w[me] = key;
    }
    ~Waiting() {
        if (before_)
            waiting()[me_] = before_;
        else
            waiting().erase(me_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    unsigned long me_;
    PyObject* before_ = nullptr;
};

// In a child made by fork only the thread that forked runs: the turns it
// holds stay, those of other threads go, and no thread waits.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    ++forks();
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
    for (void (*hook)() : fork_hooks()) hook();
    Py_RETURN_NONE;
}

}  // namespace

bool take_turn(PyObject* key, const Refusal& refuse) {
    const unsigned long me = PyThread_get_thread_ident();
    for (;;) {  // again where a signal's handler forked: in the child no thread holds the turn
        const unsigned long long born = forks();
        Entry* e = entry_at(key);
        if (!e) return false;
        ++e->users;
        const Waiting waiting_for(me, key);
        bool forked = false;
        while (!PyThread_acquire_lock(e->lock, NOWAIT_LOCK)) {
            if (waits_for(e, me)) {
                refuse();  // may run Python code
                if (forks() == born) leave(key, e);
                return false;
            }
            PyLockStatus r;
            Py_BEGIN_ALLOW_THREADS
            r = PyThread_acquire_lock_timed(e->lock, -1, 1);
            Py_END_ALLOW_THREADS
            if (r == PY_LOCK_ACQUIRED) break;
            if (r != PY_LOCK_INTR) continue;
            const int handled = Py_MakePendingCalls();  // a signal's handler may run any code, fork too
            if (forks() != born) {  // this is a child the handler made: e went with the other threads' turns
                if (handled < 0) return false;
                forked = true;
                break;
            }
            if (handled < 0) {
                leave(key, e);
                return false;
            }
        }
        if (forked) continue;
        e->held = true;
        e->owner = me;
        e->depth = 1;
        return true;
    }
}

void give_turn(PyObject* key) {
    auto found = turns().find(key);
    if (found == turns().end()) return;  // taken away in a child made by fork
    Entry* e = found->second;
    if (!e->held || e->owner != PyThread_get_thread_ident()) return;
    e->held = false;
    e->depth = 0;
    PyThread_release_lock(e->lock);
    leave(key, e);
}

Turn::Turn(PyObject* kernel) : kernel_(zyv::borrow(kernel)) {
    auto found = turns().find(kernel);
    if (found != turns().end() && found->second->held && found->second->owner == PyThread_get_thread_ident()) {
        ++found->second->depth;  // a stage of this thread's run runs its own kernel
        nested_ = true;
        return;
    }
    auto refuse = [kernel] {
        PyObject* shown = PyObject_Repr(kernel);
        if (shown)
            PyErr_Format(PyExc_RuntimeError,
                         "pipeline() of %U would wait for another thread's run of that kernel, which waits for "
                         "a run in progress on this thread: the two runs would wait for each other forever",
                         shown);
        Py_XDECREF(shown);
    };
    if (!take_turn(kernel, refuse)) throw py::error_already_set();
}

Turn::~Turn() {
    if (!nested_) {
        give_turn(kernel_.ptr());
        return;
    }
    auto found = turns().find(kernel_.ptr());
    if (found != turns().end()) --found->second->depth;  // else taken away in a child made by fork
}

void at_fork_in_child(void (*hook)()) { fork_hooks().push_back(hook); }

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
