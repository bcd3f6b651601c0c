// utf16_fuzz.cpp: libFuzzer target: utf::utf16_to_utf8 against ICU, and the UTF-8 to UTF-16 way back.
#include <stddef.h>
#include <stdint.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "utf.hpp"

namespace {

constexpr size_t max_units = 32768;

// ICU's u_strToUTF8WithSub puts one substitute where we put three U+FFFD. So it is given
// as substitute a supplementary code point that the input does not hold: every copy of
// that in its output is then a substitution, and becomes three U+FFFD.
std::string reference(const char16_t* units, size_t n) {
    std::vector<UChar32> present;
    for (size_t i = 0; i + 1 < n; ++i)
        if (units[i] >= 0xD800 && units[i] <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            present.push_back(0x10000 + ((UChar32(units[i]) - 0xD800) << 10) + (UChar32(units[i + 1]) - 0xDC00));
    std::sort(present.begin(), present.end(), std::greater<UChar32>());
    // Fewer pairs than supplementary code points, so the walk down finds a free one.
    UChar32 sub = 0x10FFFF;
    for (UChar32 c : present)
        if (c == sub)
            --sub;
        else if (c < sub)
            break;

    // NUL-terminated, so that ICU itself stops at the first NUL unit.
    std::u16string src(units, n);
    std::string mid(4 * n + 1, '\0');
    int32_t len = 0, subs = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8WithSub(mid.data(), int32_t(mid.size()), &len, reinterpret_cast<const UChar*>(src.c_str()), -1, sub,
                       &subs, &err);
    if (U_FAILURE(err)) fuzz::fail("u_strToUTF8WithSub failed", u_errorName(err));
    mid.resize(size_t(len));

    char sub_utf8[4];
    int32_t sub_len = 0;
    U8_APPEND_UNSAFE(sub_utf8, sub_len, sub);
    std::string out;
    int32_t seen = 0;
    for (size_t at = 0;;) {
        size_t hit = mid.find(sub_utf8, at, size_t(sub_len));
        out.append(mid, at, hit == std::string::npos ? std::string::npos : hit - at);
        if (hit == std::string::npos) break;
        out += "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
        ++seen;
        at = hit + size_t(sub_len);
    }
    if (seen != subs) fuzz::fail("substitute found in ICU's output other than as a substitution", std::to_string(sub));
    return out;
}

// The input with every NUL and every lone surrogate dropped: valid UTF-16 without NUL.
std::u16string valid_part(const char16_t* units, size_t n) {
    std::u16string no_nul;
    for (size_t i = 0; i < n; ++i)
        if (units[i] != 0) no_nul += units[i];
    std::u16string out;
    for (int32_t i = 0, len = int32_t(no_nul.size()); i < len;) {
        int32_t at = i;
        UChar32 c;
        U16_NEXT(no_nul.data(), i, len, c);
        if (!U_IS_SURROGATE(c)) out.append(no_nul, size_t(at), size_t(i - at));
    }
    return out;
}

// Converts with buffers of exactly the documented sizes; the bytes go to `bytes`.
size_t to_utf8(const char16_t* units, size_t n, std::unique_ptr<uint8_t[]>& bytes) {
    const size_t cap = utf::max_utf8_per_unit * n;
    std::unique_ptr<char16_t[]> in(new char16_t[n]);
    if (n) std::memcpy(in.get(), units, n * 2);
    bytes.reset(new uint8_t[cap]);
    size_t got = utf::utf16_to_utf8(in.get(), n, bytes.get());
    if (got > cap) fuzz::fail("utf16_to_utf8 wrote past max_utf8_per_unit * n", "units " + fuzz::hex16(units, n));
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char16_t> units = fuzz::units_from(data, size, max_units);
    const size_t n = units.size();
    auto where = [&] { return "units " + fuzz::hex16(units.data(), n); };

    std::unique_ptr<uint8_t[]> bytes;
    size_t got = to_utf8(units.data(), n, bytes);
    if (!fuzz::valid_utf8(bytes.get(), got))
        fuzz::fail("utf16_to_utf8 gave invalid UTF-8", where() + "\nours " + fuzz::hex(bytes.get(), got));
    std::string want = reference(units.data(), n);
    if (want.size() != got || std::memcmp(want.data(), bytes.get(), got) != 0)
        fuzz::fail("utf16_to_utf8 differs from ICU",
                   where() + "\nICU  " + fuzz::hex(reinterpret_cast<const uint8_t*>(want.data()), want.size()) +
                       "\nours " + fuzz::hex(bytes.get(), got));

    const std::u16string valid = valid_part(units.data(), n);
    got = to_utf8(valid.data(), valid.size(), bytes);
    // utf8_to_utf16 needs as many units as there are bytes.
    std::unique_ptr<char16_t[]> back(new char16_t[got]);
    size_t back_n = utf::utf8_to_utf16(bytes.get(), got, back.get());
    if (back_n > got) fuzz::fail("utf8_to_utf16 wrote more units than bytes", where());
    if (back_n != valid.size() || std::memcmp(back.get(), valid.data(), back_n * 2) != 0)
        fuzz::fail("utf8_to_utf16(utf16_to_utf8(x)) is not x",
                   "x    " + fuzz::hex16(valid.data(), valid.size()) + "\nback " + fuzz::hex16(back.get(), back_n));
    return 0;
}
