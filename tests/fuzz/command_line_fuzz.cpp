// command_line_fuzz.cpp: libFuzzer target: split_command_line on arbitrary bytes, and words -> quoted line -> words.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "key_watch.hpp"
#include "quote_words.hpp"

using key_watch::Word;

namespace {

using Words = std::vector<std::string>;

std::string show_line(const std::string& line) {
    return "line " + fuzz::hex(reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

// Splits `line` with buffers of exactly the sizes the contract names: `out` of n bytes, or
// the line itself, and max_words words. Checks that every word lies in `out`, in order.
Words split(const std::string& line, size_t max_words, bool in_place) {
    const size_t n = line.size();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
    std::memcpy(buf.get(), line.data(), n);
    std::unique_ptr<uint8_t[]> separate(in_place ? nullptr : new uint8_t[n]);
    uint8_t* out = in_place ? buf.get() : separate.get();
    std::unique_ptr<Word[]> words(new Word[max_words]);
    size_t count = key_watch::split_command_line(buf.get(), n, out, words.get(), max_words);
    auto where = [&] {
        return show_line(line) + "\nmax_words " + std::to_string(max_words) + (in_place ? " in place" : "");
    };
    if (count > max_words) fuzz::fail("more words than max_words", where());
    Words result;
    const uint8_t* next = out;
    for (size_t i = 0; i < count; ++i) {
        const Word& w = words[i];
        if (w.data < next || w.data > out + n || w.size > size_t(out + n - w.data))
            fuzz::fail("word outside `out` or overlapping the one before", where() + "\nword " + std::to_string(i));
        next = w.data + w.size;
        result.emplace_back(reinterpret_cast<const char*>(w.data), w.size);
    }
    return result;
}

std::string show(const Words& words) {
    std::string r;
    for (const auto& w : words) r += "[" + fuzz::hex(reinterpret_cast<const uint8_t*>(w.data()), w.size()) + "] ";
    return r;
}

// The full split, the same in place, and every max_words cut-off a prefix of it.
Words check_split(const std::string& line) {
    // k words take at least 2k - 1 bytes: one each, and a blank between two.
    const size_t bound = (line.size() + 1) / 2;
    Words full = split(line, bound + 1, false);
    if (full.size() > bound) fuzz::fail("more words than the line has room for", show_line(line));
    if (split(line, bound + 1, true) != full) fuzz::fail("in-place split differs", show_line(line));
    std::vector<size_t> cuts;
    if (full.size() <= 12) {
        for (size_t k = 0; k <= full.size(); ++k) cuts.push_back(k);
    } else {
        cuts = {0, 1, 2, full.size() / 2, full.size() - 1, full.size()};
    }
    for (size_t k : cuts)
        for (bool in_place : {false, true}) {
            Words got = split(line, k, in_place);
            if (got != Words(full.begin(), full.begin() + k))
                fuzz::fail("max_words cut-off is not a prefix of the full split",
                           show_line(line) + "\nmax_words " + std::to_string(k) + "\nfull " + show(full) + "\ncut  " +
                               show(got));
        }
    return full;
}

// The quoting forms chosen by a small generator seeded from the input.
struct XorShift {
    uint32_t state;
    uint32_t next(uint32_t bound) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % bound;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    check_split(std::string(reinterpret_cast<const char*>(data), size));

    // Words from the input: byte 0 picks the quoting forms, the rest is words separated by NUL.
    if (size == 0) return 0;
    Words words;
    if (size > 1) {
        words.emplace_back();
        for (size_t i = 1; i < size; ++i) {
            if (data[i] == 0)
                words.emplace_back();
            else
                words.back() += char(data[i]);
        }
    }
    XorShift random{data[0] * 2654435761u | 1u};
    const std::string line = CommandLineQuoter(random).line(words);
    Words got = check_split(line);
    if (got != words)
        fuzz::fail("words -> line -> words changed the words",
                   "words " + show(words) + "\n" + show_line(line) + "\nsplit " + show(got));
    return 0;
}
