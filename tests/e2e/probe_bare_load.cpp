// Control for the library tests: loads user32.dll by bare name, through the default search order, and says which one it got.
// Prints "planted", "system", or "none <error code> <the system's text for it>" in UTF-8.
// It must import nothing from user32.dll itself, or the loader would settle the question first.
#include <windows.h>

int wmain() {
  char out[1200];
  HMODULE m = LoadLibraryW(L"user32.dll");
  if (m) {
    lstrcpyA(out, GetProcAddress(m, "fake_user32_marker") ? "planted" : "system");
  } else {
    DWORD error = GetLastError();
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 512,
                             nullptr);
    // The system's text ends in a line break; the caller compares the words only.
    while (n && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    lstrcpyA(out, "none ");
    int k = 5;
    char digits[12];
    int d = 0;
    do digits[d++] = static_cast<char>('0' + error % 10); while (error /= 10);
    while (d) out[k++] = digits[--d];
    out[k++] = ' ';
    k += WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out + k, static_cast<int>(sizeof out) - k,
                             nullptr, nullptr);
    out[k] = 0;
  }
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out, lstrlenA(out), &done, nullptr);
  return 0;
}
