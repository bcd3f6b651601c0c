// Windows parent for the key watcher: starts it from a raw command line with its output on a pipe, injects key and
// mouse input with SendInput and reports what came back.
//
// ptt_parent.exe status     <exe> <cmdline-hex>
// ptt_parent.exe presses    <exe> <cmdline-hex> <vk> <count> <hold_ms> <gap_ms>
// ptt_parent.exe latency    <exe> <cmdline-hex> <vk> <count>
// ptt_parent.exe idle       <exe> <cmdline-hex> <seconds>
// ptt_parent.exe demo       <exe> <cmdline-hex> <vk> <count>
// ptt_parent.exe soak       <exe> <cmdline-hex> <vk> <count> <hold_ms> <gap_ms> <ack-prefix>
//
// <cmdline-hex> is the child's whole command line as hex UTF-8, passed to CreateProcessW as it is,
// except that each "{exe}" in it becomes the full Windows path of <exe>; hex, so that no quoting
// on the way into this program can change it. Each subcommand prints its report on standard
// output (idle and demo as the run goes); the parent exits 0 when it could run the case, 1 when
// the harness itself failed (message on stderr).
// user32.dll is loaded only by the subcommands that inject input, so `status` also runs where
// WINEDLLOVERRIDES has taken user32.dll away.
// soak stops at checkpoints (after the first cycle, every tenth of the cycles) with the watcher running
// until the file <ack-prefix><n> exists, so that a script can read the watcher's Linux process.
#include <windows.h>

#include "parent.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why) {
    release_held_input();
    const std::string line = "ptt_parent: " + why + "\n";
    write_handle(GetStdHandle(STD_ERROR_HANDLE), line.data(), line.size());
    ExitProcess(1);
}

void say(const std::string& line) {
    const std::string text = line + "\n";
    write_handle(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.size());
}

std::string hex(const std::string& bytes) {
    Text t;
    t.hex(bytes.data(), bytes.size());
    return std::string(t.bytes ? t.bytes : "", t.n);
}

std::string to_utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string unhex(const std::wstring& text) {
    auto nibble = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        fail("bad hex digit in the command line argument");
    };
    if (text.size() % 2) fail("odd hex command line argument");
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) bytes += char(nibble(text[i]) << 4 | nibble(text[i + 1]));
    return bytes;
}

long number(const wchar_t* text) {
    wchar_t* end = nullptr;
    long v = wcstol(text, &end, 10);
    if (!*text || *end) fail("not a number: " + to_utf8(text));
    return v;
}

double ms_since(LONGLONG from_us, LONGLONG to_us) { return double(to_us - from_us) / 1000.0; }

// Everything the reader holds from `from` on, at most `n` bytes.
std::string bytes_of(Reader& r, size_t from = 0, size_t n = std::string::npos) {
    const size_t size = r.size();
    if (from >= size) return {};
    return std::string(r.bytes + from, std::min(n, size - from));
}

// Codes 1, 2, 4, 5 and 6 are mouse buttons: with no window of ours to click in, a press of one
// is refused, and so is any input once user32.dll cannot be loaded.
void send(int vk, bool down) {
    if (!inject(vk, down)) fail("SendInput refused the input");
}

// --- the child ---

// The watcher as a child: "{exe}" in its command line becomes its full path, and it runs in
// the kill-on-close job, as it never ends by itself.
class Watcher : public Child {
public:
    Watcher(const std::wstring& exe, const WText& line_with_placeholder) {
        wchar_t full[MAX_PATH];
        DWORD n = GetFullPathNameW(exe.c_str(), MAX_PATH, full, nullptr);
        if (n == 0 || n >= MAX_PATH) fail("bad program path");
        const WText path(full);
        if (DWORD error = start(path, with_path(line_with_placeholder.c_str(), path), Handles::pipes))
            fail("cannot start " + to_utf8(full) + ", error " + std::to_string(error));
    }
};

// The hex UTF-8 command line, as wide text.
WText command_line_of(const wchar_t* hex_text) {
    const std::string bytes = unhex(hex_text);
    if (!bytes.empty() &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0) <= 0)
        fail("the command line is not valid UTF-8");
    return from_utf8(bytes.c_str());
}

// user32.dll comes with the first poll, so its arrival tells that the watcher is watching.
void start_watching(Watcher& child) {
    if (!child.wait_for_user32(20000)) {
        std::string why = child.exited_within(0) ? "the watcher ended with status " + std::to_string(child.status())
                                                 : "the watcher never made its first poll";
        fail(why + "; it wrote " + hex(bytes_of(child.out)));
    }
}

