// probe_test.cpp: the foreground probe's run over a fake system that records every call.
#define HELPER_RUN_ONLY
#include "tarvel_foreground.cpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fake_sys.hpp"
#include "named_rows.hpp"

namespace {

// What the fake user32 and kernel32 answer.
struct World {
    void* window = reinterpret_cast<void*>(0x50);
    uint32_t process_id = 1234;
    void* process = reinterpret_cast<void*>(0x70);
    int32_t query_ok = 1;
    std::u16string path = u"C:\\Windows\\NOTEPAD.EXE";
    int64_t reported_length = -1;  // -1: the path's own length
};
World world;

std::string hex(const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%zx", reinterpret_cast<size_t>(p));
    return text;
}
void log(const std::string& call) { FakeSys::current->log(call); }

void* fake_GetForegroundWindow() {
    log("GetForegroundWindow");
    return world.window;
}
uint32_t fake_GetWindowThreadProcessId(void* window, uint32_t* process_id) {
    log("GetWindowThreadProcessId " + hex(window) + " " + std::to_string(*process_id));
    if (world.process_id) *process_id = world.process_id;
    return 99;
}
void* fake_OpenProcess(uint32_t access, int32_t inherit, uint32_t process_id) {
    log("OpenProcess " + hex(reinterpret_cast<void*>(size_t(access))) + " " + std::to_string(inherit) + " " +
        std::to_string(process_id));
    return world.process;
}
int32_t fake_QueryFullProcessImageNameW(void* process, uint32_t flags, char16_t* path, uint32_t* length) {
    log("QueryFullProcessImageNameW " + hex(process) + " " + std::to_string(flags) + " " + std::to_string(*length));
    if (!world.query_ok) return 0;
    for (size_t i = 0; i < world.path.size() && i < *length; ++i) path[i] = world.path[i];
    *length = uint32_t(world.reported_length < 0 ? world.path.size() : size_t(world.reported_length));
    return 1;
}
int32_t fake_CloseHandle(void* handle) {
    log("CloseHandle " + hex(handle));
    return 1;
}

struct ProbeRun : ::testing::Test {
    FakeSys sys;
    std::unique_ptr<probe::Buffers> buffers = std::make_unique<probe::Buffers>();

