// image_name_test.cpp: image_name_from_path on a table of image paths, UTF-16 units in, exact UTF-8 bytes out.
#include "image_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;

namespace {

struct Case {
    const char* name;
    std::u16string_view input;  // may hold NULs and lone surrogates, hence the views
    std::string_view expected;
};

// Runs the conversion into a buffer of exactly the promised capacity, followed by a guard.
std::string name_of(std::u16string_view in) {
    const size_t cap = image_name_capacity(in.size());
    std::vector<uint8_t> buf(cap + 16, 0xA5);
    size_t len = image_name_from_path(in.data(), in.size(), buf.data());
    EXPECT_LE(len, cap);
    for (size_t i = cap; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "written past capacity at " << i;
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

#define FFFD "\xEF\xBF\xBD"

const Case cases[] = {
    // The cut: after the last "\" or "/", nothing else is a separator.
    {"editor_exe", u"D:\\Program Files\\Editor\\EDITOR.EXE"sv, "editor.exe"sv},
    {"forward_slashes", u"D:/Tools/Viewer.EXE"sv, "viewer.exe"sv},
    {"backslash_then_slash", u"D:\\Tools/Viewer.EXE"sv, "viewer.exe"sv},
    {"slash_then_backslash", u"D:/Tools\\Viewer.EXE"sv, "viewer.exe"sv},
    {"unc_path", u"\\\\Server\\Share\\Bin\\Tool.exe"sv, "tool.exe"sv},
    {"no_separator", u"Viewer.EXE"sv, "viewer.exe"sv},
    {"trailing_backslash", u"D:\\Tools\\"sv, ""sv},
    {"trailing_slash", u"D:/Tools/"sv, ""sv},
    {"empty_input", u""sv, ""sv},
    {"look_alike_separators_kept", u"D:\\A\uFF3CB\u2215C:D.exe"sv,
     "a\xEF\xBC\xBC"
     "b\xE2\x88\x95"
     "c:d.exe"sv},

    // The trim: White_Space only, at both ends of the name, after the cut.
    {"leading_space_after_separator", u"D:\\Apps\\ My Tool.exe"sv, "my tool.exe"sv},
    {"space_before_separator_is_cut", u"  D:\\Apps \\Tool.exe"sv, "tool.exe"sv},
    {"trailing_controls", u"D:\\Apps\\Tool.exe \t\r\n\v\f"sv, "tool.exe"sv},
    {"spaces_and_tabs_only", u"D:\\Apps\\ \t \t"sv, ""sv},
    {"ideographic_spaces_only", u"D:\\Apps\\\u3000\u3000"sv, ""sv},
    {"every_white_space_both_ends",
     u"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
     u"\u2028\u2029\u202F\u205F\u3000X\u3000\u205F\u202F\u2029\u2028\u200A\u2009\u2008\u2007\u2006\u2005"
     u"\u2004\u2003\u2002\u2001\u2000\u1680\u00A0\u0085 \r\f\v\n\t"sv,
     "x"sv},
    {"nbsp_trimmed", u"\u00A0Tool.exe"sv, "tool.exe"sv},
    {"zero_width_space_kept", u"\u200BTool.exe"sv, "\xE2\x80\x8Btool.exe"sv},
    {"byte_order_mark_kept", u"Tool.exe\uFEFF"sv, "tool.exe\xEF\xBB\xBF"sv},
    {"mongolian_vowel_separator_kept", u"\u180ETool.exe"sv, "\xE1\xA0\x8Etool.exe"sv},
    {"inner_white_space_kept", u"My\u3000\u00A0 Tool.exe"sv, "my\xE3\x80\x80\xC2\xA0 tool.exe"sv},

    // The lower-casing: simple mappings, one code point to one, no context.
    {"ascii_bounds", u"@AZ[`az{"sv, "@az[`az{"sv},
    {"a_umlaut", u"\u00C4PFEL.EXE"sv, "\xC3\xA4pfel.exe"sv},
    {"greek_no_final_sigma", u"\u039F\u0394\u039F\u03A3.EXE"sv, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.exe"sv},
    {"capital_i_with_dot", u"\u0130.EXE"sv, "i.exe"sv},
    {"kelvin_sign", u"\u212A.EXE"sv, "k.exe"sv},
    {"capital_sharp_s", u"\u1E9E.EXE"sv, "\xC3\x9F.exe"sv},
    {"titlecase_dz", u"\u01C5.exe"sv, "\xC7\x86.exe"sv},
    {"grows_two_to_three_bytes", u"\u023A\u023E.EXE"sv, "\xE2\xB1\xA5\xE2\xB1\xA6.exe"sv},
    {"cherokee", u"\u13A0\u13F5"sv, "\xEA\xAD\xB0\xE1\x8F\xBD"sv},
    {"deseret_pair", u"\xD801\xDC00.EXE"sv, "\xF0\x90\x90\xA8.exe"sv},
    // Runs that start in one 256-code-point block and go on into the next: U+01F8-U+021E, U+04D0-U+052E.
    {"run_across_block_edge_0200", u"\u01FE\u0200\u0210\u021E.EXE"sv, "\xC7\xBF\xC8\x81\xC8\x91\xC8\x9F.exe"sv},
    {"run_across_block_edge_0500", u"\u04FE\u0500\u0510\u052E.EXE"sv, "\xD3\xBF\xD4\x81\xD4\x91\xD4\xAF.exe"sv},
    {"adlam_last_mapping", u"\xD83A\xDD21"sv, "\xF0\x9E\xA5\x83"sv},
    {"already_lower", u"notepad++.exe"sv, "notepad++.exe"sv},
    {"lower_non_ascii_unchanged", u"\u00E4pfel \u03C2\u4E2D.exe"sv, "\xC3\xA4pfel \xCF\x82\xE4\xB8\xAD.exe"sv},

    // NUL ends the path; a surrogate without its partner becomes three U+FFFD.
    {"embedded_nul", u"D:\\A\\b.exe\0\\zz\\Q"sv, "b.exe"sv},
    {"leading_nul", u"\0D:\\A.exe"sv, ""sv},
    {"nul_after_white_space", u"D:\\A\\b.exe \0x"sv, "b.exe"sv},
    {"lone_high_surrogate",
     u"A\xD800"
     u"B.exe"sv,
     "a" FFFD FFFD FFFD "b.exe"sv},
    {"lone_low_surrogate_at_end", u"A.exe\xDC00"sv, "a.exe" FFFD FFFD FFFD ""sv},
    {"reversed_pair", u"\xDC00\xD800"sv, FFFD FFFD FFFD FFFD FFFD FFFD ""sv},
    // The last low surrogate, U+DFFF, completes a pair as any other does.
    {"pair_ending_in_dfff", u"\xD800\xDFFF\xDBFF\xDFFF"sv, "\xF0\x90\x8F\xBF\xF4\x8F\xBF\xBF"sv},
    {"pair_split_by_separator", u"\xD801\\\xDC00x"sv, FFFD FFFD FFFD "x"sv},
    {"pair_split_by_nul", u"a\xD801\0\xDC00"sv, "a" FFFD FFFD FFFD ""sv},
    {"surrogate_not_trimmed", u" \xDFFF "sv, FFFD FFFD FFFD ""sv},
};

class ImageName : public ::testing::TestWithParam<Case> {};

TEST_P(ImageName, gives_exact_bytes) { EXPECT_EQ(name_of(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Paths, ImageName, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The two ways a name grows the most per unit fill the promised capacity exactly or stay under it.
TEST(ImageNameCapacity, worst_cases_fit) {
    std::u16string lone(100, u'\xDC00'), growing(100, u'\u023A');
    EXPECT_EQ(name_of(lone).size(), image_name_capacity(lone.size()));
    EXPECT_EQ(name_of(growing).size(), 3 * growing.size());
}

}  // namespace
