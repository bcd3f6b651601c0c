// cpp_library.exe <programs folder> [runs] [presses]: the C++ library against the raw calls, in one
// Windows parent. The probe through foreground() against the best raw start measured in the same
// rounds: CreateProcessW with flags 0 or DETACHED_PROCESS and two anonymous pipes, either read to
// their end or drained once the process is waited for; the fastest of the four is the baseline.
// CREATE_NO_WINDOW, read to the end, is shown beside them as the start the library no longer
// makes. And the watcher's release latency through the library's callback against a raw
// watcher's pipe, both watching the same key through the same presses. Prints figures only.
#include "desktop_native_helpers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace dnh = desktop_native_helpers;
using std::chrono::milliseconds;

namespace {

const WORD vk = 134;

double now_ms() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

// Whatever an anonymous pipe holds now; never waits for more.
void drain(HANDLE pipe) {
    char buffer[512];
    DWORD available = 0, got = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available &&
           ReadFile(pipe, buffer, sizeof buffer < available ? sizeof buffer : available, &got, nullptr) && got) {
    }
}

// The probe as a parent would start it by hand: two pipes, CreateProcessW with these flags, and
// then either both pipes read to their end and the process waited for, or the process waited
// for and what the pipes hold read.
bool raw_probe(const std::wstring& exe, DWORD flags, bool to_the_end) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0)) return false;
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    std::wstring command_line = L"\"" + exe + L"\"";
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (ok) {
        if (to_the_end) {
            char buffer[512];
            DWORD got;
            while (ReadFile(out_r, buffer, sizeof buffer, &got, nullptr) && got) {
            }
            while (ReadFile(err_r, buffer, sizeof buffer, &got, nullptr) && got) {
            }
            WaitForSingleObject(pi.hProcess, INFINITE);
        } else {
            WaitForSingleObject(pi.hProcess, INFINITE);
            drain(out_r);
            drain(err_r);
        }
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(out_r);
    CloseHandle(err_r);
    return ok;
}

void key(bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &input, sizeof input);
}

// When each side last saw DOWN and UP.
struct Seen {
    volatile LONG downs = 0, ups = 0;
    double up_at = 0;
};

struct RawWatcher {
    HANDLE process = nullptr, pipe = nullptr, thread = nullptr;
    Seen seen;
};

DWORD WINAPI raw_reader(void* p) {
    auto* w = static_cast<RawWatcher*>(p);
    std::string pending;
    char buffer[64];
    DWORD got;
    while (ReadFile(w->pipe, buffer, sizeof buffer, &got, nullptr) && got) {
        const double at = now_ms();
        pending.append(buffer, got);
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            if (pending.compare(0, end, "UP") == 0) {
                w->seen.up_at = at;
                InterlockedIncrement(&w->seen.ups);
            } else {
                InterlockedIncrement(&w->seen.downs);
            }
        }
    }
    return 0;
}

bool start_raw(const std::wstring& exe, RawWatcher& w) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE write;
    if (!CreatePipe(&w.pipe, &write, &sa, 0)) return false;
    SetHandleInformation(w.pipe, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    std::wstring command_line = L"\"" + exe + L"\" " + std::to_wstring(vk);
    PROCESS_INFORMATION pi{};
    // The library's own flag; a GUI program gets no console whatever the flags.
    const BOOL ok = CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(write);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    w.process = pi.hProcess;
    w.thread = CreateThread(nullptr, 0, raw_reader, &w, 0, nullptr);
    return w.thread != nullptr;
}

