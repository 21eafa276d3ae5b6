// Shared pieces of the instruction-queue builder: the module state, the names
// it reads from its namespace, the parameter lists of its members (each shared
// by the member's row in module.cpp and by its body), the bodies, and the
// record construction and copying helpers.
#pragma once

#include <zyv/args.hpp>
#include <zyv/cpython.hpp>
#include <zyv/numbers.hpp>
#include <zyv/pyclass.hpp>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kw {
namespace py = pybind11;
using zyv::Call;
using zyv::Params;

inline constexpr const char* kModule = "zyvdriver.compiler.kor_wave";

// ---------------------------------------------------------------- module state
// The names that the module's functions look up in the module namespace at
// every call (so that a rebinding of a name is seen).
#define KW_GLOBALS(X)                                                                                              \
    X(Signal) X(Frame) X(Envelope) X(InstructionQ) X(InsChannel) X(InsIF) X(InsElse) X(InsLoop) X(QInsPlaceholder) \
    X(QInsFrame) X(QInsEnvelop) X(QInsWait) X(QInsWaitTrig) X(QInsEnd) X(QInsMov) X(QInsResetF) X(QInsIncPhase)     \
    X(QInsPlayWave) X(QInsPlayZero) X(QInsCapture) X(QInsJump) X(QInsJumpWithReg) X(QInsJumpWithJudge) X(np) X(wf)  \
    X(HAS_WAVEFORM)

enum class G : std::size_t {
#define KW_ENUM(n) n,
    KW_GLOBALS(KW_ENUM)
#undef KW_ENUM
    count
};
inline constexpr const char* kGlobalNames[] = {
#define KW_TEXT(n) #n,
    KW_GLOBALS(KW_TEXT)
#undef KW_TEXT
};

// What the module keeps for the process.
struct Refs {
    PyObject* globals = nullptr;                                    // the module namespace
    std::array<PyObject*, static_cast<std::size_t>(G::count)> names{};  // kGlobalNames, interned
    // The classes as created by the module: the class whose method runs, for
    // cooperative calls of the next class in the instance's MRO.
    PyObject *Placeholder = nullptr, *Wave = nullptr, *Frame = nullptr, *Envelope = nullptr, *Signal = nullptr,
             *InstructionQ = nullptr, *InsChannel = nullptr, *InsIF = nullptr, *InsElse = nullptr,
             *InsLoop = nullptr;
    PyObject* own_append_ins = nullptr;  // InstructionQ._append_ins as created here
    PyObject* own_compile = nullptr;     // InstructionQ.compile as created here
    // InstructionQ._compile, InsIF._compile and InsLoop._compile as created
    // here: the expansions that expand.cpp makes without a call.
    PyObject *own_compile_items = nullptr, *own_if_compile = nullptr, *own_loop_compile = nullptr;
    PyObject* else_property = nullptr;   // InsIF.ins_else as created here
    PyObject* json_dumps = nullptr;      // json.dumps as the module had it at import
    PyObject* Real = nullptr;            // numbers.Real
    PyObject* QNumber = nullptr;         // qcmd_asm.QNumber
    PyObject* ndarray = nullptr;         // numpy.ndarray and numpy.bool_, as numpy has them at import
    PyObject* np_bool = nullptr;
};
Refs& refs();
// Fills the names and the namespace; once, at import.
void init_refs(PyObject* module_dict);

// A name of the module namespace, looked up at every call; NameError when
// missing.  Owned: user code that runs while it is used may rebind the name
// and drop the namespace's reference.
inline py::object global(G g) { return zyv::global(refs().globals, refs().names[static_cast<std::size_t>(g)]); }

// ---------------------------------------------------------------- helpers
using zyv::isinstance;
inline bool isinstance(PyObject* obj, G cls) { return zyv::isinstance(obj, global(cls).ptr()); }
using zyv::text;  // the interpreter's text of a value: format(value, "")
// The text of the object's class ("<class 'zyvdriver.compiler.kor_wave.Frame'>").
inline py::str text_of_type(PyObject* obj) { return text(reinterpret_cast<PyObject*>(Py_TYPE(obj))); }
using zyv::raise_text;
using zyv::or_default;

// Builds `cls(**{names[i]: values[i]})` through vectorcall; kwnames is a tuple of
// interned names made once per call site, in the record's field order.  The
// module's own record classes get the values by position (the same call,
// without the keyword dictionary that a class call builds); any other class
// found under the name gets the keywords.
py::object build(PyObject* cls, PyObject* kwnames, std::initializer_list<PyObject*> values);
// Enters a record class whose constructor takes its fields by position.
void register_record_class(PyObject* cls);
// A record class as found at import: its field names in declaration order and
// the __repr__ it had then.
struct RecordClass {
    PyObject* cls;
    PyObject* fields;  // tuple of str
    PyObject* repr;
};
// The entry of a registered record class, or nullptr.
const RecordClass* record_class(PyTypeObject* type);

