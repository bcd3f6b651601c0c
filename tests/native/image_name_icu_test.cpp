// image_name_icu_test.cpp: image_name_from_path and its tables against an ICU oracle, over every code point.
#include "image_name.hpp"
#include "icu_image_name.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string oracle(const char16_t* units, size_t n) { return icu_image_name(units, n); }

std::string ours(const char16_t* units, size_t n) {
    std::vector<uint8_t> buf(image_name_capacity(n) + 1);
    size_t len = image_name_from_path(units, n, buf.data());
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

std::string hex_units(const std::u16string& s) {
    std::string r;
    char buf[8];
    for (char16_t u : s) {
        std::snprintf(buf, sizeof buf, " %04X", unsigned(u));
        r += buf;
    }
    return r;
}

// Compares one input and records at most a few mismatches, so that a broken table stays readable.
class Comparer {
public:
    void check(const std::u16string& in) {
        std::string want = oracle(in.data(), in.size()), got = ours(in.data(), in.size());
        if (want == got) return;
        if (++mismatches_ <= 20)
            ADD_FAILURE() << "units" << hex_units(in) << ": ICU gives '" << want << "', ours '" << got << "'";
    }
    ~Comparer() { EXPECT_EQ(mismatches_, 0u); }

private:
    unsigned mismatches_ = 0;
};

std::u16string units_of(UChar32 c) {
    char16_t u[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(u, n, c);
    return std::u16string(u, size_t(n));
}

TEST(ImageNameIcu, oracle_is_unicode_15_0) {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    EXPECT_EQ(v[0], 15);
    EXPECT_EQ(v[1], 0);
}

TEST(ImageNameIcu, tables_match_every_code_point) {
    unsigned lower_bad = 0, space_bad = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        uint32_t want = uint32_t(u_tolower(c)), got = ucd::simple_lowercase(uint32_t(c));
        if (want != got && ++lower_bad <= 10)
            ADD_FAILURE() << std::hex << "U+" << c << " lower: ICU " << want << ", ours " << got;
        bool ws = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
        if (ws != ucd::is_white_space(uint32_t(c)) && ++space_bad <= 10)
            ADD_FAILURE() << std::hex << "U+" << c << " White_Space: ICU " << ws;
    }
    EXPECT_EQ(lower_bad + space_bad, 0u);
}

TEST(ImageNameIcu, every_code_point_alone_and_inside_a_path) {
    Comparer cmp;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        std::u16string cu = units_of(c);
        cmp.check(cu);
        cmp.check(u"C:\\dir/ " + cu + u"x.EXE\t");
        cmp.check(u"D:\\A/B" + cu);
    }
}

TEST(ImageNameIcu, every_lone_surrogate_alone_and_inside_a_path) {
    Comparer cmp;
    for (uint32_t s = 0xD800; s <= 0xDFFF; ++s) {
        std::u16string su(1, char16_t(s));
        cmp.check(su);
        cmp.check(u"C:\\dir/ " + su + u"x.EXE\t");
        cmp.check(u"C:\\dir\\" + su + u"\\" + su + u" ");
    }
}

// Random unit strings drawn mostly from the units that matter to one of the steps.
TEST(ImageNameIcu, random_unit_strings) {
    static const char16_t interesting[] = {
        u'/',   u'\\',  u' ',   u'\t',  u'\r',  0,      0x85,   0xA0,   0x1680, 0x2000, 0x200A, 0x200B, 0x2028, 0x202F,
        0x3000, 0xFEFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD801, 0xDC00, 0x130,  0x212A, 0x23A,  0x23E,  0x1E9E, 0x3A3,
        0xC4,   0xDF,   0x1C5,  0x10C7, 0xA7AA, 0xFF21, u'A',   u'Z',   u'a',   u'.',   u'@',   u'[',
    };
    std::mt19937 rng(20240601);
    Comparer cmp;
    std::u16string s;
    for (int round = 0; round < 200000; ++round) {
        s.clear();
        size_t len = rng() % 24;
        for (size_t k = 0; k < len; ++k) {
            uint32_t pick = rng() % 8;
            if (pick < 4)
                s += interesting[rng() % (sizeof interesting / sizeof interesting[0])];
            else if (pick < 6)
                s += char16_t(0x20 + rng() % 0x60);
            else
                s += char16_t(rng() % 0x10000);
        }
        cmp.check(s);
    }
}

}  // namespace
