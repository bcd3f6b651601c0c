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
#include "icu_image_name.hpp"
#include "image_name.hpp"

namespace {

// The query reports at most this many units.
constexpr size_t max_units = 32768;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    if (v[0] != 15 || v[1] != 0)
        fuzz::fail("ICU's Unicode version is not 15.0", std::to_string(v[0]) + "." + std::to_string(v[1]));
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
    if (!fuzz::valid_utf8(out.get(), got))
        fuzz::fail("name is not valid UTF-8", where() + "\nname " + fuzz::hex(out.get(), got));
    std::string want = icu_image_name(units.get(), n);
    if (want.size() != got || std::memcmp(want.data(), out.get(), got) != 0)
        fuzz::fail("name differs from the ICU reference",
                   where() + "\nICU  " + fuzz::hex(reinterpret_cast<const uint8_t*>(want.data()), want.size()) +
                       "\nours " + fuzz::hex(out.get(), got));
    return 0;
}
