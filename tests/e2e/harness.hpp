// harness.hpp: the small pieces that the Windows parent programs of the end-to-end tests share.
#pragma once
#include <windows.h>

#include <string>

// Raw bytes to a handle, as the programs under test write them: no translation, no buffering.
inline void write_handle(HANDLE h, const std::string& text) {
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

// Bytes as lower-case hex, the form the test scripts compare exactly.
inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}