    ProbeRun() {
        world = World{};
        sys.program = u"tarvel_foreground";
        sys.provide("user32.dll", "GetForegroundWindow", reinterpret_cast<void*>(&fake_GetForegroundWindow));
        sys.provide("user32.dll", "GetWindowThreadProcessId", reinterpret_cast<void*>(&fake_GetWindowThreadProcessId));
        sys.provide("kernel32.dll", "OpenProcess", reinterpret_cast<void*>(&fake_OpenProcess));
        sys.provide("kernel32.dll", "QueryFullProcessImageNameW",
                    reinterpret_cast<void*>(&fake_QueryFullProcessImageNameW));
        sys.provide("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&fake_CloseHandle));
    }

    // Runs the probe as its entry point does; gives the exit status.
    int run() {
        try {
            probe::run(sys, *buffers);
            return 0;
        } catch (const FakeExit& e) {
            return e.status;
        }
    }
};

using Calls = std::vector<std::string>;
const Calls start = {"GetStdHandle out", "GetConsoleMode"};
const Calls to_window = {"LoadLibraryExW user32.dll 2048", "GetProcAddress GetForegroundWindow", "GetForegroundWindow"};
const Calls to_owner = {"GetProcAddress GetWindowThreadProcessId", "GetWindowThreadProcessId 50 0"};
const Calls to_open = {"LoadLibraryExW kernel32.dll 2048", "GetProcAddress OpenProcess", "OpenProcess 1000 0 1234"};
const Calls to_query = {"GetProcAddress QueryFullProcessImageNameW", "QueryFullProcessImageNameW 70 0 32768"};
const Calls to_close = {"GetProcAddress CloseHandle", "CloseHandle 70"};

Calls chain(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct RunCase {
    const char* name;
    std::function<void(FakeSys&)> setup;
    Calls calls;
    std::string out;
};

struct Chain : ProbeRun, ::testing::WithParamInterface<RunCase> {};

// The whole sequence: the table's laziness, the one write and the one close are the contract.
TEST_P(Chain, FollowsTheChainAndStopsWhereAStepFindsNothing) {
    GetParam().setup(sys);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(sys.calls, GetParam().calls);
    EXPECT_EQ(sys.out, GetParam().out);
    EXPECT_EQ(sys.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Probe, Chain,
    ::testing::Values(
        RunCase{"name_written_then_the_one_close", [](FakeSys&) {},
                chain({start, to_window, to_owner, to_open, to_query, {"WriteFile 11"}, to_close}), "notepad.exe"},
        RunCase{"no_foreground_window_nothing_from_kernel32", [](FakeSys&) { world.window = nullptr; },
                chain({start, to_window}), ""},
        RunCase{"no_owning_process", [](FakeSys&) { world.process_id = 0; }, chain({start, to_window, to_owner}),
                ""},
        RunCase{"open_refused_nothing_to_close", [](FakeSys&) { world.process = nullptr; },
                chain({start, to_window, to_owner, to_open}), ""},
        RunCase{"query_failed_closed_nothing_written", [](FakeSys&) { world.query_ok = 0; },
                chain({start, to_window, to_owner, to_open, to_query, to_close}), ""},
        RunCase{"zero_length_closed_nothing_written", [](FakeSys&) { world.reported_length = 0; },
                chain({start, to_window, to_owner, to_open, to_query, to_close}), ""},
        RunCase{"length_beyond_the_buffer_nothing_read_or_written",
                [](FakeSys&) { world.reported_length = 0x8001; },
                chain({start, to_window, to_owner, to_open, to_query, to_close}), ""},
        RunCase{"empty_name_makes_no_write", [](FakeSys&) { world.path = u"C:\\Tools\\"; },
                chain({start, to_window, to_owner, to_open, to_query, to_close}), ""},
        RunCase{"only_the_reported_units_count", [](FakeSys&) { world.reported_length = 12; },
                chain({start, to_window, to_owner, to_open, to_query, {"WriteFile 1"}, to_close}), "n"},
        RunCase{"short_writes_go_on_with_the_rest", [](FakeSys& s) { s.write_limit = 4; },
                chain({start, to_window, to_owner, to_open, to_query, {"WriteFile 11", "WriteFile 7", "WriteFile 3"},
                       to_close}),
                "notepad.exe"},
        RunCase{"a_failed_write_is_ignored", [](FakeSys& s) { s.writes_fail = true; },
                chain({start, to_window, to_owner, to_open, to_query, {"WriteFile 11"}, to_close}), ""},
        RunCase{"no_standard_output_the_report_is_lost", [](FakeSys& s) { s.stdout_handle = nullptr; },
                chain({start, to_window, to_owner, to_open, to_query, {"WriteFile 11"}, to_close}), ""},
        RunCase{"console_the_same_text_as_utf16",
                [](FakeSys& s) {
                    s.stdout_handle = FakeSys::out_console;
                    world.path = u"D:\\\u00C4PFEL.EXE";
                },
                chain({start, to_window, to_owner, to_open, to_query, {"WriteConsoleW 9"}, to_close}),
                "\u00e4pfel.exe"}),
    name_of<RunCase>);

TEST_F(ProbeRun, ArgumentsAreNeverRead) {
    run();
    for (const std::string& call : sys.calls) EXPECT_EQ(call.find("CommandLine"), std::string::npos) << call;
}

TEST_F(ProbeRun, LoadsByFullSystemPathWhereTheSearchFlagIsRefused) {
    sys.refuses_search_flag = true;
    EXPECT_EQ(run(), 0);
    const Calls head(sys.calls.begin() + 2, sys.calls.begin() + 5);
    EXPECT_EQ(head, (Calls{"LoadLibraryExW user32.dll 2048", "GetSystemDirectoryW",
                           "LoadLibraryW C:\\windows\\system32\\user32.dll"}));
    EXPECT_EQ(sys.out, "notepad.exe");
}

struct AbnormalCase {
    const char* name;
    std::function<void(FakeSys&)> setup;
    Calls calls_tail;  // the calls from the failed resolution on; "diagnostic" stands for its length
    std::string out;
    std::string err;
};

struct Abnormal : ProbeRun, ::testing::WithParamInterface<AbnormalCase> {};

// From the failed resolution on, in order: the diagnostic, the close on the way out, the exit.
TEST_P(Abnormal, AMissingLibraryOrProcedureEndsWithStatusTwoAndADiagnostic) {
    const AbnormalCase& c = GetParam();
    c.setup(sys);
    EXPECT_EQ(run(), 2);
    const std::string length = std::to_string(c.err.empty() ? 90 : c.err.size());
    Calls expected = c.calls_tail;
    for (std::string& call : expected)
        if (call.ends_with(" diagnostic")) call.replace(call.size() - 10, 10, length);
    ASSERT_GE(sys.calls.size(), expected.size());
    EXPECT_EQ(Calls(sys.calls.end() - expected.size(), sys.calls.end()), expected);
    EXPECT_EQ(sys.out, c.out);
    EXPECT_EQ(sys.err, c.err);
}

const std::string not_found = "The specified module could not be found. (126)\n";
const std::string no_proc = "The specified procedure could not be found. (127)\n";

INSTANTIATE_TEST_SUITE_P(
    Probe, Abnormal,
    ::testing::Values(
        AbnormalCase{"user32_cannot_be_loaded",
                     [](FakeSys& s) { s.libraries.erase("user32.dll"); },
                     {"LoadLibraryExW user32.dll 2048", "GetStdHandle err", "GetConsoleMode", "WriteFile diagnostic",
                      "ExitProcess 2"},
                     "",
                     "tarvel_foreground: cannot load user32.dll: " + not_found},
        AbnormalCase{"query_missing_the_open_handle_is_still_closed",
                     [](FakeSys& s) { s.libraries["kernel32.dll"].erase("QueryFullProcessImageNameW"); },
                     {"GetProcAddress QueryFullProcessImageNameW", "GetStdHandle err", "GetConsoleMode",
                      "WriteFile diagnostic", "GetProcAddress CloseHandle", "CloseHandle 70", "ExitProcess 2"},
                     "",
                     "tarvel_foreground: procedure QueryFullProcessImageNameW not found in kernel32.dll: " + no_proc},
        AbnormalCase{"close_missing_the_name_written_stays_written",
                     [](FakeSys& s) { s.libraries["kernel32.dll"].erase("CloseHandle"); },
                     {"WriteFile 11", "GetProcAddress CloseHandle", "GetStdHandle err", "GetConsoleMode",
                      "WriteFile diagnostic", "ExitProcess 2"},
                     "notepad.exe",
                     "tarvel_foreground: procedure CloseHandle not found in kernel32.dll: " + no_proc},
        AbnormalCase{"standard_error_on_a_console",
                     [](FakeSys& s) {
                         s.libraries.erase("user32.dll");
                         s.stderr_handle = FakeSys::err_console;
                     },
                     {"LoadLibraryExW user32.dll 2048", "GetStdHandle err", "GetConsoleMode",
                      "WriteConsoleW diagnostic", "ExitProcess 2"},
                     "",
                     "tarvel_foreground: cannot load user32.dll: " + not_found},
        AbnormalCase{"no_standard_error_only_the_status",
                     [](FakeSys& s) {
                         s.libraries.erase("user32.dll");
                         s.stderr_handle = nullptr;
                     },
                     {"LoadLibraryExW user32.dll 2048", "GetStdHandle err", "GetConsoleMode", "WriteFile diagnostic",
                      "ExitProcess 2"},
                     "",
                     ""}),
    name_of<AbnormalCase>);

}  // namespace
