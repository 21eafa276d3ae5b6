// The arithmetic of word fields on 128-bit integers and their little-endian
// packing, shared by the object path and the one-pass compiler.
#pragma once

#include "asm.hpp"

namespace zasm {

// ((v & pre) shifted) & post with Python's semantics on two's complement
// integers: masks see the low bits of negative values, right shifts floor.
inline i128 eval_term(const Term& t, i128 v) {
    if (t.has_pre) v = static_cast<i128>(static_cast<u128>(v) & t.pre);
    if (t.shift > 0)
        v = v * (static_cast<i128>(1) << t.shift);
    else if (t.shift < 0)
        v = v >> (-t.shift);
    if (t.has_post) v = static_cast<i128>(static_cast<u128>(v) & t.post);
    return v;
}

inline i128 eval_field(const Field& f, const i128* ops, const i128* attrs) {
    i128 acc = f.k;
    for (const Term& t : f.terms) acc += eval_term(t, t.src < SRC_OP_ID ? ops[t.src] : attrs[t.src - SRC_OP_ID]);
    return acc;
}

inline int letter_size(char letter) {
    switch (letter) {
        case 'i': case 'I': return 4;
        case 'H': return 2;
        case 'B': return 1;
        default: return 0;
    }
}

// One field in little-endian standard size, or false when the value is out of
// the letter's range (struct.pack would refuse it).
inline bool pack_value(char letter, i128 v, unsigned char* out) {
    uint64_t u;
    int size;
    switch (letter) {
        case 'i':
            if (v < -2147483648LL || v > 2147483647LL) return false;
            u = static_cast<uint32_t>(static_cast<int32_t>(v));
            size = 4;
            break;
        case 'I':
            if (v < 0 || v > 4294967295LL) return false;
            u = static_cast<uint64_t>(v);
            size = 4;
            break;
        case 'H':
            if (v < 0 || v > 65535) return false;
            u = static_cast<uint64_t>(v);
            size = 2;
            break;
        case 'B':
            if (v < 0 || v > 255) return false;
            u = static_cast<uint64_t>(v);
            size = 1;
            break;
        default: return false;
    }
    for (int k = 0; k < size; ++k) out[k] = static_cast<unsigned char>(u >> (8 * k));
    return true;
}

}  // namespace zasm
