// cpp_library.exe <programs folder> [runs] [presses]: the C++ library against the raw calls, in one
// Windows parent. The probe through foreground() against CreateProcessW with two pipes read to
// their end; and the watcher's release latency through the library's callback against a raw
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

// The probe as a parent would start it by hand: pipes, CreateProcessW, both read to the end.
bool raw_probe(const std::wstring& exe) {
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
    const BOOL ok = CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (ok) {
        char buffer[512];
        DWORD got;
        while (ReadFile(out_r, buffer, sizeof buffer, &got, nullptr) && got) {
        }
        while (ReadFile(err_r, buffer, sizeof buffer, &got, nullptr) && got) {
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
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
    const BOOL ok = CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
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
    const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
    const int presses = argc > 3 ? std::atoi(argv[3]) : 50;
    const std::wstring probe = wdir + L"\\tarvel_foreground.exe";
    const std::wstring watcher = wdir + L"\\zol_ptt_hook.exe";

    std::vector<double> library, raw;
    for (int i = 0; i < runs; ++i) {
        double t = now_ms();
        auto name = dnh::foreground({probe, milliseconds(30000)});
        library.push_back(now_ms() - t);
        if (!name) {
            std::printf("probe through the library failed: %s\n", name.error().message.c_str());
            return 1;
        }
        t = now_ms();
        if (!raw_probe(probe)) {
            std::printf("raw probe failed\n");
            return 1;
        }
        raw.push_back(now_ms() - t);
    }
    const double lib_probe = median(library), raw_probe_ms = median(raw);
    std::printf("probe, median of %d runs each: library %.2f ms, raw CreateProcessW %.2f ms, ratio %.2f\n", runs,
                lib_probe, raw_probe_ms, raw_probe_ms > 0 ? lib_probe / raw_probe_ms : 0.0);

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
    std::vector<double> lib_latency, raw_latency;
    for (int i = 1; i <= presses; ++i) {
        key(true);
        if (!wait_until(lib_seen.downs, i) || !wait_until(r.seen.downs, i)) {
            key(false);
            std::printf("press %d: no DOWN from both watchers\n", i);
            break;
        }
        const double released = now_ms();
        key(false);
        if (!wait_until(lib_seen.ups, i) || !wait_until(r.seen.ups, i)) {
            std::printf("press %d: no UP from both watchers\n", i);
            break;
        }
        lib_latency.push_back(lib_seen.up_at - released);
        raw_latency.push_back(r.seen.up_at - released);
    }
    const double lib_release = median(lib_latency), raw_release = median(raw_latency);
    std::printf("release latency, median of %zu presses: library %.2f ms, raw pipe %.2f ms, ratio %.2f\n",
                lib_latency.size(), lib_release, raw_release, raw_release > 0 ? lib_release / raw_release : 0.0);
    TerminateProcess(r.process, 1);
    WaitForSingleObject(r.thread, INFINITE);
    return 0;
}
