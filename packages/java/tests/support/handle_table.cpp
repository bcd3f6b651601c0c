// What a child of the Java suite inherited, as its own handle table shows it. Handles it made itself
// (the loader's, the C runtime's) are not inheritable; an inherited one keeps its flag. So it prints
// one line for each inheritable handle besides its own three standard handles,
//   inherited <value> <type> [pipe-read|pipe-write|file|other] [<name>]
// with the object's type as the system names it (File, Job, Process, Thread, Event, ...), and then
// "table-end <count>". Started as a plain ProcessBuilder child it shows what the app handed it;
// started as a helper, what the library did.
#include <windows.h>
#include <winternl.h>

#include <cstdio>

namespace {

// NtQueryObject's answers, with room for the names that follow them.
union Info {
    PUBLIC_OBJECT_BASIC_INFORMATION basic;
    PUBLIC_OBJECT_TYPE_INFORMATION type;
    UNICODE_STRING name;
    unsigned char bytes[4096];
};

void print_unicode(const UNICODE_STRING& s) {
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) {
        WCHAR c = s.Buffer[i];
        std::putchar(c > 32 && c < 127 ? static_cast<char>(c) : '?');
    }
}

}  // namespace

int main() {
    HANDLE own[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
    int count = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        HANDLE h = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(h, &flags) || !(flags & HANDLE_FLAG_INHERIT)) continue;
        if (h == own[0] || h == own[1] || h == own[2]) continue;
        ++count;
        static Info info;
        ULONG got = 0;
        std::printf("inherited 0x%lx ", static_cast<unsigned long>(value));
        if (NtQueryObject(h, ObjectTypeInformation, &info, sizeof info, &got) >= 0) {
            print_unicode(info.type.TypeName);
        } else {
            std::fputs("unknown", stdout);
        }
        const char* kind = "other";
        DWORD file_type = GetFileType(h);
        if (file_type == FILE_TYPE_PIPE) {
            // The direction by the access it was opened with: an anonymous pipe's read end has no write access.
            ACCESS_MASK access =
                NtQueryObject(h, ObjectBasicInformation, &info, sizeof info, &got) >= 0 ? info.basic.GrantedAccess : 0;
            kind = (access & FILE_WRITE_DATA) ? "pipe-write" : "pipe-read";
        } else if (file_type == FILE_TYPE_DISK || file_type == FILE_TYPE_CHAR) {
            kind = "file";
        }
        std::printf(" %s", kind);
        if (NtQueryObject(h, ObjectNameInformation, &info, sizeof info, &got) >= 0 && info.name.Length > 0) {
            std::putchar(' ');
            print_unicode(info.name);
        }
        std::putchar('\n');
    }
    std::printf("table-end %d\n", count);
    std::fflush(stdout);
    return 0;
}
