// registry.hpp: the self-test's case registry, for a program without a C runtime: a table of
// groups, each a run over rows of its own; a filter; one PASS, FAIL or SKIP line per case and a
// closing count that names the skips too, since a case that could not be set up proved nothing.
#pragma once
#include <windows.h>

#include "../e2e/parent.hpp"

namespace selftest {

void write_out(const char* s, size_t n);

inline size_t length(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// A case's name or the reason it failed: bytes in a fixed buffer, cut short rather than overrun;
// in the object itself, so that a line is made without the heap.
struct Line : Builds<Line> {
    char bytes[2048];
    size_t n = 0;
    // Bytes as a reader wants them: in quotes, printable text and valid UTF-8 as they are, a line
    // feed as \n, and only what cannot be shown as \xNN.
    Line& text(const char* data, size_t size) {
        static const char d[] = "0123456789abcdef";
        put('"');
        for (size_t i = 0; i < size;) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            const size_t k = utf8_length(data + i, size - i);
            if (c == '\n') {
                add("\\n");
            } else if (c == '"' || c == '\\') {
                put('\\').put(static_cast<char>(c));
            } else if (k > 1 || (c >= 0x20 && c < 0x7f)) {
                add(data + i, k);
                i += k;
                continue;
            } else {
                add("\\x").put(d[c >> 4]).put(d[c & 15]);
            }
            ++i;
        }
        return put('"');
    }
    // The length of the well-formed UTF-8 sequence of two to four bytes at s, or 1.
    static size_t utf8_length(const char* s, size_t left) {
        const unsigned char c = static_cast<unsigned char>(s[0]);
        const size_t k = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c <= 0xEF ? 3 : 1) : c >= 0xC2 ? 2 : 1;
        if (k == 1 || k > left) return 1;
        for (size_t i = 1; i < k; ++i)
            if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
        const unsigned char c1 = static_cast<unsigned char>(s[1]);
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 > 0x8F))
            return 1;  // overlong, a surrogate, or above U+10FFFF
        return k;
    }
    // Microseconds as milliseconds with two decimals.
    Line& ms(long long us) {
        number(us / 1000).put('.');
        long long frac = (us < 0 ? -us : us) % 1000 / 10;
        put(static_cast<char>('0' + frac / 10));
        return put(static_cast<char>('0' + frac % 10));
    }
    Line& put(char c) {
        if (n < sizeof bytes) bytes[n++] = c;
        return *this;
    }
    void print() {
        put('\n');
        write_out(bytes, n);
        n = 0;
    }
};

// What one case found: nothing (a pass), the first fault, or why it could not be run here.
struct Result {
    Line why;
    bool failed = false;
    bool skipped = false;
    Line& fail() {
        if (failed) why.add("; ");
        failed = true;
        return why;
    }
    Line& skip() {
        skipped = true;
        return why;
    }
};

// A group of cases: rows of one table, or one case alone (rows 1, name_of nullptr).
struct Group {
    const char* name;
    int rows;
    const char* (*name_of)(int row);
    void (*run)(int row, Result& r);
};

inline wchar_t lower_ascii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Case names are ASCII: a filter matches a part of one, whatever the case of its letters.
inline bool contains(const char* text, const wchar_t* part) {
    for (size_t i = 0; text[i]; ++i) {
        size_t k = 0;
        while (part[k] && text[i + k] &&
               static_cast<wchar_t>(static_cast<unsigned char>(text[i + k])) == lower_ascii(part[k]))
            ++k;
        if (!part[k]) return true;
    }
    return !*part;
}

inline void full_name(Line& l, const Group& g, int row) {
    l.n = 0;
    l.add(g.name);
    if (g.name_of) l.add("-").add(g.name_of(row));
}

// Whether any filter matches the name (all do when there are none); each filter that does is
// marked in `hit`, so that one that matches nothing can be named.
inline bool wanted(const char* name, const wchar_t* const* filters, int count, bool* hit) {
    bool any = !count;
    for (int i = 0; i < count; ++i)
        if (contains(name, filters[i])) any = hit[i] = true;
    return any;
}

const int most_filters = 64;

struct Counts {
    int passed = 0, failed = 0, skipped = 0, matched = 0;
    bool hit[most_filters] = {};  // which filters matched a case
};

// Runs the groups' cases whose names hold any of the filters (all when there are none), or with
// `list` names them (or, without `print`, only counts them). A case ends by returning; `between`
// undoes what a failed one left. Once `*stop` is set, the case under way is not reported and no
// other runs.
inline Counts run_all(const Group* groups, int count, const wchar_t* const* filters, int filter_count, bool list,
                      void (*between)(), volatile LONG* stop, bool print = true) {
    Counts c;
    for (int g = 0; g < count; ++g)
        for (int row = 0; row < groups[g].rows; ++row) {
            static Line name;
            full_name(name, groups[g], row);
            name.put('\0');
            --name.n;
            if (!wanted(name.bytes, filters, filter_count, c.hit)) continue;
            ++c.matched;
            if (list) {
                if (print) name.print();
                continue;
            }
            if (stop && *stop) return c;
            static Result r;
            r.why.n = 0;
            r.failed = r.skipped = false;
            groups[g].run(row, r);
            between();
            if (stop && *stop) return c;
            static Line line;
            if (r.failed) {
                ++c.failed;
                line.add("FAIL ").add(name.bytes).add(": ").add(r.why.bytes, r.why.n).print();
            } else if (r.skipped) {
                ++c.skipped;
                line.add("SKIP ").add(name.bytes).add(": ").add(r.why.bytes, r.why.n).print();
            } else {
                ++c.passed;
                line.add("PASS ").add(name.bytes).print();
            }
        }
    if (list) return c;
    static Line end;
    end.number(c.passed).add(" passed, ").number(c.failed).add(" failed, ").number(c.skipped).add(" skipped").print();
    return c;
}

}  // namespace selftest
