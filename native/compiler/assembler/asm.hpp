// Shared declarations of the sequencer assembler module: the instruction
// table, the module state and the entry points of each source file.
#pragma once

#include <zyv/args.hpp>
#include <zyv/members.hpp>
#include <zyv/pyclass.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zasm {
namespace py = pybind11;
using zyv::Call;
using i128 = __int128;
using u128 = unsigned __int128;

// ------------------------------------------------------------------ table
// How an operand text becomes a number when an instruction is packed.
enum class Kind : uint8_t { Reg, Value, Cache, Event, Addr };
PyObject* resolver_pyname(Kind k);

// A field term: ((src & pre) shifted) & post, with src an operand (by its
// index in the resolution order) or a class attribute read through the instance.
enum : int8_t { SRC_OP_ID = 16, SRC_OP_CODE = 17, SRC_LOOP_REG = 18 };
struct Term {
    int8_t src = 0;
    int8_t shift = 0;  // > 0 left, < 0 right (floor)
    bool has_pre = false, has_post = false;
    uint64_t pre = 0, post = 0;
    Term sh(int s) const { Term t = *this; t.shift = static_cast<int8_t>(s); return t; }
    Term and_pre(uint64_t m) const { Term t = *this; t.has_pre = true; t.pre = m; return t; }
    Term and_post(uint64_t m) const { Term t = *this; t.has_post = true; t.post = m; return t; }
};
// A field: constant + sum of terms (a single term without constant is the
// term's own value).
struct Field {
    int64_t k = 0;
    std::vector<Term> terms;
};
struct Operand {
    const char* attr;
    Kind kind;
};
// The `_raw` of one class: operands in resolution order and the fields of all
// words.  `extend` marks the multi-word forms: the next class's `_raw` in the
// MRO followed by zero words.
struct RawDef {
    std::vector<Operand> ops;
    std::vector<Field> fields;
    bool extend = false;
    std::string qualname;             // "<class>._raw", for the binder's messages
};
// The `_init` of one class.
struct InitDef {
    enum Mode : uint8_t { Store, Refuse, Section };
    std::vector<std::string> names, attr_names;  // parameters, and the attribute each is stored as
    std::vector<bool> upper;          // stored as text.upper()
    std::vector<std::pair<const char*, const char*>> fixed;  // attributes set to fixed texts
    std::vector<int> order;           // parameter order of the stores, when not the declared one
    Mode mode = Store;
    // made from the above once the table is complete
    std::string qualname;             // "<class>._init", for the binder's messages
    std::vector<const char*> params;  // `names` as C strings
    zyv::Signature signature{};       // (self, <params>, *args, **kwargs)
};
// One class of the module, in creation (= registration) order: the whole
// declaration of its instruction.
struct ClassRow {
    const char* name;
    int base;              // row index, -1 for BaseAbi
    const char* mnemonic;  // set in the class body, or nullptr
    int abi_count = -1;    // -1: inherited
    const char* bytes_fmt = nullptr;
    int op_id = -1, op_code = -1, loop_reg = -1, enable_judg = -1;
    std::optional<InitDef> init;  // own `_init`
    std::optional<RawDef> raw;    // own `_raw`
};

const std::vector<ClassRow>& class_rows();
const InitDef& init_of(int row);  // the `_init` a row's class uses (its own or inherited)
int raw_owner(int row);           // the row whose class defines the `_raw` a row's class uses
// A class attribute of a row as its class reads it: get(row) of the row or of
// its nearest base that sets it (get < 0: not set), -1 when none does.
template <class F>
int inherited(int row, F get) {
    const auto& rows = class_rows();
    for (int r = row; r >= 0; r = rows[static_cast<size_t>(r)].base) {
        int v = get(rows[static_cast<size_t>(r)]);
        if (v >= 0) return v;
    }
    return -1;
}

// Row indices of the classes the machinery names.
enum : int { ROW_BASE = 0, ROW_COMMENT = 1, ROW_SECTION = 2, ROW_NOP = 3 };

// ------------------------------------------------------------------ references
// Objects looked up or made once at import, kept for the process.
struct Refs {
    PyObject* module_name = nullptr;
    PyObject* abi = nullptr;           // the metaclass
    PyObject* syntax_error = nullptr;  // AsmSyntaxError
    PyObject* struct_pack = nullptr;
    PyObject* struct_error = nullptr;
    PyObject* reg_template = nullptr;    // register table copied into every instance
    PyObject* event_template = nullptr;  // event table copied into every instance
    std::vector<PyObject*> classes;      // per row
};
Refs& refs();

