// gen_unicode_tables.cpp: writes desktop/native/unicode_tables.hpp from the Unicode character data.
// Usage: gen_unicode_tables [UnicodeData.txt PropList.txt] out.hpp
// (the data files default to Debian's unicode-data package in /usr/share/unicode).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "gen_unicode_tables: %s\n", why.c_str());
    std::exit(1);
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) fields.push_back(field);
    if (!line.empty() && line.back() == sep) fields.emplace_back();
    return fields;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

uint32_t hex(const std::string& s) {
    size_t used = 0;
    unsigned long v = std::stoul(s, &used, 16);
    if (used != s.size() || v > 0x10FFFF) die("bad code point '" + s + "'");
    return uint32_t(v);
}

size_t utf8_len(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
size_t utf16_len(uint32_t cp) { return cp < 0x10000 ? 1 : 2; }

// Simple_Lowercase_Mapping is field 13; ranges given as First/Last pairs carry none.
std::map<uint32_t, uint32_t> read_lowercase(const std::string& path) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    std::map<uint32_t, uint32_t> lower;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto f = split(line, ';');
        if (f.size() != 15) die("unexpected line in " + path + ": " + line);
        if (!f[13].empty()) lower[hex(f[0])] = hex(f[13]);
    }
    if (lower.empty()) die("no lowercase mappings in " + path);
    return lower;
}

struct Range {
    uint32_t first, last;
};

std::vector<Range> read_white_space(const std::string& path, std::string& version) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    std::vector<Range> ranges;
    std::string line;
    bool first_line = true;
    while (std::getline(in, line)) {
        if (first_line) {
            version = trim(line.substr(line.find_first_not_of("# ")));
            first_line = false;
        }
        std::string body = trim(line.substr(0, line.find('#')));
        if (body.empty()) continue;
        auto f = split(body, ';');
        if (f.size() != 2) die("unexpected line in " + path + ": " + line);
        if (trim(f[1]) != "White_Space") continue;
        std::string cps = trim(f[0]);
        size_t dots = cps.find("..");
        Range r;
        r.first = hex(cps.substr(0, dots));
        r.last = dots == std::string::npos ? r.first : hex(cps.substr(dots + 2));
        if (!ranges.empty() && ranges.back().last + 1 == r.first)
            ranges.back().last = r.last;
        else
            ranges.push_back(r);
    }
    if (ranges.empty()) die("no White_Space in " + path);
    return ranges;
}

// A run maps start, start + stride, ... (count code points) by one delta.
struct Run {
    uint32_t start, count, stride;
    int32_t delta;
};

