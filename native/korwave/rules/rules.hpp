// The ordering and timing rules of the kernel road: the module namespace, the
// per-call view of the names the rules read from it (instruction classes and
// categories, `copy`, the module functions), category tests cached per type,
// the interpreter's arithmetic on cycle counts and the padding factory.
#pragma once

#include <zyv/args.hpp>
#include <zyv/handon.hpp>
#include <zyv/kinds.hpp>
#include <zyv/lookup.hpp>
#include <zyv/members.hpp>
#include <zyv/seq.hpp>
#include <zyv/written.hpp>

#include <array>
#include <bit>
#include <string>
#include <vector>

namespace rules {
namespace py = pybind11;
using zyv::Call;

inline constexpr const char* kModule = "zyvdriver.korwave._rules";

// ---------------------------------------------------------------- module state
// Looked up or made once at import and kept for the life of the process.
struct Refs {
    PyObject* globals = nullptr;  // the module's namespace
    // The module functions as made here, to recognise them behind a global name.
    zyv::OwnFunction acq_olp_index, order_unfxir, order_process, calculate_real_wait_time;
    // Methods as the classes hold them, by which an override is told from them.
    PyObject* retag_order_ins = nullptr;
    PyObject* ddr_order_ins = nullptr;
    struct Timing {
        PyObject* order_overlap = nullptr;
        PyObject* insert_ir = nullptr;
        PyObject* append_preir = nullptr;
        PyObject* append_unfixir = nullptr;
        PyObject* append_fixir = nullptr;
        PyObject* append_overlapir = nullptr;
        PyObject* append_reconstitutionir = nullptr;
    } timing;
};
Refs& refs();

// ---------------------------------------------------------------- names
// The module-global names the rules read, in one list: the enum Name (N_<name>)
// and the keys (name_keys) are made from it.  A user may rebind any of them, so
// each is read from the namespace when first needed in one call of a rule.  The
// first ten are the classes tested with isinstance (Kind below).
#define RULES_NAMES(X)                                                                                        \
    X(PreIR) X(UnfixIR) X(FixIR) X(OverlapIR) X(FakeIR) X(ReconstitutionIR) X(LoadDDRIR) X(IREnvelope) X(IRWait) \
    X(IRWaitTrig) X(IRNop) X(IRDelay) X(IRWaitDDR) X(IRJumpImmNormal) X(copy) X(acq_olp_index) X(order_process)  \
    X(calculate_real_wait_time)
enum Name : unsigned {
#define RULES_NAME_ENUM(n) N_##n,
    RULES_NAMES(RULES_NAME_ENUM)
#undef RULES_NAME_ENUM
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

PyObject* const* name_keys();

// The names as one call sees them, with isinstance answers kept per type of
// instruction (zyv::Kinds).
class Ctx {
public:
    Ctx() : kinds_(refs().globals, name_keys()) {}
    // The global `name` (held for the call; NameError when it is missing).
    PyObject* get(Name name) { return kinds_.get(name); }
    // isinstance(obj, <the class of `kind`>).
    bool is(PyObject* obj, Kind kind) { return kinds_.is(obj, static_cast<size_t>(std::countr_zero(static_cast<unsigned>(kind)))); }
    // The first of `kinds` (bits in the order given) that obj is an instance
    // of, or 0.
    template <size_t N>
    unsigned first(PyObject* obj, const std::array<Kind, N>& kinds) {
        for (Kind k : kinds)
            if (is(obj, k)) return k;
        return 0;
    }
    // A new instance of the global class `name` built without arguments.
    py::object make(Name name) { return zyv::steal(PyObject_CallNoArgs(get(name))); }
    // copy.copy(obj) through the global `copy`.
    py::object copy(PyObject* obj) { return zyv::copy_through(get(N_copy), obj); }

private:
    zyv::Kinds<N_count> kinds_;
};

// The function bound to the global `name` is the one this module made.
bool is_own_function(Ctx& ctx, Name name);

// ---------------------------------------------------------------- objects
using zyv::truth;
using zyv::new_list;
using zyv::append;
using zyv::extend;
using zyv::Walk;

// ---------------------------------------------------------------- checks
// A parameter declared `list` (or `int`) takes exactly that type.
using zyv::require_int;
using zyv::require_list;
// A result declared `list` is a list or None.
py::object checked_result(py::object result, const char* qualname);

// ---------------------------------------------------------------- numbers
// Cycle counts are Python ints as a rule; exact ints of 64 bits are worked in
// C, anything else with the interpreter's own operators.
using zyv::exact_long_long;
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

// An __init__(self) that runs the next __init__ of type(self).__mro__ after
// the class bound to the global `class_name`, as super(Class, self).__init__()
// does.
void super_init(PyObject* self, PyObject* class_name);

// ---------------------------------------------------------------- members
// The parameter lists, each shared by its member's row (module.cpp) and its body.
constexpr zyv::Params<1> kBaseOrderIns{"BaseRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kJumpOrderIns{"JumpRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kEnvelopeOrderIns{"EnvelopeRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kPreConfigOrderIns{"PreConfigRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kWitiOrderIns{"WitiRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kWtgAlignOrderIns{"WtgAlign.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kAddJumpOrderIns{"AddJumpRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kBranchOrderIns{"BranchRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kRetagOrderIns{"ReTagRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kDdrOrderIns{"PlayDDRRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kTimingOrderIns{"TimingRule.order_ins", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kInsertIr{"TimingRule.insert_ir", true, 1, {"ir_list_ordered"}};
constexpr zyv::Params<1> kAppendPreir{"TimingRule.append_preir", true, 1, {"ir"}};
constexpr zyv::Params<1> kAppendUnfixir{"TimingRule.append_unfixir", true, 1, {"ir"}};
constexpr zyv::Params<1> kAppendFixir{"TimingRule.append_fixir", true, 1, {"ir"}};
constexpr zyv::Params<1> kAppendOverlapir{"TimingRule.append_overlapir", true, 1, {"ir"}};
constexpr zyv::Params<1> kAppendReconstitutionir{"TimingRule.append_reconstitutionir", true, 1, {"ir"}};
constexpr zyv::Params<1> kOrderOverlap{"TimingRule.order_overlap", true, 1, {"ir_list_ordered"}};
constexpr zyv::Params<1> kAcqOlpIndex{"acq_olp_index", false, 1, {"ir_list"}};
constexpr zyv::Params<2> kOrderUnfxir{"order_unfxir", false, 2, {"index", "ir_list"}};
constexpr zyv::Params<1> kOrderProcess{"order_process", false, 1, {"ir_list"}};
constexpr zyv::Params<2> kCalculateRealWaitTime{"calculate_real_wait_time", false, 2, {"index", "ir_list"}};

// The bodies.  list_rules.cpp:
py::object base_init(const Call& c);
py::object base_order_ins(const Call& c);
py::object jump_init(const Call& c);
py::object jump_order_ins(const Call& c);
py::object envelope_init(const Call& c);
py::object envelope_order_ins(const Call& c);
py::object pre_config_init(const Call& c);
py::object pre_config_order_ins(const Call& c);
py::object witi_init(const Call& c);
py::object witi_order_ins(const Call& c);
py::object wtg_align_init(const Call& c);
py::object wtg_align_order_ins(const Call& c);
py::object add_jump_init(const Call& c);
py::object add_jump_order_ins(const Call& c);
// branch.cpp:
py::object branch_init(const Call& c);
py::object branch_order_ins(const Call& c);
py::object retag_init(const Call& c);
py::object retag_order_ins(const Call& c);
// ddr.cpp:
py::object ddr_init(const Call& c);
py::object ddr_order_ins(const Call& c);
// timing.cpp:
py::object timing_init(const Call& c);
py::object timing_order_ins(const Call& c);
py::object insert_ir(const Call& c);
py::object append_preir(const Call& c);
py::object append_unfixir(const Call& c);
py::object append_fixir(const Call& c);
py::object append_overlapir(const Call& c);
py::object append_reconstitutionir(const Call& c);
py::object order_overlap_method(const Call& c);
// waits.cpp:
py::object acq_olp_index_body(const Call& c);
py::object order_unfxir_body(const Call& c);
py::object order_process_body(const Call& c);
py::object calculate_real_wait_time_body(const Call& c);

}  // namespace rules
