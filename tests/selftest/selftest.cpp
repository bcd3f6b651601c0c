// selftest.exe: the end-to-end cases of both programs as one Windows program, for Wine here and
// for a real Windows machine, x64 and ARM64. Built without a C runtime, like the programs.
//
// selftest.exe [--list] [<filter>...] | --help | /?
//     runs every case whose name holds one of the filters, whatever the case of its letters (all
//     of them when none is given), against tarvel_foreground.exe and zol_ptt_hook.exe in its own
//     folder; one "PASS name", "FAIL name: why" or "SKIP name: why" line per case, figures on "# "
//     lines, then "N passed, N failed, N skipped". Exits 0 only when nothing failed; 2, running
//     nothing, when a filter matches no case; 4, running nothing, when injected input does not
//     reach this session.
// selftest.exe --window-program
//     the window that the probe cases put in the foreground, run from copies under other names.
// selftest.exe --bare-load-winmm
//     the planted-* control, run from copies: prints which winmm.dll a bare-name load gave.
// selftest.exe --held-input
//     prints which of the keys and buttons it presses are down, and where the cursor is.
//
// It writes only into a folder of its own under the user's temporary folder, marked as its own and
// removed at the end (or by the next run, if this one was killed); it presses only F13, F14 and
// code 255, and the left and X1 buttons only over a window of its own; every key and button it
// pressed is let go, and every process it started ended, on every way out, Ctrl+C included.
#define PSAPI_VERSION 2  // the K32 module procedures of kernel32, no psapi.dll
#include <windows.h>

#include "../e2e/parent.hpp"
#include "crt_free.hpp"
#include "registry.hpp"

// No C runtime runs the global constructors, and none is needed: every global starts as zero bytes.
// Nor are global destructors run, as the process ends with ExitProcess; the compiler's call that
// would register them is left with nothing to do.
extern "C" int atexit(void (*)()) { return 0; }

void* operator new(size_t n) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n); }
void* operator new[](size_t n) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n); }
void operator delete(void* p) noexcept { HeapFree(GetProcessHeap(), 0, p); }
void operator delete(void* p, size_t) noexcept { HeapFree(GetProcessHeap(), 0, p); }
void operator delete[](void* p) noexcept { HeapFree(GetProcessHeap(), 0, p); }
void operator delete[](void* p, size_t) noexcept { HeapFree(GetProcessHeap(), 0, p); }

namespace selftest {

namespace {

// --- stopping: Ctrl+C, Ctrl+Break or the console closing ends the cases before anything is
// cleaned up, and the clean-up runs once ---

// A stop sets parent.hpp's `stopping`, so that no child or press starts after it, and its
// `parent_wake`, so that every wait of a case ends. Case lines go out only while no stop has
// come: nothing is reported of a case cut short.
CRITICAL_SECTION output_lock;
volatile LONG output_closed = 0;

// A case's pause: cut short by a stop.
void pause(DWORD ms) { parent_sleep(ms); }

// UTF-8 to a console as text (its code page may be anything), to a file or pipe as bytes.
void emit(const char* s, size_t n) {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0, done = 0;
    if (!GetConsoleMode(h, &mode)) {
        WriteFile(h, s, static_cast<DWORD>(n), &done, nullptr);
        return;
    }
    static wchar_t wide[2048];
    while (n) {
        // Whole sequences only: a chunk never ends inside a character.
        size_t k = n < 1024 ? n : 1024;
        while (k < n && k && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        const int w = MultiByteToWideChar(CP_UTF8, 0, s, static_cast<int>(k), wide, 2048);
        if (w > 0) WriteConsoleW(h, wide, static_cast<DWORD>(w), &done, nullptr);
        s += k;
        n -= k;
    }
}

}  // namespace

void write_out(const char* s, size_t n) {
    EnterCriticalSection(&output_lock);
    if (!output_closed) emit(s, n);
    LeaveCriticalSection(&output_lock);
}

namespace {

// Older headers lack it; the system ignores what it does not know, and the plain timer stands in.
constexpr DWORD high_resolution_timer = 0x2;

// --- bounds, each from a documented figure ---
// A program's start: about a second under Wine, tens of seconds under arm64 Wine's emulation,
// and several times that on a busy 2-core machine beside other Wine sessions.
const DWORD start_ms = 60000;
// A line after its input: a poll every 6 ms, plus up to 50 ms in which Wine may still report a
// key as it was; the rest is room for a busy or emulated machine.
const DWORD line_ms = 10000;
// "Nothing more came": 50 of the watcher's 6 ms polls. Only a fault can pass a slow machine here.
const DWORD quiet_ms = 300;
// "Still running": about 160 polls after its first.
const DWORD running_ms = 1000;
// The watcher's pause between polls.
const LONGLONG period_us = 6000;

// --- text ---

Line& add_utf8(Line& l, const wchar_t* w, size_t n) {
    char buf[1024];
    int got =
        WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n < 300 ? n : 300), buf, sizeof buf, nullptr, nullptr);
    return l.add(buf, got > 0 ? static_cast<size_t>(got) : 0);
}

// --- where things are ---

WText self_path, self_dir, probe_path, watcher_path, work_dir;
HWND foreground_at_start = nullptr;

// --- input: only keys that type nothing and start nothing, and clicks in our own window ---

// F13 and F14: no keyboard has them, and no program acts on them.
const int key_watched = 0x7C, key_other = 0x7D;
// --- the work folder: made by us, under the user's temporary folder, and removed at the end ---
// It holds a mark naming the run that made it (process id and start time), so that a later run
// can tell a folder that a killed run left from one of a run still going, and from a folder of
// anyone else's, which it never touches.

const wchar_t* const work_prefix = L"desktop-native-selftest-";
const wchar_t* const mark_name = L"\\selftest-run.mark";
const char mark_magic[] = "desktop-native-helpers self-test work folder ";

// "<magic><pid> <start time>" of a process, as the mark holds it.
bool mark_of(DWORD pid, HANDLE process, Line& l) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    l.add(mark_magic).number(pid).add(" ");
    l.number(static_cast<long long>((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime));
    return true;
}

__attribute__((noinline)) bool write_mark(const WText& dir) {
    Line l;
    if (!mark_of(GetCurrentProcessId(), GetCurrentProcess(), l)) return false;
    WText path = dir;
    path.add(mark_name);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool ok = WriteFile(f, l.bytes, static_cast<DWORD>(l.n), &done, nullptr) && done == l.n;
    CloseHandle(f);
    return ok;
}

// Whether `dir` holds our mark, of a run that is no longer running.
__attribute__((noinline)) bool left_by_a_stopped_run(const WText& dir) {
    WText path = dir;
    path.add(mark_name);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    char bytes[128];
    DWORD got = 0;
    const bool read = ReadFile(f, bytes, sizeof bytes, &got, nullptr);
    CloseHandle(f);
    const size_t magic = sizeof mark_magic - 1;
    if (!read || got <= magic || got >= sizeof bytes || !same_bytes(bytes, magic, mark_magic, magic)) return false;
    DWORD pid = 0;
    size_t i = magic;
    for (; i < got && bytes[i] >= '0' && bytes[i] <= '9'; ++i) pid = pid * 10 + static_cast<DWORD>(bytes[i] - '0');
    if (i == magic || i == got || bytes[i] != ' ') return false;
    // Its run is still going when a process of that id started at that time still runs.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    Line now;
    const bool same = mark_of(pid, process, now) && same_bytes(now.bytes, now.n, bytes, got) &&
                      WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return !same;
}

// Whether `dir` holds anything but the entries named in `but` (nullptr-ended).
bool holds_more_than(const WText& dir, const wchar_t* const* but) {
    WText pattern = dir;
    pattern.add(L"\\*");
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) return false;
    bool more = false;
    do {
        bool named = false;
        for (const wchar_t* const* b = but; *b; ++b) named = named || same_wide(fd.cFileName, *b);
        more = !named;
    } while (!more && FindNextFileW(f, &fd));
    FindClose(f);
    return more;
}

// A folder and what it holds; a link inside is removed, never followed. A work folder's mark goes
// last, so that what cannot be removed yet (a file still in use) is still recognised as ours.
void remove_tree(const WText& dir, bool work_folder = false) {
    WText pattern = dir;
    pattern.add(L"\\*");
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            if (same_wide(fd.cFileName, L".") || same_wide(fd.cFileName, L"..")) continue;
            if (work_folder && same_wide(fd.cFileName, mark_name + 1)) continue;
            WText path = dir;
            path.put(L'\\').add(fd.cFileName);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                if (!RemoveDirectoryW(path.c_str())) DeleteFileW(path.c_str());
            } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(path);
            } else {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(f, &fd));
        FindClose(f);
    }
    if (work_folder) {
        const wchar_t* const left[] = {L".", L"..", mark_name + 1, nullptr};
        if (holds_more_than(dir, left)) return;
        WText mark = dir;
        mark.add(mark_name);
        DeleteFileW(mark.c_str());
    }
    RemoveDirectoryW(dir.c_str());
}

bool temp_folder(WText& t) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (!n || n > MAX_PATH) return false;
    t.add(temp);
    return true;
}

