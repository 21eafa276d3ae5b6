// The IR instruction classes: one table row per class (bases, initialiser
// parameters, fields, timing, text recipe), read by a few generic functions.
#pragma once

#include <zyv/args.hpp>
#include <zyv/members.hpp>
#include <zyv/pyclass.hpp>
#include <zyv/written.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ir {
namespace py = pybind11;
using zyv::Call;
using zyv::FastFn;

// ------------------------------------------------------------------ handles
// Objects looked up once when the module loads.
struct Refs {
    PyObject* module = nullptr;     // the _ir module
    PyObject* np = nullptr;         // numpy
    PyObject* np_zeros = nullptr;
    PyObject* np_maximum = nullptr;
    PyObject* np_concatenate = nullptr;
    PyObject* np_ndarray = nullptr;
    PyObject* np_int16 = nullptr;
    PyObject* np_float64 = nullptr;
    PyObject* ceil = nullptr;       // math.ceil
    PyObject* sim_type = nullptr;   // SimulationIR.SimIRType
    PyObject* sim_members[5] = {};  // NORMAL, WAIT, LOOP, JUMP, IGNORE
    PyObject* assembly_error = nullptr;
    PyObject* gen_tag_prop = nullptr;  // GenTagMixin.generate_tag
    PyObject* sim_cls = nullptr;       // SimulationIR as the table made it
    PyObject* abstract_cls = nullptr;  // the wrapper class of abstract members
    PyObject* namespace_cls = nullptr;  // types.SimpleNamespace
};
Refs& refs();

// ------------------------------------------------------------------ table
// How a parameter is checked or converted before the fields are set: `frame`
// and `frame_list` refuse frame indices outside the 32-bit frame mask (each
// element of the list, which must be exactly a list).
enum class Conv : unsigned char { none, real, list_exact, str_exact, frame, frame_list };
// An initialiser parameter: its declaration, "name" or "name=default" with the
// default as Python writes it (None, True, False, 0 or 1), and its conversion.
struct Param {
    const char* decl;
    Conv conv = Conv::none;
};

struct Row;
using HookFn = void (*)(const Row&, PyObject* self, PyObject* const* vals);

// One field assignment of an initialiser, in order.
enum class Src : unsigned char {
    param,      // the bound (converted) parameter `arg`
    integer,    // the int `arg`
    none, false_, true_,
    new_list, new_dict,
    sim_type,   // self.SimIRType member with value `arg`
    tag,        // one read of self.generate_tag
    kernel,     // the keyword argument `kernel`, else None
    hook,       // a hand-written step
};
struct Step {
    const char* field;
    Src src;
    long arg = 0;
    HookFn hook = nullptr;
    PyObject* name = nullptr;  // interned at load
};

// A piece of a text recipe.
using RecipeFn = void (*)(std::string& out, PyObject* self, PyObject* attr);
struct RecipePart {
    const char* text;          // literal, or the attribute the function reads
    RecipeFn fn = nullptr;      // nullptr: literal
    PyObject* name = nullptr;  // interned `text` when fn is set
};
// Appends format(getattr(self, attr), "").
void piece_attr(std::string& out, PyObject* self, PyObject* attr);

enum class Check : unsigned char { nothing, jump_target, shared_tag };

struct Row {
    const char* name;
    const char* doc;  // the class docstring: what it is, its parameters and their units
    std::vector<const char*> bases;
    // The members the class defines, in order.  A row whose data is null gets
    // the class row (its capsule) as data; __init__ and _pack_cmd take the
    // class row's parameter lists (init_signature, pack_signature).
    std::vector<zyv::Member> members;
    std::vector<Param> params;         // initialiser parameters after self
    bool resim = false;                // runs SimulationIR.__init__ once more
    HookFn after_base = nullptr;       // runs between the base chain and the steps
    std::vector<Step> steps;
    std::vector<RecipePart> text;
    bool pack_frames = false;          // _pack_cmd(self, frames=None)
    std::vector<const char*> abstract;  // members marked with abc.abstractmethod
    bool sim_type = false;             // the nested SimIRType comes first
    // filled at load
    PyObject* cls = nullptr;
    PyObject* capsule = nullptr;
    PyObject* literal = nullptr;  // the text, when it is one fixed literal
    PyObject* param_names[8] = {};
    const char* param_cnames[8] = {};
    PyObject* defaults[8] = {};   // the default values, null for a required parameter
    zyv::Signature init_signature{};
    std::string init_qualname;
    zyv::Signature pack_signature{};
    std::string pack_qualname;
};
std::vector<Row>& rows();

