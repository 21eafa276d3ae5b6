// The one-pass compiler: reads the header and the program text once, straight
// from the str's UTF-8 buffer, and packs every instruction into the output
// bytes as it goes; jump targets are patched in at the end, when every label
// and instruction number is known.  It applies only while every class it
// meets is the unchanged built-in one; on anything else (a user class, a
// patched attribute, and any error in the text) it gives up and the object
// path compiles the text, so results and messages are the object path's.
//
// Plain ASCII tokens are read by hand.  A token with whitespace, control or
// non-ASCII characters in it (a tab after a number, a no-break space, a
// fullwidth digit, an accented label) is handed to the interpreter's own
// operation that the object path applies to it (int(text, base), str.lower,
// str.upper), so such a line costs a few calls more, not the whole compile.
#include "asm.hpp"
#include "fields.hpp"

#include <zyv/cpython.hpp>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <deque>
#include <memory>
#include <new>
#include <unordered_map>

namespace zasm {
namespace {

struct PlanOp {
    Kind kind;
    int8_t param;        // token index among the operands, -1 for a fixed text
    bool upper;
    const char* fixed;
};
// What one mnemonic does in the one-pass compiler, read from the table.
struct Plan {
    enum Mode : uint8_t { Normal, Comment, Section, Empty, Refuse } mode = Normal;
    int nparams = 0;
    std::vector<PlanOp> ops;
    std::vector<Field> fields;
    std::string letters;   // one letter per field, zero words included
    int zero_fields = 0;   // trailing all-zero fields of the multi-word forms
    int words = 0;
    i128 attrs[3] = {0, 0, 0};
    int addr_op = -1;
    std::vector<bool> addr_field;  // the field is the jump target itself
    // per field: a constant, one operand as it is, or the general recipe
    struct Quick {
        enum Kind : uint8_t { Const, Operand, General } kind;
        int8_t op;
    };
    std::vector<Quick> quick;
    PyObject* key = nullptr;       // the lower-case mnemonic, interned
};

std::vector<Plan> plans;

// Mnemonics of at most 15 characters packed with their length into two words:
// the key of a small open-addressed table from lower-case mnemonic to table row.
struct Packed {
    uint64_t lo = 0, hi = 0;
    bool operator==(const Packed& o) const { return lo == o.lo && hi == o.hi; }
};
constexpr size_t kSlots = 512;
struct Slot {
    Packed key;
    int row = -1;
};
Slot mnemonic_slots[kSlots];

inline size_t slot_of(const Packed& k) {
    uint64_t h = (k.lo ^ (k.hi * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
    return static_cast<size_t>(h >> 55) & (kSlots - 1);
}
// Lower-cases an ASCII token of at most 15 characters into `out`.
inline bool pack_lower(const char* p, size_t n, Packed& out) {
    if (n > 15) return false;
    unsigned char buf[16] = {};
    buf[15] = static_cast<unsigned char>(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) return false;
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
    }
    std::memcpy(&out.lo, buf, 8);
    std::memcpy(&out.hi, buf + 8, 8);
    return true;
}
int find_row(const Packed& k) {
    for (size_t s = slot_of(k);; s = (s + 1) & (kSlots - 1)) {
        if (mnemonic_slots[s].row < 0) return -1;
        if (mnemonic_slots[s].key == k) return mnemonic_slots[s].row;
    }
}
void add_row(const std::string& mnemonic, int row) {
    Packed k;
    pack_lower(mnemonic.data(), mnemonic.size(), k);
    size_t s = slot_of(k);
    while (mnemonic_slots[s].row >= 0) s = (s + 1) & (kSlots - 1);
    mnemonic_slots[s].key = k;
    mnemonic_slots[s].row = row;
}

Plan make_plan(int row) {
    const auto& rows = class_rows();
    const ClassRow& cr = rows[static_cast<size_t>(row)];
    Plan p;
    if (row == ROW_BASE) p.mode = Plan::Empty;
    if (row == ROW_COMMENT) p.mode = Plan::Comment;
    if (row == ROW_SECTION) p.mode = Plan::Section;
    const InitDef& init = init_of(row);
    if (init.mode == InitDef::Refuse) p.mode = Plan::Refuse;
    p.nparams = static_cast<int>(init.params.size());
    p.words = inherited(row, [](const ClassRow& r) { return r.abi_count; });
    const char* fmt = nullptr;
    for (int r = row; r >= 0 && !fmt; r = rows[static_cast<size_t>(r)].base) fmt = rows[static_cast<size_t>(r)].bytes_fmt;
    p.attrs[0] = inherited(row, [](const ClassRow& r) { return r.op_id; });
    p.attrs[1] = inherited(row, [](const ClassRow& r) { return r.op_code; });
    p.attrs[2] = inherited(row, [](const ClassRow& r) { return r.loop_reg; });
    if (p.mode != Plan::Normal) return p;
    // the own `_raw`, or for the multi-word forms the base's word plus zeros
    const int owner = raw_owner(row);
    const RawDef* raw = &*rows[static_cast<size_t>(owner)].raw;
    if (raw->extend) {
        raw = &*rows[static_cast<size_t>(raw_owner(rows[static_cast<size_t>(owner)].base))].raw;
        p.zero_fields = static_cast<int>(std::strlen(fmt)) * (p.words - 1);
    }
    for (int w = 0; w < p.words; ++w) p.letters += fmt;
    if (raw->fields.size() + static_cast<size_t>(p.zero_fields) != p.letters.size())
        throw std::logic_error(std::string("field count of ") + cr.name);
    p.fields = raw->fields;
    for (size_t k = 0; k < raw->ops.size(); ++k) {
        const Operand& o = raw->ops[k];
        PlanOp po{o.kind, -1, false, nullptr};
        for (size_t i = 0; i < init.attr_names.size(); ++i)
            if (init.attr_names[i] == o.attr) po.param = static_cast<int8_t>(i), po.upper = init.upper[i];
        for (const auto& [attr, textv] : init.fixed)
            if (std::strcmp(attr, o.attr) == 0) po.fixed = textv;
        if (po.param < 0 && !po.fixed) throw std::logic_error(std::string("operand of ") + cr.name);
        if (o.kind == Kind::Addr) p.addr_op = static_cast<int>(k);
        p.ops.push_back(po);
    }
    for (const Field& f : p.fields) {
        bool is_addr = false;
        for (const Term& t : f.terms) is_addr = is_addr || t.src == p.addr_op;
        if (is_addr && (f.terms.size() != 1 || f.k != 0 || f.terms[0].has_pre || f.terms[0].shift || f.terms[0].has_post))
            throw std::logic_error(std::string("jump target field of ") + cr.name);
        p.addr_field.push_back(is_addr);
        Plan::Quick q{Plan::Quick::General, 0};
        if (f.terms.empty()) q.kind = Plan::Quick::Const;
        const Term& t0 = f.terms.empty() ? Term{} : f.terms[0];
        if (f.terms.size() == 1 && f.k == 0 && t0.src < SRC_OP_ID && !t0.has_pre && !t0.has_post && !t0.shift)
            q = {Plan::Quick::Operand, t0.src};
        p.quick.push_back(q);
    }
    return p;
}

// ------------------------------------------------------------------ text
struct Tok {
    const char* p;
    size_t n;
    std::string_view view() const { return {p, n}; }
};
inline bool is_sep(char c) { return c == ' ' || c == ','; }
inline bool next_token(const char*& p, const char* e, Tok& t) {
    while (p < e && is_sep(*p)) ++p;
    if (p == e) return false;
    const char* s = p;
    while (p < e && !is_sep(*p)) ++p;
    t.p = s;
    t.n = static_cast<size_t>(p - s);
    return true;
}
inline bool has_prefix(std::string_view s, std::string_view prefix) {
    if (prefix.size() == 1) return !s.empty() && s[0] == prefix[0];
    return s.substr(0, prefix.size()) == prefix;
}
inline bool lower_ascii(std::string_view s, std::string& out) {
    out.assign(s);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return true;
}

// ------------------------------------------------------------------ other texts
// Every byte a printable ASCII character other than the blank: the texts that
// the hand-written readers decide alone.
inline bool plain_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    return true;
}
inline bool has_non_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}
// Texts are read as UTF-8 in which a lone surrogate of the str stays a
// three-byte sequence ("surrogatepass"), so that every piece turns back into
// exactly the characters it was cut from.
inline PyObject* decode(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
}
inline py::object str_of(std::string_view s) {
    PyObject* o = decode(s);
    if (!o) PyErr_Clear();
    return py::reinterpret_steal<py::object>(o);
}
// Eight ASCII units at p copied to o, or false when one of them is not ASCII.
template <class T>
inline bool ascii8(const T* p, char* o) {
#if defined(__SSE2__)
    if constexpr (sizeof(T) == 1) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) return false;
        std::memcpy(o, &w, 8);
        return true;
    } else if constexpr (sizeof(T) == 2) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                              _mm_setzero_si128())) != 0xFFFF)
            return false;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
        return true;
    } else {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi32(~0x7F));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) != 0xFFFF) return false;
        __m128i words = _mm_packs_epi32(a, b);  // values below 0x80: no saturation
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(words, words));
        return true;
    }
