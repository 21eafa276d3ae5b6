// The ordering and timing rules of the kernel road: the module namespace, the
// per-call view of the names the rules read from it (instruction classes and
// categories, `copy`, the module functions), category tests cached per type,
// the interpreter's arithmetic on cycle counts and the padding factory.
#pragma once

#include <zyv/args.hpp>
#include <zyv/pyclass.hpp>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace rules {
namespace py = pybind11;
using zyv::Call;

inline constexpr const char* kModule = "zyvdriver.korwave._rules";

// ---------------------------------------------------------------- module state
// Looked up or made once at import and kept for the life of the process.
struct State {
    PyObject* globals = nullptr;    // the module's namespace
    PyObject* copy_copy = nullptr;  // copy.copy as imported
    // The module functions as made here, to recognise them behind a global name.
    PyObject* acq_olp_index = nullptr;
    PyObject* order_process = nullptr;
    PyObject* calculate_real_wait_time = nullptr;
};
State& state();

// ---------------------------------------------------------------- names
// The module-global names the rules read.  A user may rebind any of them, so
// each is read from the namespace when first needed in one call of a rule.
enum Name : unsigned {
    N_PreIR, N_UnfixIR, N_FixIR, N_OverlapIR, N_FakeIR, N_ReconstitutionIR, N_LoadDDRIR,
    N_IREnvelope, N_IRWait, N_IRWaitTrig, N_IRNop, N_IRDelay, N_IRWaitDDR, N_IRJumpImmNormal,
    N_copy, N_acq_olp_index, N_order_process, N_calculate_real_wait_time,
    N_count
};
// Category bits of an instruction, one per class name tested with isinstance.
enum Kind : unsigned {
    K_PRE = 1u << N_PreIR,
    K_UNFIX = 1u << N_UnfixIR,
    K_FIX = 1u << N_FixIR,
    K_OVERLAP = 1u << N_OverlapIR,
    K_FAKE = 1u << N_FakeIR,
    K_RECON = 1u << N_ReconstitutionIR,
    K_LOADDDR = 1u << N_LoadDDRIR,
    K_ENVELOPE = 1u << N_IREnvelope,
    K_WAIT = 1u << N_IRWait,
    K_WAITTRIG = 1u << N_IRWaitTrig,
};

// The names as one call sees them, with isinstance answers cached per exact
// type of instruction; an object whose class answers `__class__` itself is
// asked every time, as isinstance asks it.
class Ctx {
public:
    // The global `name` (owned here for the call; NameError when it is missing).
    PyObject* get(Name name);
    // isinstance(obj, <the class of `kind`>).
    bool is(PyObject* obj, Kind kind);
    // The first of `kinds` (bits in the order given) that obj is an instance
    // of, or 0.
    template <size_t N>
    unsigned first(PyObject* obj, const std::array<Kind, N>& kinds) {
        for (Kind k : kinds)
            if (is(obj, k)) return k;
        return 0;
    }
    // A new instance of the global class `name` built without arguments.
    py::object make(Name name);
    // copy.copy(obj) through the global `copy`.
    py::object copy(PyObject* obj);

private:
    struct Entry {
        py::object keep;  // holds the type while it is cached
        unsigned known = 0, value = 0;
        bool cached = true;  // false: the type claims other classes through __class__
    };
    Entry& entry(PyTypeObject* type);
    std::array<py::object, N_count> names_;
    std::unordered_map<PyTypeObject*, Entry> cache_;
    PyTypeObject* last_type_ = nullptr;
    Entry* last_ = nullptr;  // entries of an unordered_map keep their address
};

// The function bound to the global `name` is the one this module made.
bool is_own_function(Ctx& ctx, Name name);

// ---------------------------------------------------------------- objects
inline py::object attr(PyObject* obj, PyObject* name) { return zyv::getattr(obj, name); }
inline void set(PyObject* obj, PyObject* name, PyObject* value) { zyv::setattr(obj, name, value); }
inline bool truth(PyObject* obj) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline py::object new_list(Py_ssize_t n = 0) { return zyv::steal(PyList_New(n)); }
inline void append(PyObject* list, PyObject* item) {
    if (PyList_Append(list, item) < 0) throw py::error_already_set();
}
// list.extend(iterable), as the interpreter does it.
void extend(PyObject* list, PyObject* iterable);
// The item at `i` of an exact list as an owned reference, or a null object
// when the list has become shorter (user code may change it meanwhile).
inline py::object item(PyObject* list, Py_ssize_t i) {
    if (i >= PyList_GET_SIZE(list)) return py::object();
    return zyv::borrow(PyList_GET_ITEM(list, i));
}
// Walks an exact list by index (re-reading its length, as a list iterator
// does) or any other iterable through its iterator.
class Walk {
public:
    explicit Walk(PyObject* iterable);
    // The next item (owned), or a null object at the end.
    py::object next();

private:
    PyObject* list_ = nullptr;
    Py_ssize_t i_ = 0;
    py::object iter_;
};