// Removes the work folders that killed runs left; says which.
__attribute__((noinline)) void sweep_stopped_runs() {
    WText temp;
    if (!temp_folder(temp)) return;
    WText pattern = temp;
    pattern.add(work_prefix).add(L"*");
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) return;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        WText dir = temp;
        dir.add(fd.cFileName);
        if (!left_by_a_stopped_run(dir)) continue;
        remove_tree(dir, true);
        Line l;
        add_utf8(l.add("# removed the work folder of a run that was stopped: "), dir.c_str(), dir.n).print();
    } while (FindNextFileW(f, &fd));
    FindClose(f);
}

__attribute__((noinline)) bool make_work_dir() {
    WText temp;
    if (!temp_folder(temp)) return false;
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        work_dir = temp;
        work_dir.add(work_prefix);
        Line id;
        id.number(GetCurrentProcessId()).add("-").number(attempt);
        for (size_t i = 0; i < id.n; ++i) work_dir.put(static_cast<wchar_t>(id.bytes[i]));
        // A folder that is already there is not ours, whoever made it.
        if (CreateDirectoryW(work_dir.c_str(), nullptr)) {
            if (write_mark(work_dir)) return true;
            RemoveDirectoryW(work_dir.c_str());
            work_dir.n = 0;
            return false;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    work_dir.n = 0;
    return false;
}

// Every folder on the way to `path` under the work folder.
void make_parents(const WText& path) {
    WText part;
    for (size_t i = 0; i < path.n; ++i) {
        if ((path.s[i] == L'\\') && i > work_dir.n) CreateDirectoryW(part.c_str(), nullptr);
        part.put(path.s[i]);
    }
}

// A copy of `from` at work\<relative>; its full path.
WText copy_to_work(const WText& from, const wchar_t* relative) {
    WText to = work_dir;
    to.put(L'\\').add(relative);
    make_parents(to);
    CopyFileW(from.c_str(), to.c_str(), FALSE);
    return to;
}

// --- window programs of our own, under the names the probe must print ---

class WindowProgram : public ::WindowProgram {
public:
    // A copy of this program at work\<relative>, started as the window program, its window in the
    // foreground. false with r's reason when it could not be done.
    bool start(const wchar_t* relative, Result& r) {
        WText exe = copy_to_work(self_path, relative);
        WText line = quoted(exe);
        line.add(L" --window-program");
        switch (show(exe, line, nullptr, CREATE_NO_WINDOW, start_ms)) {
            case Shown::ok:
                return true;
            case Shown::not_started:
                r.fail().add("cannot start the window program, error ").number(error);
                return false;
            case Shown::no_window:
                r.fail().add("the window program showed no window");
                return false;
            case Shown::not_foreground:
                r.skip().add("the system did not let our window take the foreground");
                return false;
        }
        return false;
    }
};

// Whether this system lets us read another process's modules: our own window program imports
// user32.dll, so it must show it. arm64 Wine, for one, does not.
int modules_visible = -1;

// false when it ended or, where another process's modules can be read, never polled.
bool wait_until_watching(Child& c, DWORD timeout_ms) {
    if (modules_visible < 0) {
        WindowProgram probe_of_modules;
        Result ignored;
        modules_visible = probe_of_modules.start(L"module check.exe", ignored) && probe_of_modules.child.has_user32();
    }
    if (!modules_visible) return !c.exited_within(0);
    return c.wait_for_user32(timeout_ms);
}

LRESULT CALLBACK window_proc(HWND h, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        // Handled here, so that no click of ours turns into a command for anything else.
        case WM_XBUTTONDOWN:
        case WM_XBUTTONUP:
        case WM_APPCOMMAND:
            return TRUE;
    }
    return DefWindowProcW(h, message, w, l);
}

[[noreturn]] void window_program() {
    HINSTANCE self = GetModuleHandleW(nullptr);
    WNDCLASSW c{};
    c.lpfnWndProc = window_proc;
    c.hInstance = self;
    c.lpszClassName = L"selftest_window";
    c.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&c);
    HWND h = CreateWindowExW(0, L"selftest_window", L"self-test window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 400,
                             300, nullptr, nullptr, self, nullptr);
    SetForegroundWindow(h);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    ExitProcess(0);
}

// --- the watcher ---

WText spaced_watcher;  // a copy in "dir with spaces"

// A fault in the watcher's output so far: "" when it is DOWN, UP, DOWN, ... and nothing else.
bool alternates(const char* out, size_t n, Line& fault) {
    size_t downs = 0, ups = 0;
    for (size_t at = 0; at < n;) {
        const bool want_down = downs == ups;
        const char* word = want_down ? "DOWN\n" : "UP\n";
        const size_t k = want_down ? 5 : 3;
        if (at + k > n || !same_bytes(out + at, k, word, k)) {
            fault.add("at byte ").number(static_cast<long long>(at)).add(" ");
            fault.text(out + at, n - at < 8 ? n - at : 8).add(" in place of ").add(want_down ? "DOWN" : "UP");
            return false;
        }
        ++(want_down ? downs : ups);
        at += k;
    }
    return true;
}

void expect_bytes(Result& r, const char* what, const char* got, size_t got_n, const char* want, size_t want_n) {
    if (same_bytes(got, got_n, want, want_n)) return;
    r.fail().add(what).add(" ").text(got, got_n).add(", want ").text(want, want_n);
}

const char* cycle = "DOWN\nUP\n";
char* pairs(int n) {
    static char bytes[8 * 16 + 1];
    for (int i = 0; i < n * 8 && i < 8 * 16; ++i) bytes[i] = cycle[i % 8];
    return bytes;
}

// Watcher argument table: exit status 2 (no key argument) or 3 (not a key code 1-255), or the
// code it watches, shown by a press and release of that code (F13 is 124; 1 is the left button,
// clicked in our own window; 255 has no key).
struct StatusRow {
    const char* name;
    bool spaced;
    const wchar_t* line;
    int exit_status, vk;
};
const StatusRow status_rows[] = {
    {"no-argument", false, L"\"{exe}\"", 2, 0},
    {"empty-command-line", false, L"", 2, 0},
    {"program-name-runs-on-past-its-quote", false, L"\"{exe}\"65", 2, 0},
    {"empty-argument", false, L"\"{exe}\" \"\"", 3, 0},
    {"empty-argument-then-65", false, L"\"{exe}\" \"\" 65", 3, 0},
    {"zero", false, L"\"{exe}\" 0", 3, 0},
    {"256", false, L"\"{exe}\" 256", 3, 0},
    {"minus-zero", false, L"\"{exe}\" -0", 3, 0},
    {"minus-one", false, L"\"{exe}\" -1", 3, 0},
    {"plus-alone", false, L"\"{exe}\" +", 3, 0},
    {"underscore", false, L"\"{exe}\" 6_5", 3, 0},
    {"hex-prefix", false, L"\"{exe}\" 0x41", 3, 0},
    {"trailing-letter", false, L"\"{exe}\" 65a", 3, 0},
    {"decimal-point", false, L"\"{exe}\" 6.5", 3, 0},
    {"quoted-leading-space", false, L"\"{exe}\" \" 65\"", 3, 0},
    {"quoted-inner-space", false, L"\"{exe}\" \"6 5\"", 3, 0},
    {"escaped-quote-is-literal", false, L"\"{exe}\" \\\"65", 3, 0},
    {"fullwidth-digits", false, L"\"{exe}\" \xFF16\xFF15", 3, 0},
    {"two-to-the-64-plus-65", false, L"\"{exe}\" 18446744073709551681", 3, 0},
    {"two-to-the-64-plus-124", false, L"\"{exe}\" 18446744073709551740", 3, 0},
    {"unquoted-path-with-spaces", true, L"{exe} 124", 3, 0},
    {"one", false, L"\"{exe}\" 1", 0, 1},
    {"255", false, L"\"{exe}\" 255", 0, 255},
    {"plus-124", false, L"\"{exe}\" +124", 0, 124},
    {"leading-zeros", false, L"\"{exe}\" 0124", 0, 124},
    {"plus-leading-zeros-255", false, L"\"{exe}\" +0255", 0, 255},
    {"forty-zeros-then-124", false, L"\"{exe}\" 0000000000000000000000000000000000000000124", 0, 124},
    {"extra-arguments-ignored", false, L"\"{exe}\" 124 extra \"args\" 0 -1", 0, 124},
    {"quoted-argument", false, L"\"{exe}\" \"124\"", 0, 124},
    {"quote-inside-argument", false, L"\"{exe}\" 12\"4\"", 0, 124},
    {"tab-separated", false, L"\"{exe}\"\t124\t", 0, 124},
    {"quoted-path-with-spaces", true, L"\"{exe}\" 124", 0, 124},
};

// --- presses at the pace of a person, held to the watcher's 6 ms poll ---

// A press of ours is held 90 ms and followed by 90 ms up: quicker than a person's tap (about
// 100 ms), and fifteen of the watcher's 6 ms polls, so that a watcher polling as it must sees
// each one even on a busy machine, and the exact lines are the claim.
const DWORD hold_ms = 90, gap_ms = 90;

// Mouse presses land only in our own window: the cursor is over it and nothing is above it.
bool click_lands_in_ours(int vk, Result& r) {
    if (!is_mouse(vk)) return true;
    const char* why = click_refused(aimed_window);
    if (!why) return true;
    r.fail().add("no click, as it would not land in our own window: ").add(why);
    return false;
}