// ------------------------------------------------------------------ functions
const Row* row_of(PyObject* capsule);
// The Row behind an attribute found on a type, if it is our function `fn`.
const Row* our_row(PyObject* attr, FastFn fn);
bool is_our(PyObject* attr, FastFn fn);
using zyv::own_member;   // cls.__dict__.get(name), borrowed
using zyv::type_lookup;  // the class-side attribute along the MRO, borrowed

// Initialisers (init.cpp): the C entry of every class row's __init__.
FastFn init_fn();
// The tp_init slot of every IR class (see init.cpp).
int init_slot(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
// The value of a parameter's default text (borrowed, held for the process).
PyObject* default_value(std::string_view text);

// The result of a binary number operation such as PyNumber_Multiply.
inline py::object op(binaryfunc f, PyObject* a, PyObject* b) { return zyv::steal(f(a, b)); }
// Methods that take only self.
using zyv::no_args;

// Rendering (render.cpp)
FastFn pack_fn();
FastFn const_fn();  // a constant property: its value is the row data
FastFn str_fn();
FastFn copy_fn();
FastFn setattr_fn();  // who wrote a field (setattr.cpp)
FastFn setstate_fn();  // a loaded instruction's state (setstate.cpp)
FastFn getstate_fn();  // what a dump keeps of an instruction (saved.cpp)
FastFn deepcopy_fn();  // copy.deepcopy of an instruction (copy.cpp)
// While it stands, IRBase.__getstate__ gives `self` object's own state: a
// copy's, which keeps the kernel and what the runs wrote as they are.
class PlainState {
public:
    explicit PlainState(PyObject* self);
    ~PlainState();
    PlainState(const PlainState&) = delete;
    PlainState& operator=(const PlainState&) = delete;

private:
    PyObject* outer_;
};
FastFn repr_fn();
FastFn format_fn();
FastFn len_fn();
py::object render(PyObject* self);    // what __str__ gives: _check_attr, then _pack_cmd
py::object text_of(PyObject* self);   // str(self), a str
py::object pack_row(const Row& row, PyObject* self);
// The text as str() gives it: appended to `out` (true) when the table's own
// methods make it, else handed back in `text` (false).
bool text_into(PyObject* self, std::string& out, py::object& text);
struct TextBuffer {
    std::string s;
    TextBuffer();
    ~TextBuffer();
};
void put_value(std::string& out, PyObject* v);
void put_i64(std::string& out, long long v);
void put_float(std::string& out, double x);  // repr(x)
py::object make_str(const std::string& s);

// Checks and jumps (jumps.cpp)
FastFn check_fn(Check kind);
FastFn mapping_target_fn();
void run_check(PyObject* self);
// Which of the rendering members a class takes from the table, cached per
// class (and its version tag, which changes whenever the class or a base does).
struct Dispatch {
    enum Kind : unsigned char { nothing, target, call_mapping, shared, call };
    bool str_ours = false;
    Kind check = call;
    const Row* pack = nullptr;
};
Dispatch dispatch(PyObject* self);
void piece_hex2(std::string& out, PyObject* self, PyObject* attr);
void piece_hex4(std::string& out, PyObject* self, PyObject* attr);

// Numbers (numbers.cpp)
using zyv::round_float;                      // round(x) for a float value
void put_round(std::string& out, double x);  // appends round(x)
// Appends format(v, "0<width><kind>") for kind 'b' or 'x' (binary, hex digits).
void put_format(std::string& out, PyObject* v, char kind, int width);
py::object cycles_of(PyObject* seconds);     // round(seconds / 4e-9), any number
using zyv::exact_double;  // exact float, or exact int up to 2**53
void piece_frame_mask(std::string& out, PyObject* self, PyObject* attr);
void piece_frames_mask(std::string& out, PyObject* self, PyObject* attr);
void piece_hex_mask(std::string& out, PyObject* self, PyObject* attr);
void piece_frame_freq(std::string& out, PyObject* self, PyObject* attr);
void piece_frame_phase(std::string& out, PyObject* self, PyObject* attr);
void piece_delay_cycles(std::string& out, PyObject* self, PyObject* attr);
py::object channel_mask(PyObject* fre);
py::object require_int(PyObject* v);  // a value declared int: exact int or None
// Refuses an integer frame index outside 0 to 31 with ValueError; a value that
// is no integer is left to the text, where the shift refuses it.
void check_frame_index(PyObject* idx);

// Timing (timing.cpp), envelopes (envelope.cpp), external memory (ddr.cpp),
// plays and captures (play.cpp): the C entries of members and the
// hand-written steps used by the table.
extern const FastFn delay_wait_time, wait_duration, points_wait_time, points_duration, trig_wait_time,
    trig_set_wait_time, play_wait_time, playc_wait_time, play_duration, capture_wait_time, capture_duration,
    ddr_wait_time, ddr_duration, ddr_sim_data, sim_data, sim_duration, fetch_ir, set_idx, get_envelope,
    envelope_len, envelope_bytes, envelope_repr;

// Parameter lists of the members that take arguments.
inline constexpr zyv::Params<1> kFetchIr{"UnfixIR.fetch_ir", true, 1, {"ir"}};
inline constexpr zyv::Params<2> kSetattr{"IRBase.__setattr__", true, 2, {"name", "value"}};
inline constexpr zyv::Params<1> kSetstate{"IRBase.__setstate__", true, 1, {"state"}};
inline constexpr zyv::Params<1> kDeepcopy{"IRBase.__deepcopy__", true, 1, {"memo"}};
inline constexpr zyv::Params<1> kSetIdx{"IRNlw.set_idx", true, 1, {"register_idx"}};
inline constexpr zyv::Params<2> kGetEnvelope{"IREnvelope._get_envelope", true, 1, {"envelope_i", "envelope_q=None"}};
inline constexpr zyv::Params<0> kSimData{"SimulationIR.sim_data", true, 0, {}, true, "self", true};
inline constexpr zyv::Params<1> kFormat{"IRBase.__format__", true, 1, {"format_spec"}};

void hook_play_amp(const Row&, PyObject* self, PyObject* const* vals);
void hook_envelope_type(const Row&, PyObject* self, PyObject* const* vals);
void hook_rotation(const Row&, PyObject* self, PyObject* const* vals);
void hook_capture_limits(const Row&, PyObject* self, PyObject* const* vals);
void hook_capture_para(const Row&, PyObject* self, PyObject* const* vals);
void hook_wave_type(const Row&, PyObject* self, PyObject* const* vals);
void hook_envelope_init(const Row&, PyObject* self, PyObject* const* vals);
void piece_play(std::string& out, PyObject* self, PyObject* attr);
void piece_playc(std::string& out, PyObject* self, PyObject* attr);
void piece_capture(std::string& out, PyObject* self, PyObject* attr);
void piece_load_ddr(std::string& out, PyObject* self, PyObject* attr);
void piece_play_ddr(std::string& out, PyObject* self, PyObject* attr);

// Kernel settings: self.kernel.compile_params.get(key, default)
py::object compile_param(PyObject* self, PyObject* key, PyObject* dflt);

}  // namespace ir