void press(int vk, DWORD hold_ms, DWORD gap_ms) {
    send(vk, true);
    Sleep(hold_ms);
    send(vk, false);
    Sleep(gap_ms);
}

// --- subcommands ---

// "exit=<status>", or "running" when it is watching and still runs a second later; then what
// it wrote. Waiting for the first poll, not a fixed time, keeps a slow start from passing for a run.
int status(const std::wstring& exe, const WText& line) {
    Watcher child(exe, line);
    std::string state;
    if (child.wait_for_user32(20000) && !child.exited_within(1000))
        state = "running";
    else if (child.exited_within(10000))
        state = "exit=" + std::to_string(child.status());
    else
        state = "alive-but-never-polled";
    child.end();
    say(state + " out=" + hex(bytes_of(child.out)) + " err=" + hex(bytes_of(child.err)));
    return 0;
}

int presses(const std::wstring& exe, const WText& line, int vk, int count, DWORD hold, DWORD gap) {
    Watcher child(exe, line);
    start_watching(child);
    for (int i = 0; i < count; ++i) press(vk, hold, gap);
    bool alive = !child.exited_within(0);
    child.end();
    say(std::string(alive ? "running" : "ended") + " out=" + hex(bytes_of(child.out)));
    return 0;
}

double percentile(const std::vector<double>& sorted, double q) {
    size_t rank = size_t(std::ceil(q * double(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string fixed(double v, int decimals = 2) {
    long long scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    long long r = std::llround(v * double(scale));
    std::string s = (r < 0 ? "-" : "") + std::to_string((r < 0 ? -r : r) / scale);
    if (decimals == 0) return s;
    std::string frac = std::to_string((r < 0 ? -r : r) % scale);
    return s + "." + std::string(size_t(decimals) - frac.size(), '0') + frac;
}

// Release latency: from just before SendInput of the key-up to the read that brought "UP".
int latency(const std::wstring& exe, const WText& line, int vk, int count) {
    Watcher child(exe, line);
    start_watching(child);
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    std::vector<double> up_ms;
    size_t expected = 0;
    for (int i = 0; i < count; ++i) {
        const DWORD hold = 60 + next(81), gap = 60 + next(61);
        LONGLONG down_at = now_us();
        send(vk, true);
        // Wine may keep reporting a key up for up to 50 ms after it went down.
        if (!child.out.wait_for(expected + 5, 5000)) fail("no DOWN for press " + std::to_string(i));
        expected += 5;
        double held_ms = ms_since(down_at, now_us());
        if (held_ms < hold) Sleep(DWORD(hold - held_ms));
        LONGLONG sent = now_us(), arrived;
        send(vk, false);
        if (!child.out.wait_for(expected + 3, 5000, &arrived)) fail("no UP for press " + std::to_string(i));
        expected += 3;
        up_ms.push_back(ms_since(sent, arrived));
        Sleep(gap);
    }
    bool exact = bytes_of(child.out).size() == expected;
    child.end();
    std::string out = bytes_of(child.out);
    for (size_t i = 0; i < out.size(); i += 8)
        if (out.compare(i, 8, "DOWN\nUP\n") != 0) fail("unexpected output " + hex(out));
    std::vector<double> sorted = up_ms;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : sorted) sum += v;
    say("presses=" + std::to_string(sorted.size()) + " p50_ms=" + fixed(percentile(sorted, 0.50)) + " p95_ms=" +
        fixed(percentile(sorted, 0.95)) + " max_ms=" + fixed(sorted.back()) + " min_ms=" + fixed(sorted.front()) +
        " mean_ms=" + fixed(sum / double(sorted.size())) + (exact ? "" : " extra-output"));
    return 0;
}

// The watcher left alone with its key up for `seconds`. Wine's GetProcessTimes gives another
// process's times as zero, so its processor time is read from the Linux side while "watching" holds.
int idle(const std::wstring& exe, const WText& line, int seconds) {
    Watcher child(exe, line);
    start_watching(child);
    say("watching pid=" + std::to_string(child.pi.dwProcessId));
    Sleep(DWORD(seconds) * 1000);
    bool alive = !child.exited_within(0);
    child.end();
    say(std::string(alive ? "running" : "ended") + " out=" + hex(bytes_of(child.out)));
    return 0;
}

std::string escaped(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c == '\n')
            s += "\\n";
        else if (c == '\r')
            s += "\\r";
        else if (c >= 0x20 && c < 0x7f)
            s += char(c);
        else
            s += "\\x" + hex(std::string(1, char(c)));
    }
    return s;
}

// A timeline for people: each injected event and each line read, with its time and the release latency.
int demo(const std::wstring& exe, const WText& line, int vk, int count) {
    Watcher child(exe, line);
    start_watching(child);
    const LONGLONG start = now_us();
    auto stamp = [&](LONGLONG t) {
        std::string ms = fixed(ms_since(start, t), 1);
        return std::string(ms.size() < 8 ? 8 - ms.size() : 0, ' ') + ms + " ms  ";
    };
    auto read_line = [&](size_t& seen, size_t size, LONGLONG& when) {
        if (!child.out.wait_for(seen + size, 5000, &when)) fail("the watcher wrote nothing");
        std::string bytes = bytes_of(child.out, seen, size);
        seen += size;
        return "read \"" + escaped(bytes) + "\"  (" + std::to_string(bytes.size()) + " bytes: " + hex(bytes) + ")";
    };
    size_t seen = 0;
    for (int i = 0; i < count; ++i) {
        LONGLONG down_at = now_us(), got, up_at;
        send(vk, true);
        say(stamp(down_at) + "SendInput: key " + std::to_string(vk) + " down");
        std::string down = read_line(seen, 5, got);
        say(stamp(got) + down);
        Sleep(DWORD(150 + 37 * i));
        up_at = now_us();
        send(vk, false);
        say(stamp(up_at) + "SendInput: key " + std::to_string(vk) + " up");
        std::string up = read_line(seen, 3, got);
        say(stamp(got) + up + "  release latency " + fixed(ms_since(up_at, got), 2) + " ms");
        Sleep(150);
    }
    bool alive = !child.exited_within(0);
    child.end();
    say(std::string(alive ? "still watching; terminated by the parent" : "the watcher ended by itself") +
        (bytes_of(child.out).size() == seen ? "" : "; it wrote more: " + hex(bytes_of(child.out, seen))));
    return 0;
}

// Every handle that process `pid` holds, from the system's list of all handles; Wine's own
// per-process figure is the size of the handle table, which moves only in powers of two.
long handle_count(DWORD pid) {
    using Query = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);
    static Query query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    struct Entry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX
        void* object;
        ULONG_PTR pid, handle;
        ULONG access;
        USHORT creator, type;
        ULONG attributes, reserved;
    };
    const ULONG system_extended_handle_information = 64;
    const LONG length_mismatch = LONG(0xC0000004);
    if (!query) return -1;
    std::vector<ULONG_PTR> buffer(8192);
    LONG status;
    ULONG needed = 0;
    while ((status = query(system_extended_handle_information, buffer.data(), ULONG(buffer.size() * sizeof(ULONG_PTR)),
                           &needed)) == length_mismatch)
        buffer.resize(buffer.size() * 2);
    if (status) return -1;
    const ULONG_PTR entries = buffer[0];
    const auto* entry = reinterpret_cast<const Entry*>(buffer.data() + 2);
    long n = 0;
    for (ULONG_PTR i = 0; i < entries; ++i) n += entry[i].pid == pid;
    return n;
}

