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
#include <zyv/kinds.hpp>
#include <zyv/lookup.hpp>
#include <zyv/members.hpp>
#include <zyv/seq.hpp>

#include <array>

namespace chk {
namespace py = pybind11;
using zyv::Call;

// ------------------------------------------------------------------ module
// The module functions.
enum Fn : unsigned {
    F_count_nops, F_ir_calculate_time, F_append_error, F_check_wait_time, F_check_overlap_time, F_check_limit,
    F_drst_before_check, F_two_capi_check, F_check_envelope, F_check_ply, F_FN_COUNT
};
// What the module keeps for the process: its namespace and its own function
// objects, to tell them from a user's replacement.
struct Refs {
    PyObject* dict = nullptr;  // the module's namespace
    zyv::OwnFunction fn[F_FN_COUNT];  // by Fn
};
Refs& refs();

// The value of a module-level name at this moment, as a function body finds it
// (NameError when unbound).
inline py::object global(PyObject* name) { return zyv::global_or_builtin(refs().dict, name); }

// ------------------------------------------------------------------ IR classes
// The classes the checks test membership of, by their module-level names, in
// one list: the enum Kind (K_<name>) and the keys (kind_names) are made from it.
#define CHK_CLASSES(X)                                                                                      \
    X(IRBase) X(PreIR) X(FixIR) X(UnfixIR) X(OverlapIR) X(LoadDDRIR) X(IREnvelope) X(IRFrame) X(IRFrameRst) \
    X(IRNop) X(IRDelay) X(IRWait) X(IRWaitTrig) X(IRPlayImm) X(IRCapture)
enum Kind : unsigned {
#define CHK_KIND_ENUM(n) K_##n,
    CHK_CLASSES(CHK_KIND_ENUM)
#undef CHK_KIND_ENUM
    K_COUNT
};

PyObject* const* kind_names();

// One check's view of the module: the classes as bound when first needed, and
// isinstance answers kept per type (zyv::Kinds).  `forget` drops both after
// any foreign code ran, which could have rebound names or registered classes.
class Ctx : public zyv::Kinds<K_COUNT> {
public:
    Ctx() : zyv::Kinds<K_COUNT>(refs().dict, kind_names()) {}
};

// ------------------------------------------------------------------ module functions
// The module-level binding of `f` now; `own` tells whether it is still ours.
inline py::object fn_now(Fn f, bool& own) { return refs().fn[f].now(refs().dict, own); }

// Calls a replaced module function, then forgets what the context knew.
py::object call_foreign(Ctx& ctx, PyObject* fn, PyObject* const* args, size_t nargs);

// ------------------------------------------------------------------ helpers
using zyv::enumerate;
py::object py_index(Py_ssize_t i);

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

// ------------------------------------------------------------------ members
// The parameter lists, each shared by its member's row (module.cpp) and its body.
constexpr zyv::Params<2> kCountNops{"count_nops", false, 2, {"start_index", "IR_list"}};
constexpr zyv::Params<2> kIrCalculateTime{"ir_calculate_time", false, 2, {"index", "IR_list"}};
constexpr zyv::Params<6> kAppendError{
    "append_error", false, 5, {"index", "ir_list", "error", "msg", "error_type", "error_code='0x1000'"}};
constexpr zyv::Params<2> kCheckWaitTime{"check_wait_time", false, 2, {"ir_list", "error"}};
constexpr zyv::Params<2> kCheckOverlapTime{"check_overlap_time", false, 2, {"ir_list", "error"}};
constexpr zyv::Params<3> kCheckLimit{"check_limit", false, 3, {"index", "ir_list", "error"}};
constexpr zyv::Params<5> kDrstBeforeCheck{"drst_before_check", false, 5, {"ir_list", "index", "error", "ir_before", "msg"}};
constexpr zyv::Params<6> kTwoCapiCheck{
    "two_capi_check", false, 5, {"ir_list", "index", "error", "ir_before", "msg", "error_code=None"}};
constexpr zyv::Params<3> kCheckEnvelope{"check_envelope", false, 3, {"ir_list", "index", "error"}};
constexpr zyv::Params<3> kCheckPly{"check_ply", false, 3, {"ir_list", "index", "error"}};

constexpr zyv::Params<1> kBaseCheckIr{"BaseChecker.check_ir", true, 1, {"IR_list"}};
constexpr zyv::Params<1> kSequenceCheckIr{"SequenceChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kOverlapCheckIr{"OverlapChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kEnvelopeCheckIr{"EnvelopeChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kPlyCheckIr{"PlyChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kCapiCheckIr{"CapiChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kDrstCheckIr{"DrstChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kTwoCapiCheckIr{"TwoCapiChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kFmsiCheckIr{"FmsiChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kNumberCheckIr{"IRNumberChecker.check_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kEmptyWtgCheckIr{"EmptyWtgChecker.check_ir", true, 1, {"ir_list"}};

// The module functions' bodies (functions.cpp).
py::object count_nops_entry(const Call& c);
py::object ir_calculate_time_entry(const Call& c);
py::object append_error_entry(const Call& c);
py::object check_wait_time_entry(const Call& c);
py::object check_overlap_time_entry(const Call& c);
py::object check_limit_entry(const Call& c);
py::object drst_before_check_entry(const Call& c);
py::object two_capi_check_entry(const Call& c);
py::object check_envelope_entry(const Call& c);
py::object check_ply_entry(const Call& c);
// The check_ir bodies (classes.cpp).
py::object base_check_ir(const Call& c);
py::object sequence_check_ir(const Call& c);
py::object overlap_check_ir(const Call& c);
py::object envelope_check_ir(const Call& c);
py::object ply_check_ir(const Call& c);
py::object capi_check_ir(const Call& c);
py::object drst_check_ir(const Call& c);
py::object two_capi_check_ir(const Call& c);
py::object fmsi_check_ir(const Call& c);
py::object number_check_ir(const Call& c);
py::object empty_wtg_check_ir(const Call& c);

// The checker classes in the module's order (module.cpp): each with its
// docstring and its check_ir row; its __init__ is kCheckerInits[position].
enum Checker : size_t {
    C_Base, C_Overlap, C_Sequence, C_Envelope, C_Ply, C_Drst, C_Capi, C_Fmsi, C_IRNumber, C_TwoCapi, C_EmptyWtg,
    C_COUNT
};
struct CheckerRow {
    const char* name;
    const char* base;  // nullptr: no base but object
    const char* doc;
    zyv::Member check_ir;
};
extern const CheckerRow kCheckers[C_COUNT];
// __init__(self) of each class (classes.cpp): the base class's, found after
// the class bound to the row's name now; EmptyWtgChecker's also sets enable.
extern const std::array<zyv::FastFn, C_COUNT> kCheckerInits;

}  // namespace chk
