// crt_free.hpp: what a compiler may call in a program that has no C runtime.
#pragma once
#include <stddef.h>

// GCC and clang may emit calls to these whatever the flags; with no C runtime they are ours to give.
extern "C" void* memset(void* dst, int c, size_t n) {
    auto* d = static_cast<volatile unsigned char*>(dst);
    while (n--) *d++ = static_cast<unsigned char>(c);
    return dst;
}

extern "C" void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<volatile unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    while (n--) *d++ = *s++;
    return dst;
}
