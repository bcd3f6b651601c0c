// fake_sys.hpp: a fake operating system for the programs' runs; it records every call.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform.hpp"

// Thrown by the fake ExitProcess, so that a run ends where the real one would.
struct FakeExit {
    int status;
};

inline std::string narrow(const char16_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s[i] < 0x80 ? char(s[i]) : '?';
    return out;
}
inline std::string narrow(const char16_t* s) { return narrow(s, platform::length_of(s)); }

// The buffer is first made as long as the worst case needs and then cut to the length the
// conversion returns.
inline std::string utf8_of(const std::u16string& s) {
    std::string out(s.size() * utf::max_utf8_per_unit, '\0');
    out.resize(utf::utf16_to_utf8(s.data(), s.size(), reinterpret_cast<uint8_t*>(out.data())));
    return out;
}

class FakeSys {
public:
    // The handles the fake hands out; their values only have to be told apart.
    static inline void* const out_pipe = reinterpret_cast<void*>(0x100);
    static inline void* const out_console = reinterpret_cast<void*>(0x104);
    static inline void* const err_pipe = reinterpret_cast<void*>(0x108);
    static inline void* const err_console = reinterpret_cast<void*>(0x10C);

    static inline FakeSys* current = nullptr;

    // Procedures given to provide() are plain function pointers without a context, so they reach
    // the fake through `current`. Keep one instance alive at a time: a second would take the
    // pointer over, and the end of either would clear it.
    FakeSys() { current = this; }
    ~FakeSys() { current = nullptr; }

    // --- how the fake system is set up by a test
    std::map<std::string, std::map<std::string, void*>> libraries;  // name -> procedures
    bool refuses_search_flag = false;
    void* stdout_handle = out_pipe;
    void* stderr_handle = err_pipe;
    size_t write_limit = SIZE_MAX;  // bytes accepted by one WriteFile
    bool writes_fail = false;
    const char16_t* program = u"program";

    void provide(const std::string& library, const std::string& name, void* fn) { libraries[library][name] = fn; }

    // --- what a test reads back
    std::vector<std::string> calls;
    std::string out;                      // bytes that reached standard output
    std::string err;                      // bytes (or UTF-8 of console text) that reached standard error
    std::vector<std::string> out_writes;  // one entry per write request on standard output

    void log(std::string call) { calls.push_back(std::move(call)); }

    // --- the primitives
    const char16_t* program_name() const { return program; }

    void* load_library_ex(const char16_t* name, uint32_t flags) {
        log("LoadLibraryExW " + narrow(name) + " " + std::to_string(flags));
        // Only a call with flags is refused. With flags 0 the lookup still goes on, even when the
        // refusal is switched on.
        if (refuses_search_flag && flags) return fail(platform::ERROR_INVALID_PARAMETER);
        return open_library(narrow(name));
    }
    void* load_library(const char16_t* path) {
        std::string p = narrow(path);
        log("LoadLibraryW " + p);
        const std::string dir = "C:\\windows\\system32\\";
        // The comparison is exact, case included, and the rest of the path is the key in
        // `libraries`: "C:\windows\system32\kernel32.dll" looks up "kernel32.dll".
        if (p.rfind(dir, 0) != 0) return fail(126);
        return open_library(p.substr(dir.size()));
    }
    uint32_t system_directory(char16_t* buffer, uint32_t capacity) {
        const std::u16string dir = u"C:\\windows\\system32";
        log("GetSystemDirectoryW");
        // The directory has 19 units. A capacity of 19 leaves no room for the terminator, so the
        // answer is 20, the size needed, and the buffer stays untouched; a capacity of 20 succeeds
        // and returns 19.
        if (capacity <= dir.size()) return uint32_t(dir.size() + 1);
        for (size_t i = 0; i <= dir.size(); ++i) buffer[i] = dir.c_str()[i];
        return uint32_t(dir.size());
    }
    void* find_procedure(void* library, const char* name) {
        // The handle is the pointer that open_library returned, so it must come from a successful
        // load. at() throws if the library has been taken out of the map since.
        auto& procs = libraries.at(*static_cast<std::string*>(library));
        log("GetProcAddress " + std::string(name));
        auto it = procs.find(name);
        if (it == procs.end()) return fail(127);
        return it->second;
    }
    uint32_t last_error() { return error; }
    uint32_t format_message(uint32_t code, char16_t* buffer, uint32_t capacity) {
        std::u16string text = code == 126   ? u"The specified module could not be found.\r\n"
                              : code == 127 ? u"The specified procedure could not be found.\r\n"
                                            : u"";
        // Codes other than 126 and 127 have no text. They return 0, as does a buffer without room
        // for the terminator, and nothing is written to it.
        if (text.empty() || text.size() >= capacity) return 0;
        for (size_t i = 0; i <= text.size(); ++i) buffer[i] = text.c_str()[i];
        return uint32_t(text.size());
    }
    void* std_handle(uint32_t which) {
        bool is_out = which == platform::STD_OUTPUT_HANDLE;
        log(is_out ? "GetStdHandle out" : "GetStdHandle err");
        return is_out ? stdout_handle : stderr_handle;
    }
    bool is_console(void* handle) {
        log("GetConsoleMode");
        return handle == out_console || handle == err_console;
    }
    bool write_file(void* handle, const uint8_t* bytes, uint32_t n, uint32_t* written) {
        log("WriteFile " + std::to_string(n));
        // A console handle fails here too, so console text has to come through write_console to be
        // recorded.
        if (writes_fail || (handle != out_pipe && handle != err_pipe)) {
            *written = 0;
            return false;
        }
        // A limit below n gives a short write that still succeeds: with a limit of 3, a request
        // for 10 bytes reports 3 and the caller has to send the rest.
        uint32_t done = n < write_limit ? n : uint32_t(write_limit);
        std::string chunk(reinterpret_cast<const char*>(bytes), done);
        (handle == out_pipe ? out : err) += chunk;
        if (handle == out_pipe) out_writes.push_back(chunk);
        *written = done;
        return true;
    }
    void write_console(void* handle, const char16_t* units, uint32_t n) {
        log("WriteConsoleW " + std::to_string(n));
        std::string text = utf8_of(std::u16string(units, n));
        (handle == out_console ? out : err) += text;
        if (handle == out_console) out_writes.push_back(text);
    }
    // Leaves by an exception, so the caller's locals are destroyed on the way out, and no noexcept
    // function may lie between this call and the handler.
    [[noreturn]] void exit_process(int status) {
        log("ExitProcess " + std::to_string(status));
        throw FakeExit{status};
    }

