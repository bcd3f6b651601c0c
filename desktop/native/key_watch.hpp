// key_watch.hpp: the key watcher's own steps: command-line words, parse_key_argument,
// key_is_down and KeyChangeTracker. Plain values in and out, no platform calls.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace key_watch {

// A span of UTF-8 bytes; for a split word it points into the caller's `out` buffer.
struct Word {
    const uint8_t* data;
    size_t size;
};

// Splits line[0..n) into words: blanks (space, tab) outside double quotes separate them;
// a run of backslashes is literal unless it ends at a double quote, where 2k backslashes
// give k and the quote is an ordinary quote, and 2k+1 give k and a literal quote; inside
// a quoted stretch `""` gives one literal quote and closes the stretch. The program name
// follows the same rules. Fills at most max_words words and returns how many it filled;
// it stops reading once it has them, so those are exact whatever follows.
// `out` needs n bytes and may be `line` itself: no word is longer than its source text,
// and nothing is written ahead of what has been read. A line of n == 0 gives no words
// (see command_words for the executable's path).
inline size_t split_command_line(const uint8_t* line, size_t n, uint8_t* out, Word* words, size_t max_words) {
    size_t i = 0, len = 0, count = 0;
    while (count < max_words) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == n) break;
        size_t start = len;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            uint8_t c = line[i];
            if (c == '\\') {
                size_t run = 0;
                for (; i < n && line[i] == '\\'; ++i) ++run;
                if (i < n && line[i] == '"') {
                    for (size_t k = 0; k < run / 2; ++k) out[len++] = '\\';
                    if (run % 2) {
                        out[len++] = '"';
                        ++i;
                    }
                    // An even run leaves the quote to be read as an ordinary quote.
                } else {
                    for (size_t k = 0; k < run; ++k) out[len++] = '\\';
                }
            } else if (c == '"') {
                ++i;
                if (quoted && i < n && line[i] == '"') {
                    out[len++] = '"';
                    ++i;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
            } else {
                out[len++] = c;
                ++i;
            }
        }
        words[count++] = Word{out + start, len - start};
    }
    return count;
}

// As split_command_line, except that an empty line gives the one word that
// fetch_program_path() returns (the executable's full path): the fetch runs only then.
template <class FetchProgramPath>
inline size_t command_words(const uint8_t* line, size_t n, uint8_t* out, Word* words, size_t max_words,
                            FetchProgramPath fetch_program_path) {
    if (n == 0) {
        if (max_words == 0) return 0;
        words[0] = fetch_program_path();
        return 1;
    }
    return split_command_line(line, n, out, words, max_words);
}

// Exit statuses set by the watcher itself.
constexpr uint32_t exit_no_argument = 2;
constexpr uint32_t exit_bad_argument = 3;

// exit_status 0: key_code (1..255) is to be watched; else the process ends with exit_status.
struct KeyArgument {
    int key_code;
    uint32_t exit_status;
};

// words[0] is the program name, words[1] the key code in decimal; the rest are ignored.
// Accepted: an optional '+' first, then one or more ASCII digits and nothing else; any length,
// leading zeros allowed; the exact value must be 1..255. A '-' is parsed like the '+' so that
// the value is exact, and every negative value, -0 included, then fails the range test (status 3).
inline KeyArgument parse_key_argument(const Word* words, size_t count) {
    if (count < 2) return KeyArgument{0, exit_no_argument};
    const uint8_t* p = words[1].data;
    size_t n = words[1].size, i = 0;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    if (i == n) return KeyArgument{0, exit_bad_argument};
    // Magnitude limit of a signed 64-bit value; past it the parse fails instead of wrapping.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1u : uint64_t(INT64_MAX);
    uint64_t magnitude = 0;
    for (; i < n; ++i) {
        uint32_t d = uint32_t(p[i]) - '0';
        if (d > 9) return KeyArgument{0, exit_bad_argument};
        if (magnitude > (limit - d) / 10) return KeyArgument{0, exit_bad_argument};
        magnitude = magnitude * 10 + d;
    }
    int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    // value - 1 done unsigned, so INT64_MIN does not overflow; 0 and negatives wrap high.
    if (uint64_t(value) - 1u > 254u) return KeyArgument{0, exit_bad_argument};
    return KeyArgument{int(value), 0};
}

// `result` is GetAsyncKeyState's value cut to its low 16 bits by the caller (it may arrive
// in a wider register whose upper bits mean nothing). Only bit 15, "down now", counts;
// bit 0, "pressed since an earlier call", is ignored.
constexpr bool key_is_down(uint16_t result) { return (result & 0x8000u) != 0; }

// The exact bytes of one report line; size 0 means there is nothing to write.
struct Report {
    const uint8_t* data;
    size_t size;
};

inline constexpr uint8_t down_line[] = {'D', 'O', 'W', 'N', '\n'};
inline constexpr uint8_t up_line[] = {'U', 'P', '\n'};

// Holds the last reported state, up at first, so the lines alternate starting with DOWN.
class KeyChangeTracker {
public:
    // The state counts as reported once this returns, whether or not the write succeeds.
    Report observe(bool down) {
        if (down == last_down) return Report{nullptr, 0};
        last_down = down;
        return down ? Report{down_line, sizeof down_line} : Report{up_line, sizeof up_line};
    }
    bool last_reported_down() const { return last_down; }

private:
    bool last_down = false;
};

}  // namespace key_watch
