// The platform-free steps over a fixed, large set of inputs, each group's results folded into
// one digest per line. Built natively and for ARM64 (CRT-free: Debian has no ARM64 C runtime, so
// the GoogleTest suites cannot be built for it); tests/e2e/arm64.sh runs the ARM64 build under
// arm64 Wine and wants the native build's lines. The steps' results themselves are checked by the
// unit and oracle tests; this shows that the ARM64 build, another compiler (clang, -Os) for
// another instruction set, computes the same ones.
#include "image_name.hpp"
#include "key_watch.hpp"

#ifdef _WIN32
#include <windows.h>

#include "crt_free.hpp"

static void emit(const char* s, size_t n) {
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, static_cast<DWORD>(n), &done, nullptr);
}
#else
#include <unistd.h>

static void emit(const char* s, size_t n) {
    while (n) {
        ssize_t k = write(1, s, n);
        if (k <= 0) return;
        s += k;
        n -= static_cast<size_t>(k);
    }
}
#endif

namespace {

// FNV-1a, 64 bits.
struct Digest {
    uint64_t h = 0xcbf29ce484222325u;
    void byte(uint8_t b) { h = (h ^ b) * 0x100000001b3u; }
    void bytes(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) byte(p[i]);
    }
    void number(uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
    }
};

void line(const char* name, unsigned index, const Digest& d) {
    char buf[96];
    size_t n = 0;
    for (const char* p = name; *p; ++p) buf[n++] = *p;
    buf[n++] = ' ';
    char digits[12];
    int k = 0;
    do digits[k++] = static_cast<char>('0' + index % 10);
    while (index /= 10);
    while (k) buf[n++] = digits[--k];
    buf[n++] = ' ';
    for (int i = 60; i >= 0; i -= 4) buf[n++] = "0123456789abcdef"[(d.h >> i) & 15];
    buf[n++] = '\n';
    emit(buf, n);
}

// xorshift64: the same sequence on every build.
struct Random {
    uint64_t s;
    uint32_t next(uint32_t bound) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s % bound);
    }
};

char16_t units[256];
uint8_t out[image_name_capacity(256)];

