// tarvel_foreground: prints the executable file name of the process that owns the foreground window.
#include "image_name.hpp"
#include "platform.hpp"

namespace probe {

constexpr const char16_t* libraries[] = {u"user32.dll", u"kernel32.dll"};
enum : size_t {
    GetForegroundWindow_,
    GetWindowThreadProcessId_,
    OpenProcess_,
    QueryFullProcessImageNameW_,
    CloseHandle_
};
// One row per procedure, as in the enum above.
// clang-format off
constexpr platform::Procedure procedures[] = {
    {0, "GetForegroundWindow"},
    {0, "GetWindowThreadProcessId"},
    {1, "OpenProcess"},
    {1, "QueryFullProcessImageNameW"},
    {1, "CloseHandle"},
};
// clang-format on

using GetForegroundWindow_fn = void* (*)();
using GetWindowThreadProcessId_fn = uint32_t (*)(void* window, uint32_t* process_id);
using OpenProcess_fn = void* (*)(uint32_t access, int32_t inherit, uint32_t process_id);
using QueryFullProcessImageNameW_fn = int32_t (*)(void* process, uint32_t flags, char16_t* path, uint32_t* length);

constexpr uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr uint32_t path_capacity = 0x8000;
constexpr size_t name_capacity = image_name_capacity(path_capacity);

// Buffers of a run, too large for a page of stack.
struct Buffers {
    char16_t path[path_capacity];
    uint8_t name[name_capacity];
    char16_t console[name_capacity];
};

// Steps 5 to 7 of a run: the image path of an opened process, reduced to its name and written.
template <platform::System Sys, class Procs>
void report_image_name(platform::Output<Sys>& output, Procs& procs, void* process, Buffers& buffers) {
    uint32_t length = path_capacity;
    auto query = procs.template get<QueryFullProcessImageNameW_fn>(QueryFullProcessImageNameW_);
    if (!query(process, 0, buffers.path, &length)) return;
    // A length beyond the buffer cannot describe what the buffer holds: nothing is trusted then.
    if (length == 0 || length > path_capacity) return;
    size_t n = image_name_from_path(buffers.path, length, buffers.name);
    output.write(buffers.name, n, buffers.console);
}

template <platform::System Sys>
void run(Sys& sys, Buffers& buffers) {
    platform::Output<Sys> output(sys);
    using Procs = platform::Procedures<Sys, 2, 5>;
    Procs procs(sys, libraries, procedures);

    void* window = procs.template get<GetForegroundWindow_fn>(GetForegroundWindow_)();
    if (!window) return;
    uint32_t process_id = 0;
    procs.template get<GetWindowThreadProcessId_fn>(GetWindowThreadProcessId_)(window, &process_id);
    if (!process_id) return;
    void* opened = procs.template get<OpenProcess_fn>(OpenProcess_)(PROCESS_QUERY_LIMITED_INFORMATION, 0, process_id);
    if (!opened) return;
    platform::UniqueHandle<Procs, CloseHandle_> process(procs, opened);
    report_image_name(output, procs, process.get(), buffers);
    process.reset();
}

}  // namespace probe

#ifndef HELPER_RUN_ONLY
#include "win32.hpp"

static probe::Buffers buffers;

extern "C" [[noreturn]] void mainCRTStartup() {
    win32::quiet_errors();
    win32::Sys sys{u"tarvel_foreground"};
    probe::run(sys, buffers);
    ExitProcess(0);
}
#endif
