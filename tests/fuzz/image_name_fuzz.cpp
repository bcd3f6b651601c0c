// image_name_fuzz.cpp: libFuzzer target: image_name_from_path on arbitrary units against an ICU reference.
#include <stddef.h>
#include <stdint.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "image_name.hpp"

namespace {

// The query reports at most this many units.
constexpr size_t max_units = 32768;

// The same steps, one after the other on code points, with ICU's decoding, White_Space and
// u_tolower (ICU 72 carries Unicode 15.0).
std::string reference(const char16_t* units, size_t n) {
    int32_t len = 0;
    while (size_t(len) < n && units[len] != 0) ++len;
    std::vector<UChar32> cps;
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U16_NEXT(units, i, len, c);
        if (U_IS_SURROGATE(c))
            cps.insert(cps.end(), 3, 0xFFFD);
        else
            cps.push_back(c);
    }
    for (UChar32& c : cps)
        if (c == '/') c = '\\';
    size_t begin = cps.size();
    while (begin > 0 && cps[begin - 1] != '\\') --begin;
    size_t end = cps.size();
    while (begin < end && u_hasBinaryProperty(cps[begin], UCHAR_WHITE_SPACE)) ++begin;
    while (end > begin && u_hasBinaryProperty(cps[end - 1], UCHAR_WHITE_SPACE)) --end;

    std::string out(4 * (end - begin), '\0');
    uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
    int32_t olen = 0, cap = int32_t(out.size());
    for (size_t k = begin; k < end; ++k) {
        UBool error = false;
        U8_APPEND(o, olen, cap, u_tolower(cps[k]), error);
        if (error) fuzz::fail("reference could not encode", std::to_string(cps[k]));
    }
    out.resize(size_t(olen));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    if (v[0] != 15 || v[1] != 0) fuzz::fail("ICU's Unicode version is not 15.0", std::to_string(v[0]) + "." + std::to_string(v[1]));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char16_t> in = fuzz::units_from(data, size, max_units);
    const size_t n = in.size();
    // Exactly sized heap blocks, so that a read or write one past either end is reported.
    std::unique_ptr<char16_t[]> units(new char16_t[n]);
    if (n) std::memcpy(units.get(), in.data(), n * 2);
    const size_t cap = image_name_capacity(n);
    std::unique_ptr<uint8_t[]> out(new uint8_t[cap]);

    size_t got = image_name_from_path(units.get(), n, out.get());
    auto where = [&] { return "units " + fuzz::hex16(units.get(), n); };
    if (got > cap) fuzz::fail("name longer than image_name_capacity(n)", where());
    if (!fuzz::valid_utf8(out.get(), got)) fuzz::fail("name is not valid UTF-8", where() + "\nname " + fuzz::hex(out.get(), got));
    std::string want = reference(units.get(), n);
    if (want.size() != got || std::memcmp(want.data(), out.get(), got) != 0)
        fuzz::fail("name differs from the ICU reference",
                   where() + "\nICU  " + fuzz::hex(reinterpret_cast<const uint8_t*>(want.data()), want.size()) +
                       "\nours " + fuzz::hex(out.get(), got));
    return 0;
}