    // --- the key watcher's command line, clock and timers
    std::u16string command = u"zol_ptt_hook.exe 65";
    std::u16string module = u"C:\\Apps\\zol_ptt_hook.exe";
    bool refuses_high_resolution = false;
    bool timer_set_fails = false;
    int64_t clock = 0;  // in ticks of `frequency`
    int64_t frequency = 10'000'000;
    std::function<int64_t(int64_t)> timer_fires_after = [](int64_t due) { return due; };  // 100 ns
    std::function<int64_t(uint32_t)> sleep_lasts = [](uint32_t ms) { return int64_t(ms) * 10000; };

    const char16_t* command_line() {
        log("GetCommandLineW");
        return command.c_str();
    }
    uint32_t module_path(char16_t* buffer, uint32_t capacity) {
        log("GetModuleFileNameW");
        // Keeps one unit for the terminator and cuts a longer path to fit, so capacity has to be
        // at least 1.
        size_t n = module.size() < capacity ? module.size() : capacity - 1;
        for (size_t i = 0; i < n; ++i) buffer[i] = module[i];
        buffer[n] = 0;
        return uint32_t(n);
    }
    void* create_high_resolution_timer() {
        log("CreateWaitableTimerExW");
        return refuses_high_resolution ? fail(platform::ERROR_INVALID_PARAMETER) : timer_handle;
    }
    bool set_timer(void*, int64_t due) {
        log("SetWaitableTimer " + std::to_string(due));
        if (timer_set_fails) return false;
        // Due times arrive negative, meaning relative to now; a due of -5000 is kept as 5000
        // units. A failed set leaves the earlier value in place.
        pending_due = -due;
        return true;
    }
    void wait(void*) {
        log("WaitForSingleObject");
        // Nothing blocks: waiting just moves the clock by what the test's function makes of the
        // last due time.
        advance(timer_fires_after(pending_due));
    }
    void sleep(uint32_t ms) {
        log("Sleep " + std::to_string(ms));
        advance(sleep_lasts(ms));
    }
    int64_t now() { return clock; }
    int64_t ticks_per_second() { return frequency; }
    // Rounded up: time always passes while a thread waits.
    void advance(int64_t units_100ns) { clock += (units_100ns * frequency + 9'999'999) / 10'000'000; }

private:
    void* fail(uint32_t code) {
        error = code;
        return nullptr;
    }
    void* open_library(const std::string& name) {
        auto it = libraries.find(name);
        if (it == libraries.end()) return fail(126);
        names.insert(name);
        // The handle is the address of the name inside the set. Set elements don't move when
        // others are inserted, so handles stay valid, and loading a name twice gives the same
        // handle.
        return const_cast<std::string*>(&*names.find(name));
    }

    uint32_t error = 0;
    std::set<std::string> names;
    int64_t pending_due = 0;
    static inline void* const timer_handle = reinterpret_cast<void*>(0x200);
};
// Stops the build here if the fake no longer meets what the watcher asks of a system.
static_assert(platform::WatcherSystem<FakeSys>);
