// watcher_test.cpp: the key watcher's run over a fake system with a scripted key and a played clock.
#define HELPER_RUN_ONLY
#include "zol_ptt_hook.cpp"

#include <gtest/gtest.h>

#include <memory>

#include "fake_sys.hpp"

namespace {

// Ends a run that would otherwise watch for ever: thrown once the scripted states are used up.
struct ScriptEnd {};

struct Script {
    std::vector<uintptr_t> states;
    size_t next = 0;
    std::vector<int32_t> keys;
};
Script script;

uintptr_t fake_GetAsyncKeyState(int32_t key) {
    FakeSys::current->log("GetAsyncKeyState");
    script.keys.push_back(key);
    if (script.next == script.states.size()) throw ScriptEnd{};
    return script.states[script.next++];
}
uint32_t fake_timeBeginPeriod(uint32_t ms) {
    FakeSys::current->log("timeBeginPeriod " + std::to_string(ms));
    return 0;
}

constexpr uintptr_t up = 0, down = 0x8000;

struct Watcher : ::testing::Test {
    FakeSys sys;
    std::unique_ptr<watcher::Buffers> buffers = std::make_unique<watcher::Buffers>();

    void SetUp() override {
        script = Script{};
        sys.program = u"zol_ptt_hook";
        sys.provide("user32.dll", "GetAsyncKeyState", reinterpret_cast<void*>(&fake_GetAsyncKeyState));
        sys.provide("winmm.dll", "timeBeginPeriod", reinterpret_cast<void*>(&fake_timeBeginPeriod));
    }

    // Runs until the script ends (status -1) or the program exits (its status).
    int run(std::vector<uintptr_t> states = {}) {
        script.states = std::move(states);
        try {
            watcher::run(sys, *buffers);
        } catch (const ScriptEnd&) {
            return -1;
        } catch (const FakeExit& e) {
            return e.status;
        }
    }