// Whether obj.name finds the member `own` that this module put on the class:
// no override in a subclass, no instance attribute of that name, default
// attribute access.
bool is_own_method(PyObject* obj, PyObject* name, PyObject* own);
// obj.name(args...) by vectorcall.
template <class... A>
inline py::object call_method(PyObject* obj, PyObject* name, A... a) {
    return zyv::call_method(obj, name, a...);
}

// The keywords that one call of a rule received, handed on to the calls it
// makes of its own order_ins together with a marker keyword of its own
// (`is_unfix`, `wait_trig`).  A direct recursion adds the marker as `extra`.
struct Handed {
    PyObject* const* values = nullptr;  // borrowed from the call
    PyObject* names = nullptr;          // its keyword names (a tuple), or null
    PyObject* extra_name = nullptr;
    PyObject* extra_value = nullptr;

    static Handed of(const Call& c) { return {c.args + c.nargs, c.kwnames, nullptr, nullptr}; }
    // The value received for `name` (an interned str), or null.
    PyObject* get(PyObject* name) const;
    // The same keywords plus name=value, for a direct recursion; raises the
    // interpreter's TypeError when `name` was received already.
    Handed with(PyObject* name, PyObject* value, const char* callee) const;
    // self.<method>(arg, name=value, **received) by vectorcall.
    py::object call(PyObject* self, PyObject* method, PyObject* arg, PyObject* name, PyObject* value) const;
};

// ---------------------------------------------------------------- checks
// A parameter declared `list` (or `int`) takes exactly that type.
void require_list(PyObject* value, const char* qualname, const char* param);
void require_int(PyObject* value, const char* qualname, const char* param);
// A result declared `list` is a list or None.
py::object checked_result(py::object result, const char* qualname);

// ---------------------------------------------------------------- numbers
// Cycle counts are Python ints as a rule; exact ints of 64 bits are worked in
// C, anything else with the interpreter's own operators.
inline bool small_int(PyObject* v, long long& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return false;
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}
py::object subtract(PyObject* a, PyObject* b);  // a - b
bool greater(PyObject* v, long k);              // v > k
bool greater_equal(PyObject* v, long k);        // v >= k
bool equals(PyObject* v, long k);               // v == k
// The count that range(v) would walk (TypeError for a float, as range gives).
Py_ssize_t count_of(PyObject* v);
py::object int_obj(long long v);

// ---------------------------------------------------------------- rules
// The successor charge of an instruction: its wait_time when it is an
// OverlapIR, else its overhead.
py::object successor_charge(Ctx& ctx, PyObject* follower);
// ir_list[index - 1].real_wait_time by the real wait rule (index >= 1 and in
// range, checked by the caller).
void real_wait(Ctx& ctx, PyObject* ir_list, Py_ssize_t index);
// The overlap runs of an exact list.
py::object overlap_runs(Ctx& ctx, PyObject* ir_list);
// order_process on an exact list, with the global calculate_real_wait_time.
void time_list(Ctx& ctx, PyObject* ir_list);
// order_process / acq_olp_index through their global names.
py::object call_order_process(Ctx& ctx, PyObject* ir_list);
py::object call_acq_olp_index(Ctx& ctx, PyObject* ir_list);
// TimingRule.order_overlap on any iterable, with the given context.
void order_overlap(Ctx& ctx, PyObject* ir_list);

// Namespaces of the classes, in the module's order.
py::dict base_rule_ns();
py::dict jump_rule_ns();
py::dict envelope_rule_ns();
py::dict pre_config_rule_ns();
py::dict witi_rule_ns();
py::dict wtg_align_ns();
py::dict add_jump_rule_ns();
py::dict branch_rule_ns();
py::dict retag_rule_ns();
py::dict timing_rule_ns();
py::dict play_ddr_rule_ns();
// The module functions.
py::object acq_olp_index_fn();
py::object order_unfxir_fn();
py::object order_process_fn();
py::object calculate_real_wait_time_fn();

// An __init__(self) that runs the next __init__ of type(self).__mro__ after
// the class bound to the global `class_name`, as super(Class, self).__init__()
// does.
void super_init(PyObject* self, PyObject* class_name);
// The text signature doc of a member.
const char* sig(const char* name, const char* params);
// A builtin function of this module around a fast-call body.
py::object function(const char* name, zyv::FastFn fn, const char* params);
// Puts the method `name` into a class namespace and returns it (the object the
// class will hold, by which an override is told from it).
PyObject* def(py::dict& ns, const char* name, zyv::FastFn fn, const char* params);

}  // namespace rules