// The first press of a run also waits for the watcher's start: it is held until its DOWN has come
// (a key already down is reported at the first poll), then as long again as a timed one.
bool first_press(Child& c, int vk, Result& r) {
    const size_t before = static_cast<size_t>(c.out.n);
    if (!click_lands_in_ours(vk, r)) return false;
    if (!inject(vk, true)) {
        r.fail().add("SendInput refused the first press");
        return false;
    }
    if (!c.out.wait_for(before + 5, start_ms)) {
        r.fail().add("no DOWN within ").number(start_ms).add(" ms of the first press");
        return false;
    }
    pause(hold_ms);
    inject(vk, false);
    if (!c.out.wait_for(before + 8, line_ms)) {
        r.fail().add("no UP within ").number(line_ms).add(" ms of the first release");
        return false;
    }
    pause(gap_ms);
    return true;
}

// Down for `hold` ms, then up for `gap` ms, whatever the watcher writes meanwhile.
bool timed_press(int vk, DWORD hold, DWORD gap, Result& r) {
    if (!click_lands_in_ours(vk, r)) return false;
    if (!inject(vk, true)) {
        r.fail().add("SendInput refused a press");
        return false;
    }
    pause(hold);
    inject(vk, false);
    pause(gap);
    return true;
}

// The exact lines, once `want_n` bytes have come (bounded) and then nothing more for a while.
void expect_lines(Child& c, Result& r, const char* what, const char* want, size_t want_n) {
    c.out.wait_for(want_n, line_ms);
    pause(quiet_ms);
    expect_bytes(r, what, c.out.bytes, static_cast<size_t>(c.out.n), want, want_n);
}

// "Still running": it has not ended of itself.
void expect_running(Child& c, Result& r) {
    if (c.exited_within(running_ms)) r.fail().add("the watcher ended with status ").number(c.status());
}

bool aim_at(WindowProgram& window, int vk, Result& r);

void run_status(int row, Result& r) {
    const StatusRow& s = status_rows[row];
    const WText& exe = s.spaced ? spaced_watcher : watcher_path;
    WindowProgram window;
    if (!aim_at(window, s.vk, r)) return;
    Child c;
    if (DWORD error = c.start(exe, with_path(s.line, exe), Handles::pipes)) {
        r.fail().add("cannot start the watcher, error ").number(error);
        return;
    }
    if (s.exit_status) {
        if (!c.exited_within(start_ms))
            r.fail().add("still running, want exit status ").number(s.exit_status);
        else if (c.status() != static_cast<DWORD>(s.exit_status))
            r.fail().add("exit status ").number(c.status()).add(", want ").number(s.exit_status);
        c.end();
        expect_bytes(r, "standard output", c.out.bytes, static_cast<size_t>(c.out.n), "", 0);
    } else {
        if (first_press(c, s.vk, r) && timed_press(s.vk, hold_ms, gap_ms, r)) expect_lines(c, r, "wrote", pairs(2), 16);
        expect_running(c, r);
        c.end();
        release_held_input();
    }
    expect_bytes(r, "standard error", c.err.bytes, static_cast<size_t>(c.err.n), "", 0);
}

bool start_watching(Child& c, const wchar_t* line, Handles handles, Result& r, DWORD out_size = 0) {
    if (DWORD error = c.start(watcher_path, with_path(line, watcher_path), handles, out_size)) {
        r.fail().add("cannot start the watcher, error ").number(error);
        return false;
    }
    if (!wait_until_watching(c, start_ms)) {
        Line& l = r.fail();
        if (c.exited_within(0))
            l.add("the watcher ended with status ").number(c.status());
        else
            l.add("the watcher never made its first poll");
        return false;
    }
    return true;
}

// The first press, of the watched key, waits for the watcher's start; then `count` timed presses
// of `vk`. Holds and gaps stay well above the 50 ms for which Wine may keep reporting a key as
// before.
struct PressRow {
    const char* name;
    const wchar_t* line;
    int vk, count;
    DWORD hold, gap;
    bool reported;
};
const PressRow press_rows[] = {
    {"key-f13-alternates", L"\"{exe}\" 124", key_watched, 4, hold_ms, gap_ms, true},
    {"long-hold-one-pair-each", L"\"{exe}\" 124", key_watched, 2, 300, 150, true},
    {"other-key-unreported", L"\"{exe}\" 124", key_other, 2, hold_ms, gap_ms, false},
    {"leading-zeros-watch-f13", L"\"{exe}\" 0124", key_watched, 2, hold_ms, gap_ms, true},
    {"mouse-left-button-1", L"\"{exe}\" 1", 1, 2, hold_ms, gap_ms, true},
    {"mouse-x-button-5", L"\"{exe}\" 5", 5, 2, hold_ms, gap_ms, true},
    {"code-255", L"\"{exe}\" +0255", 255, 2, hold_ms, gap_ms, true},
};

// Mouse buttons are clicked in the middle of our own window, and the cursor put back after.
bool aim_at(WindowProgram& window, int vk, Result& r) {
    if (!is_mouse(vk)) return true;
    if (!window.start(L"click target.exe", r)) return false;
    if (!aim_cursor_at(window.hwnd)) {
        r.fail().add("cannot put the cursor in our window");
        return false;
    }
    return true;
}

void run_presses(int row, Result& r) {
    const PressRow& p = press_rows[row];
    WindowProgram window;
    if (!aim_at(window, p.vk, r)) return;
    Child c;
    if (start_watching(c, p.line, Handles::pipes, r) && first_press(c, p.reported ? p.vk : key_watched, r)) {
        bool pressed = true;
        for (int i = 0; pressed && i < p.count; ++i) pressed = timed_press(p.vk, p.hold, p.gap, r);
        const int want = p.reported ? p.count + 1 : 1;
        if (pressed) expect_lines(c, r, "wrote", pairs(want), static_cast<size_t>(8 * want));
        expect_running(c, r);
    }
    c.end();
    release_held_input();
    expect_bytes(r, "standard error", c.err.bytes, static_cast<size_t>(c.err.n), "", 0);
}

// A key held before the start is reported at the watcher's first poll, which comes before its
// first pause: so its DOWN comes about as soon after the start as a program of ours can start and
// write at all. The reference is the probe, started the same way, from the start to its end (it
// writes its one line and ends); the bound is that, a quarter more for the difference between two
// programs' starts (which an emulated machine widens), and two of the watcher's polls, each the
// least of three runs, in the same case. A watcher that waits before its first poll, or that takes the
// first poll as the state to compare later ones with, is over it.
const int start_runs = 3;

// The probe's start to its end, in microseconds; 0 where it did not end.
LONGLONG probe_start_us(Result& r) {
    Child c;
    const LONGLONG begin = now_us();
    if (DWORD error = c.start(probe_path, quoted(probe_path), Handles::pipes)) {
        r.fail().add("cannot start the probe, error ").number(error);
        return 0;
    }
    const bool ended = c.exited_within(start_ms);
    const LONGLONG took = now_us() - begin;
    c.end();
    if (!ended) r.fail().add("the probe did not end within ").number(start_ms).add(" ms");
    return ended ? took : 0;
}

// One start with the key held: DOWN, then, a timed hold after it, UP and nothing more. How long
// after the start the DOWN came, 0 where it did not.
LONGLONG held_start(Result& r) {
    inject(key_watched, true);
    pause(100);
    Child c;
    const LONGLONG begin = now_us();
    if (DWORD error = c.start(watcher_path, with_path(L"\"{exe}\" 124", watcher_path), Handles::pipes)) {
        r.fail().add("cannot start the watcher, error ").number(error);
        inject(key_watched, false);
        return 0;
    }
    LONGLONG arrived = 0;
    const bool down = c.out.wait_for(5, start_ms, &arrived);
    pause(hold_ms);
    const size_t while_held = static_cast<size_t>(c.out.n);
    inject(key_watched, false);
    c.out.wait_for(while_held + 3, line_ms);
    pause(quiet_ms);
    expect_running(c, r);
    c.end();
    expect_bytes(r, "while held it wrote", c.out.bytes, while_held, "DOWN\n", 5);
    expect_bytes(r, "after the release", c.out.bytes + while_held, static_cast<size_t>(c.out.n) - while_held, "UP\n",
                 3);
    expect_bytes(r, "standard error", c.err.bytes, static_cast<size_t>(c.err.n), "", 0);
    return down ? arrived - begin : 0;
}

LONGLONG least(LONGLONG a, LONGLONG b) { return !a ? b : b && b < a ? b : a; }

void run_held(int, Result& r) {
    LONGLONG probe = 0, watcher = 0;
    for (int i = 0; i < start_runs && !r.failed; ++i) {
        probe = least(probe, probe_start_us(r));
        if (!r.failed) watcher = least(watcher, held_start(r));
    }
    if (r.failed || !probe || !watcher) return;
    static Line l;
    l.add("# start, least of ").number(start_runs).add(": the probe's start to its end ").ms(probe);
    l.add(" ms; the watcher's start to its DOWN for a key held before it ").ms(watcher).add(" ms").print();
    const LONGLONG bound = probe + probe / 4 + 2 * period_us;
    if (watcher > bound)
        r.fail()
            .add("DOWN came ")
            .ms(watcher)
            .add(" ms after the start, over the bound of ")
            .ms(bound)
            .add(" ms (the probe's start to its end and a quarter more, and two 6 ms polls)");
}