#else
    T any = 0;
    for (size_t k = 0; k < 8; ++k) any |= p[k];
    if (any >= 0x80) return false;
    for (size_t k = 0; k < 8; ++k) o[k] = static_cast<char>(p[k]);
    return true;
#endif
}
// The code units of one kind of str as UTF-8, surrogates as three bytes
// ("surrogatepass"), into `o` (room for 4 bytes a unit); returns the end.
// Runs of ASCII, the bulk of any program, go eight units at a time.
template <class T>
char* transcode(const T* p, size_t n, char* o) {
    size_t i = 0;
    while (i < n) {
        while (i + 8 <= n && ascii8(p + i, o)) {
            o += 8;
            i += 8;
        }
        if (i == n) break;
        const uint32_t c = p[i++];
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (c >> 18));
            *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return o;
}
// The UTF-8 of a str: its own buffer when it is ASCII, else a copy made into
// `keep` for the compile (nothing is cached on the caller's str).
bool utf8_of(PyObject* s, std::unique_ptr<char[]>& keep, std::string_view& out) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) {
        PyErr_Clear();
        return false;
    }
#endif
    const void* data = PyUnicode_DATA(s);
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (PyUnicode_IS_ASCII(s)) {
        out = {static_cast<const char*>(data), n};
        return true;
    }
    const int kind = PyUnicode_KIND(s);
    const size_t widest = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
    keep.reset(new (std::nothrow) char[n * widest]);
    if (!keep) return false;
    char* end = kind == PyUnicode_1BYTE_KIND   ? transcode(static_cast<const Py_UCS1*>(data), n, keep.get())
                : kind == PyUnicode_2BYTE_KIND ? transcode(static_cast<const Py_UCS2*>(data), n, keep.get())
                                               : transcode(static_cast<const Py_UCS4*>(data), n, keep.get());
    out = {keep.get(), static_cast<size_t>(end - keep.get())};
    return true;
}

