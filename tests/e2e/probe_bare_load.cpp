// Control for the library tests: loads a library by bare name, through the default search order, and says which one it
// got.
//
// probe_bare_load.exe [<library> [<procedure>]]   (the library defaults to user32.dll)
// Prints "planted" (the library exports fake_<name>_marker, as the planted fixtures do), "system",
// "none <error code> <the system's text for it>" when it cannot be loaded, or, given a procedure that
// the loaded library lacks, "missing <error code> <the system's text for it>"; all in UTF-8.
// It must import nothing from the library itself, or the loader would settle the question first.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* s, int n) {
    std::string out(static_cast<size_t>(n) * 3, '\0');
    out.resize(static_cast<size_t>(
        WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), static_cast<int>(out.size()), nullptr, nullptr)));
    return out;
}

// "<code> <text>" for the error; the system's text ends in a line break, and the caller compares the words only.
std::string error_words(DWORD error) {
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 512,
                             nullptr);
    while (n && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    return std::to_string(error) + " " + utf8(text, static_cast<int>(n));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring library = argc > 1 ? argv[1] : L"user32.dll";
    std::wstring stem = library.substr(0, library.find(L'.'));
    std::string out;
    HMODULE m = LoadLibraryW(library.c_str());
    if (!m) {
        out = "none " + error_words(GetLastError());
    } else if (argc > 2 && !GetProcAddress(m, utf8(argv[2], lstrlenW(argv[2])).c_str())) {
        out = "missing " + error_words(GetLastError());
    } else {
        std::string marker = "fake_" + utf8(stem.c_str(), static_cast<int>(stem.size())) + "_marker";
        out = GetProcAddress(m, marker.c_str()) ? "planted" : "system";
    }
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
    return 0;
}
