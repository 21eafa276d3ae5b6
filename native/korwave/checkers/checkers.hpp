// The IR checkers: each tests an IR list against one limit of the instrument and
// reports its findings as six-item error records instead of raising.
//
// Every module function and every class looks up the module-level names it uses
// (the IR classes, the error classes, the other module functions) when it runs,
// as Python code would, so a user who rebinds one of them in this module sees
// the change.  When a looked-up function is still this module's own, it is run
// directly in C++; otherwise it is called like any Python callable.
#pragma once

#include <zyv/args.hpp>
#include <zyv/pyclass.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace chk {
namespace py = pybind11;
using zyv::Call;

// ------------------------------------------------------------------ module
struct Module {
    PyObject* dict = nullptr;      // the module's namespace
    PyObject* builtins = nullptr;  // the builtins namespace (global lookups fall back to it)
    PyObject* copy_fn = nullptr;   // copy.copy as the module found it
    PyObject* abc_meta = nullptr;  // abc.ABCMeta
    PyObject* class_descr = nullptr;  // object.__class__
};
extern Module M;

// The value of a module-level name at this moment (NameError when unbound).
py::object global(PyObject* name);

// ------------------------------------------------------------------ IR classes
// The classes the checks test membership of, by their module-level names.
enum Kind : unsigned {
    K_IRBase, K_PreIR, K_FixIR, K_UnfixIR, K_OverlapIR, K_LoadDDRIR, K_IREnvelope, K_IRFrame, K_IRFrameRst,
    K_IRNop, K_IRDelay, K_IRWait, K_IRWaitTrig, K_IRPlayImm, K_IRCapture, K_COUNT
};

// One check's view of the module: the classes as bound when first needed, and
// a per-type memo of isinstance results.  The memo is only used for objects
// whose class cannot be faked (ordinary attribute access, object's __class__)
// and for classes whose metaclass is `type` or `abc.ABCMeta`, where
// isinstance depends on the object's type alone.  `forget` drops both after
// any foreign code ran, which could have rebound names or registered classes.
class Ctx {
public:
    bool is(PyObject* obj, Kind k);
    PyObject* cls(Kind k);
    void forget();

private:
    struct Entry {
        PyTypeObject* type;
        py::object keep;
        uint32_t known = 0, value = 0;
    };
    std::array<py::object, K_COUNT> classes_;
    uint32_t memo_ok_ = 0;  // classes whose isinstance result the memo may hold
    std::vector<Entry> memo_;
    size_t last_ = 0;
};

// ------------------------------------------------------------------ module functions
enum Fn : unsigned {
    F_count_nops, F_ir_calculate_time, F_append_error, F_check_wait_time, F_check_overlap_time, F_check_limit,
    F_drst_before_check, F_two_capi_check, F_check_envelope, F_check_ply, F_FN_COUNT
};
// Our own function objects, to tell them from a user's replacement.
extern PyObject* own_fn[F_FN_COUNT];
PyObject* fn_name(Fn f);
// The module-level binding of `f` now; `own` tells whether it is still ours.
py::object fn_now(Fn f, bool& own);

// Calls a replaced module function, then forgets what the context knew.
py::object call_foreign(Ctx& ctx, PyObject* fn, PyObject* const* args, size_t nargs);

// ------------------------------------------------------------------ helpers
// seq[i] with the indexing rules of a list (negative from the end).
py::object item_at(PyObject* list, Py_ssize_t i);
// A declared `list` parameter: exactly a list.
void need_list(PyObject* value, const char* fn, const char* arg);
// A declared `int` parameter: exactly an int.
void need_int(PyObject* value, const char* fn, const char* arg);
// Iterates `seq` as `for i, item in enumerate(seq)`: a list is read live, by
// position, anything else through the iterator protocol.
template <class F>
void enumerate(PyObject* seq, F&& f) {
    if (PyList_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            py::object item = zyv::borrow(PyList_GET_ITEM(seq, i));
            f(i, item.ptr());
        }
        return;
    }
    py::object it = zyv::steal(PyObject_GetIter(seq));
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        py::object item = py::reinterpret_steal<py::object>(next);
        f(i, item.ptr());
    }
}
py::object py_index(Py_ssize_t i);
// Unpacks a pair as `a, b = value` does.
void unpack2(PyObject* value, py::object& a, py::object& b);

// ------------------------------------------------------------------ numbers
// An int kept in 64 bits while it fits, else the Python object; arithmetic and
// comparisons are Python's.
struct Num {
    long long v = 0;
    py::object o;  // set: the general object path
    static Num of(PyObject* x);
    static Num small(long long x) { return Num{x, {}}; }
    py::object obj() const;
};
Num add(const Num& a, const Num& b);
Num sub(const Num& a, const Num& b);
bool greater(const Num& a, const Num& b);

// ------------------------------------------------------------------ records
// append_error through its current binding, with the code left to its default
// when `code` is null.  `error` is rebound to what the function returns.
void append(Ctx& ctx, PyObject* index, PyObject* list, py::object& error, PyObject* msg, PyObject* cls,
            PyObject* code);
// The body of append_error on checked arguments: appends nothing for a
// position past the end.
void append_record(Py_ssize_t index, PyObject* list, PyObject* error, PyObject* msg, PyObject* cls,
                   PyObject* code);

// ------------------------------------------------------------------ bodies
// Module functions on bound arguments, as the Python-level functions run them.
py::object count_nops_impl(Ctx& ctx, PyObject* start, PyObject* list);
py::object ir_calculate_time_impl(Ctx& ctx, PyObject* index, PyObject* list);
py::object check_limit_impl(Ctx& ctx, PyObject* index, PyObject* list, py::object error);
py::object check_overlap_time_impl(Ctx& ctx, PyObject* list, py::object error);
py::object check_ply_impl(Ctx& ctx, PyObject* list, PyObject* index, py::object error);
// Returns (error, addr) through the out-parameters.
void check_envelope_impl(Ctx& ctx, PyObject* list, PyObject* index, py::object& error, py::object& addr);
// A step of the sequence checks: the kind of the examined instruction and the
// kinds of predecessor that decide whether it is reported (a frame reset is
// reported unless it follows a trigger wait or a wait; a capture is reported
// when it follows a capture).
struct Step {
    Fn fn;
    Kind examined;
    bool report_if_before;  // true: report when ir_before is one of `before`
    Kind before[2];
    int nbefore;
    const char* qualname;
};
extern const Step kDrst, kTwoCapi;
void step_impl(Ctx& ctx, const Step& s, PyObject* list, Py_ssize_t index, py::object& error,
               py::object& ir_before, PyObject* msg, PyObject* code, bool pass_code);

// ------------------------------------------------------------------ classes
// Adds the classes of table rows [first, last) / the functions [first, last).
void add_classes(py::module_ m, size_t first, size_t last);
void add_functions(py::module_ m, unsigned first, unsigned last);

}  // namespace chk