void run_no_handles(int, Result& r) {
    Child c;
    if (!start_watching(c, L"\"{exe}\" 124", Handles::none, r)) return;
    for (int i = 0; i < 3; ++i) timed_press(key_watched, hold_ms, gap_ms, r);
    expect_running(c, r);
}

void run_closed_pipe(int, Result& r) {
    Child c;
    if (!start_watching(c, L"\"{exe}\" 124", Handles::output_unread, r)) return;
    // The first press is held until its DOWN has come, which may wait for the watcher's start.
    inject(key_watched, true);
    c.out.read_now(5, start_ms);
    pause(hold_ms);
    inject(key_watched, false);
    c.out.read_now(3, line_ms);
    expect_bytes(r, "before the close it wrote", c.out.bytes, static_cast<size_t>(c.out.n), cycle, 8);
    c.out.close();
    for (int i = 0; i < 3; ++i) timed_press(key_watched, hold_ms, gap_ms, r);
    expect_running(c, r);
}

// --- a full pipe: the watcher's output on a small pipe that we stop reading, then read again ---

// Bit 0 of GetAsyncKeyState: the key went down since anyone last asked. Where the system keeps it
// for all processes (Wine does), a poll of the watcher clears it, so a bit still set long after a
// press says that the watcher has not polled since.
bool pressed_since_last_poll(int vk) { return GetAsyncKeyState(vk) & 1; }

struct PlainWriter {
    HANDLE pipe;
    int lines;
    volatile LONG completed;
    static DWORD WINAPI run(void* p) {
        auto* self = static_cast<PlainWriter*>(p);
        for (int i = 0; i < self->lines; ++i) {
            DWORD done = 0;
            if (!WriteFile(self->pipe, i % 2 ? "UP\n" : "DOWN\n", i % 2 ? 3 : 5, &done, nullptr)) break;
            InterlockedExchangeAdd(&self->completed, static_cast<LONG>(done));
        }
        return 0;
    }
};

struct FullPipe {
    bool done = false, setup_failed = false;
    Line setup_why;
    DWORD plain_queued = 0, unread = 0, unread_after = 0;
    int presses = 0;
    bool control_bit = true, bit_while_full = false, bit_after_resume = true, running = false;
    char* drained = new char[4096];
    size_t drained_n = 0;
    char after[64];
    size_t after_n = 0;
    char err[256];
    size_t err_n = 0;
};
FullPipe* full_pipe;

// What a plain writer gets queued in a pipe of `size` bytes that nobody reads, once it stops.
DWORD plain_writer_queued(DWORD size) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &sa, size)) return 0;
    PlainWriter w{write, static_cast<int>(size / 4 + 4), 0};
    HANDLE thread = CreateThread(nullptr, 0, PlainWriter::run, &w, 0, nullptr);
    DWORD queued = 0, completed = 0;
    // Stopped: the same figures for 300 ms on end, the writer still inside a WriteFile.
    for (int same = 0; same < 6 && WaitForSingleObject(thread, 50) == WAIT_TIMEOUT;) {
        DWORD q = 0;
        PeekNamedPipe(read, nullptr, 0, nullptr, &q, nullptr);
        const DWORD c = static_cast<DWORD>(w.completed);
        same = q == queued && c == completed ? same + 1 : 0;
        queued = q;
        completed = c;
    }
    CloseHandle(read);  // the writer's pending write fails, and it ends
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(write);
    return queued;
}

void full_pipe_run() {
    FullPipe& f = *full_pipe;
    f.done = true;
    const DWORD size = 64;
    f.plain_queued = plain_writer_queued(size);
    Child c;
    Result r;
    if (!start_watching(c, L"\"{exe}\" 124", Handles::output_unread, r, size)) {
        f.setup_failed = true;
        f.setup_why.add(r.why.bytes, r.why.n);
        return;
    }
    auto grows_to = [&](DWORD bytes) {
        // A line not there a second after its input: the watcher is stuck in a write. The first
        // may wait for the watcher's start.
        const DWORD bound = f.presses == 0 ? start_ms : running_ms;
        for (ULONGLONG deadline = GetTickCount64() + bound; GetTickCount64() < deadline; pause(5))
            if (c.out.unread() >= bytes) return true;
        return false;
    };
    const DWORD hold = 70, gap = 70;
    for (bool flowing = true; flowing && f.presses < 1000; ++f.presses) {
        const DWORD at = c.out.unread();
        inject(key_watched, true);
        flowing = grows_to(at + 5);
        pause(hold);
        inject(key_watched, false);
        flowing = flowing && grows_to(at + 8);
        pause(gap);
        if (f.presses == 0) f.control_bit = pressed_since_last_poll(key_watched);
    }
    f.unread = c.out.unread();
    for (int i = 0; i < 5; ++i) timed_press(key_watched, hold, gap, r);
    pause(quiet_ms);
    f.unread_after = c.out.unread();
    f.bit_while_full = pressed_since_last_poll(key_watched);
    c.out.read_now(f.unread_after, running_ms);
    f.drained_n = static_cast<size_t>(c.out.n);
    for (size_t i = 0; i < f.drained_n && i < 4096; ++i) f.drained[i] = c.out.bytes[i];
    // A DOWN left waiting has its UP still to come, for the release made while the pipe was full.
    const bool up_owed = f.drained_n >= 5 && same_bytes(f.drained + f.drained_n - 5, 5, "DOWN\n", 5);
    c.out.read_now(up_owed ? 3 : 0, line_ms);
    inject(key_watched, true);
    c.out.read_now(5, line_ms);
    f.bit_after_resume = pressed_since_last_poll(key_watched);
    pause(hold);
    inject(key_watched, false);
    c.out.read_now(3, line_ms);
    pause(quiet_ms);  // room for a line written twice
    c.out.read_now(0, 0);
    f.after_n = 0;
    for (size_t i = f.drained_n; i < static_cast<size_t>(c.out.n) && f.after_n < sizeof f.after; ++i)
        f.after[f.after_n++] = c.out.bytes[i];
    f.running = !c.exited_within(0);
    c.end();
    for (LONG i = 0; i < c.err.n && f.err_n < sizeof f.err; ++i) f.err[f.err_n++] = c.err.bytes[i];
}

const char* full_pipe_names[] = {"writes-stop-at-the-buffer", "no-polls-while-blocked",
                                 "resumes-polling-and-alternates"};
const char* name_full_pipe(int row) { return full_pipe_names[row]; }

void run_full_pipe(int row, Result& r) {
    if (!full_pipe) full_pipe = new FullPipe;
    FullPipe& f = *full_pipe;
    if (!f.done) full_pipe_run();
    if (f.setup_failed) {
        r.fail().add(f.setup_why.bytes, f.setup_why.n);
        return;
    }
    // A write that waited is no fault: nothing may come on standard error for it.
    expect_bytes(r, "standard error", f.err, f.err_n, "", 0);
    if (row == 0) {
        // Writes stop where a plain writer's stop, stay there, and hold every line before in order.
        if (f.unread != f.plain_queued || f.unread_after != f.unread)
            r.fail().add("a plain writer queued ").number(f.plain_queued).add(" bytes; the watcher ").number(f.unread);
        if (f.unread_after != f.unread) r.fail().add("then ").number(f.unread_after).add(" after 5 more presses");
        Line fault;
        if (!alternates(f.drained, f.drained_n, fault)) r.fail().add("drained: ").add(fault.bytes, fault.n);
    } else if (row == 1) {
        if (f.control_bit) {
            r.skip().add("this system does not share the pressed-since bit between processes");
            return;
        }
        if (!f.bit_while_full) r.fail().add("the watcher polled while its write waited");
    } else {
        static char want[16];
        size_t want_n = 0;
        const bool up_owed = f.drained_n >= 5 && same_bytes(f.drained + f.drained_n - 5, 5, "DOWN\n", 5);
        const char* w = up_owed ? "UP\nDOWN\nUP\n" : "DOWN\nUP\n";
        while (w[want_n]) want[want_n] = w[want_n], ++want_n;
        expect_bytes(r, "after the read it wrote", f.after, f.after_n, want, want_n);
        if (!f.control_bit && f.bit_after_resume) r.fail().add("no poll after the read");
        if (!f.running) r.fail().add("the watcher ended");
    }
}

// --- a short soak of the watcher: many press and release cycles, each line waited for, so that
// it checks the exact alternation over a long run whatever the machine's load; the fixed-time
// presses above and release-latency hold it to its poll ---

const int soak_cycles = 100;

// Down until its DOWN has come and `hold` ms more, then up until its UP has come and `gap` more.
bool waited_press(Child& c, DWORD hold, DWORD gap, int index, Result& r) {
    const size_t before = static_cast<size_t>(c.out.n);
    const DWORD bound = index == 0 ? start_ms : line_ms;  // the first may wait for the start
    if (!inject(key_watched, true) || !c.out.wait_for(before + 5, bound)) {
        r.fail().add("no DOWN within ").number(bound).add(" ms of press ").number(index);
        return false;
    }
    pause(hold);
    inject(key_watched, false);
    if (!c.out.wait_for(before + 8, line_ms)) {
        r.fail().add("no UP within ").number(line_ms).add(" ms of release ").number(index);
        return false;
    }
    pause(gap);
    return true;
}

