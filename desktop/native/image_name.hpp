// image_name.hpp: image_name_from_path, the UTF-16 units of an image path in, its lower-cased file name out as UTF-8.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "unicode_tables.hpp"
#include "utf.hpp"

namespace ucd {

inline bool is_white_space(uint32_t cp) {
    if (cp <= 0x20) return cp == 0x20 || cp - 0x09 <= 0x0D - 0x09;
    for (const auto& r : white_space) {
        if (cp < r[0]) return false;
        if (cp <= r[1]) return true;
    }
    return false;
}

// Simple_Lowercase_Mapping; code points without one map to themselves.
inline uint32_t simple_lowercase(uint32_t cp) {
    if (cp - lower_first > lower_last - lower_first) return cp;
    size_t lo, hi;
    if (cp < 0x10000) {
        lo = lower_runs_before_block[cp >> 8];
        hi = lower_runs_before_block[(cp >> 8) + 1];
    } else {
        lo = lower_runs_before_block[256];
        hi = sizeof lower_run / sizeof lower_run[0];
    }
    // The run that can hold cp is the last one starting at or before it: in [lo - 1, hi).
    // lower_run[0] starts at lower_first, so the search never leaves the table.
    // cp < 2^17, so the shift keeps every bit of it.
    const uint32_t key = cp << 15 | 0x7FFF;
    const uint32_t* run = lower_run + (lo > 0 ? lo - 1 : 0);
    for (size_t len = hi - size_t(run - lower_run); len > 1;) {
        size_t half = len / 2;
        run += run[half] <= key ? half : 0;
        len -= half;
    }
    uint32_t e = *run, off = cp - (e >> 15), stride_1 = (e >> 7) & 1;
    if ((off & stride_1) != 0 || (off >> stride_1) > ((e >> 8) & 0x7F)) return cp;
    return cp + uint32_t(lower_delta[e & 0x7F]);
}

}  // namespace ucd

// A lone surrogate is the worst case: one unit, three U+FFFD, nine bytes. Lower-casing
// stays below that: at most three bytes for one unit (U+023A, two bytes, gives U+2C65,
// three), and a pair's four bytes stay four.
inline constexpr size_t image_name_max_bytes_per_unit = utf::max_utf8_per_unit;
static_assert(ucd::lower_utf8_per_unit <= image_name_max_bytes_per_unit);

// Bytes that `out` must hold for n units.
constexpr size_t image_name_capacity(size_t n) { return image_name_max_bytes_per_unit * n; }

// The file name of an image path, UTF-8: cut at the first NUL, after the last "\" or "/",
// trimmed of White_Space, each code point simple-lowercased. Cannot fail; `out` holds
// image_name_capacity(n) bytes; returns the byte count, possibly 0.
//
// The cut and the trim are made on the units before conversion, which gives the same
// text as making them on the converted code points: NUL, the separators and every
// White_Space character are single units outside the surrogates, so no boundary falls
// inside a pair, and a surrogate next to a boundary is lone on both sides of it.
// No code point lower-cases to white space or a separator, so trim and cut see the same.
inline size_t image_name_from_path(const char16_t* units, size_t n, uint8_t* out) {
    // The NUL is looked for four units at a time: a word holds a zero unit exactly when
    // the borrow trick sets a lane's top bit.
    size_t end = 0;
    for (; n - end >= 4; end += 4) {
        uint64_t w;
        __builtin_memcpy(&w, units + end, sizeof w);
        if (((w - 0x0001000100010001u) & ~w & 0x8000800080008000u) != 0) break;
    }
    while (end < n && units[end] != 0) ++end;
    size_t begin = end;
    while (begin > 0 && units[begin - 1] != u'\\' && units[begin - 1] != u'/') --begin;
    while (begin < end && ucd::is_white_space(units[begin])) ++begin;
    while (end > begin && ucd::is_white_space(units[end - 1])) --end;

    uint8_t* o = out;
    for (size_t i = begin; i < end;) {
        uint32_t u = units[i];
        if (u < 0x80) {
            *o++ = uint8_t(u + (u - 'A' < 26u ? 0x20 : 0));
            ++i;
            continue;
        }
        uint32_t cp = utf::next_code_point(units, end, i);
        if (cp != utf::lone_surrogate) cp = ucd::simple_lowercase(cp);
        o += utf::put_utf8(cp, o);
    }
    return size_t(o - out);
}
