// key_watch_test.cpp: tables for the key watcher's command-line words, argument parse,
// key state bit and change tracker, plus a quote-and-split round trip.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "key_watch.hpp"
#include "quote_words.hpp"

using key_watch::Word;

namespace {

using Words = std::vector<std::string>;

// A view into the string, valid only while the string lives and is not changed.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string text(Word w) { return std::string(reinterpret_cast<const char*>(w.data), w.size); }

// Splits into an `out` of exactly line.size() bytes, then again in place, and checks
// that both agree and that every word lies inside its buffer.
Words split(const std::string& line, size_t max_words = 64) {
    std::vector<uint8_t> out(line.size());
    // The spare entry gives data() real storage to point at even when max_words is 0.
    std::vector<Word> words(max_words + 1);
    size_t count = key_watch::split_command_line(bytes(line), line.size(), out.data(), words.data(), max_words);
    EXPECT_LE(count, max_words);
    Words result;
    for (size_t i = 0; i < count; ++i) {
        // An empty word has no bytes to read, so its pointer is not held to the buffer.
        EXPECT_TRUE(words[i].size == 0 ||
                    (words[i].data >= out.data() && words[i].data + words[i].size <= out.data() + out.size()));
        // The text is copied out now because the second run overwrites the same `words` array.
        result.push_back(text(words[i]));
    }
    std::vector<uint8_t> in_place(line.begin(), line.end());
    // Input and output are one buffer here. That works only while the splitter writes no further
    // than it has already read; an early write would spoil bytes still to come and show as a
    // difference from the first run.
    count = key_watch::split_command_line(in_place.data(), in_place.size(), in_place.data(), words.data(), max_words);
    Words again;
    for (size_t i = 0; i < count; ++i) again.push_back(text(words[i]));
    EXPECT_EQ(again, result) << "in place";
    return result;
}

struct SplitCase {
    const char* name;
    std::string line;
    Words expected;
};

TEST(SplitCommandLine, Table) {
    // The quote rows follow from one rule: inside a quoted stretch, a doubled quote gives one
    // literal quote and also ends the stretch. In x """ y the first quote opens and the next two
    // give " and close, so y stands alone. A fourth quote opens a new stretch, which takes in the
    // blank and gives the single word " y. The program name is split by the same rules as the
    // arguments.
    const SplitCase cases[] = {
        {"plain", "zol.exe 65", {"zol.exe", "65"}},
        {"blank runs and tabs", "zol.exe \t  65\t\t66", {"zol.exe", "65", "66"}},
        {"leading and trailing blanks", " \t zol.exe 65 \t ", {"zol.exe", "65"}},
        {"blanks only", " \t  ", {}},
        {"empty line", "", {}},
        {"other controls are not blanks", "a\nb\rc\vd\fe 65", {"a\nb\rc\vd\fe", "65"}},
        {"quoted blanks", "\"a b\"\t\"c\td\"", {"a b", "c\td"}},
        {"quotes mid-word", "a\"b c\"d e", {"ab cd", "e"}},
        {"empty argument", "zol.exe \"\"", {"zol.exe", ""}},
        {"empty argument between", "zol.exe \"\" 65", {"zol.exe", "", "65"}},
        {"unclosed quote runs to the end", "zol.exe \"65 66", {"zol.exe", "65 66"}},
        {"backslashes not before a quote", "a\\b\\\\c\\\\\\ d\\\\", {"a\\b\\\\c\\\\\\", "d\\\\"}},
        {"1 backslash: literal quote", "a\\\"b c", {"a\"b", "c"}},
        {"2 backslashes: one, quote opens", "a\\\\\"b c\"", {"a\\b c"}},
        {"3 backslashes: one and literal quote", "a\\\\\\\"b c", {"a\\\"b", "c"}},
        {"4 backslashes: two, quote opens", "a\\\\\\\\\"b c\"", {"a\\\\b c"}},
        {"5 backslashes: two and literal quote", "\\\\\\\\\\\" x", {"\\\\\"", "x"}},
        {"escaped quote inside", "\"a\\\"b c\" d", {"a\"b c", "d"}},
        {"2 backslashes close a stretch", "\"a\\\\\" b", {"a\\", "b"}},
        {"doubled quote inside closes", "\"a\"\"b c\"", {"a\"b", "c"}},
        {"even run then doubled quote", "\"a\\\\\"\"b c\"", {"a\\\"b", "c"}},
        {"odd run then a lone quote closes", "\"a\\\"\"b c\"", {"a\"b", "c"}},
        {"three quotes", "x \"\"\" y", {"x", "\"", "y"}},
        {"four quotes reopen", "x \"\"\"\" y", {"x", "\" y"}},
        {"six quotes", "x \"\"\"\"\"\" y", {"x", "\"\"", "y"}},
        {"non-ASCII bytes pass through",
         "zol.exe \xD9\xA5 \"\xE3\x80\x80x\xE2\x80\x83\" \xF0\x9F\x98\x80",
         {"zol.exe", "\xD9\xA5", "\xE3\x80\x80x\xE2\x80\x83", "\xF0\x9F\x98\x80"}},
        {"program name quoted", "\"C:\\Program Files\\zol.exe\" 65", {"C:\\Program Files\\zol.exe", "65"}},
        {"program name escapes a quote", "\"C:\\a b\\\"p.exe 65", {"C:\\a b\"p.exe 65"}},
        {"program name backslashes halve", "C:\\x\\\\\"y z\".exe 65", {"C:\\x\\y z.exe", "65"}},
        {"program name doubled quote", "\"a\"\"b 65", {"a\"b", "65"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // split() also runs the in-place variant, so each row checks both.
        EXPECT_EQ(split(c.line), c.expected);
    }
}

TEST(SplitCommandLine, StopsAtMaxWordsAndKeepsThoseExact) {
    // The first word ends its quoted stretch after two backslashes, which become one, and goes on
    // with l. The second is half quoted and reads 65. Stopping at a limit must not cut or alter
    // the last word kept.
    const std::string line = "\"z o\\\\\"l 6\"5\" \"a b\" c";
    EXPECT_EQ(split(line), (Words{"z o\\l", "65", "a b", "c"}));
    EXPECT_EQ(split(line, 2), (Words{"z o\\l", "65"}));
    EXPECT_EQ(split(line, 1), (Words{"z o\\l"}));
    EXPECT_EQ(split(line, 0), Words{});
}

TEST(CommandWords, FetchesTheProgramPathOnlyForAnEmptyLine) {
    static const uint8_t path[] = "C:\\w\\zol_ptt_hook.exe";
    int fetches = 0;
    auto fetch = [&] {
        ++fetches;
        // sizeof counts the terminator, which is not part of the word.
        return Word{path, sizeof path - 1};
    };
    // The path has 21 bytes and this buffer 8, so the fetched word has to be handed on as it is,
    // not copied here. The lines split below have at most 6 bytes.
    uint8_t out[8];
    Word words[2];

    EXPECT_EQ(key_watch::command_words(nullptr, 0, out, words, 2, fetch), 1u);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(text(words[0]), "C:\\w\\zol_ptt_hook.exe");

    // With no room for a word there is nothing to fetch for; the count checked at the end shows
    // that the path was not asked for again.
    EXPECT_EQ(key_watch::command_words(nullptr, 0, out, words, 0, fetch), 0u);
    const std::string blanks = "  \t ";
    // A line of blanks is not an empty line: it has no words, and the program path does not stand
    // in for them.
    EXPECT_EQ(key_watch::command_words(bytes(blanks), blanks.size(), out, words, 2, fetch), 0u);
    const std::string line = "z 65 9";
    // The limit of 2 drops the third word, 9.
    EXPECT_EQ(key_watch::command_words(bytes(line), line.size(), out, words, 2, fetch), 2u);
    EXPECT_EQ(text(words[1]), "65");
    // Still the one fetch from the first call, so none of the three calls after it fetched.
    EXPECT_EQ(fetches, 1);
}

// The standard fixes the output of mt19937 for a given seed, and the plain remainder keeps it the
// same with every library, which a standard distribution would not promise. The bound must not be
// 0; results run from 0 to bound - 1.
struct SeededRandom {
    std::mt19937 rng;
    uint32_t next(uint32_t bound) { return rng() % bound; }
};

TEST(SplitCommandLine, RoundTripsQuotedWords) {
    // Repeated entries weight the draw: 5 of the 12 are quotes or backslashes, so runs of
    // backslashes before a quote, the hard case for quoting, come up often. The last two bytes are
    // not ASCII and have to pass through unchanged.
    static const char alphabet[] = {'a', '6', ' ', '\t', '"', '"', '\\', '\\', '\\', '\n', '\xD9', '\xA5'};
    SeededRandom random{std::mt19937(20240611u)};
    CommandLineQuoter quoter(random);
    for (int iteration = 0; iteration < 3000; ++iteration) {
        // One to five words of 0 to 7 bytes each, so empty words occur, but a line without words
        // does not.
        Words words(1 + random.next(5));
        for (auto& w : words)
            for (uint32_t n = random.next(8); n; --n) w += alphabet[random.next(sizeof alphabet)];
        const std::string line = quoter.line(words);
        SCOPED_TRACE(line);
        // A fatal assertion, so the test ends at the first line that fails, with that line in the
        // trace.
        ASSERT_EQ(split(line), words);
        // Each limit from 0 up to the full count has to give exactly the first `max` words,
        // however the later ones are quoted.
        for (size_t max = 0; max <= words.size(); ++max)
            ASSERT_EQ(split(line, max), Words(words.begin(), words.begin() + max));
    }
}

// The first word is the program name and the second the argument under test. The expected status
// is 2 when there is no argument, 3 when it is not a number from 1 to 255, and 0 when it is
// accepted.
struct ParseCase {
    const char* name;
    Words words;
    uint32_t exit_status;
    int key_code;  // when exit_status is 0
};

TEST(ParseKeyArgument, Table) {
    // Longer than the 20 digits of the largest 64-bit number, so a parser that judged by length
    // alone would wrongly refuse forty zeros then 65.
    const std::string zeros(40, '0');
    // The large numbers are chosen to catch wrapping: 18446744073709551681 is 2^64 + 65 and would
    // come out as 65 in 64-bit arithmetic, as would the negative of 18446744073709551551. 2^63 +
    // 65 has 65 in its low byte and would slip through a cut to 8 bits.
    const ParseCase cases[] = {
        {"no words", {}, 2, 0},
        {"program name only", {"zol.exe"}, 2, 0},
        {"empty", {"z", ""}, 3, 0},
        {"0", {"z", "0"}, 3, 0},
        {"1", {"z", "1"}, 0, 1},
        {"65", {"z", "65"}, 0, 65},
        {"255", {"z", "255"}, 0, 255},
        {"256", {"z", "256"}, 3, 0},
        {"1000", {"z", "1000"}, 3, 0},
        {"+65", {"z", "+65"}, 0, 65},
        {"0065", {"z", "0065"}, 0, 65},
        {"+0065", {"z", "+0065"}, 0, 65},
        {"+0255", {"z", "+0255"}, 0, 255},
        {"0256", {"z", "0256"}, 3, 0},
        {"000", {"z", "000"}, 3, 0},
        {"forty zeros then 65", {"z", zeros + "65"}, 0, 65},
        {"forty zeros", {"z", zeros}, 3, 0},
        {"-1", {"z", "-1"}, 3, 0},
        {"-0", {"z", "-0"}, 3, 0},
        {"-65", {"z", "-65"}, 3, 0},
        {"lone plus", {"z", "+"}, 3, 0},
        {"lone minus", {"z", "-"}, 3, 0},
        {"two signs", {"z", "++65"}, 3, 0},
        {"plus minus", {"z", "+-65"}, 3, 0},
        {"minus plus", {"z", "-+65"}, 3, 0},
        {"sign after digits", {"z", "65+"}, 3, 0},
        {"leading space", {"z", " 65"}, 3, 0},
        {"trailing space", {"z", "65 "}, 3, 0},
        {"inner space", {"z", "6 5"}, 3, 0},
        {"tab", {"z", "\t65"}, 3, 0},
        {"space after sign", {"z", "+ 65"}, 3, 0},
        {"underscore", {"z", "6_5"}, 3, 0},
        {"hex prefix", {"z", "0x41"}, 3, 0},
        {"trailing letter", {"z", "65a"}, 3, 0},
        {"leading letter", {"z", "a65"}, 3, 0},
        {"decimal point", {"z", "6.5"}, 3, 0},
        {"byte below '0'", {"z", "6/"}, 3, 0},
        {"byte above '9'", {"z", "6:"}, 3, 0},
        {"NUL inside",
         {"z", std::string("6\0"
                           "5",
                           3)},
         3,
         0},
        {"ARABIC-INDIC DIGIT FIVE", {"z", "\xD9\xA5"}, 3, 0},
        {"digit then U+0665", {"z", "6\xD9\xA5"}, 3, 0},
        {"fullwidth 65", {"z", "\xEF\xBC\x96\xEF\xBC\x95"}, 3, 0},
        {"2^63-1", {"z", "9223372036854775807"}, 3, 0},
        {"2^63", {"z", "9223372036854775808"}, 3, 0},
        {"2^63+65", {"z", "9223372036854775873"}, 3, 0},
        {"-2^63", {"z", "-9223372036854775808"}, 3, 0},
        {"-2^63-1", {"z", "-9223372036854775809"}, 3, 0},
        {"2^64+65 does not wrap to 65", {"z", "18446744073709551681"}, 3, 0},
        {"+2^64+65", {"z", "+18446744073709551681"}, 3, 0},
        {"-(2^64-65) does not wrap to 65", {"z", "-18446744073709551551"}, 3, 0},
        {"zeros then 2^64+65", {"z", zeros + "18446744073709551681"}, 3, 0},
        {"further arguments ignored", {"z", "65", "x", "-1", ""}, 0, 65},
        {"bad first argument, good second", {"z", "x", "65"}, 3, 0},
        {"empty first argument, good second", {"z", "", "65"}, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Word> words;
        // Each Word points into the strings of the table row, which outlive the call. The size
        // travels with the pointer, so a NUL inside is one more byte to refuse and not an end.
        for (const auto& w : c.words) words.push_back(Word{bytes(w), w.size()});
        key_watch::KeyArgument r = key_watch::parse_key_argument(words.data(), words.size());
        EXPECT_EQ(r.exit_status, c.exit_status);
        // A refused argument has no key code to compare; the 0 in those rows only fills the
        // column.
        if (c.exit_status == 0) {
            EXPECT_EQ(r.key_code, c.key_code);
        }
    }
}

// The low 16 bits only; the machine word with bits above them goes through the watcher's run
// (watcher_test.cpp), which is where such a word arrives.
TEST(KeyIsDown, OnlyBit15Counts) {
    // 0x0001 and 0x7FFF are non-zero and still mean up, so a plain test for non-zero would fail
    // here.
    const struct {
        const char* name;
        uint16_t result;
        bool down;
    } cases[] = {
        {"zero", 0x0000, false},    {"pressed since last call, up now", 0x0001, false},
        {"down", 0x8000, true},     {"down and pressed since last call", 0x8001, true},
        {"all bits", 0xFFFF, true}, {"all but bit 15", 0x7FFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_watch::key_is_down(c.result), c.down);
    }
}

TEST(KeyChangeTracker, WritesOneLinePerChangeStartingWithDown) {
    // Polled states, d = down and u = up, and every byte written for them.
    const struct {
        const char* polls;
        std::string written;
    } cases[] = {
        {"", ""},
        {"uuuuuu", ""},
        {"d", "DOWN\n"},
        {"dddddd", "DOWN\n"},
        {"uuudddduuuu", "DOWN\nUP\n"},
        {"dudu", "DOWN\nUP\nDOWN\nUP\n"},
        {"ddduuddduuud", "DOWN\nUP\nDOWN\nUP\nDOWN\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.polls);
        // Each row starts with a fresh tracker, which counts the key as up. That is why leading u
        // polls write nothing and the first line can only be DOWN.
        key_watch::KeyChangeTracker tracker;
        std::string written;
        for (const char* p = c.polls; *p; ++p) {
            bool down = *p == 'd';
            key_watch::Report r = tracker.observe(down);
            // A size of 0 means no change, and then the data pointer is not used. In uuudddduuuu
            // only the first d and the first u after the ds yield a report.
            if (r.size) written.append(reinterpret_cast<const char*>(r.data), r.size);
            // Holds after every poll, also one that wrote nothing, because an unchanged state has
            // already been reported or is the initial up.
            EXPECT_EQ(tracker.last_reported_down(), down);
        }
        EXPECT_EQ(written, c.written);
    }
}

TEST(KeyChangeTracker, ReportBytesOnTheWire) {
    key_watch::KeyChangeTracker tracker;
    // Both reports are read only after the second observe, so the bytes of the first have to
    // outlast the next call.
    key_watch::Report down = tracker.observe(true);
    key_watch::Report up = tracker.observe(false);
    // Spelled as numbers to pin the line end: a single 0x0A with no carriage return before it.
    EXPECT_EQ(std::vector<uint8_t>(down.data, down.data + down.size),
              (std::vector<uint8_t>{0x44, 0x4F, 0x57, 0x4E, 0x0A}));
    EXPECT_EQ(std::vector<uint8_t>(up.data, up.data + up.size), (std::vector<uint8_t>{0x55, 0x50, 0x0A}));
}

}  // namespace