std::vector<Run> make_runs(const std::map<uint32_t, uint32_t>& lower) {
    std::vector<Run> runs;
    for (auto [cp, lc] : lower) {
        int32_t delta = int32_t(lc) - int32_t(cp);
        if (!runs.empty()) {
            Run& r = runs.back();
            uint32_t last = r.start + (r.count - 1) * r.stride;
            if (r.delta == delta && r.count < 128) {
                if (r.count == 1 && (cp - last == 1 || cp - last == 2)) {
                    r.stride = cp - last;
                    r.count = 2;
                    continue;
                }
                if (r.count > 1 && cp - last == r.stride) {
                    ++r.count;
                    continue;
                }
            }
        }
        runs.push_back({cp, 1, 1, delta});
    }
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data = "/usr/share/unicode/UnicodeData.txt", props = "/usr/share/unicode/PropList.txt", out;
    if (argc == 2) {
        out = argv[1];
    } else if (argc == 4) {
        data = argv[1];
        props = argv[2];
        out = argv[3];
    } else {
        die("usage: gen_unicode_tables [UnicodeData.txt PropList.txt] out.hpp");
    }

    auto lower = read_lowercase(data);
    std::string version;
    auto white = read_white_space(props, version);
    auto runs = make_runs(lower);

    // The decoder trims UTF-16 units, not code points: that holds only while every
    // white-space character is a single unit and not a surrogate.
    for (auto r : white)
        if (r.last >= 0xD800) die("White_Space at or above U+D800");

    std::vector<int32_t> deltas;
    std::vector<uint32_t> entries;
    for (auto r : runs) {
        size_t k = 0;
        while (k < deltas.size() && deltas[k] != r.delta) ++k;
        if (k == deltas.size()) deltas.push_back(r.delta);
        if (r.start >= (1u << 17) || k >= 128) die("a run does not fit its 32-bit entry");
        entries.push_back(r.start << 15 | (r.count - 1) << 8 | (r.stride - 1) << 7 | uint32_t(k));
    }

    // For the BMP's 256-code-point blocks, how many runs start before each; the search for a
    // code point then covers only its own block's runs and the one before them.
    if (entries.size() > 255) die("too many runs for 8-bit block counts");
    std::vector<unsigned> before(257, 0);
    for (size_t b = 0; b < before.size(); ++b)
        for (auto r : runs) before[b] += r.start < b * 256;

    // Bytes of UTF-8 per UTF-16 unit after lower-casing, rounded up; an unmapped unit gives
    // at most three. The decoder cuts and trims before lower-casing, which holds only while
    // no mapping makes a NUL, a separator or white space.
    size_t per_unit = 3;
    for (auto [cp, lc] : lower) {
        if (lc >= 0xD800 && lc < 0xE000) die("a mapping to a surrogate");
        if (lc == 0 || lc == '/' || lc == '\\') die("a mapping to NUL or a separator");
        for (auto r : white)
            if (lc >= r.first && lc <= r.last) die("a mapping to white space");
        size_t need = (utf8_len(lc) + utf16_len(cp) - 1) / utf16_len(cp);
        if (need > per_unit) per_unit = need;
    }

    std::ostringstream h;
    h << "// generated by tools/gen_unicode_tables.cpp; do not edit\n"
      << "// unicode_tables.hpp: White_Space and Simple_Lowercase_Mapping, from UnicodeData.txt and " << version
      << ".\n"
      << "#pragma once\n"
      << "#include <stddef.h>\n"
      << "#include <stdint.h>\n\n"
      << "namespace ucd {\n\n"
      << "// White_Space as inclusive ranges, ascending; every one lies below U+D800.\n"
      << "inline constexpr uint16_t white_space[][2] = {\n";
    for (auto r : white) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "    {0x%04X, 0x%04X},\n", r.first, r.last);
        h << buf;
    }
    h << "};\n\n"
      << "// Lowercase runs, ascending by start and disjoint. Entry bits: start << 15 | (count - 1) << 8\n"
      << "// | (stride - 1) << 7 | index into lower_delta. The run maps start + k * stride, k < count,\n"
      << "// to itself plus the delta.\n"
      << "inline constexpr uint32_t lower_run[" << entries.size() << "] = {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s0x%08X,", i % 6 == 0 ? "    " : " ", entries[i]);
        h << buf << (i % 6 == 5 || i + 1 == entries.size() ? "\n" : "");
    }
    h << "};\n\n"
      << "inline constexpr int32_t lower_delta[" << deltas.size() << "] = {\n";
    for (size_t i = 0; i < deltas.size(); ++i) {
        h << (i % 10 == 0 ? "    " : " ") << deltas[i] << "," << (i % 10 == 9 || i + 1 == deltas.size() ? "\n" : "");
    }
    h << "};\n\n"
      << "// Runs starting below U+0000, U+0100, ... U+10000; the runs beyond the BMP follow.\n"
      << "inline constexpr uint8_t lower_runs_before_block[257] = {\n";
    for (size_t i = 0; i < before.size(); ++i) {
        h << (i % 16 == 0 ? "    " : " ") << before[i] << "," << (i % 16 == 15 || i + 1 == before.size() ? "\n" : "");
    }
    char bounds[160];
    std::snprintf(bounds, sizeof bounds,
                  "inline constexpr uint32_t lower_first = 0x%04X;\ninline constexpr uint32_t lower_last = 0x%04X;\n",
                  lower.begin()->first, lower.rbegin()->first);
    h << "};\n\n"
      << "// No code point outside [lower_first, lower_last] has a mapping.\n"
      << bounds << "\n"
      << "// Most UTF-8 bytes that one UTF-16 unit can give once lower-cased (U+023A gives U+2C65).\n"
      << "inline constexpr size_t lower_utf8_per_unit = " << per_unit << ";\n\n"
      << "}  // namespace ucd\n";

    std::ofstream o(out, std::ios::binary);
    o << h.str();
    if (!o.flush()) die("cannot write " + out);
    std::printf("%s: %zu lowercase mappings in %zu runs, %zu deltas, %zu white-space ranges\n", out.c_str(),
                lower.size(), runs.size(), deltas.size(), white.size());
    return 0;
}