void run_watcher_soak(int, Result& r) {
    Child c;
    if (!start_watching(c, L"\"{exe}\" 124", Handles::pipes, r)) return;
    unsigned seed = 2024;
    auto spread = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<DWORD>((seed >> 16) % 11);
    };
    int cycles = 0;
    for (; cycles < soak_cycles; ++cycles) {
        // Each release 20 to 30 ms after its DOWN came, each press as long after its UP: uneven,
        // so that they fall at every point of the 6 ms poll.
        if (!waited_press(c, 20 + spread(), 20 + spread(), cycles, r)) break;
        if (static_cast<size_t>(c.out.n) != static_cast<size_t>(8 * (cycles + 1))) {
            r.fail().add("after cycle ").number(cycles).add(" it had written ").number(c.out.n).add(" bytes");
            break;
        }
    }
    pause(quiet_ms);
    const bool running = !c.exited_within(0);
    c.end();
    Line fault;
    if (!alternates(c.out.bytes, static_cast<size_t>(c.out.n), fault)) r.fail().add(fault.bytes, fault.n);
    if (!running) r.fail().add("the watcher ended with status ").number(c.status());
    expect_bytes(r, "standard error", c.err.bytes, static_cast<size_t>(c.err.n), "", 0);
}

// --- latency: the watcher against a poller of our own with the same 6 ms period, in the same
// presses ---

// Wine's version, "" where it is not Wine: Debian 12's Wine 8 lets every thread see a key go
// down only when its own key-state cache is refreshed, at most every 50 ms or so, where later
// Wines and Windows show it within a poll. Releases come within a poll everywhere.
const char* wine_version() {
    using Version = const char*(CDECL*)();
    auto v = reinterpret_cast<Version>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
    return v ? v() : "";
}
bool under_wine_8() {
    const char* v = wine_version();
    return v[0] == '8' && v[1] == '.';
}
const LONGLONG wine_8_down_us = 50000;

struct Poller {
    volatile LONG stop = 0;
    volatile LONGLONG down_us = 0, up_us = 0;
    volatile LONG armed = 0;  // set once the key was seen down; the next up is stamped
    static DWORD WINAPI run(void* p) {
        auto* self = static_cast<Poller*>(p);
        HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, high_resolution_timer, TIMER_ALL_ACCESS);
        while (!self->stop) {
            const bool down = GetAsyncKeyState(key_watched) & 0x8000;
            if (down && !self->armed) {
                self->down_us = now_us();
                self->armed = 1;
            }
            if (!down && self->armed) {
                self->up_us = now_us();
                self->armed = 0;
            }
            LARGE_INTEGER due;
            due.QuadPart = -period_us * 10;
            if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
                WaitForSingleObject(timer, INFINITE);
            else
                Sleep(6);
        }
        if (timer) CloseHandle(timer);
        return 0;
    }
};

void sort(LONGLONG* v, int n) {
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
            const LONGLONG x = v[j];
            v[j] = v[j - 1];
            v[j - 1] = x;
        }
}

// The q-th hundredth of a sorted series.
LONGLONG at(const LONGLONG* v, int n, int q) { return v[(n - 1) * q / 100]; }

void figures(Line& l, const char* who, const LONGLONG* v, int n) {
    l.add(who).add(" 10th ").ms(at(v, n, 10)).add(", median ").ms(at(v, n, 50)).add(", 90th ").ms(at(v, n, 90));
    l.add(", max ").ms(v[n - 1]).add(" ms");
}

// A release is seen at the watcher's next poll, so over many releases at every point of its pause
// its latencies spread evenly over one period: from the 10th to the 90th hundredth, 4.8 ms at 6
// ms, 9.6 ms at 12. Whatever else a release goes through (SendInput, the wake of a thread on a
// busy machine, the watcher's write and our read) shifts both ends alike, and our own poller,
// at 6 ms in the same releases, goes through all of it but the pipe. So the bound is on that
// spread: the poller's and half a period more, 7.8 ms when the poller's is 4.8, which a 12 ms
// poll (9.6) exceeds and a 6 ms one, on a machine as busy as you like, meets.
const LONGLONG spread_over_poller_us = period_us / 2;
// The median, too, in case a watcher is slow in some other way: the poller's and two periods.
const LONGLONG median_over_poller_us = 2 * period_us;

struct Latencies {
    static const int count = 100;
    LONGLONG watcher_up[count], poller_up[count], watcher_down[count], poller_down[count];
};
Latencies* latencies;

void run_latency(int, Result& r) {
    if (!latencies) latencies = new Latencies;
    Latencies& t = *latencies;
    const int count = Latencies::count;
    Child c;
    if (!start_watching(c, L"\"{exe}\" 124", Handles::pipes, r)) return;
    Poller poller;
    HANDLE thread = CreateThread(nullptr, 0, Poller::run, &poller, 0, nullptr);
    int done = 0;
    unsigned seed = 12345;
    for (; done < count; ++done) {
        seed = seed * 1103515245u + 12345u;
        const size_t before = static_cast<size_t>(c.out.n);
        poller.down_us = 0;
        LONGLONG sent = now_us(), arrived = 0;
        inject(key_watched, true);
        if (!c.out.wait_for(before + 5, done ? line_ms : start_ms, &arrived)) {
            r.fail().add("no DOWN for press ").number(done);
            break;
        }
        for (ULONGLONG d = GetTickCount64() + line_ms; !poller.armed && GetTickCount64() < d;) pause(1);
        t.watcher_down[done] = arrived - sent;
        t.poller_down[done] = poller.down_us ? poller.down_us - sent : 0;
        pause(20 + (seed >> 16) % 31);
        poller.up_us = 0;
        sent = now_us();
        inject(key_watched, false);
        if (!c.out.wait_for(before + 8, line_ms, &arrived)) {
            r.fail().add("no UP for release ").number(done);
            break;
        }
        for (ULONGLONG d = GetTickCount64() + line_ms; !poller.up_us && GetTickCount64() < d;) pause(1);
        t.watcher_up[done] = arrived - sent;
        t.poller_up[done] = poller.up_us ? poller.up_us - sent : 0;
        pause(40 + (seed >> 8) % 41);
    }
    poller.stop = 1;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    c.end();
    Line fault;
    if (!alternates(c.out.bytes, static_cast<size_t>(c.out.n), fault)) r.fail().add(fault.bytes, fault.n);
    if (done < count) return;
    LONGLONG* series[] = {t.watcher_up, t.poller_up, t.watcher_down, t.poller_down};
    for (LONGLONG* v : series) sort(v, count);
    static Line l;
    l.add("# release latency over ").number(count).add(" releases: ");
    figures(l, "watcher", t.watcher_up, count);
    figures(l.add("; our own 6 ms poller"), "", t.poller_up, count);
    l.print();
    l.add("# press latency over ").number(count).add(" presses: ");
    figures(l, "watcher", t.watcher_down, count);
    figures(l.add("; our own 6 ms poller"), "", t.poller_down, count);
    l.print();
    const LONGLONG spread = at(t.watcher_up, count, 90) - at(t.watcher_up, count, 10);
    const LONGLONG poller_spread = at(t.poller_up, count, 90) - at(t.poller_up, count, 10);
    if (spread > poller_spread + spread_over_poller_us)
        r.fail()
            .add("release latencies spread ")
            .ms(spread)
            .add(" ms from the 10th to the 90th hundredth, over the bound of ")
            .ms(poller_spread + spread_over_poller_us)
            .add(" ms (our own 6 ms poller's ")
            .ms(poller_spread)
            .add(" ms and half a period): the watcher polls less often than every 6 ms");
    const LONGLONG median = at(t.watcher_up, count, 50),
                   median_bound = at(t.poller_up, count, 50) + median_over_poller_us;
    if (median > median_bound)
        r.fail()
            .add("median release latency ")
            .ms(median)
            .add(" ms, over the bound of ")
            .ms(median_bound)
            .add(" ms (our own poller's median and two 6 ms periods)");
    // A press: the same, but under Wine 8 the watcher and our poller each see a key go down only
    // when their own cache is refreshed, up to some 50 ms apart.
    const LONGLONG down_allowance = under_wine_8() ? wine_8_down_us : 0;
    const LONGLONG down = at(t.watcher_down, count, 50),
                   down_bound = at(t.poller_down, count, 50) + median_over_poller_us + down_allowance;
    if (down > down_bound) {
        r.fail().add("median press latency ").ms(down).add(" ms, over the bound of ").ms(down_bound);
        r.why.add(" ms (our own poller's median and two 6 ms periods")
            .add(down_allowance ? ", and 50 ms under Wine 8)" : ")");
    }
}

// --- the probe ---

WText probe_elsewhere;  // a copy of the probe under a non-ASCII path

struct ProbeRun {
    DWORD status = 0;
    bool ended = false;
    Child c;
};