// text.lower() or text.upper() as the interpreter computes them (full Unicode
// case mapping: "K" (Kelvin sign) lowers to "k", "ſ" uppers to "S"), in UTF-8.
bool recase(std::string_view s, PyObject* method, std::string& out) {
    py::object t = str_of(s);
    if (!t) return false;
    PyObject* argv[] = {t.ptr()};
    PyObject* r = PyObject_VectorcallMethod(method, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    py::object result = py::reinterpret_steal<py::object>(r);
    std::unique_ptr<char[]> copy;
    std::string_view v;
    if (!PyUnicode_Check(r) || !utf8_of(r, copy, v)) return false;
    out.assign(v);
    return true;
}
inline bool lower_any(std::string_view s, std::string& out) {
    PyObject* name = ZYV_NAME("lower");
    return has_non_ascii(s) ? recase(s, name, out) : lower_ascii(s, out);
}
// int(text, base) by the interpreter, which strips Unicode whitespace and reads
// the decimal digits of every script; false on its ValueError and for results
// outside 64 bits (the object path decides those).
bool int_of_text(std::string_view s, int base, i128& out) {
    py::object t = str_of(s);
    if (!t) return false;
    PyObject* r = PyLong_FromUnicodeObject(t.ptr(), base);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(r, &overflow);
    Py_DECREF(r);
    if (overflow) return false;
    out = v;
    return true;
}
inline int base_of(std::string_view s) {
    if (s.size() >= 2 && s[0] == '0') {
        if (s[1] == 'b') return 2;
        if (s[1] == 'x') return 16;
        if (s[1] == 'o') return 8;
    }
    return 10;
}
// get_real_value on any text.  Names of an event list are matched exactly, so
// a list with other characters in it names an unknown event: an error.
bool value_any(std::string_view s, i128& out) {
    if (value_ascii(s, out)) return true;
    if (plain_ascii(s)) return false;
    const int base = base_of(s);
    if (base == 10 && !s.empty() && s[0] == '!') return false;
    return int_of_text(s, base, out);
}
// get_cache_addr on any text.
bool cache_any(std::string_view s, i128& out) {
    if (cache_ascii(s, out)) return true;
    if (plain_ascii(s) || s.empty() || s[0] != '&') return false;
    s.remove_prefix(1);
    return int_of_text(s, base_of(s), out);
}
// A register operand that the instruction stores upper-cased.
int upper_reg_number(std::string_view s) {
    PyObject* name = ZYV_NAME("upper");
    std::string up;
    if (has_non_ascii(s)) {
        if (!recase(s, name, up)) return -1;
    } else {
        up.assign(s);
        for (char& c : up)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return reg_number(up);
}

// Cached "$n" keys and small address values, shared by every compile.
constexpr size_t kCacheLimit = 65536;
std::vector<PyObject*> dollar_keys;
std::vector<PyObject*> small_values;

PyObject* dollar_key(size_t n) {
    if (n < dollar_keys.size()) {
        Py_INCREF(dollar_keys[n]);
        return dollar_keys[n];
    }
    char buf[24];
    char* e = buf + sizeof buf;
    char* p = e;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    *--p = '$';
    const Py_ssize_t len = e - p;
    PyObject* k = PyUnicode_New(len, 127);
    if (!k) return nullptr;
    std::memcpy(PyUnicode_DATA(k), p, static_cast<size_t>(len));
    return k;
}
PyObject* cached_dollar_key(size_t n) {
    if (n >= dollar_keys.size() && n == dollar_keys.size() && n < kCacheLimit) {
        PyObject* k = dollar_key(n);
        if (!k) return nullptr;
        dollar_keys.push_back(k);  // the cache keeps this reference
    }
    return dollar_key(n);
}
PyObject* address_value(uint64_t v) {
    if (v < kCacheLimit) {
        while (small_values.size() <= v) {
            PyObject* o = PyLong_FromSize_t(small_values.size());
            if (!o) return nullptr;
            small_values.push_back(o);
        }
        Py_INCREF(small_values[v]);
        return small_values[v];
    }
    return PyLong_FromUnsignedLongLong(v);
}

struct Fixup {
    size_t offset;
    char letter;
    Tok target;
};
struct Label {
    size_t pos;  // instruction number it precedes
    std::string key;
    uint64_t addr;
};

class OnePass {
public:
    OnePass(PyObject* amap, std::string_view comment, std::string_view section)
        : amap_(amap), comment_(comment), section_(section) {}
    ~OnePass() { Py_XDECREF(out_); }

    bool init_output(size_t hint) {
        cap_ = hint < 256 ? 256 : hint;
        out_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap_));
        return out_ != nullptr;
    }
    // One buffer of lines ("\n" separated); false when the object path must decide.
    bool lines(std::string_view text) {
        const char* p = text.data();
        const char* e = p + text.size();
        has_cr_ = std::memchr(p, '\r', text.size()) != nullptr;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
            const char* le = nl ? nl : e;
            if (!line(p, le)) return false;
            if (!nl) return true;
            p = nl + 1;
        }
    }
    bool finish(PyObject* js, size_t nheader, PyObject** result);