    std::vector<std::string> calls_named(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& c : sys.calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
};

struct CommandCase {
    const char16_t* command;
    int status;  // -1: watching
    int32_t key;
};

TEST_F(Watcher, CommandLineGivesTheKeyOrTheExitStatus) {
    const CommandCase cases[] = {
        {u"zol_ptt_hook.exe", 2, 0},
        {u"zol_ptt_hook.exe   ", 2, 0},
        {u"zol_ptt_hook.exe \"\"", 3, 0},
        {u"zol_ptt_hook.exe 0", 3, 0},
        {u"zol_ptt_hook.exe 256", 3, 0},
        {u"zol_ptt_hook.exe -1", 3, 0},
        {u"zol_ptt_hook.exe \" 65\"", 3, 0},
        {u"zol_ptt_hook.exe \u0665", 3, 0},
        {u"zol_ptt_hook.exe 1", -1, 1},
        {u"zol_ptt_hook.exe\t+0255", -1, 255},
        {u"\"C:\\Program Files\\App\\zol_ptt_hook.exe\" 65 extra \"more", -1, 65},
        {u"zol_ptt_hook.exe \"6\"5", -1, 65},
        {u"\"zol ptt\"65 66", -1, 66},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(narrow(c.command));
        SetUp();
        sys.calls.clear();
        sys.command = c.command;
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(sys.out, "");
        if (c.status > 0) {
            // Nothing is resolved or written on the way out.
            EXPECT_EQ(sys.calls, (std::vector<std::string>{"GetStdHandle out", "GetConsoleMode", "GetCommandLineW",
                                                           "ExitProcess " + std::to_string(c.status)}));
        } else {
            EXPECT_EQ(script.keys, std::vector<int32_t>{c.key});
        }
    }
}

TEST_F(Watcher, AnEmptyCommandLineIsTheProgramAloneAndAsksForItsPath) {
    sys.command = u"";
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(calls_named("GetModuleFileNameW").size(), 1u);
}

TEST_F(Watcher, WritesOneLineAtEachChangeAndPausesAfterEveryPoll) {
    EXPECT_EQ(run({down, down, 0x8001, up, up, down, up}), -1);
    EXPECT_EQ(sys.out_writes, (std::vector<std::string>{"DOWN\n", "UP\n", "DOWN\n", "UP\n"}));
    // The first poll comes before any pause; every poll is followed by one.
    const std::vector<std::string> head(sys.calls.begin(), sys.calls.begin() + 9);
    EXPECT_EQ(head, (std::vector<std::string>{"GetStdHandle out", "GetConsoleMode", "GetCommandLineW",
                                              "LoadLibraryExW user32.dll 2048", "GetProcAddress GetAsyncKeyState",
                                              "GetAsyncKeyState", "WriteFile 5", "CreateWaitableTimerExW",
                                              "SetWaitableTimer -60000"}));
    EXPECT_EQ(calls_named("GetAsyncKeyState").size(), 8u);
    EXPECT_EQ(calls_named("WaitForSingleObject").size(), 7u);
    EXPECT_EQ(calls_named("GetProcAddress").size(), 1u);
}

TEST_F(Watcher, OnlyBitFifteenOfTheLowSixteenBitsCounts) {
    const struct {
        uintptr_t result;
        bool down;
    } cases[] = {
        {0x0000, false}, {0x0001, false}, {0x7FFF, false}, {0x8000, true},
        {0x8001, true},  {0xFFFF, true},  {uintptr_t(0xFFFF0000u), false}, {uintptr_t(0x12340001u), false},
        {uintptr_t(0xFFFF8000u), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        SetUp();
        sys.out_writes.clear();
        run({c.result});
        EXPECT_EQ(sys.out_writes, c.down ? std::vector<std::string>{"DOWN\n"} : std::vector<std::string>{});
    }
}

TEST_F(Watcher, AFailedWriteStillCountsAsReportedAndIsNeverRepeated) {
    sys.writes_fail = true;
    run({down, down, up, up});
    EXPECT_EQ(calls_named("WriteFile"), (std::vector<std::string>{"WriteFile 5", "WriteFile 3"}));
    sys.writes_fail = false;
    sys.stdout_handle = nullptr;
    SetUp();
    sys.calls.clear();
    run({down, up});
    EXPECT_EQ(calls_named("WriteFile").size(), 2u);
    EXPECT_EQ(calls_named("GetAsyncKeyState").size(), 3u);
}

TEST_F(Watcher, OnAConsoleTheLineGoesAsUtf16) {
    sys.stdout_handle = FakeSys::out_console;
    run({down, up});
    EXPECT_EQ(calls_named("WriteConsoleW"), (std::vector<std::string>{"WriteConsoleW 5", "WriteConsoleW 3"}));
    EXPECT_EQ(sys.out, "DOWN\nUP\n");
}

TEST_F(Watcher, TheTimerIsSetAgainOnlyForWhatRemains) {
    // Wakes 2 ms early the first time, on time after that.
    int wakes = 0;
    sys.timer_fires_after = [&](int64_t due) { return wakes++ == 0 ? due - 20000 : due; };
    run({up, up});
    EXPECT_EQ(calls_named("SetWaitableTimer"),
              (std::vector<std::string>{"SetWaitableTimer -60000", "SetWaitableTimer -20000",
                                        "SetWaitableTimer -60000"}));
    EXPECT_EQ(calls_named("CreateWaitableTimerExW").size(), 1u);
    EXPECT_EQ(calls_named("LoadLibraryExW winmm").size(), 0u);
    EXPECT_EQ(sys.clock, 2 * 60000);
}

TEST_F(Watcher, PauseIsMeasuredFromItsOwnStartOnAnyClockRate) {
    sys.frequency = 3'579'545;  // the ACPI timer's rate
    run({up, up, up});
    EXPECT_EQ(calls_named("SetWaitableTimer -60000").size(), 3u);
    EXPECT_GE(sys.clock * 10'000'000 / sys.frequency, 3 * 60000 - 3);
}

TEST_F(Watcher, WithoutHighResolutionTimersItRaisesTheTickOnceAndSleepsWholeMilliseconds) {
    sys.refuses_high_resolution = true;
    // Sleeps end early now and then, and never on a whole millisecond.
    int sleeps = 0;
    sys.sleep_lasts = [&](uint32_t ms) { return int64_t(ms) * 10000 - (sleeps++ % 2 == 0 ? 15000 : -3000); };
    run({up, up, up});
    EXPECT_EQ(calls_named("timeBeginPeriod"), (std::vector<std::string>{"timeBeginPeriod 1"}));
    EXPECT_EQ(calls_named("SetWaitableTimer").size(), 0u);
    EXPECT_EQ(calls_named("Sleep"), (std::vector<std::string>{"Sleep 6", "Sleep 2", "Sleep 6", "Sleep 2", "Sleep 6", "Sleep 2"}));
    EXPECT_EQ(calls_named("CreateWaitableTimerExW").size(), 1u);
}

TEST_F(Watcher, ATimerThatCannotBeSetFallsBackToSleepingRatherThanWaitingForEver) {
    sys.timer_set_fails = true;
    run({up, up});
    EXPECT_EQ(calls_named("WaitForSingleObject").size(), 0u);
    EXPECT_EQ(calls_named("Sleep"), (std::vector<std::string>{"Sleep 6", "Sleep 6"}));
}

TEST_F(Watcher, AMissingLibraryOrProcedureEndsAtItsFirstCall) {
    const struct {
        const char* name;
        const char* library;
        const char* procedure;
        bool refuse_timer;
        std::string err;
    } cases[] = {
        {"user32 missing", "user32.dll", nullptr, false,
         "zol_ptt_hook: cannot load user32.dll: The specified module could not be found. (126)\n"},
        {"key state missing", "user32.dll", "GetAsyncKeyState", false,
         "zol_ptt_hook: procedure GetAsyncKeyState not found in user32.dll: The specified procedure could not be "
         "found. (127)\n"},
        {"winmm missing in the fallback", "winmm.dll", nullptr, true,
         "zol_ptt_hook: cannot load winmm.dll: The specified module could not be found. (126)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sys.calls.clear();
        sys.err.clear();
        sys.out.clear();
        sys.refuses_high_resolution = c.refuse_timer;
        if (c.procedure)
            sys.libraries[c.library].erase(c.procedure);
        else
            sys.libraries.erase(c.library);
        EXPECT_EQ(run({down}), 2);
        EXPECT_EQ(sys.err, c.err);
        EXPECT_EQ(sys.out, c.refuse_timer ? "DOWN\n" : "");
        if (!c.refuse_timer) {
            EXPECT_EQ(calls_named("CreateWaitableTimerExW").size(), 0u);
        }
    }
}

}  // namespace
