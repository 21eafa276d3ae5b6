// The translators of the kernel road: the unfolding of the instructions nested
// under instructions of unfixed duration, and the writing of program text.
#pragma once

#include <zyv/args.hpp>
#include <zyv/kinds.hpp>
#include <zyv/lookup.hpp>
#include <zyv/members.hpp>
#include <zyv/pyclass.hpp>
#include <zyv/seq.hpp>
#include <zyv/written.hpp>

#include <array>
#include <string>
#include <vector>

namespace tr {
namespace py = pybind11;
using zyv::Call;

inline constexpr const char* kModule = "zyvdriver.korwave._translate";

// ------------------------------------------------------------------ categories
// The IR classes the unfolding and the translators test against, in one list:
// each Kind and the module global that names its class.
#define TR_KINDS(X)                                                                                              \
    X(kNop, IRNop) X(kFix, FixIR) X(kDelay, IRDelay) X(kPre, PreIR) X(kUnfix, UnfixIR) X(kOverlap, OverlapIR)    \
    X(kWait, IRWait) X(kArbWaveform, IRArbWaveform) X(kTimingPlaceholder, IRTimingPlaceholder) X(kFake, FakeIR) \
    X(kEnvelope, IREnvelope) X(kWaitPoints, IRWaitPoints)
enum Kind : int {
#define TR_KIND_ENUM(k, name) k,
    TR_KINDS(TR_KIND_ENUM)
#undef TR_KIND_ENUM
    kKinds
};
extern const char* const kKindNames[kKinds];

// ------------------------------------------------------------------ module state
// What the module takes once when it loads and keeps for the process.
struct Refs {
    PyObject* globals = nullptr;          // the module's namespace
    PyObject* originals[kKinds] = {};     // the IR classes as imported, in Kind order
    PyObject* abc_token = nullptr;        // abc.get_cache_token
    PyCFunction base_format = nullptr;    // IRBase.__format__ and IRBase.__len__ (C bodies)
    PyCFunction base_len = nullptr;
    // The module functions and the static method as made here, to tell them
    // from a user's replacement.
    zyv::OwnFunction count_nops, calculate_time, unfold;
    PyObject* longest = nullptr;  // NormalTranslator.get_longest_len's function
};
Refs& refs();

// A module global read at the time of use (NameError when it is gone).
inline py::object global(PyObject* name) { return zyv::global(refs().globals, name); }

// isinstance against the module's classes, read once per call of a module
// function or method.  While those are the IR classes themselves, the answers
// are kept per type across calls (ABCMeta answers by type and by the
// registrations that abc's cache token counts); otherwise, and on a build
// whose classes have no versions, they are kept for the call only, where the
// instance cannot change them (zyv::Kinds).
class Kinds {
public:
    Kinds();
    bool is(PyObject* obj, Kind k) { return cached_ ? (bits(obj) >> k) & 1u : names_.is(obj, k); }
    // The class the module names for k now (NameError when the name is gone).
    PyObject* cls(Kind k) { return names_.get(k); }

private:
    unsigned bits(PyObject* obj);
    zyv::Kinds<kKinds> names_;
    bool cached_ = false;
};

// Whether a type formats and measures itself with IRBase's own __format__ and
// __len__ (which render str(self)), cached per type version.
enum Render : unsigned { kFormatOurs = 1, kLenOurs = 2 };
unsigned render_bits(PyObject* obj);

// ------------------------------------------------------------------ parameter lists
// Each shared by a member's row (module.cpp) and its body.
inline constexpr zyv::Params<2> kCountNops{"count_nops", false, 2, {"start_index", "ir_list"}};
inline constexpr zyv::Params<2> kCalculateTime{"ir_calculate_time", false, 2, {"index", "ir_list"}};
inline constexpr zyv::Params<1> kUnfoldIr{"unfold_ir", false, 1, {"ir_list"}};
inline constexpr zyv::Params<1> kGetLongestLen{"NormalTranslator.get_longest_len", false, 1, {"ir_list"}};
inline constexpr zyv::Params<2> kGenProgram{"NormalTranslator.gen_program", true, 2, {"ir_list", "kernel"}};
inline constexpr zyv::Params<1> kGetEnvelope{"NormalTranslator.get_envelope", true, 1, {"ir_list"}};
// translate_ir(self, ir_list, **kwargs): `kernel` (and `ddr_play_bwidth`) come as keywords.
inline constexpr zyv::Params<1> kNormalTranslateIr{"NormalTranslator.translate_ir", true, 1, {"ir_list"}, true};
inline constexpr zyv::Params<2> kGetArb{"PlayDDRTranslator.get_arb", false, 2, {"ir_list", "b_width"}};
inline constexpr zyv::Params<1> kDDRTranslateIr{"PlayDDRTranslator.translate_ir", true, 1, {"ir_list"}, true};

// ------------------------------------------------------------------ unfolding
// count_nops(start, ir_list) for an exact list and a position.
Py_ssize_t count_nops(Kinds& k, Py_ssize_t start, PyObject* ir_list);
// ir_calculate_time(index, ir_list) for an exact list; `index_obj` is the
// position as an int object (handed to a replaced count_nops), or null.
py::object calculate_time(Kinds& k, Py_ssize_t index, PyObject* index_obj, PyObject* ir_list);
// unfold_ir(ir_list) for an exact list.
py::object unfold(PyObject* ir_list);

// ------------------------------------------------------------------ member bodies
// The module functions (unfold.cpp).
py::object count_nops_body(const Call& c);
py::object calculate_time_body(const Call& c);
py::object unfold_body(const Call& c);
// NormalTranslator (translator.cpp).
py::object longest_body(const Call& c);
py::object gen_program_body(const Call& c);
py::object get_envelope_body(const Call& c);
py::object normal_translate_body(const Call& c);
// PlayDDRTranslator (translator.cpp).
py::object get_arb_body(const Call& c);
py::object ddr_translate_body(const Call& c);

}  // namespace tr
