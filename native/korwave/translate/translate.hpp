// The translators of the kernel road: the unfolding of the instructions nested
// under instructions of unfixed duration, and the writing of program text.
#pragma once

#include <zyv/args.hpp>
#include <zyv/kinds.hpp>
#include <zyv/lookup.hpp>
#include <zyv/pyclass.hpp>
#include <zyv/seq.hpp>

#include <array>
#include <string>
#include <vector>

namespace tr {
namespace py = pybind11;
using zyv::Call;

// ------------------------------------------------------------------ categories
// The IR classes the unfolding and the translators test against, by the module
// global that names each one.
enum Kind : int {
    kNop, kFix, kDelay, kPre, kUnfix, kOverlap, kWait, kArbWaveform, kTimingPlaceholder, kFake, kEnvelope,
    kWaitPoints, kKinds
};
extern const char* const kKindNames[kKinds];

// ------------------------------------------------------------------ module state
// Objects taken once when the module loads and never released.
struct State {
    PyObject* globals = nullptr;          // the module's namespace
    PyObject* originals[kKinds] = {};     // the IR classes as imported, in Kind order
    PyObject* abc_token = nullptr;        // abc.get_cache_token
    PyCFunction base_format = nullptr;    // IRBase.__format__ and IRBase.__len__ (C bodies)
    PyCFunction base_len = nullptr;
    // Our own module functions and static method, to tell them from a user's
    // replacement.
    zyv::OwnFunction fn_count_nops, fn_calc_time, fn_unfold;
    PyObject* fn_longest = nullptr;
    PyObject* builtin_max = nullptr;
};
extern State S;

// A module global read at the time of use (NameError when it is gone).
inline py::object global(PyObject* name) { return zyv::global(S.globals, name); }

// isinstance against the module's classes, read once per call of a module
// function or method.  While those are the IR classes themselves, the answers
// are kept per type across calls (ABCMeta answers by type and by the
// registrations that abc's cache token counts); otherwise they are kept for the
// call only, where the instance cannot change them (zyv::Kinds).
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

// ------------------------------------------------------------------ unfolding
// count_nops(start, ir_list) for an exact list and a position.
Py_ssize_t count_nops(Kinds& k, Py_ssize_t start, PyObject* ir_list);
// ir_calculate_time(index, ir_list) for an exact list; `index_obj` is the
// position as an int object (handed to a replaced count_nops), or null.
py::object calculate_time(Kinds& k, Py_ssize_t index, PyObject* index_obj, PyObject* ir_list);
// unfold_ir(ir_list) for an exact list.
py::object unfold(PyObject* ir_list);

py::object count_nops_body(const Call& c);
py::object calculate_time_body(const Call& c);
py::object unfold_body(const Call& c);

// ------------------------------------------------------------------ translators
py::dict normal_namespace();
py::dict play_ddr_namespace();

}  // namespace tr