// Runs the probe to its end with pipes; false, with r's reason, when it did not end.
bool run_probe(ProbeRun& p, const WText& exe, const wchar_t* args, Result& r, Handles handles = Handles::pipes,
               HANDLE console = nullptr, const wchar_t* dir = nullptr) {
    WText line = quoted(exe);
    if (args) line.put(L' ').add(args);
    if (DWORD error = p.c.start(exe, line, handles, 0, console, handles == Handles::none ? DETACHED_PROCESS : 0, dir)) {
        r.fail().add("cannot start the probe, error ").number(error);
        return false;
    }
    if (!p.c.exited_within(start_ms)) {
        r.fail().add("the probe did not end within ").number(start_ms).add(" ms");
        return false;
    }
    p.status = p.c.status();
    p.c.end();
    return true;
}

void expect_clean(Result& r, ProbeRun& p, const char* want) {
    if (p.status) r.fail().add("exit status ").number(p.status);
    expect_bytes(r, "printed", p.c.out.bytes, static_cast<size_t>(p.c.out.n), want, length(want));
    expect_bytes(r, "standard error", p.c.err.bytes, static_cast<size_t>(p.c.err.n), "", 0);
}

// Window program file name (UTF-8; "\\" makes a folder) | the exact bytes the probe must print.
struct NameRow {
    const char* name;
    const char* file;
    const char* want;
};
const NameRow name_rows[] = {
    {"ascii", "NOTEPAD.EXE", "notepad.exe"},
    {"already-lower-case", "plain tool.exe", "plain tool.exe"},
    {"latin-umlaut", "ÄPFEL.EXE", "äpfel.exe"},
    {"greek-small-sigma-not-final", "ΟΔΟΣ.EXE", "οδοσ.exe"},
    {"kelvin-sign-two-bytes-shorter",
     "\xe2\x84\xaa"
     "ELVIN.EXE",
     "kelvin.exe"},
    {"dotted-capital-i", "İSTANBUL.EXE", "istanbul.exe"},
    {"capital-sharp-s", "STRAẞE.EXE", "straße.exe"},
    {"surrogate-pair",
     "\xf0\x90\x90\x80"
     ".EXE",
     "\xf0\x90\x90\xa8"
     ".exe"},
    {"leading-space-after-directory", "ÜBER DIR\\ My Tool.exe", "my tool.exe"},
    {"leading-no-break-space",
     "\xc2\xa0"
     "NBSP.EXE",
     "nbsp.exe"},
    {"ideographic-spaces-around",
     "\xe3\x80\x80"
     "WIDE.EXE\xe3\x80\x80",
     "wide.exe"},
    {"zero-width-space-kept",
     "\xe2\x80\x8b"
     "ZW.EXE",
     "\xe2\x80\x8b"
     "zw.exe"},
};
const char* name_name(int row) { return name_rows[row].name; }

void run_pipe_name(int row, Result& r) {
    WindowProgram w;
    if (!w.start(from_utf8(name_rows[row].file).c_str(), r)) return;
    ProbeRun p;
    if (!run_probe(p, probe_elsewhere, nullptr, r)) return;
    expect_clean(r, p, name_rows[row].want);
}

// Raw command-line text after the program name: none of it may change the answer.
struct ExtraRow {
    const char* name;
    const wchar_t* args;
};
WText long_argument;
const ExtraRow extra_rows[] = {
    {"words-and-quotes", L"extra \"two words\" \\\" --flag"},
    {"unterminated-quote", L"\"unterminated \\\\"},
    {"long", nullptr},
};
const char* extra_name(int row) { return extra_rows[row].name; }

void run_extra(int row, Result& r) {
    WindowProgram w;
    if (!w.start(L"ÄPFEL.EXE", r)) return;
    ProbeRun p;
    if (!run_probe(p, probe_path, extra_rows[row].args ? extra_rows[row].args : long_argument.c_str(), r)) return;
    expect_clean(r, p, "äpfel.exe");
}

// No foreground window at all: Wine has none once the foreground program ends; Windows gives the
// foreground to another window at once, so there the case cannot be set up.
void run_no_foreground(int, Result& r) {
    WindowProgram w;
    if (!w.start(L"ÄPFEL.EXE", r)) return;
    w.end();
    // Wine takes a moment to let the foreground go, longer under emulation.
    for (ULONGLONG d = GetTickCount64() + 10000; GetForegroundWindow() && GetTickCount64() < d;) pause(30);
    if (GetForegroundWindow()) {
        r.skip().add("another window took the foreground when ours ended");
        return;
    }
    ProbeRun p;
    if (!run_probe(p, probe_path, nullptr, r)) return;
    expect_clean(r, p, "");
}

// No standard handles at all, and no console: it still ends with status 0.
void run_probe_no_handles(int, Result& r) {
    WindowProgram w;
    if (!w.start(L"ÄPFEL.EXE", r)) return;
    ProbeRun p;
    if (!run_probe(p, probe_path, nullptr, r, Handles::none)) return;
    if (p.status) r.fail().add("exit status ").number(p.status);
}

// The console: the probe's output is a console screen buffer of ours, read back cell by cell.
const NameRow console_rows[] = {
    {"latin-umlaut", "ÄPFEL.EXE", "äpfel.exe"},
    {"greek-small-sigma-not-final", "ΟΔΟΣ.EXE", "οδοσ.exe"},
    {"kelvin-sign-two-bytes-shorter",
     "\xe2\x84\xaa"
     "ELVIN.EXE",
     "kelvin.exe"},
    {"zero-width-space-kept",
     "\xe2\x80\x8b"
     "ZW.EXE",
     "\xe2\x80\x8b"
     "zw.exe"},
};
const char* console_name(int row) { return console_rows[row].name; }
bool console_allocated = false;

void run_console(int row, Result& r) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    auto make_buffer = [&] {
        return CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                         CONSOLE_TEXTMODE_BUFFER, nullptr);
    };
    HANDLE buffer = make_buffer();
    // Run without a console of its own (Wine gives a program started from a file none that it may
    // add to), the self-test takes a fresh one, once.
    if (buffer == INVALID_HANDLE_VALUE && !console_allocated) {
        // AllocConsole points the standard handles at the new console: ours stay where they were.
        const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        HANDLE saved[3];
        for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(which[i]);
        FreeConsole();
        console_allocated = AllocConsole();
        for (int i = 0; i < 3; ++i) SetStdHandle(which[i], saved[i]);
        buffer = make_buffer();
    }
    if (buffer == INVALID_HANDLE_VALUE) {
        r.fail().add("no console screen buffer, error ").number(GetLastError());
        return;
    }
    COORD size{200, 5};
    SetConsoleScreenBufferSize(buffer, size);
    WindowProgram w;
    if (w.start(from_utf8(console_rows[row].file).c_str(), r)) {
        ProbeRun p;
        if (run_probe(p, probe_path, nullptr, r, Handles::console, buffer)) {
            wchar_t cells[200];
            DWORD got = 0;
            ReadConsoleOutputCharacterW(buffer, cells, 200, COORD{0, 0}, &got);
            while (got && cells[got - 1] == L' ') --got;
            CONSOLE_SCREEN_BUFFER_INFO info{};
            GetConsoleScreenBufferInfo(buffer, &info);
            const WText want = from_utf8(console_rows[row].want);
            bool same = got == want.n;
            for (DWORD i = 0; same && i < got; ++i) same = cells[i] == want.s[i];
            if (!same) add_utf8(r.fail().add("the console shows '"), cells, got).add("'");
            // No line end: the cursor stays on the first row, just after the name.
            if (info.dwCursorPosition.Y != 0 || static_cast<size_t>(info.dwCursorPosition.X) != want.n)
                r.fail()
                    .add("cursor at column ")
                    .number(info.dwCursorPosition.X)
                    .add(" row ")
                    .number(info.dwCursorPosition.Y);
            if (p.status) r.fail().add("exit status ").number(p.status);
            expect_bytes(r, "standard error", p.c.err.bytes, static_cast<size_t>(p.c.err.n), "", 0);
        }
    }
    CloseHandle(buffer);
}

// --- planted libraries: a user32.dll and a winmm.dll beside the exe and in the current directory ---
// The stand-ins (tests/fixtures/fake_*.cpp, our machine type, in our resources) leave
// "<their path>.loaded" when loaded. Copies run from planted\beside with planted\clean as their
// current directory, and from planted\clean with planted\cwd as it.

const int plant_user32 = 101, plant_winmm = 102;

bool write_resource(int id, const WText& path) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
    HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) return false;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const DWORD size = SizeofResource(nullptr, found);
    const bool ok = WriteFile(f, bytes, size, &done, nullptr) && done == size;
    CloseHandle(f);
    return ok;
}

WText in_work(const wchar_t* relative) {
    WText w = work_dir;
    w.put(L'\\').add(relative);
    return w;
}

// The control's name, which the Wine suite gives its own library overrides.
const wchar_t* const control_name = L"planted_control.exe";