private:
    bool usable(int row) {
        int8_t& s = state_[row];
        if (s == 0) {
            PyObject* cur = PyDict_GetItemWithError(amap_, plans[static_cast<size_t>(row)].key);
            s = (cur == refs().classes[static_cast<size_t>(row)] && class_unchanged(row)) ? 1 : -1;
            if (!cur) PyErr_Clear();
        }
        return s == 1;
    }
    bool class_ok(int row) {
        int8_t& s = class_state_[row];
        if (s == 0) s = class_unchanged(row) ? 1 : -1;
        return s == 1;
    }
    bool line(const char* p, const char* e) {
        if (has_cr_ && std::memchr(p, '\r', static_cast<size_t>(e - p))) {
            std::string& clean = arena_.emplace_back();
            for (const char* q = p; q < e; ++q)
                if (*q != '\r') clean.push_back(*q);
            p = clean.data();
            e = p + clean.size();
        }
        Tok t0;
        if (!next_token(p, e, t0)) return class_ok(ROW_COMMENT);
        std::string_view first = t0.view();
        if (has_prefix(first, comment_)) return class_ok(ROW_COMMENT);
        if (has_prefix(first, section_)) return class_ok(ROW_SECTION) && label(first);
        Packed key;
        if (!pack_lower(t0.p, t0.n, key)) {
            std::string lowered;
            if (!has_non_ascii(first) || !lower_any(first, lowered) ||
                !pack_lower(lowered.data(), lowered.size(), key))
                return false;
        }
        const int row = find_row(key);
        if (row < 0 || !usable(row)) return false;
        const Plan& plan = plans[static_cast<size_t>(row)];
        switch (plan.mode) {
            case Plan::Comment: return true;
            case Plan::Section: {
                Tok t1;
                return next_token(p, e, t1) && label(t1.view());
            }
            case Plan::Empty:
                addrs_.push_back(inc_);
                return true;
            case Plan::Refuse: return false;
            case Plan::Normal: return instruction(plan, p, e);
        }
        return false;
    }
    bool label(std::string_view token) {
        Label l{addrs_.size(), {}, inc_};
        if (!lower_any(token, l.key)) return false;
        // a label such as "$3" (a `sectionflag` line, or a patched section
        // tag) overwrites an instruction-number entry: the object path decides
        if (!l.key.empty() && l.key[0] == '$') return false;
        labels_.push_back(std::move(l));
        label_addr_[labels_.back().key] = inc_;
        return true;
    }
    bool instruction(const Plan& plan, const char* p, const char* e) {
        Tok toks[8];
        for (int i = 0; i < plan.nparams; ++i)
            if (!next_token(p, e, toks[i])) return false;
        i128 vals[8];
        Tok target{nullptr, 0};
        for (size_t k = 0; k < plan.ops.size(); ++k) {
            const PlanOp& o = plan.ops[k];
            std::string_view txt = o.fixed ? std::string_view(o.fixed) : toks[o.param].view();
            bool ok = false;
            switch (o.kind) {
                case Kind::Reg: {
                    int r = o.upper ? upper_reg_number(txt) : reg_number(txt);
                    ok = r >= 0;
                    vals[k] = r;
                    break;
                }
                case Kind::Value: ok = value_any(txt, vals[k]); break;
                case Kind::Cache: ok = cache_any(txt, vals[k]); break;
                case Kind::Event: ok = events_ascii(txt, vals[k]); break;
                case Kind::Addr:
                    ok = true;
                    vals[k] = 0;
                    target = toks[o.param];
                    break;
            }
            if (!ok) return false;
        }
        size_t need = plan.letters.size() * 4;
        if (len_ + need > cap_ && !grow(len_ + need)) return false;
        auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out_));
        size_t off = len_;
        const size_t nf = plan.fields.size();
        for (size_t i = 0; i < plan.letters.size(); ++i) {
            const char letter = plan.letters[i];
            if (i < nf && plan.addr_field[i]) {
                fixups_.push_back({off, letter, target});
                std::memset(out + off, 0, static_cast<size_t>(letter_size(letter)));
            } else {
                i128 v = 0;
                if (i < nf) {
                    const Plan::Quick q = plan.quick[i];
                    v = q.kind == Plan::Quick::Const     ? plan.fields[i].k
                        : q.kind == Plan::Quick::Operand ? vals[q.op]
                                                         : eval_field(plan.fields[i], vals, plan.attrs);
                }
                if (!pack_value(letter, v, out + off)) return false;
            }
            off += static_cast<size_t>(letter_size(letter));
        }
        len_ = off;
        addrs_.push_back(inc_);
        inc_ += static_cast<uint64_t>(plan.words);
        return true;
    }
    bool grow(size_t need) {
        size_t cap = cap_ * 2;
        while (cap < need) cap *= 2;
        if (zyv::bytes_resize(&out_, static_cast<Py_ssize_t>(cap)) < 0) {
            out_ = nullptr;
            PyErr_Clear();
            return false;
        }
        cap_ = cap;
        return true;
    }
    bool resolve(const Tok& t, size_t nheader, uint64_t& addr) {
        std::string_view s = t.view();
        if (!s.empty() && s[0] == '$') {
            uint64_t k;
            if (!canonical_index(s.substr(1), k)) return false;
            uint64_t m = k + nheader;
            if (m < addrs_.size()) {
                addr = addrs_[m];
                return true;
            }
            if (m == addrs_.size() && !labels_.empty() && labels_.back().pos == m) {
                addr = inc_;
                return true;
            }
            return false;
        }
        if (!s.empty() && s[0] == '.') {
            std::string key;
            if (!lower_any(s, key)) return false;
            auto it = label_addr_.find(key);
            if (it == label_addr_.end()) return false;
            addr = it->second;
            return true;
        }
        return false;
    }

    PyObject* amap_;
    std::string_view comment_, section_;
    bool has_cr_ = false;
    int8_t state_[128] = {};
    int8_t class_state_[128] = {};
    PyObject* out_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    uint64_t inc_ = 0;
    std::vector<uint64_t> addrs_;  // word address of every instruction number
    std::vector<Label> labels_;
    std::unordered_map<std::string, uint64_t> label_addr_;
    std::vector<Fixup> fixups_;
    std::deque<std::string> arena_;  // lines with carriage returns removed
};

