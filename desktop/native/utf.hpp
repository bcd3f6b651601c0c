// utf.hpp: UTF-16 to UTF-8, the one conversion both programs share.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace utf {

// A lone surrogate becomes three U+FFFD, so one unit can grow to nine bytes.
constexpr size_t max_utf8_per_unit = 9;

// Code point decoded from UTF-16; a lone surrogate decodes as `lone_surrogate`.
constexpr uint32_t lone_surrogate = 0xFFFFFFFFu;

// Decodes the code point at in[i], advancing i past it. Requires i < n.
inline uint32_t next_code_point(const char16_t* in, size_t n, size_t& i) {
    uint32_t u = in[i++];
    if (u < 0xD800 || u >= 0xE000) return u;
    if (u <= 0xDBFF && i < n && in[i] >= 0xDC00 && in[i] <= 0xDFFF)
        return 0x10000 + ((u - 0xD800) << 10) + (uint32_t(in[i++]) - 0xDC00);
    return lone_surrogate;
}

// Writes cp in UTF-8 (a lone surrogate as three U+FFFD); returns the byte count.
inline size_t put_utf8(uint32_t cp, uint8_t* out) {
    if (cp == lone_surrogate) {
        for (int k = 0; k < 3; ++k) {
            out[3 * k] = 0xEF;
            out[3 * k + 1] = 0xBF;
            out[3 * k + 2] = 0xBD;
        }
        return 9;
    }
    if (cp < 0x80) {
        out[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = uint8_t(0xC0 | (cp >> 6));
        out[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = uint8_t(0xE0 | (cp >> 12));
        out[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        out[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = uint8_t(0xF0 | (cp >> 18));
    out[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
    out[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    out[3] = uint8_t(0x80 | (cp & 0x3F));
    return 4;
}

// Converts n units, stopping at the first unit of value 0.
// `out` must hold max_utf8_per_unit * n bytes; returns the byte count.
inline size_t utf16_to_utf8(const char16_t* in, size_t n, uint8_t* out) {
    size_t len = 0;
    for (size_t i = 0; i < n && in[i] != 0;) len += put_utf8(next_code_point(in, n, i), out + len);
    return len;
}

// Converts valid UTF-8 (as this program makes it) back to UTF-16, for the console.
// `out` must hold n units; returns the unit count.
inline size_t utf8_to_utf16(const uint8_t* in, size_t n, char16_t* out) {
    size_t len = 0;
    for (size_t i = 0; i < n;) {
        uint32_t b = in[i], cp;
        size_t extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        cp = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
        ++i;
        for (size_t k = 0; k < extra && i < n; ++k) cp = (cp << 6) | (in[i++] & 0x3F);
        if (cp >= 0x10000) {
            out[len++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out[len++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[len++] = char16_t(cp);
        }
    }
    return len;
}

}  // namespace utf
