// icu_image_name.hpp: the steps of image_name_from_path done with ICU, the reference that the
// oracle test, the fuzz target and the benchmark all measure against.
#pragma once
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The steps in order on UTF-8, with ICU's conversion, White_Space and simple lowercase.
// u_strToUTF8 substitutes nothing for a lone surrogate, so that rare case goes code point by code point.
inline size_t icu_image_name(const char16_t* units, size_t n, uint8_t* out, uint8_t* scratch) {
    int32_t len = 0;
    while (size_t(len) < n && units[len] != 0) ++len;
    int32_t got = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8(reinterpret_cast<char*>(scratch), len * 9, &got, units, len, &err);
    if (U_FAILURE(err)) {
        got = 0;
        for (int32_t i = 0; i < len;) {
            UChar32 c;
            U16_NEXT(units, i, len, c);
            if (U_IS_SURROGATE(c))
                for (int k = 0; k < 3; ++k) U8_APPEND_UNSAFE(scratch, got, 0xFFFD);
            else
                U8_APPEND_UNSAFE(scratch, got, c);
        }
    }
    int32_t b = 0, e = got;
    for (int32_t i = 0; i < got; ++i) {
        if (scratch[i] == '/') scratch[i] = '\\';
        if (scratch[i] == '\\') b = i + 1;
    }
    while (b < e) {
        int32_t next = b;
        UChar32 c;
        U8_NEXT(scratch, next, e, c);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        b = next;
    }
    while (e > b) {
        int32_t prev = e;
        UChar32 c;
        U8_PREV(scratch, b, prev, c);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        e = prev;
    }
    int32_t olen = 0;
    for (int32_t i = b; i < e;) {
        UChar32 c;
        U8_NEXT(scratch, i, e, c);
        U8_APPEND_UNSAFE(out, olen, u_tolower(c));
    }
    return size_t(olen);
}

// The same, into a string; `scratch` and `out` are sized for nine bytes a unit.
inline std::string icu_image_name(const char16_t* units, size_t n) {
    std::vector<uint8_t> scratch(n * 9 + 4), out(n * 9 + 4);
    size_t len = icu_image_name(units, n, out.data(), scratch.data());
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}