bool OnePass::finish(PyObject* js, size_t nheader, PyObject** result) {
    auto* base = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out_));
    for (const Fixup& f : fixups_) {
        uint64_t addr;
        if (!resolve(f.target, nheader, addr)) return false;
        if (!pack_value(f.letter, static_cast<i128>(addr), base + f.offset)) return false;
    }
    if (zyv::bytes_resize(&out_, static_cast<Py_ssize_t>(len_)) < 0) {
        out_ = nullptr;
        return false;
    }
    // the label table, in the order the object path writes it
    const size_t count = addrs_.size();
    size_t li = 0;
    for (size_t i = 0; i <= count; ++i) {
        bool labelled = li < labels_.size() && labels_[li].pos == i;
        if (i < count || labelled) {
            PyObject* k = cached_dollar_key(i);
            PyObject* v = k ? address_value(i < count ? addrs_[i] : inc_) : nullptr;
            int rc = v ? PyDict_SetItem(js, k, v) : -1;
            Py_XDECREF(k);
            Py_XDECREF(v);
            if (rc < 0) return false;
        }
        for (; li < labels_.size() && labels_[li].pos == i; ++li) {
            const Label& l = labels_[li];
            PyObject* k = decode(l.key);
            PyObject* v = k ? address_value(l.addr) : nullptr;
            int rc = v ? PyDict_SetItem(js, k, v) : -1;
            Py_XDECREF(k);
            Py_XDECREF(v);
            if (rc < 0) return false;
        }
    }
    *result = out_;
    out_ = nullptr;
    return true;
}