// ------------------------------------------------------------------ operands
// The register and event names: every instance's reg_symbol and event_symbol
// are copies of these tables, and the one-pass compiler reads them directly.
struct Symbol {
    const char* name;
    int value;
};
inline constexpr Symbol kRegisters[] = {
    {"%A0", 0},  {"%A1", 1},   {"%A2", 2},   {"%A3", 3},   {"%A4", 4},  {"%A5", 5},  {"%A6", 6},  {"%A7", 7},
    {"%S0", 8},  {"%PCD", 9},  {"%PDL", 10}, {"%PAL", 11}, {"%WS", 12}, {"%WL", 13}, {"%WP", 14}, {"%WA", 15},
};
inline constexpr Symbol kEvents[] = {
    {"!E0", 1},       {"!E1", 2},       {"!E2", 4},        {"!E3", 8},        {"!E4", 16},      {"!E5", 32},
    {"!E6", 64},      {"!E7", 128},     {"!E8", 256},      {"!E9", 512},      {"!E10", 1024},   {"!E11", 2048},
    {"!E12", 4096},   {"!E13", 8192},   {"!E14", 16384},   {"!E15", 32768},   {"!DRED", 1},     {"!PLED", 2},
    {"!EVTG", 4},
};
int reg_number(std::string_view name);    // -1 when unknown
int event_mask(std::string_view name);    // -1 when unknown
// int(text, base) for the plain ASCII forms; false when the text is malformed
// or outside what the one-pass compiler handles (the object path decides).
bool parse_int_ascii(std::string_view s, int base, i128& out);
// get_real_value / get_cache_addr / get_event_id on ASCII text, same rules.
bool value_ascii(std::string_view s, i128& out);
bool cache_ascii(std::string_view s, i128& out);
bool events_ascii(std::string_view s, i128& out);
// "$k" with k written as str(int) would write it: digits, no sign, no leading zero.
bool canonical_index(std::string_view digits, uint64_t& k);

// ------------------------------------------------------------------ parameter lists
// One constant per parameter list: the body binds with it and its member row
// (module.cpp) shows it as the text signature.
inline constexpr zyv::Params<4> kAbiNew{"Abi.__new__", false, 4, {"cls", "name", "bases", "namespace"}};
inline constexpr zyv::Params<1> kAddHeader{"Abi.add_header", true, 1, {"program"}, false, "cls"};
inline constexpr zyv::Params<1> kCompile{"Abi.compile", true, 1, {"program"}, false, "cls"};
inline constexpr zyv::Params<2> kParse{"Abi.parse", true, 1, {"raw_line", "line_num=0"}, false, "cls"};
inline constexpr zyv::Params<1> kObjectCompile{"_object_compile", false, 1, {"program"}};
inline constexpr zyv::Params<1> kFastCompile{"_fast_compile", false, 1, {"program"}};
inline constexpr zyv::Params<2> kSignatureGet{"_AbiSignature.__get__", true, 1, {"instance", "owner=None"}};
inline constexpr zyv::Params<0> kBaseInit{"BaseAbi.__init__", true, 0, {}, true, "self", true};
inline constexpr zyv::Params<1> kGetRegId{"BaseAbi.get_reg_id", true, 1, {"reg_tag"}};
inline constexpr zyv::Params<1> kGetRealValue{"BaseAbi.get_real_value", true, 1, {"value_tag"}};
inline constexpr zyv::Params<1> kGetCacheAddr{"BaseAbi.get_cache_addr", true, 1, {"addr_tag"}};
inline constexpr zyv::Params<1> kGetAbiAddr{"BaseAbi.get_abi_addr", true, 1, {"addr_tag"}};
inline constexpr zyv::Params<1> kGetEventId{"BaseAbi.get_event_id", true, 1, {"event_syx"}};

// ------------------------------------------------------------------ objects.cpp
// BaseAbi's own operations.
py::object base_init(const Call& c);
py::object base_iter(const Call& c);
py::object base_bytes(const Call& c);
py::object base_len(const Call& c);
py::object raw_get(const Call& c);
// ------------------------------------------------------------------ resolvers.cpp
py::object get_reg_id(const Call& c);
py::object get_real_value(const Call& c);
py::object get_cache_addr(const Call& c);
py::object get_abi_addr(const Call& c);
py::object get_event_id(const Call& c);
// "in line N: mnemonic op, op", read from the instance
py::object message_prefix(PyObject* self);
[[noreturn]] void raise_syntax(const std::string& message);
[[noreturn]] void raise_syntax(PyObject* message);
// ------------------------------------------------------------------ encoders.cpp
// The `_init` and `_raw` members of a class of the table (row data: its row).
zyv::Member init_member(const ClassRow& row);
zyv::Member raw_member(const ClassRow& row);
PyObject* py_from_i128(i128 v);

// ------------------------------------------------------------------ abi.cpp
py::object abi_new(const Call& c);
py::object abi_add_header(const Call& c);
py::object abi_compile(const Call& c);
py::object abi_parse(const Call& c);
py::object compile_objects(const Call& c);
py::object compile_fast(const Call& c);
py::object abi_signature_get(const Call& c);
py::object object_compile(PyObject* cls, PyObject* program);

// ------------------------------------------------------------------ fastpath.cpp
void prepare_fast_path();
// The words of `program`, or nullptr without an error set when the one-pass
// compiler does not apply (any user class or patch, any error in the text).
PyObject* fast_compile(PyObject* cls, PyObject* program);

// ------------------------------------------------------------------ guard.cpp
void snapshot_classes();
bool class_unchanged(int row);
bool abi_unchanged();

}  // namespace zasm
