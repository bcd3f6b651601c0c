// fuzz_support.hpp: what the fuzz targets share: a strict UTF-8 check and a failure that prints the case.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates, nothing past
// U+10FFFF. Written out by hand so that neither ICU nor our converter judges its own output.
inline bool valid_utf8(const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n;) {
        uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k <= extra; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

inline std::string hex(const uint8_t* s, size_t n) {
    std::string r;
    char buf[4];
    for (size_t i = 0; i < n && i < 256; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", unsigned(s[i]));
        r += buf;
    }
    if (n > 256) r += "...";
    return r;
}

inline std::string hex16(const char16_t* s, size_t n) {
    std::string r;
    char buf[8];
    for (size_t i = 0; i < n && i < 128; ++i) {
        std::snprintf(buf, sizeof buf, "%04X ", unsigned(s[i]));
        r += buf;
    }
    if (n > 128) r += "...";
    return r;
}

// The input's bytes as 16-bit units, at most max_units; an odd last byte is not used.
inline std::vector<char16_t> units_from(const uint8_t* data, size_t size, size_t max_units) {
    size_t n = size / 2;
    if (n > max_units) n = max_units;
    std::vector<char16_t> units(n);
    if (n) std::memcpy(units.data(), data, n * 2);
    return units;
}

// libFuzzer keeps the input that reached this as a crash artifact.
[[noreturn]] inline void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
