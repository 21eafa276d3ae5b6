// Shared declarations of the Q-command assembler module: module-wide handles,
// the command record table, and the packers and linkers that the .cpp files
// of this folder define.
#pragma once

#include <zyv/args.hpp>
#include <zyv/lookup.hpp>
#include <zyv/members.hpp>
#include <zyv/numbers.hpp>
#include <zyv/seq.hpp>
#include <zyv/shared_defs.hpp>

#include <array>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

namespace qa {
namespace py = pybind11;
using zyv::Call;

// ---------------------------------------------------------------- records
// The record classes, one row each, in the order the module defines them:
// the row's id and the class name.  The same order indexes the record table
// of records.cpp (base, fields, derived attributes) and refs().cls.
#define QA_RECORDS(X)                                                                                  \
    X(ZYVCommand, "ZYVCommand")                                                                        \
    X(ProbeCommand, "_ProbeCommand")                                                                   \
    X(Envelop, "QInsEnvelop")                                                                          \
    X(Frame, "QInsFrame")                                                                              \
    X(ResetF, "QInsResetF")                                                                            \
    X(Mov, "QInsMov")                                                                                  \
    X(WaitTrig, "QInsWaitTrig")                                                                        \
    X(IncPhase, "QInsIncPhase")                                                                        \
    X(PlayZero, "QInsPlayZero")                                                                        \
    X(PlayWave, "QInsPlayWave")                                                                        \
    X(Wait, "QInsWait")                                                                                \
    X(Jump, "QInsJump")                                                                                \
    X(JumpWithReg, "QInsJumpWithReg")                                                                  \
    X(JumpWithJudge, "QInsJumpWithJudge")                                                              \
    X(End, "QInsEnd")                                                                                  \
    X(Capture, "QInsCapture")                                                                          \
    X(PTrigDelay, "_QInsPTrigDelay")                                                                   \
    X(PWaitTrig, "_QInsPWaitTrig")                                                                     \
    X(PJump, "_QInsPJump")

enum Row : int {
#define QA_ROW_ID(id, name) R_##id,
    QA_RECORDS(QA_ROW_ID)
#undef QA_ROW_ID
    N_ROWS
};
inline constexpr const char* ROW_NAMES[N_ROWS] = {
#define QA_ROW_NAME(id, name) name,
    QA_RECORDS(QA_ROW_NAME)
#undef QA_ROW_NAME
};

// The numpy attributes the module uses: Refs member and attribute name.
#define QA_NUMPY(X)             \
    X(np_uint32, "uint32")      \
    X(np_int16, "int16")        \
    X(np_int32, "int32")        \
    X(np_zeros, "zeros")        \
    X(np_frombuffer, "frombuffer") \
    X(ndarray, "ndarray")

// The module's state: handles looked up once at import, which live as long as
// the interpreter.
struct Refs {
    PyObject* module = nullptr;
    PyObject* mdict = nullptr;  // the module's namespace
    PyObject* np = nullptr;
#define QA_NUMPY_REF(member, name) PyObject* member = nullptr;
    QA_NUMPY(QA_NUMPY_REF)
#undef QA_NUMPY_REF
    PyObject* drive_pack = nullptr;  // struct.Struct("=BBIIHHHIIBBBBBBBB").pack
    PyObject* probe_pack = nullptr;  // struct.Struct("=HHHHHHHH").pack
    PyObject* AssemblyError = nullptr;
    PyObject* struct_error = nullptr;  // struct.error
    PyObject* QNumber = nullptr;
    PyObject* Assembler = nullptr;
    PyObject* empty_tuple = nullptr;
    PyObject* builder_name = nullptr;  // the full name of the queue builder module, kor_wave beside this one
    PyTypeObject* cls[N_ROWS] = {};  // the record classes, by row
};
inline Refs& refs() {
    static Refs r;  // constant-initialised: no guard on the hot paths
    return r;
}

// The row of an object whose type is exactly one of the record classes, or -1.
inline int exact_row(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    for (int r = 0; r < N_ROWS; ++r)
        if (refs().cls[r] == t) return r;
    return -1;
}
// isinstance(obj, <record class of row>), quick for our own exact types.
inline bool is_instance(PyObject* obj, int row) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t == refs().cls[row]) return true;
    if (exact_row(obj) >= 0) return PyType_IsSubtype(t, refs().cls[row]);
    return zyv::isinstance(obj, reinterpret_cast<PyObject*>(refs().cls[row]));
}

// ---------------------------------------------------------------- helpers
// A dict whose keys are all exact str: looking a str up in it runs no user
// code, so the fast paths read it as the object path would.
inline bool str_keyed(PyObject* d) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}
// global_config[key], the table looked up in the module namespace each time.
py::object cfg(PyObject* key);  // key: an interned name, ZYV_NAME("OUTSrate")
// The interpreter's round(x) for a float x given as a double (ties to even):
// OverflowError / ValueError for infinities and NaN, as the builtin.
using zyv::round_float;
// round(num / den) with the interpreter's arithmetic on any two objects.
py::object round_div(PyObject* num, PyObject* den);
// An exactly-int object in [lo, hi], as int64.
bool plain_int(PyObject* v, int64_t lo, int64_t hi, int64_t& out);
[[noreturn]] void assembly_error(const std::string& message);
using zyv::new_list;
py::object py_int(long long v);