// copy.copy(obj): the same result, made without the copy module for the plain
// instances of ordinary classes (records), through copy.copy otherwise.
using zyv::shallow_copy;
using zyv::instance_value;
// A fresh tag read through the object's own `generate_tag`.
inline py::object fresh_tag(PyObject* self) { return zyv::getattr_property(self, ZYV_NAME("generate_tag")); }

// The cooperative __init__ of the class after `cls` with positional args.
void init_next(PyObject* cls, PyObject* self, std::initializer_list<PyObject*> args);
// The channel that a block opened on `receiver` belongs to.
py::object channel_of(PyObject* receiver);
// Whether obj is a block: an InsIF, InsElse or InsLoop.
bool is_block(PyObject* obj);
// Refuses (RuntimeError) to add `what` (a command or block method's name) to
// a queue that cannot take it: a block that clear() dropped from its queue, a
// block whose channel has ended, a queue that has ended.
void refuse_closed(PyObject* self, const char* what);
// The same refusals for a block only (a channel's own end is its caller's to
// test).
void refuse_closed_block(PyObject* self, const char* what);
// Refuses (RuntimeError) compile() of a queue that refuse_closed refuses,
// whose closing wait and end would follow an end or go nowhere; `verb` names
// the call refused ("compile()", or "lookup()", which compiles to print).
void refuse_closed_compile(PyObject* self, const char* verb);
// The same refusals for a block that clear() dropped or whose queue has ended,
// made before anything is expanded.
void refuse_closed_block_compile(PyObject* self, const char* verb);
// Refuses (RuntimeError) clear() on a block whose channel has ended: it would
// change the program of an ended queue.  A dropped block may be cleared.
void refuse_clear(PyObject* self);
// Whether the block stands in a queue that takes commands: its channel set
// (not None, not the block itself) and not ended, the block not dropped by
// clear().  Such a block closes where its queue goes on: it takes no end of
// its own, and its compile() only shows its commands.
bool in_open_queue(PyObject* block);

// Whether clear() dropped the block from the queue that held it (the mark
// `_dropped` in its own __dict__).
bool is_dropped(PyObject* block);
// The blocks among the queue's items and the blocks nested in them (else
// blocks included), each once, leaving out those dropped already: what a
// clear() of the queue drops.
std::vector<py::object> blocks_within(PyObject* queue);
// Marks the blocks as dropped (straight into their __dict__: no user code runs
// between the marks); clear() does so once its walk has succeeded and its
// queue is empty.
void mark_dropped(const std::vector<py::object>& blocks);

// isinstance(obj, cls) with the answer for obj's class kept in `table` (per
// version of that class, and per cls: its identity and version tag), where the
// type test is the whole answer: cls is a class of metaclass `type` (no
// __instancecheck__ of its own) and obj's class reads `__class__` as object
// does, so that the interpreter's second look, at obj.__class__, would find
// type(obj) again.  Each call site keeps its own table, so that two classes
// asked of do not evict each other.
struct KeptAnswer {
    unsigned int cls_version;  // cls's version tag when the answer was made
    signed char answer;        // 1: an instance, 0: none, -1: ask isinstance (obj's own __class__)
};
using IsinstanceTable = zyv::TypeTable<KeptAnswer>;
bool kept_isinstance(IsinstanceTable& table, PyObject* obj, PyObject* cls);