// "" when `out` is DOWN, UP, DOWN, ... and nothing else (an UP may end it or not); else the first fault.
std::string order_fault(const std::string& out, size_t& downs, size_t& ups) {
    downs = ups = 0;
    for (size_t at = 0; at < out.size();) {
        const bool want_down = downs == ups;
        const size_t n = want_down ? 5 : 3;
        if (out.compare(at, n, want_down ? "DOWN\n" : "UP\n") != 0)
            return "at byte " + std::to_string(at) + " " + hex(out.substr(at, 8)) + " in place of " +
                   (want_down ? "DOWN" : "UP");
        ++(want_down ? downs : ups);
        at += n;
    }
    return "";
}

// Press and release cycles with the output read as it comes. Each press waits for its DOWN and
// each release for its UP, so a line that never comes is a fault of the watcher, not of a parent
// that let go too soon; late_downs counts the presses whose DOWN came only after the planned hold.
// Holds and gaps are hold_ms and gap_ms plus 0 to 10 ms, so releases fall at every point of the poll.
int soak(const std::wstring& exe, const WText& line, int vk, int count, DWORD hold_ms, DWORD gap_ms,
         const std::wstring& ack) {
    Watcher child(exe, line);
    start_watching(child);
    const DWORD pid = child.pi.dwProcessId;
    say("watching pid=" + std::to_string(pid));
    int checkpoint = 0;
    auto stop_at_checkpoint = [&](int cycles) {
        say("checkpoint=" + std::to_string(checkpoint) + " cycles=" + std::to_string(cycles) +
            " handles=" + std::to_string(handle_count(pid)));
        const std::wstring file = ack + std::to_wstring(checkpoint++);
        const ULONGLONG deadline = GetTickCount64() + 120000;
        while (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
            if (GetTickCount64() >= deadline) fail("nobody made " + to_utf8(file) + " within 120 s");
            Sleep(10);
        }
    };
    uint32_t seed = 2024;
    auto spread = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return DWORD((seed >> 16) % 11);
    };
    size_t expected = 0;
    int cycles = 0, late_downs = 0;
    double down_max = 0, up_max = 0;
    std::string fault;
    auto line_came = [&](const char* word, LONGLONG since, double& took) {
        const size_t n = strlen(word);
        LONGLONG got;
        if (!child.out.wait_for(expected + n, 5000, &got)) {
            fault = "no " + std::string(word, n - 1) + " within 5 s in cycle " + std::to_string(cycles);
            return false;
        }
        expected += n;
        took = ms_since(since, got);
        return true;
    };
    // Nothing more than the one line since the last input: no line doubled.
    auto exactly_so_far = [&](const char* word) {
        const size_t n = strlen(word);
        if (child.out.size() == expected && bytes_of(child.out, expected - n, n) == word) return true;
        fault = "after the " + std::string(word, n - 1) + " of cycle " + std::to_string(cycles) + ": " +
                hex(bytes_of(child.out, expected - n, 16));
        return false;
    };
    auto sleep_until = [](LONGLONG from, DWORD ms) {
        const double passed = ms_since(from, now_us());
        if (passed < ms) Sleep(DWORD(ms - passed));
    };
    for (int next = 1; cycles < count;) {
        const DWORD hold = hold_ms + spread(), gap = gap_ms + spread();
        const LONGLONG down_at = now_us();
        send(vk, true);
        double took = 0;
        if (!line_came("DOWN\n", down_at, took)) break;
        down_max = std::max(down_max, took);
        late_downs += took > hold;
        sleep_until(down_at, hold);
        if (!exactly_so_far("DOWN\n")) break;
        const LONGLONG up_at = now_us();
        send(vk, false);
        if (!line_came("UP\n", up_at, took)) break;
        up_max = std::max(up_max, took);
        sleep_until(up_at, gap);
        if (!exactly_so_far("UP\n")) break;
        ++cycles;
        // The start is after the first cycle: Wine finishes the watcher's start-up behind its first
        // poll, and the first pause and write open what they open once.
        if (cycles == 1) stop_at_checkpoint(cycles);
        for (; next <= 10 && cycles * 10LL >= next * (long long)count; ++next) stop_at_checkpoint(cycles);
    }
    release_held_input();
    const bool alive = !child.exited_within(0);
    child.end();
    size_t downs = 0, ups = 0;
    const std::string order = order_fault(bytes_of(child.out), downs, ups);
    say("done cycles=" + std::to_string(cycles) + " down=" + std::to_string(downs) + " up=" + std::to_string(ups) +
        " order=" + (order.empty() ? "ok" : order) + (fault.empty() ? "" : " fault=" + fault) +
        " late_downs=" + std::to_string(late_downs) + " down_ms_max=" + fixed(down_max) +
        " up_ms_max=" + fixed(up_max) + " err=" + hex(bytes_of(child.err)) + (alive ? " running" : " ended"));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    auto want = [&](int n) {
        if (argc != n) fail("usage: see the head of ptt_parent.cpp");
    };
    int code = 1;
    if (command == L"status") {
        want(4);
        code = status(argv[2], command_line_of(argv[3]));
    } else if (command == L"presses") {
        want(8);
        code = presses(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])),
                       DWORD(number(argv[6])), DWORD(number(argv[7])));
    } else if (command == L"latency") {
        want(6);
        code = latency(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])));
    } else if (command == L"demo") {
        want(6);
        code = demo(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])));
    } else if (command == L"soak") {
        want(9);
        code = soak(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])),
                    DWORD(number(argv[6])), DWORD(number(argv[7])), argv[8]);
    } else if (command == L"idle") {
        want(5);
        code = idle(argv[2], command_line_of(argv[3]), int(number(argv[4])));
    } else {
        fail("usage: see the head of ptt_parent.cpp");
    }
    release_held_input();
    return code;
}
