// Operand syntax on plain ASCII text: registers, numbers as int(text, base)
// reads them, event lists, cache addresses.
#include "asm.hpp"

#include <cstring>

namespace zasm {

namespace {
// A name of at most 7 bytes as one word (its bytes, low first, and its length
// in the top byte): the symbol tables are searched by comparing words.
constexpr uint64_t name_key(std::string_view s) {
    uint64_t k = static_cast<uint64_t>(s.size()) << 56;
    for (size_t i = 0; i < s.size(); ++i) k |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return k;
}
// A symbol table as an open-addressed hash of name words, made at compile
// time: a lookup is one multiplication and, almost always, one comparison.
constexpr size_t kSymbolSlots = 64;
constexpr size_t slot_of(uint64_t k) { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> 58); }
struct SymbolHash {
    uint64_t key[kSymbolSlots] = {};  // 0: empty (no name has the word 0)
    int value[kSymbolSlots] = {};
};
template <size_t N>
constexpr SymbolHash hash_of(const Symbol (&table)[N]) {
    static_assert(N < kSymbolSlots / 2);
    SymbolHash h{};
    for (const Symbol& s : table) {
        const uint64_t k = name_key(s.name);
        size_t i = slot_of(k);
        while (h.key[i]) i = (i + 1) % kSymbolSlots;
        h.key[i] = k;
        h.value[i] = s.value;
    }
    return h;
}
constexpr SymbolHash kRegisterHash = hash_of(kRegisters);
constexpr SymbolHash kEventHash = hash_of(kEvents);

inline int find_symbol(const SymbolHash& h, std::string_view n) {
    if (n.empty() || n.size() > 7) return -1;
    const uint64_t k = name_key(n);
    for (size_t i = slot_of(k);; i = (i + 1) % kSymbolSlots) {
        if (h.key[i] == k) return h.value[i];
        if (!h.key[i]) return -1;
    }
}
}  // namespace

int reg_number(std::string_view n) { return find_symbol(kRegisterHash, n); }
int event_mask(std::string_view n) { return find_symbol(kEventHash, n); }

namespace {
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}
// The text begins with '0' and the base letter `b`.
inline bool base_prefix(std::string_view s, char b) { return s.size() >= 2 && s[0] == '0' && s[1] == b; }
}  // namespace

// The texts accepted here are exactly those that int(text, base) accepts among
// texts of at most 64 printable ASCII characters without whitespace, with a
// magnitude below 2**100; anything else returns false.
bool parse_int_ascii(std::string_view s, int base, i128& out) {
    const size_t n = s.size();
    if (n == 0 || n > 64) return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    size_t i = 0;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    if (base != 10 && i + 1 < n && s[i] == '0') {
        char p = static_cast<char>(s[i + 1] | 0x20);
        if ((base == 16 && p == 'x') || (base == 8 && p == 'o') || (base == 2 && p == 'b')) {
            i += 2;
            if (i < n && s[i] == '_') ++i;
        }
    }
    if (i >= n || s[i] == '_') return false;
    const u128 limit = static_cast<u128>(1) << 100;
    u128 v = 0;
    bool prev_underscore = false;
    for (; i < n; ++i) {
        char c = s[i];
        if (c == '_') {
            if (prev_underscore) return false;
            prev_underscore = true;
            continue;
        }
        int d = digit_value(c);
        if (d >= base) return false;
        prev_underscore = false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v >= limit) return false;
    }
    if (prev_underscore) return false;
    out = neg ? -static_cast<i128>(v) : static_cast<i128>(v);
    return true;
}

namespace {
bool number_ascii(std::string_view s, i128& out) {
    if (base_prefix(s, 'b')) return parse_int_ascii(s, 2, out);
    if (base_prefix(s, 'x')) return parse_int_ascii(s, 16, out);
    if (base_prefix(s, 'o')) return parse_int_ascii(s, 8, out);
    return parse_int_ascii(s, 10, out);
}
}  // namespace

bool value_ascii(std::string_view s, i128& out) {
    if (!s.empty() && s[0] == '!') return events_ascii(s, out);
    return number_ascii(s, out);
}

bool cache_ascii(std::string_view s, i128& out) {
    if (s.empty() || s[0] != '&') return false;
    return number_ascii(s.substr(1), out);
}

bool events_ascii(std::string_view s, i128& out) {
    int mask = 0;
    size_t start = 0;
    for (;;) {
        size_t bar = s.find('|', start);
        std::string_view name = s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (name.find(' ') != std::string_view::npos) return false;
        int m = event_mask(name);
        if (m < 0) return false;
        mask |= m;
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    out = mask;
    return true;
}

bool canonical_index(std::string_view d, uint64_t& k) {
    if (d.empty() || d.size() > 18 || (d.size() > 1 && d[0] == '0')) return false;
    uint64_t v = 0;
    for (char c : d) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    k = v;
    return true;
}

}  // namespace zasm