// The else block bound to the if block, or a null object.
py::object bound_else(PyObject* if_block);
// The else block that the if block's expansion walks after its body: the bound
// one when it is an InsElse, else a null object.
py::object expanded_else(PyObject* if_block);
// Binds the else block to the if block (the channel's ins_else).
void bind_else(PyObject* if_block, PyObject* else_block);
// The loop count to store: an int (or any other integer kind: __index__) as
// given; a real number of integral value (a float, a numpy float, a Fraction,
// a Decimal) and a 0-d numpy array of such a value as the int of that value.
// Refuses (ValueError) a count below 1 or above 4294967295 (what the exit
// test's 32-bit value field holds), and as no whole number a number that is
// not whole, a bool (of Python or numpy), a str and every other kind of
// value (None, bytes, a complex number, an array with dimensions).
py::object loop_count(PyObject* times);
// numbers.cpp: the number parameters of the command methods (amplitudes,
// frequencies, phases, widths, delays), read at the call.
enum class NumberRead {
    number,   // a real number: `x` its float (infinite when too large for
              // one, a NaN for a signalling NaN: zyv::float_of)
    holder,   // a QNumber, whose value is read when the command is packed
    refused,  // no real number (zyv::real_number_kind), or its float
              // conversion raised an Exception (left pending)
};
NumberRead read_number(PyObject* value, double& x);
// The refusal of a value that read_number refuses: TypeError "<what> must be
// a real number, not the str '0.5'" (or "not None", "not a 1-dimensional
// array", "not a 0-dimensional array of <U3", "not complex": the value's
// kind), raised from the float conversion's error when that failed.
[[noreturn]] void refuse_not_real(const std::string& what, PyObject* value);
// Refuses (ValueError "<what> must be <allowed>, not <value>") a number whose
// float `x` is not finite or lies outside [lo, hi]; the value named as
// zyv::number_text names it.
void check_range(PyObject* value, double x, double lo, double hi, const char* what, const char* allowed);
// Refuses (ValueError "<what> must be finite, not <value>") a number that has
// no float to be packed as: one too large for a float, a signalling NaN (which
// read_number gives as infinite and as a NaN).  An infinity or a NaN that
// converts, a float's among them, passes: the packing refuses it, as it did.
void refuse_without_float(PyObject* value, double x, const char* what);
// A number parameter of a method, read at its call: refused as no real number
// naming the method as its binding errors name it ("InstructionQ.play_wave()
// argument 'amp' must be a real number, not ..."); true with `x` for a
// number, false for a QNumber.
inline bool number_param(const Call& c, const char* qualname, const char* param, PyObject* value, double& x) {
    NumberRead r = read_number(value, x);
    if (r == NumberRead::refused) refuse_not_real(c.member_name(qualname) + "() argument '" + param + "'", value);
    return r == NumberRead::number;
}
inline bool number_param(const Call& c, const char* qualname, const char* param, PyObject* value) {
    double x;
    return number_param(c, qualname, param, value, x);
}

// How a queue's _compile expands it: its items flattened, or the layout of
// an if block (its body, then its else block's) or of a loop.
enum class Kind { items, if_block, loop };
// The kind of expansion that the queue's own _compile gives, or false when
// its _compile is not one of this module's (a method of the user's own).
bool own_kind(PyObject* queue, Kind& kind);
// The channel's expansion as its compile() makes it, up to `block` (all of
// it when the block is not in its program), its result dropped: the loops
// expanded before the block take their counters, through the channel's
// _map_var (expand.cpp).
void expand_until(PyObject* channel, PyObject* block);

// registers.cpp: a channel's 16 registers, shared by its variables and its
// loops' counters.
inline constexpr long kRegisters = 16;
// Refuses (RuntimeError, naming the call, the limit and what shares it) a
// call that would make the channel's program need a seventeenth register:
// ins_loop (`name` null: one counter more) or ins_variable of the new
// variable `name` while loops wait for their counters (a seventeenth variable
// alone gets the variable table's own refusal).  Exact for the program as it
// stands: the variables' registers, those given to counters already, and one
// for each loop of the program whose counter compile() has yet to give one.
// The program is walked only where the counters kept for the channel (see
// note_added) bring the count to the limit.
void refuse_17th_register(PyObject* channel, PyObject* name);
// Tells the count that `item` was added to `queue`'s program by the module's
// own routes (_append_ins, ins_loop): the counters of the loops it holds (the
// item itself, when a loop) are kept for the queue's channel from now on.  A
// loop put into one of the program's lists directly (i_set.append) is counted
// once the kept counters bring the count to the limit; until then, compile()
// refuses its counter if no register is left for it.
void note_added(PyObject* queue, PyObject* item);
// Refuses (RuntimeError, naming the loop) in compile() a loop counter that
// finds all 16 registers taken (by a route that refuse_17th_register does not
// see, such as the channel's _map_var called directly).
void refuse_counter(PyObject* channel, PyObject* counter, PyObject* times);
// Gives registers, through the channel's _map_var, to the counters of the
// loops that the channel's compile() expands before it comes to `block` (all
// of its loops when the block is not in its program): what a block's view
// does on a copy of the channel's table, so that its counters are those that
// the channel's compile() gives.  A block that holds no loop needs none, and
// the channel is not expanded.
void give_counters_before(PyObject* channel, PyObject* block);