bool utf8_view(PyObject* s, std::string_view& out) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out = {p, static_cast<size_t>(n)};
    return true;
}

}  // namespace

void prepare_fast_path() {
    const auto& rows = class_rows();
    plans.clear();
    for (Slot& slot : mnemonic_slots) slot = Slot{};
    for (size_t r = 0; r < rows.size(); ++r) {
        Plan p = make_plan(static_cast<int>(r));
        std::string key;
        if (rows[r].mnemonic)
            key = rows[r].mnemonic;
        else
            for (const char* c = rows[r].name; *c; ++c) key.push_back(static_cast<char>(std::tolower(*c)));
        p.key = PyUnicode_InternFromString(key.c_str());
        plans.push_back(std::move(p));
        add_row(key, static_cast<int>(r));
    }
}

PyObject* fast_compile(PyObject* cls, PyObject* program) {
    Refs& S = refs();
    if (cls != S.abi || !PyUnicode_Check(program) || !abi_unchanged()) return nullptr;
    py::object header = zyv::getattr(cls, ZYV_NAME("header_instructions"));
    py::object comment = zyv::getattr(cls, ZYV_NAME("comment_tag"));
    py::object section = zyv::getattr(cls, ZYV_NAME("section_tag"));
    py::object amap = zyv::getattr(cls, ZYV_NAME("abi_map"));
    py::object js = zyv::getattr(cls, ZYV_NAME("jump_symbol"));
    if (!PyList_CheckExact(header.ptr()) || !PyUnicode_CheckExact(comment.ptr()) ||
        !PyUnicode_CheckExact(section.ptr()) || !PyDict_CheckExact(amap.ptr()) || !PyDict_CheckExact(js.ptr()))
        return nullptr;
    std::string_view ct, stag, text;
    std::unique_ptr<char[]> encoded;  // the UTF-8 of a program that is not ASCII
    if (!utf8_view(comment.ptr(), ct) || !utf8_view(section.ptr(), stag) || !utf8_of(program, encoded, text))
        return nullptr;
    // "\n".join(header_instructions): its lines come first
    py::list header_items = py::reinterpret_borrow<py::list>(header);  // keep the items alive
    py::tuple items = py::tuple(header_items);
    std::string head;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
        std::string_view v;
        if (!PyUnicode_CheckExact(item) || !utf8_view(item, v)) return nullptr;
        if (i) head.push_back('\n');
        head.append(v);
    }
    OnePass pass(amap.ptr(), ct, stag);
    if (!pass.init_output(text.size() / 4 + 64)) return nullptr;
    if (!pass.lines(head) || !pass.lines(text)) return nullptr;
    PyObject* result = nullptr;
    if (!pass.finish(js.ptr(), static_cast<size_t>(PyTuple_GET_SIZE(items.ptr())), &result)) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
        if (PyErr_Occurred()) return nullptr;
        PyDict_Clear(js.ptr());
        return nullptr;
    }
    return result;
}

}  // namespace zasm
