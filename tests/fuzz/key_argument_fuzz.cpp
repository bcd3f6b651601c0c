// key_argument_fuzz.cpp: libFuzzer target: parse_key_argument against an exact decimal reference.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "key_watch.hpp"

using key_watch::Word;

namespace {

struct Expected {
    uint32_t exit_status;
    int key_code;
};

// Works on the digit string itself, so it is exact at any length: nothing is converted
// until at most three significant digits are left.
Expected reference(const uint8_t* p, size_t n) {
    size_t i = 0;
    bool minus = false;
    if (n > 0 && (p[0] == '+' || p[0] == '-')) {
        minus = p[0] == '-';
        i = 1;
    }
    if (i == n) return {3, 0};
    for (size_t k = i; k < n; ++k)
        if (p[k] < '0' || p[k] > '9') return {3, 0};
    if (minus) return {3, 0};  // zero or below
    while (i < n && p[i] == '0') ++i;
    const size_t digits = n - i;
    if (digits == 0 || digits > 3) return {3, 0};
    if (digits == 3 && std::memcmp(p + i, "255", 3) > 0) return {3, 0};
    int value = 0;
    for (; i < n; ++i) value = value * 10 + (p[i] - '0');
    return {0, value};
}

const uint8_t program_name[] = {'z', 'o', 'l', '.', 'e', 'x', 'e'};

void check(const uint8_t* arg, size_t n) {
    // The argument in a block of exactly its size, so that a read past it is reported.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
    if (n) std::memcpy(copy.get(), arg, n);
    const Expected want = reference(copy.get(), n);
    for (size_t count : {2, 3}) {
        std::unique_ptr<Word[]> words(new Word[count]);
        words[0] = Word{program_name, sizeof program_name};
        words[1] = Word{copy.get(), n};
        if (count == 3) words[2] = Word{program_name, 3};
        key_watch::KeyArgument got = key_watch::parse_key_argument(words.get(), count);
        if (got.exit_status != want.exit_status || (want.exit_status == 0 && got.key_code != want.key_code))
            fuzz::fail("parse_key_argument differs from the reference",
                       "argument " + fuzz::hex(copy.get(), n) + "(\"" +
                           std::string(reinterpret_cast<const char*>(copy.get()), n) + "\")\nwords " +
                           std::to_string(count) + "\nexpected status " + std::to_string(want.exit_status) + " key " +
                           std::to_string(want.key_code) + "\ngot status " + std::to_string(got.exit_status) + " key " +
                           std::to_string(got.key_code));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(data, size);
    // The same bytes read through a sign-and-digit alphabet reach long numbers and the
    // 64-bit limits far more often than raw bytes do.
    static const char alphabet[] = "0123456789+-00000";
    std::string mapped(size, '\0');
    for (size_t i = 0; i < size; ++i) mapped[i] = alphabet[data[i] % (sizeof alphabet - 1)];
    check(reinterpret_cast<const uint8_t*>(mapped.data()), size);

    // No argument: status 2 whatever follows in memory, read from blocks of exactly `count` words.
    for (size_t count : {0, 1}) {
        std::unique_ptr<Word[]> words(new Word[count]);
        if (count) words[0] = Word{data, size};
        key_watch::KeyArgument got = key_watch::parse_key_argument(words.get(), count);
        if (got.exit_status != 2)
            fuzz::fail("fewer than two words do not give status 2", std::to_string(count) + " words");
    }
    return 0;
}