// ---------------------------------------------------------------- parameter lists
// Each is the one declaration of a member's parameters: its body binds with it
// and its row (module.cpp) makes the text signature from it.  The first field
// is the name that argument errors give.
// waves.cpp
inline constexpr Params<2> kWaveInit{"Wave.__init__", true, 2, {"ins_obj", "ins_id"}};
inline constexpr Params<0> kWaveRepr{"Wave.__repr__", true, 0, {}};
inline constexpr Params<3> kFrameInit{"Frame.__init__", true, 3, {"ins_obj", "ins_id", "freq"}};
inline constexpr Params<0> kWaveFormat{"format", true, 0, {}};
inline constexpr Params<1> kFrameMul{"Frame.__mul__", true, 1, {"other"}};
inline constexpr Params<3> kEnvelopeInit{"Envelope.__init__", true, 3, {"ins_obj", "ins_id", "content"}};
inline constexpr Params<1> kEnvelopeMul{"Envelope.__mul__", true, 1, {"other"}};
inline constexpr Params<2> kSignalInit{"Signal.__init__", true, 2, {"ins_obj", "ins_id"}};
// queue.cpp
inline constexpr Params<2> kQueueInit{"InstructionQ.__init__", true, 0, {"freqs=None", "envelopes=None"}};
inline constexpr Params<0> kQueueEnter{"InstructionQ.__enter__", true, 0, {}};
inline constexpr Params<3> kQueueExit{"InstructionQ.__exit__", true, 3, {"exc_type", "exc_val", "exc_tb"}};
inline constexpr Params<0> kQueueClear{"InstructionQ.clear", true, 0, {}};
inline constexpr Params<2> kQueueInsFrame{"InstructionQ.ins_frame", true, 1, {"freq", "idx=None"}};
inline constexpr Params<2> kQueueInsEnvelope{"InstructionQ.ins_envelope", true, 1, {"envelope", "idx=None"}};
inline constexpr Params<1> kQueueAppendIns{"InstructionQ._append_ins", true, 1, {"cmd"}};
inline constexpr Params<1> kQueueMapVar{"InstructionQ._map_var", true, 1, {"var"}};
inline constexpr Params<0> kQueueWait{"InstructionQ.wait", true, 0, {}};
inline constexpr Params<0> kQueueWaitForTrigger{"InstructionQ.wait_for_trigger", true, 0, {}};
inline constexpr Params<2> kQueueInsVariable{"InstructionQ.ins_variable", true, 2, {"reg", "value"}};
inline constexpr Params<2> kQueueInsAdd{"InstructionQ.ins_add", true, 2, {"reg", "value"}};
inline constexpr Params<2> kQueueInsResetFrame{"InstructionQ.ins_reset_frame", true, 2, {"flag", "frame"}};
inline constexpr Params<2> kQueueIncPhase{"InstructionQ.inc_phase", true, 2, {"frame", "phase"}};
inline constexpr Params<4> kQueuePlayWave{"InstructionQ.play_wave", true, 1, {"wave", "amp=1", "freq=0", "phase=0"}};
inline constexpr Params<1> kQueuePlayZero{"InstructionQ.play_zero", true, 1, {"width"}};
inline constexpr Params<0> kQueueEnd{"InstructionQ.end", true, 0, {}};
inline constexpr Params<2> kQueueCapture{"InstructionQ.capture", true, 1, {"width", "delay=0"}};
// shapes.cpp
inline constexpr Params<2> kEvlpGaussian{"InstructionQ.evlp_gaussian", true, 1, {"width", "srate=8000000000.0"}};
inline constexpr Params<1> kEvlpCospulse{"InstructionQ.evlp_cospulse", true, 1, {"width"}};
inline constexpr Params<1> kEvlpSquare{"InstructionQ.evlp_square", true, 1, {"width"}};
// compile.cpp, listing.cpp
inline constexpr Params<0> kQueueCompileItems{"InstructionQ._compile", true, 0, {}};
inline constexpr Params<0> kQueueCompile{"InstructionQ.compile", true, 0, {}};
inline constexpr Params<0> kQueueLookup{"InstructionQ.lookup", true, 0, {}};
// channel.cpp
inline constexpr Params<2> kChannelInit{"InsChannel.__init__", true, 0, {"freqs=None", "envelopes=None"}};
inline constexpr Params<0> kChannelClear{"InsChannel.clear", true, 0, {}};
inline constexpr Params<2> kChannelInsFrame{"InsChannel.ins_frame", true, 1, {"freq", "idx=None"}};
inline constexpr Params<2> kChannelInsEnvelope{"InsChannel.ins_envelope", true, 1, {"envelope", "idx=None"}};
inline constexpr Params<1> kChannelInsIf{"InsChannel.ins_if", true, 1, {"formula"}};
inline constexpr Params<0> kChannelInsElse{"InsChannel.ins_else", true, 0, {}};
inline constexpr Params<1> kChannelInsLoop{"InsChannel.ins_loop", true, 1, {"times"}};
// blocks.cpp
inline constexpr Params<1> kFromChannel{"from_channel", true, 1, {"channel"}, false, "cls"};
inline constexpr Params<1> kBlockMapVar{"_map_var", true, 1, {"var"}};
inline constexpr Params<2> kIfInit{"InsIF.__init__", true, 0, {"freqs=None", "envelopes=None"}};
inline constexpr Params<0> kIfCompile{"InsIF._compile", true, 0, {}};
inline constexpr Params<2> kBranchCapture{"capture", true, 1, {"width", "delay=0"}};
inline constexpr Params<2> kElseInit{"InsElse.__init__", true, 0, {"freqs=None", "envelopes=None"}};
inline constexpr Params<0> kElseCall{"InsElse.__call__", true, 0, {}};
inline constexpr Params<2> kLoopInit{"InsLoop.__init__", true, 0, {"freqs=None", "envelopes=None"}};
inline constexpr Params<0> kLoopEnter{"InsLoop.__enter__", true, 0, {}};
inline constexpr Params<3> kLoopExit{"InsLoop.__exit__", true, 3, {"exc_type", "exc_val", "exc_tb"}};
inline constexpr Params<2> kLoopCapture{"InsLoop.capture", true, 1, {"width", "delay=0"}};
inline constexpr Params<0> kLoopCompile{"InsLoop._compile", true, 0, {}};