size_t put_code_point(char16_t* u, uint32_t cp) {
    if (cp < 0x10000) {
        u[0] = static_cast<char16_t>(cp);
        return 1;
    }
    u[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    u[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    return 2;
}

void name_into(Digest& d, size_t n) {
    size_t k = image_name_from_path(units, n, out);
    d.number(k);
    d.bytes(out, k);
}

// Every code point (lone surrogates too) at the start of a name, inside it, and as all of it.
void every_code_point() {
    for (uint32_t plane = 0; plane < 17; ++plane) {
        Digest d;
        for (uint32_t cp = plane << 16; cp < (plane + 1) << 16; ++cp) {
            size_t n = 0;
            for (char16_t c : u"C:\\x\\") units[n++] = c;
            --n;
            n += put_code_point(units + n, cp);
            units[n++] = u'A';
            n += put_code_point(units + n, cp);
            for (char16_t c : u".EXE") units[n++] = c;
            name_into(d, n - 1);
            units[0] = u'/';
            name_into(d, 1 + put_code_point(units + 1, cp));
        }
        line("image-name-every-code-point", plane, d);
    }
}

// Paths of separators, blanks, NULs, case pairs and surrogates, at every length and offset.
void random_paths() {
    static const char16_t pieces[] = {u'\\', u'/',  u' ',   u'\t',  0x3000, 0x85,   0xA0,   0,      u'A',   u'Z',  u'a',
                                      u'.',  0x130, 0x212A, 0x1E9E, 0x3A3,  0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFEFF};
    Random r{0x9e3779b97f4a7c15u};
    for (unsigned group = 0; group < 8; ++group) {
        Digest d;
        for (int k = 0; k < 4000; ++k) {
            size_t n = r.next(41);
            for (size_t i = 0; i < n; ++i)
                units[i] = r.next(4) ? pieces[r.next(sizeof pieces / sizeof pieces[0])]
                                     : static_cast<char16_t>(r.next(0x10000));
            // An odd start: the four-unit NUL search reads at any alignment.
            size_t skip = n ? r.next(static_cast<uint32_t>(n)) : 0;
            size_t k2 = image_name_from_path(units + skip, n - skip, out);
            d.number(k2);
            d.bytes(out, k2);
        }
        line("image-name-random-paths", group, d);
    }
}

uint8_t text[128];
uint8_t split_out[128];
key_watch::Word words[70];

void command_lines_and_keys() {
    static const uint8_t pieces[] = {' ', '\t', '"', '\\', 'a',  'b',  '0',  '1',  '2',
                                     '5', '9',  '+', '-',  0xC3, 0xA4, 0x80, 0xFF, 0};
    static const size_t limits[] = {0, 1, 2, 3, 70};
    Random r{0x2545f4914f6cdd1du};
    for (unsigned group = 0; group < 8; ++group) {
        Digest lines, keys;
        for (int k = 0; k < 4000; ++k) {
            size_t n = r.next(61);
            for (size_t i = 0; i < n; ++i)
                text[i] = r.next(5) ? pieces[r.next(sizeof pieces)] : static_cast<uint8_t>(r.next(256));
            size_t max_words = limits[r.next(5)];
            bool in_place = r.next(2);
            size_t count = key_watch::split_command_line(text, n, in_place ? text : split_out, words, max_words);
            lines.number(count);
            for (size_t w = 0; w < count; ++w) {
                lines.number(w ? static_cast<uint64_t>(words[w].data - words[w - 1].data) : 0);
                lines.number(words[w].size);
                lines.bytes(words[w].data, words[w].size);
            }
            key_watch::KeyArgument a = key_watch::parse_key_argument(words, count);
            keys.number(static_cast<uint64_t>(a.key_code));
            keys.number(a.exit_status);
        }
        line("split-command-line", group, lines);
        line("parse-key-argument-random", group, keys);
    }
    // Every value near the range and the 64-bit limits, signed, unsigned and zero-padded.
    static const char* const edges[] = {"9223372036854775807",
                                        "9223372036854775808",
                                        "-9223372036854775808",
                                        "-9223372036854775809",
                                        "18446744073709551615",
                                        "18446744073709551616",
                                        "18446744073709551617",
                                        "000000000000000000000255",
                                        "+",
                                        "-",
                                        ""};
    Digest d;
    key_watch::Word argv[2] = {{reinterpret_cast<const uint8_t*>("x"), 1}, {}};
    for (int v = -1000; v <= 1000; ++v) {
        for (int form = 0; form < 3; ++form) {
            size_t n = 0;
            unsigned m = static_cast<unsigned>(v < 0 ? -v : v);
            if (v < 0)
                text[n++] = '-';
            else if (form == 1)
                text[n++] = '+';
            if (form == 2) text[n++] = '0';
            uint8_t digits[8];
            int k = 0;
            do digits[k++] = static_cast<uint8_t>('0' + m % 10);
            while (m /= 10);
            while (k) text[n++] = digits[--k];
            argv[1] = {text, n};
            key_watch::KeyArgument a = key_watch::parse_key_argument(argv, 2);
            d.number(static_cast<uint64_t>(a.key_code));
            d.number(a.exit_status);
        }
    }
    for (const char* e : edges) {
        size_t n = 0;
        while (e[n]) ++n;
        argv[1] = {reinterpret_cast<const uint8_t*>(e), n};
        key_watch::KeyArgument a = key_watch::parse_key_argument(argv, 2);
        d.number(static_cast<uint64_t>(a.key_code));
        d.number(a.exit_status);
    }
    line("parse-key-argument-edges", 0, d);
}

// GetAsyncKeyState values of every bit pattern, as a key moves, through the change tracker.
void key_changes() {
    Random r{0x853c49e6748fea9bu};
    Digest d;
    key_watch::KeyChangeTracker t;
    for (int k = 0; k < 200000; ++k) {
        uint16_t v = static_cast<uint16_t>(r.next(3) ? (r.next(2) ? 0x8000 | r.next(2) : r.next(2)) : r.next(0x10000));
        key_watch::Report rep = t.observe(key_watch::key_is_down(v));
        d.number(rep.size);
        d.bytes(rep.data, rep.size);
    }
    line("key-change-tracker", 0, d);
}

void all() {
    every_code_point();
    random_paths();
    command_lines_and_keys();
    key_changes();
}

}  // namespace

#ifdef _WIN32
extern "C" [[noreturn]] void mainCRTStartup() {
    all();
    ExitProcess(0);
}
#else
int main() {
    all();
    return 0;
}
#endif
