// image_name_native.cpp: nanoseconds per path for image_name_from_path against the same steps done with ICU.
#include "image_name.hpp"
#include "icu_image_name.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile size_t sink;

// Nanoseconds per path, the best of many short rounds: with both timed in turn, a busy
// machine skews the two figures alike and the best rounds are the quiet ones.
template <class F>
double time_round(const std::vector<std::u16string>& paths, F&& f) {
    const int reps = 5000;
    size_t total = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k)
        for (const std::u16string& p : paths) total += f(p.data(), p.size());
    auto t1 = std::chrono::steady_clock::now();
    sink = total;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(reps) * double(paths.size()));
}

}  // namespace

int main() {
    const std::vector<std::u16string> ascii = {
        u"C:\\Program Files\\Vendor\\App\\App.EXE",
        u"C:\\Windows\\System32\\notepad.exe",
        u"C:\\Program Files (x86)\\Common Files\\Some Vendor\\Updater\\UpdateService.exe",
        u"D:/Games/Steam/steamapps/common/Some Game/bin/win64/Game-Win64-Shipping.exe",
    };
    const std::vector<std::u16string> mixed = {
        u"C:\\Users\\J\u00FCrgen\\AppData\\Local\\\u00C4rger\\\u00DCbersicht Gro\u1E9E.EXE",
        u"D:\\\u6E38\u620F\\\u539F\u795E\\\u539F\u795E\u542F\u52A8\u5668.exe",
        u"C:\\\u041F\u0440\u043E\u0433\u0440\u0430\u043C\u043C\u044B\\\u0420\u0415\u0414\u0410\u041A\u0422\u041E\u0420."
        u"EXE",
        u"E:\\\u0395\u03C6\u03B1\u03C1\u03BC\u03BF\u03B3\u03AD\u03C2\\\u039F\u0394\u039F\u03A3 "
        u"\xD801\xDC00\u212A.exe\u3000",
    };
    struct Set {
        const char* label;
        const std::vector<std::u16string>* paths;
    } sets[] = {{"ascii paths", &ascii}, {"mixed non-ASCII paths", &mixed}};

    std::vector<uint8_t> out(4096), ref(4096), scratch(4096);
    std::printf("%-24s %12s %12s %8s\n", "input", "ours ns", "ICU ns", "ICU/ours");
    for (const Set& s : sets) {
        for (const auto& p : *s.paths) {
            size_t a = image_name_from_path(p.data(), p.size(), out.data());
            size_t b = icu_image_name(p.data(), p.size(), ref.data(), scratch.data());
            if (a != b || std::memcmp(out.data(), ref.data(), a) != 0)
                std::printf("note: outputs differ for a path of %zu units\n", p.size());
        }
        double ours = 1e30, icu = 1e30;
        for (int round = 0; round < 40; ++round) {
            ours = std::min(ours, time_round(*s.paths, [&](const char16_t* u, size_t n) {
                                return image_name_from_path(u, n, out.data());
                            }));
            icu = std::min(icu, time_round(*s.paths, [&](const char16_t* u, size_t n) {
                               return icu_image_name(u, n, ref.data(), scratch.data());
                           }));
        }
        std::printf("%-24s %12.1f %12.1f %7.1fx\n", s.label, ours, icu, icu / ours);
    }
    return 0;
}
