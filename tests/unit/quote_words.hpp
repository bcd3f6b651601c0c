// quote_words.hpp: writes words as a command line by the splitting rules, choosing at random
// among the forms they allow, so that a test can split the line and expect the words back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Stretches are quoted or bare at any point (blanks always inside a stretch), and a literal
// quote is 2k+1 backslashes and a quote or, inside a stretch, """ (the doubled quote gives
// the quote and closes the stretch, the third reopens it).
// Random gives `uint32_t next(uint32_t bound)`, a number below bound.
template <class Random>
class CommandLineQuoter {
public:
    explicit CommandLineQuoter(Random& random) : random_(random) {}

    std::string line(const std::vector<std::string>& words) {
        std::string out = blanks(0);
        for (size_t i = 0; i < words.size(); ++i) {
            if (i) out += blanks(1);
            out += word(words[i]);
        }
        return out + blanks(0);
    }

private:
    uint32_t next(uint32_t bound) { return random_.next(bound); }

    std::string blanks(uint32_t at_least) {
        std::string s;
        for (uint32_t n = at_least + next(3); n; --n) s += next(2) ? ' ' : '\t';
        return s;
    }

    std::string word(const std::string& w) {
        if (w.empty()) return "\"\"";
        std::string out;
        size_t backslashes = 0;
        bool inside = false;
        // Pending backslashes before a quote that opens or closes are doubled.
        auto toggle = [&] {
            out.append(2 * backslashes, '\\');
            backslashes = 0;
            out += '"';
            inside = !inside;
        };
        for (char c : w) {
            const bool blank = c == ' ' || c == '\t';
            // Never a close and a reopen at one place: the two quotes would read as a doubled one.
            if (!inside && (blank || next(4) == 0))
                toggle();
            else if (inside && !blank && next(4) == 0)
                toggle();
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                if (inside && next(2)) {
                    out.append(2 * backslashes, '\\');
                    backslashes = 0;
                    out += "\"\"\"";
                } else {
                    out.append(2 * backslashes + 1, '\\');
                    backslashes = 0;
                    out += '"';
                }
            } else {
                out.append(backslashes, '\\');
                backslashes = 0;
                out += c;
            }
        }
        if (inside)
            toggle();
        else
            out.append(backslashes, '\\');
        return out;
    }

    Random& random_;
};
