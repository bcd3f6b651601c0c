// win32.hpp: the real system primitives under platform.hpp, for programs without a C runtime.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "crt_free.hpp"
#include "platform.hpp"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 units are 16 bits on Windows");

// MinGW's werapi.h does not stand alone; this is its one declaration that we need.
extern "C" __declspec(dllimport) HRESULT WINAPI WerSetFlags(DWORD flags);

namespace win32 {

constexpr DWORD WER_FAULT_REPORTING_NO_UI = 0x20;
// Missing from MinGW's headers; systems before Windows 10 1803 refuse it.
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x2;

inline const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline wchar_t* wide(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

struct Sys {
    const char16_t* program;

    const char16_t* program_name() const { return program; }
    void* load_library_ex(const char16_t* name, uint32_t flags) { return LoadLibraryExW(wide(name), nullptr, flags); }
    void* load_library(const char16_t* path) { return LoadLibraryW(wide(path)); }
    uint32_t system_directory(char16_t* buffer, uint32_t capacity) {
        return GetSystemDirectoryW(wide(buffer), capacity);
    }
    void* find_procedure(void* library, const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
    }
    uint32_t last_error() { return GetLastError(); }
    uint32_t format_message(uint32_t error, char16_t* buffer, uint32_t capacity) {
        return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                              wide(buffer), capacity, nullptr);
    }
    void* std_handle(uint32_t which) { return GetStdHandle(which); }
    bool is_console(void* handle) {
        DWORD mode;
        return GetConsoleMode(handle, &mode) != 0;
    }
    bool write_file(void* handle, const uint8_t* bytes, uint32_t n, uint32_t* written) {
        DWORD done = 0;
        BOOL ok = WriteFile(handle, bytes, n, &done, nullptr);
        *written = done;
        return ok != 0;
    }
    void write_console(void* handle, const char16_t* units, uint32_t n) {
        DWORD done;
        WriteConsoleW(handle, units, n, &done, nullptr);
    }
    [[noreturn]] void exit_process(int status) { ExitProcess(UINT(status)); }

    // The key watcher's command line and pause.
    const char16_t* command_line() { return reinterpret_cast<const char16_t*>(GetCommandLineW()); }
    uint32_t module_path(char16_t* buffer, uint32_t capacity) {
        return GetModuleFileNameW(nullptr, wide(buffer), capacity);
    }
    void* create_high_resolution_timer() {
        return CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_MODIFY_STATE | SYNCHRONIZE);
    }
    bool set_timer(void* timer, int64_t due_100ns) {
        LARGE_INTEGER due;
        due.QuadPart = due_100ns;
        return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
    }
    void wait(void* handle) { WaitForSingleObject(handle, INFINITE); }
    void sleep(uint32_t ms) { Sleep(ms); }
    int64_t now() {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        return t.QuadPart;
    }
    int64_t ticks_per_second() {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }
};
static_assert(platform::WatcherSystem<Sys>);

// No error dialog and no fault-reporting window may ever wait for a user on our account.
inline void quiet_errors() {
    const UINT quiet = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
    SetErrorMode(SetErrorMode(quiet) | quiet);
    WerSetFlags(WER_FAULT_REPORTING_NO_UI);
}

}  // namespace win32