// ---------------------------------------------------------------- member bodies
// waves.cpp
py::object wave_init(const Call& c);
py::object wave_repr(const Call& c);
py::object wave_format(const Call& c);
py::object frame_init(const Call& c);
py::object frame_freq_get(const Call& c);
py::object frame_freq_set(const Call& c);
py::object frame_mul(const Call& c);
py::object envelope_init(const Call& c);
py::object envelope_content_get(const Call& c);
py::object envelope_content_set(const Call& c);
py::object envelope_mul(const Call& c);
py::object signal_init(const Call& c);
// The nested enumeration Wave.Tag.
py::object wave_tag_enum();
// queue.cpp
py::object queue_init(const Call& c);
py::object queue_enter(const Call& c);
py::object queue_exit(const Call& c);
py::object queue_clear(const Call& c);
py::object queue_length(const Call& c);
py::object queue_ins_frame(const Call& c);
py::object queue_ins_envelope(const Call& c);
py::object queue_append_ins(const Call& c);
py::object queue_map_var(const Call& c);
py::object queue_wait(const Call& c);
py::object queue_wait_for_trigger(const Call& c);
py::object queue_ins_variable(const Call& c);
py::object queue_ins_add(const Call& c);
py::object queue_ins_reset_frame(const Call& c);
py::object queue_inc_phase(const Call& c);
py::object queue_play_wave(const Call& c);
py::object queue_play_zero(const Call& c);
py::object queue_end(const Call& c);
py::object queue_capture(const Call& c);
// shapes.cpp
py::object evlp_gaussian(const Call& c);
py::object evlp_cospulse(const Call& c);
py::object evlp_square(const Call& c);
// expand.cpp: the expansions, InstructionQ._compile, InsIF._compile and InsLoop._compile
py::object queue_compile_items(const Call& c);
py::object if_compile(const Call& c);
py::object loop_compile(const Call& c);
// compile.cpp, listing.cpp
py::object queue_compile(const Call& c);
py::object queue_lookup(const Call& c);
// The body of InstructionQ.compile; `verb` names the call in its refusals.
py::object compile_queue(PyObject* self, const char* verb);
// channel.cpp
py::object channel_init(const Call& c);
py::object channel_clear(const Call& c);
py::object channel_ins_frame(const Call& c);
py::object channel_ins_envelope(const Call& c);
py::object channel_ins_if(const Call& c);
py::object channel_ins_else(const Call& c);
py::object channel_ins_loop(const Call& c);
// blocks.cpp
py::object block_from_channel(const Call& c);
py::object block_map_var(const Call& c);
py::object if_init(const Call& c);
py::object if_else_get(const Call& c);
py::object if_else_set(const Call& c);
py::object if_formula_get(const Call& c);
py::object if_formula_set(const Call& c);
py::object branch_capture(const Call& c);
py::object else_init(const Call& c);
py::object else_call(const Call& c);
py::object loop_init(const Call& c);
py::object loop_enter(const Call& c);
py::object loop_exit(const Call& c);
py::object loop_capture(const Call& c);
// The class attribute InsIF.ch_judge_name.
py::object judge_names();

}  // namespace kw