int plants_ready = 0;  // 1 made, -1 could not be made
bool make_plants() {
    if (plants_ready) return plants_ready == 1;
    const wchar_t* const copies[][2] = {
        {L"planted\\beside\\tarvel_foreground.exe", L"planted\\clean\\tarvel_foreground.exe"},
        {L"planted\\beside\\zol_ptt_hook.exe", L"planted\\clean\\zol_ptt_hook.exe"},
        {L"planted\\beside\\planted_control.exe", L"planted\\clean\\planted_control.exe"},
    };
    const WText* const from[] = {&probe_path, &watcher_path, &self_path};
    bool ok = true;
    for (int i = 0; i < 3; ++i)
        for (const wchar_t* to : copies[i])
            ok = ok && GetFileAttributesW(copy_to_work(*from[i], to).c_str()) != INVALID_FILE_ATTRIBUTES;
    CreateDirectoryW(in_work(L"planted\\cwd").c_str(), nullptr);
    const wchar_t* const user32[] = {L"planted\\beside\\user32.dll", L"planted\\cwd\\user32.dll"};
    const wchar_t* const winmm[] = {L"planted\\beside\\winmm.dll", L"planted\\cwd\\winmm.dll"};
    for (int i = 0; i < 2; ++i)
        ok = ok && write_resource(plant_user32, in_work(user32[i])) && write_resource(plant_winmm, in_work(winmm[i]));
    plants_ready = ok ? 1 : -1;
    return ok;
}

const wchar_t* const markers[] = {L"planted\\beside\\user32.dll.loaded", L"planted\\beside\\winmm.dll.loaded",
                                  L"planted\\cwd\\user32.dll.loaded", L"planted\\cwd\\winmm.dll.loaded"};

// Which stand-ins were loaded since the last call, and their marks removed.
void take_markers(Line& l) {
    for (const wchar_t* m : markers) {
        const WText path = in_work(m);
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        add_utf8(l.add(l.n ? ", " : ""), m, lstrlenW(m) - 7);
        DeleteFileW(path.c_str());
    }
}

// selftest.exe --bare-load-winmm: loads winmm.dll by bare name through the default search order
// and says which one came. Only winmm: we import user32.dll, so our loader has settled that one.
[[noreturn]] void bare_load_winmm() {
    HMODULE m = LoadLibraryW(L"winmm.dll");
    const char* out = !m ? "none" : GetProcAddress(m, "fake_winmm_marker") ? "planted" : "system";
    write_out(out, length(out));
    ExitProcess(0);
}

// selftest.exe --held-input: which of the keys and buttons that the cases press the system holds
// down now, and where the cursor is; for a check that a stopped run let everything go.
[[noreturn]] void held_input() {
    static Line l;
    l.add("held:");
    const int vks[] = {key_watched, key_other, 255, 1, 5};
    const char* const names[] = {"F13", "F14", "255", "left", "X1"};
    bool any = false;
    for (int i = 0; i < 5; ++i)
        if (GetAsyncKeyState(vks[i]) & 0x8000) {
            l.add(" ").add(names[i]);
            any = true;
        }
    if (!any) l.add(" none");
    POINT at{};
    GetCursorPos(&at);
    l.add("; cursor at ").number(at.x).add(",").number(at.y).print();
    ExitProcess(0);
}

enum class Planted { control, probe, watcher };
struct PlantRow {
    const char* name;
    Planted program;
    bool in_cwd;
};
const PlantRow plant_rows[] = {
    {"control-winmm-beside-the-exe", Planted::control, false},
    {"control-winmm-in-the-current-directory", Planted::control, true},
    {"probe-not-beside-the-exe", Planted::probe, false},
    {"probe-not-in-the-current-directory", Planted::probe, true},
    {"watcher-not-beside-the-exe", Planted::watcher, false},
    {"watcher-not-in-the-current-directory", Planted::watcher, true},
};

Line loaded;  // which stand-ins a run loaded; a global, as a frame holds few lines

void run_planted_control(const WText& exe, const WText& cwd, bool in_cwd, Result& r) {
    ProbeRun c;
    if (!run_probe(c, exe, L"--bare-load-winmm", r, Handles::pipes, nullptr, cwd.c_str())) return;
    const char* out = c.c.out.bytes;
    const size_t n = static_cast<size_t>(c.c.out.n);
    const bool planted = same_bytes(out, n, "planted", 7);
    take_markers(loaded);
    if (!planted && !same_bytes(out, n, "system", 6)) r.fail().add("the control printed ").text(out, n);
    // Taken, it is the one plant of its row that left its mark; not taken, none did.
    const char* want_mark = !planted ? "" : in_cwd ? "planted\\cwd\\winmm.dll" : "planted\\beside\\winmm.dll";
    if (!same_bytes(loaded.bytes, loaded.n, want_mark, length(want_mark)))
        r.fail()
            .add("it printed ")
            .text(out, n)
            .add(", and the plants that left a mark are ")
            .text(loaded.bytes, loaded.n);
    if (c.status) r.fail().add("exit status ").number(c.status);
    expect_bytes(r, "standard error", c.c.err.bytes, static_cast<size_t>(c.c.err.n), "", 0);
    // "system" on Windows for the current directory, searched after the system directory, and
    // under Wine without overrides, which prefers its builtin libraries.
    static Line l[2];
    l[in_cwd].add("# planted control, winmm.dll ").add(in_cwd ? "in the current directory" : "beside the exe");
    l[in_cwd].add(planted ? ": taken" : ": not taken, the system's").print();
}

void run_planted_probe(const WText& exe, const WText& cwd, Result& r) {
    // Its answer is the real user32's: the stand-in would name the probe itself.
    WindowProgram w;
    if (!w.start(L"PLANTED TARGET.EXE", r)) return;
    ProbeRun run;
    if (!run_probe(run, exe, nullptr, r, Handles::pipes, nullptr, cwd.c_str())) return;
    expect_clean(r, run, "planted target.exe");
}

void run_planted_watcher(const WText& exe, const WText& cwd, Result& r) {
    // The stand-in's every-key-down would give one DOWN and no UP.
    Child c;
    if (DWORD error = c.start(exe, with_path(L"\"{exe}\" 124", exe), Handles::pipes, 0, nullptr, 0, cwd.c_str())) {
        r.fail().add("cannot start the watcher, error ").number(error);
        return;
    }
    if (first_press(c, key_watched, r) && timed_press(key_watched, hold_ms, gap_ms, r))
        expect_lines(c, r, "wrote", pairs(2), 16);
    expect_running(c, r);
    c.end();
    release_held_input();
    expect_bytes(r, "standard error", c.err.bytes, static_cast<size_t>(c.err.n), "", 0);
}

void run_planted(int row, Result& r) {
    const PlantRow& p = plant_rows[row];
    if (!make_plants()) {
        r.fail().add("cannot set up the planted folders");
        return;
    }
    WText exe = in_work(p.in_cwd ? L"planted\\clean\\" : L"planted\\beside\\");
    const WText cwd = in_work(p.in_cwd ? L"planted\\cwd" : L"planted\\clean");
    take_markers(loaded);
    loaded.n = 0;
    if (p.program == Planted::control) {
        run_planted_control(exe.add(control_name), cwd, p.in_cwd, r);
        return;
    }
    if (p.program == Planted::probe)
        run_planted_probe(exe.add(L"tarvel_foreground.exe"), cwd, r);
    else
        run_planted_watcher(exe.add(L"zol_ptt_hook.exe"), cwd, r);
    take_markers(loaded);
    if (loaded.n) r.fail().add("loaded ").add(loaded.bytes, loaded.n);
}

#include "moved_cases.hpp"

const Group groups[] = {
    {"status", sizeof status_rows / sizeof *status_rows, [](int row) { return status_rows[row].name; }, run_status},
    {"presses", sizeof press_rows / sizeof *press_rows, [](int row) { return press_rows[row].name; }, run_presses},
    {"held-before-start-reported-at-once", 1, nullptr, run_held},
    {"no-standard-handles-keeps-running", 1, nullptr, run_no_handles},
    {"closed-pipe-keeps-running", 1, nullptr, run_closed_pipe},
    {"full-pipe", 3, name_full_pipe, run_full_pipe},
    {"watcher-soak", 1, nullptr, run_watcher_soak},
    {"release-latency", 1, nullptr, run_latency},
    {"probe-pipe", sizeof name_rows / sizeof *name_rows, name_name, run_pipe_name},
    {"probe-extra-arguments", 3, extra_name, run_extra},
    {"no-foreground-window", 1, nullptr, run_no_foreground},
    {"probe-no-standard-handles", 1, nullptr, run_probe_no_handles},
    {"probe-console", sizeof console_rows / sizeof *console_rows, console_name, run_console},
    {"probe-soak-two-windows", 1, nullptr, run_probe_soak},
    {"desktop-foreground", 1, nullptr, run_desktop_foreground},
    {"probe-soak-every-window-named", 1, nullptr, run_probe_soak_every_window},
    {"planted", sizeof plant_rows / sizeof *plant_rows, [](int row) { return plant_rows[row].name; }, run_planted},
};

// Whatever a case left: a key down, the cursor moved.
void between_cases() { release_held_input(); }

HANDLE cleaned_event = nullptr;  // set once the clean-up has run
volatile LONG clean_up_claimed = 0;
volatile LONG interrupted = 0;  // by Ctrl+C, Ctrl+Break or the console closing