bool wait_until(const volatile LONG& count, LONG want) {
    // A press reaches both watchers within a few of their 6 ms polls; 10 s is for a busy machine.
    for (int i = 0; i < 10000 && count < want; ++i) Sleep(1);
    return count >= want;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: cpp_library.exe <programs folder> [runs] [presses]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::wstring wdir(dir.begin(), dir.end());
    const int runs = argc > 2 ? std::atoi(argv[2]) : 80;
    const int presses = argc > 3 ? std::atoi(argv[3]) : 300;
    const std::wstring probe = wdir + L"\\tarvel_foreground.exe";
    const std::wstring watcher = wdir + L"\\zol_ptt_hook.exe";

    struct Start {
        const char* name;
        DWORD flags;
        bool to_the_end;
        bool baseline;
        std::vector<double> ms;
    };
    std::vector<Start> starts = {
        {"library foreground()", 0, false, false, {}},
        {"raw, flags 0, read to the end", 0, true, true, {}},
        {"raw, flags 0, waited then drained", 0, false, true, {}},
        {"raw, DETACHED_PROCESS, read to the end", DETACHED_PROCESS, true, true, {}},
        {"raw, DETACHED_PROCESS, waited then drained", DETACHED_PROCESS, false, true, {}},
        {"raw, CREATE_NO_WINDOW, read to the end (not a baseline)", CREATE_NO_WINDOW, true, false, {}},
    };
    for (int i = 0; i < runs; ++i) {
        // Each round in another order, so that none of them always follows the same one.
        for (size_t k = 0; k < starts.size(); ++k) {
            Start& s = starts[(k + size_t(i)) % starts.size()];
            const double t = now_ms();
            if (&s == &starts[0]) {
                auto name = dnh::foreground({probe, milliseconds(30000)});
                if (!name) {
                    std::printf("probe through the library failed: %s\n", name.error().message.c_str());
                    return 1;
                }
            } else if (!raw_probe(probe, s.flags, s.to_the_end)) {
                std::printf("raw probe failed (%s)\n", s.name);
                return 1;
            }
            s.ms.push_back(now_ms() - t);
        }
    }
    double best = 0;
    const char* best_name = "";
    for (const Start& s : starts)
        if (s.baseline && (best == 0 || median(s.ms) < best)) {
            best = median(s.ms);
            best_name = s.name;
        }
    std::printf("probe, median of %d runs each, in the same rounds:\n", runs);
    for (const Start& s : starts) std::printf("  %-56s %7.2f ms\n", s.name, median(s.ms));
    const double lib_probe = median(starts[0].ms);
    std::printf("probe: library %.2f ms, best raw start %.2f ms (%s), ratio %.2f\n", lib_probe, best, best_name,
                best > 0 ? lib_probe / best : 0.0);

    // The presses go to several pairs of watchers in turn: each new process polls at a phase, and
    // at a period a little off 6 ms, of its own, which would otherwise weigh on one side all run.
    const int pairs = 6;
    std::vector<double> lib_latency, raw_latency;
    unsigned random = 1;
    for (int pair = 0; pair < pairs; ++pair) {
        Seen lib_seen;
        dnh::WatchOptions options;
        options.exe = watcher;
        options.on_event = [&lib_seen](const dnh::Event& e) {
            const double at = now_ms();
            if (e.type == dnh::Event::Type::down) InterlockedIncrement(&lib_seen.downs);
            if (e.type == dnh::Event::Type::up && e.from_key) {
                lib_seen.up_at = at;
                InterlockedIncrement(&lib_seen.ups);
            }
        };
        auto w = dnh::watch_key(vk, options);
        RawWatcher r;
        if (!w || !start_raw(watcher, r)) {
            std::printf("a watcher did not start%s\n", w ? "" : (": " + w.error().message).c_str());
            return 1;
        }
        const int share = presses / pairs + (pair < presses % pairs ? 1 : 0);
        for (int i = 1; i <= share; ++i) {
            key(true);
            if (!wait_until(lib_seen.downs, i) || !wait_until(r.seen.downs, i)) {
                key(false);
                std::printf("press %d: no DOWN from both watchers\n", i);
                return 1;
            }
            // Released at a random point of two polls: right after the later watcher's DOWN,
            // that one would always wait a whole poll and the other less. So each watcher's wait
            // is spread evenly over its poll, whatever the phase between the two.
            random = random * 1103515245u + 12345u;
            const double spread = double((random >> 8) % 12000) / 1000.0;
            for (const double seen = now_ms(); now_ms() - seen < spread;) {
            }
            const double released = now_ms();
            key(false);
            if (!wait_until(lib_seen.ups, i) || !wait_until(r.seen.ups, i)) {
                std::printf("press %d: no UP from both watchers\n", i);
                return 1;
            }
            lib_latency.push_back(lib_seen.up_at - released);
            raw_latency.push_back(r.seen.up_at - released);
        }
        w.value().stop();
        TerminateProcess(r.process, 1);
        WaitForSingleObject(r.thread, INFINITE);
        CloseHandle(r.thread);
        CloseHandle(r.process);
        CloseHandle(r.pipe);
    }
    const double lib_release = mean(lib_latency), raw_release = mean(raw_latency);
    std::printf(
        "release latency, mean of %zu presses released across the poll, to 6 pairs of watchers: library %.2f ms, raw "
        "pipe %.2f ms, "
        "ratio %.2f (medians %.2f and %.2f ms)\n",
        lib_latency.size(), lib_release, raw_release, raw_release > 0 ? lib_release / raw_release : 0.0,
        median(lib_latency), median(raw_latency));
    return 0;
}