// Frequency and phase words (numbers; range errors raised as ValueError).
bool freq_word(PyObject* freq, uint32_t& out);   // fast: false when not plain
bool phase_word(PyObject* phase, uint32_t& out);  // fast: false when not plain
py::object frequency_normalization32(PyObject* freq);
py::object phase_normalization32(PyObject* phase);

// Word packers of lists (exactly-list check, then struct semantics).
py::object drive_list2bytes(PyObject* cmd);
py::object probe_list2bytes(PyObject* cmd);

// ---------------------------------------------------------------- classes
void install_numbers(py::module_& m);  // QNumber
void install_records(py::module_& m);  // every record class
void install_assembler(py::module_& m);

// Record construction and copy without the Python-level constructor; only for
// our own exact classes.
py::object new_record(int row, std::initializer_list<PyObject*> field_values);
py::object copy_record(PyObject* obj);
// copy.copy(obj), fast for our own exact record types.
py::object shallow_copy(PyObject* obj);

// Instance methods of the record classes are method descriptors of their
// class (as the methods of built-in types are, zyv::Kind::descriptor): they
// bind without a bound method object, and the interpreter's slots call them
// directly.  A body is `py::object f(const Call&)`, or a row body
// `py::object f(int row, const Call&)` made once per row, the row being that
// of the class that defines the method.
using RowBody = py::object (*)(int, const Call&);

template <RowBody F, int ROW>
py::object at_row(const Call& c) {
    return F(ROW, c);
}
template <RowBody F, size_t... I>
constexpr std::array<zyv::FastFn, N_ROWS> row_entries(std::index_sequence<I...>) {
    return {&zyv::descriptor_entry<at_row<F, static_cast<int>(I)>>...};
}
// The descriptor entry of a row body for one row.
template <RowBody F>
zyv::FastFn row_fn(int row) {
    static constexpr auto table = row_entries<F>(std::make_index_sequence<N_ROWS>{});
    return table[static_cast<size_t>(row)];
}

// The methods that every row's class defines for itself; their qualified
// names ("QInsFrame._pack_cmd") word the argument errors.
enum RowMethod : int { RM_init, RM_repr, RM_eq, RM_post_init, RM_pack_cmd, N_RM };
const char* row_qualname(int row, RowMethod m);

// QInsEnvelop.__bytes__ (envelope.cpp).
py::object envelop_bytes(const Call& c);

// The member rows of a record class beyond the generic ones of records.cpp,
// defined in the word files.
void add_drive_members(int row, std::vector<zyv::Member>& rows);
void add_probe_members(int row, std::vector<zyv::Member>& rows);
py::object post_init_row(int row, PyObject* self);

// ---------------------------------------------------------------- word layouts
// A drive command word: nine fields of these widths (bytes), little-endian,
// then eight zero bytes ("=BBIIHHHIIBBBBBBBB").
inline constexpr int DRIVE_WIDTHS[9] = {1, 1, 4, 4, 2, 2, 2, 4, 4};

// What one field of a drive word holds.  Each kind is read two ways, from the
// same table: as a Python value by the object path (_pack_cmd, any field
// values, the interpreter's errors) and as a machine integer by the fast path
// (plain values only; anything else sends the word to the object path).
enum class Fld : uint8_t {
    zero,        // 0
    constant,    // the number k (opcodes)
    attr,        // the attribute `attr`, as it is
    frame4,      // frame_idx * 4
    frame4_add,  // frame_idx * 4 + k
    freq,        // the frequency word of attribute `attr`
    phase,       // the phase word of attribute `attr`
    head,        // type2head[type]
    head_lower,  // type2head[type.lower()]
    idle_steps,  // round(float(width) / (play_zero_step / OUTSrate))
    env_addr,    // envelop_slice.start / envelope_step, truncated
    env_len,     // (envelop_slice.stop - envelop_slice.start) / envelope_step, truncated
    amp_code,    // amp * 32768, truncated
    judge,       // mask << 16 | value
};
struct FieldSpec {
    Fld kind = Fld::zero;
    long k = 0;
    const char* attr = nullptr;
    PyObject* name = nullptr;  // `attr` interned, when the table is built
};
// The layout of one record's drive word, in field (and evaluation) order;
// `has` is false for the records that make no drive word of their own.
struct DriveLayout {
    bool has = false;
    std::array<FieldSpec, 9> f{};
};
const DriveLayout& drive_layout(int row);

// Fast packing for exact record types; false when the object path must run
// (unusual values, or values that the object path refuses with its own error).
// The fast paths read the fields of our exact record classes with
// zyv::instance_attr: their fields are never descriptors, so what the
// instance's dict holds is what getattr would find there.
struct Conf {
    bool ok = false;
    double outsrate = 0, play_zero_step = 0, envelope_step = 0, capture_step = 0, max_capture_width = 0;
};
Conf snapshot_conf();
bool fast_drive_word(PyObject* cmd, int row, const Conf& c, uint8_t out[32]);
// Appends the probe words of a probe command or capture; false: object path.
bool fast_probe_words(PyObject* cmd, int row, const Conf& c, std::string& out);

// The time a drive command occupies (its overhead), quick for our own classes.
py::object overhead_of(PyObject* cmd, const Conf& conf);

py::object capture_len(PyObject* cap);  // len(capture) as a Python int

// The int 0 (kept for the process).
inline PyObject* zero() { return zyv::int_const<0>(); }

}  // namespace qa