// Every way out, once: keys let go, every child ended (the job stays open until we end, so no
// later start can escape it), the cursor and the foreground given back, the work folder removed.
void clean_up() {
    if (InterlockedCompareExchange(&clean_up_claimed, 1, 0)) {
        WaitForSingleObject(cleaned_event, 30000);
        return;
    }
    parent_stop();
    // Ended, and then their files let go: a moment after the last of them.
    for (int i = 0; parent_job && i < 100; ++i) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (!QueryInformationJobObject(parent_job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
            !info.ActiveProcesses)
            break;
        Sleep(50);
    }
    Sleep(100);
    if (foreground_at_start && IsWindow(foreground_at_start)) SetForegroundWindow(foreground_at_start);
    for (int i = 0; work_dir.n && i < 20; ++i) {
        remove_tree(work_dir, true);
        if (GetFileAttributesW(work_dir.c_str()) == INVALID_FILE_ATTRIBUTES) break;
        Sleep(250);
    }
    SetEvent(cleaned_event);
}

// On its own thread: the cases are stopped first (each wait wakes, no start or press follows),
// the main thread cleans up as on any way out, and only then does the process end. Should the
// main thread not get there in time (a closing console gives its handlers only a short time), the clean-up
// runs here; it runs once either way.
BOOL WINAPI on_ctrl(DWORD) {
    EnterCriticalSection(&output_lock);
    output_closed = 1;  // nothing more of a case cut short
    LeaveCriticalSection(&output_lock);
    InterlockedExchange(&interrupted, 1);
    InterlockedExchange(&stopping, 1);
    SetEvent(parent_wake);
    if (WaitForSingleObject(cleaned_event, 3000) != WAIT_OBJECT_0) clean_up();
    const char text[] =
        "stopped: every key and button it pressed is let go, every program it started has ended, and its work "
        "folder is removed\n";
    emit(text, sizeof text - 1);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

Args args;

// The exit status of a run that could not press anything here, apart from 1 (a case failed).
const int no_input_status = 4;

// Whether a key that SendInput presses is seen down here, within seconds: where it is not (a
// session with no interactive desktop, a locked screen), every press of every case would wait
// for its bound in vain. F14, let go at once. Wine 8 may take some 50 ms to show a key going down.
bool input_reaches_this_session() {
    const bool sent = inject(key_other, true);
    bool seen = false;
    for (ULONGLONG d = GetTickCount64() + 2000; sent && !seen && GetTickCount64() < d && !stopping; pause(10))
        seen = GetAsyncKeyState(key_other) & 0x8000;
    inject(key_other, false);
    pause(100);
    return seen;
}

// Started by a double-click, the self-test is the one process of its console, which closes with
// it: the results are kept on screen until a key is pressed. Not when either end is redirected.
bool own_console() {
    DWORD list[2], mode = 0;
    return GetConsoleProcessList(list, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

void wait_for_a_key() {
    const char text[] = "\nPress any key to close this window.\n";
    emit(text, sizeof text - 1);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    FlushConsoleInputBuffer(in);  // the keys that the cases pressed while this window was in front
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(in, &record, 1, &got) || !got) return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
    }
}

void say(const char* s) {
    Line l;
    l.add(s).print();
}

const char usage[] =
    "usage: selftest.exe [--list] [<filter>...]\n"
    "\n"
    "Runs the end-to-end cases of tarvel_foreground.exe and zol_ptt_hook.exe, which must be in the\n"
    "same folder: one line \"PASS <case>\", \"FAIL <case>: <why>\" or \"SKIP <case>: <why>\" each, figures\n"
    "on lines starting \"# \", then \"N passed, N failed, N skipped\". Exit status 0 when no case\n"
    "failed, 1 when one did, 2 for a command line it cannot take, 4 when injected input does not\n"
    "reach this session (nothing run), and 0xC000013A when stopped by Ctrl+C.\n"
    "\n"
    "  <filter>     run only the cases whose names contain it, whatever the case of its letters\n"
    "               (status- and STATUS- alike); with several, the cases that match any of them.\n"
    "               A filter that matches no case is an error: nothing runs, exit status 2,\n"
    "               and every such filter is named.\n"
    "  --list       name the cases (those the filters match) without running them.\n"
    "  --help, /?   this text.\n"
    "\n"
    "While it runs, it presses F13 and F14, the unassigned key code 255, and the left and the first\n"
    "extra (X1) mouse buttons, the buttons only over a window of its own: an app bound to one of\n"
    "them, a push-to-talk key above all, acts on those presses. Leave the machine alone meanwhile.\n"
    "Ctrl+C stops it at any point: what it pressed is let go, what it started is ended, and its\n"
    "work folder under %TEMP% is removed. A folder that a killed run left is removed by the next.\n";

int run() {
    split(GetCommandLineW(), args);
    bool list = false;
    const wchar_t* filters[most_filters];
    int filter_count = 0;
    for (int i = 1; i < args.count; ++i) {
        if (same_wide(args.word[i], L"--window-program")) window_program();
        if (same_wide(args.word[i], L"--bare-load-winmm")) bare_load_winmm();
        if (same_wide(args.word[i], L"--held-input")) held_input();
        if (same_wide(args.word[i], L"--list")) {
            list = true;
        } else if (same_wide(args.word[i], L"--help") || same_wide(args.word[i], L"/?") ||
                   same_wide(args.word[i], L"-h")) {
            emit(usage, sizeof usage - 1);
            return 0;
        } else if (args.word[i][0] == L'-' || args.word[i][0] == L'/') {
            static Line l;
            add_utf8(l.add("selftest.exe: no option "), args.word[i], static_cast<size_t>(lstrlenW(args.word[i])));
            l.add("; selftest.exe --help tells what it takes").print();
            return 2;
        } else if (filter_count == most_filters) {
            say("selftest.exe: at most 64 filters");
            return 2;
        } else {
            filters[filter_count++] = args.word[i];
        }
    }
    const int group_count = sizeof groups / sizeof *groups;
    // Every filter must match a case: a mistyped one beside a good one would drop its cases unseen.
    const Counts matching = run_all(groups, group_count, filters, filter_count, true, between_cases, nullptr, false);
    int unmatched = 0;
    static Line none;
    for (int i = 0; i < filter_count; ++i) {
        if (matching.hit[i]) continue;
        add_utf8(none.add(unmatched++ ? ", \"" : "\""), filters[i], static_cast<size_t>(lstrlenW(filters[i])))
            .add("\"");
    }
    if (unmatched) {
        static Line l;
        l.add("selftest.exe: no case name contains ").add(none.bytes, none.n);
        l.add("; nothing was run; selftest.exe --list names them all").print();
        return 2;
    }
    if (list) return run_all(groups, group_count, filters, filter_count, true, between_cases, nullptr).matched ? 0 : 2;

    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (!n || n >= MAX_PATH) return 2;
    self_path.add(path);
    self_dir = self_path;
    size_t cut = self_dir.n;
    while (cut && self_dir.s[cut - 1] != L'\\') --cut;
    self_dir.cut(cut);
    probe_path = self_dir;
    probe_path.add(L"tarvel_foreground.exe");
    watcher_path = self_dir;
    watcher_path.add(L"zol_ptt_hook.exe");
    if (GetFileAttributesW(probe_path.c_str()) == INVALID_FILE_ATTRIBUTES ||
        GetFileAttributesW(watcher_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        say("FAIL selftest-setup: tarvel_foreground.exe and zol_ptt_hook.exe must be in the self-test's own folder");
        return 1;
    }
    parent_init();
    parent_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    cleaned_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!parent_wake || !cleaned_event || !kill_on_close_job()) {
        say("FAIL selftest-setup: cannot make a kill-on-close job for the programs it starts");
        return 1;
    }
    foreground_at_start = GetForegroundWindow();
    sweep_stopped_runs();
    // Before anything is made: from here on every way out cleans up.
    SetConsoleCtrlHandler(on_ctrl, TRUE);
    if (!make_work_dir()) {
        say("FAIL selftest-setup: cannot make a folder under the temporary folder");
        clean_up();
        return 1;
    }
    spaced_watcher = copy_to_work(watcher_path, L"dir with spaces\\zol_ptt_hook.exe");
    probe_elsewhere = copy_to_work(probe_path,
                                   L"\x00DC"
                                   L"ber \x0394\x03B9\x03AC \x4E2D\\tarvel_foreground.exe");
    for (int i = 0; i < 4000; ++i) long_argument.put(L'x');

    if (!input_reaches_this_session()) {
        say("selftest.exe: injected input does not reach this session: F14 sent with SendInput was not seen down "
            "within "
            "2 s, so no case that presses a key or a button can run here (a session without an interactive desktop, "
            "or a locked one); nothing was run, exit status 4");
        clean_up();
        return no_input_status;
    }
    const Counts counts = run_all(groups, group_count, filters, filter_count, false, between_cases, &stopping);
    clean_up();
    if (interrupted) Sleep(INFINITE);  // the handler's thread ends the process
    if (console_allocated) FreeConsole();
    return counts.failed ? 1 : 0;
}

int main() {
    const bool double_clicked = own_console();
    const int status = run();
    if (double_clicked) wait_for_a_key();
    return status;
}

}  // namespace
}  // namespace selftest

extern "C" [[noreturn]] void mainCRTStartup() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    InitializeCriticalSection(&selftest::output_lock);
    ExitProcess(static_cast<UINT>(selftest::main()));
}
