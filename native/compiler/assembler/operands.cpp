// Operand syntax on plain ASCII text: registers, numbers as int(text, base)
// reads them, event lists, cache addresses.
#include "asm.hpp"

#include <cstring>

namespace zasm {

int reg_number(std::string_view n) {
    if (n.size() == 3 && n[0] == '%') {
        if (n[1] == 'A' && n[2] >= '0' && n[2] <= '7') return n[2] - '0';
        if (n[1] == 'S' && n[2] == '0') return 8;
        if (n[1] == 'W') {
            switch (n[2]) {
                case 'S': return 12;
                case 'L': return 13;
                case 'P': return 14;
                case 'A': return 15;
                default: return -1;
            }
        }
        return -1;
    }
    if (n.size() == 4 && n[0] == '%' && n[1] == 'P') {
        if (n[2] == 'C' && n[3] == 'D') return 9;
        if (n[2] == 'D' && n[3] == 'L') return 10;
        if (n[2] == 'A' && n[3] == 'L') return 11;
    }
    return -1;
}

int event_mask(std::string_view n) {
    if (n.size() >= 3 && n.size() <= 4 && n[0] == '!' && n[1] == 'E') {
        std::string_view d = n.substr(2);
        if (d.size() == 1 && d[0] >= '0' && d[0] <= '9') return 1 << (d[0] - '0');
        if (d.size() == 2 && d[0] == '1' && d[1] >= '0' && d[1] <= '5') return 1 << (10 + d[1] - '0');
        return -1;
    }
    if (n == "!DRED") return 1;
    if (n == "!PLED") return 2;
    if (n == "!EVTG") return 4;
    return -1;
}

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
