// watcher_test.cpp: the key watcher's run over a fake system with a scripted key and a played clock.
#define HELPER_RUN_ONLY
#include "zol_ptt_hook.cpp"

#include <gtest/gtest.h>

#include <memory>

#include "fake_sys.hpp"
#include "named_rows.hpp"

namespace {

// Ends a run that would otherwise watch for ever: thrown once the scripted states are used up.
struct ScriptEnd {};

struct Script {
    std::vector<uintptr_t> states;
    size_t next = 0;
    std::vector<int32_t> keys;
    std::vector<int64_t> poll_clocks;  // the fake clock at each poll
    uint32_t period_ms = 0;            // what timeBeginPeriod was given; 0: never called
};
Script script;

// A machine word, as GetAsyncKeyState's SHORT arrives in a register whose upper bits are left over.
uintptr_t fake_GetAsyncKeyState(int32_t key) {
    FakeSys::current->log("GetAsyncKeyState");
    script.keys.push_back(key);
    script.poll_clocks.push_back(FakeSys::current->clock);
    if (script.next == script.states.size()) throw ScriptEnd{};
    return script.states[script.next++];
}
uint32_t fake_timeBeginPeriod(uint32_t ms) {
    FakeSys::current->log("timeBeginPeriod " + std::to_string(ms));
    script.period_ms = ms;
    return 0;
}

constexpr uintptr_t up = 0, down = 0x8000;
using Calls = std::vector<std::string>;

struct WatcherRun : ::testing::Test {
    FakeSys sys;
    std::unique_ptr<watcher::Buffers> buffers = std::make_unique<watcher::Buffers>();

    WatcherRun() {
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

    Calls calls_named(const std::string& prefix) const {
        Calls out;
        for (const std::string& c : sys.calls)
            if (c.starts_with(prefix)) out.push_back(c);
        return out;
    }

    // Poll to poll, in 100 ns units of the fake clock.
    std::vector<int64_t> pauses_100ns() const {
        std::vector<int64_t> out;
        for (size_t i = 1; i < script.poll_clocks.size(); ++i)
            out.push_back((script.poll_clocks[i] - script.poll_clocks[i - 1]) * 10'000'000 / sys.frequency);
        return out;
    }
};

struct CommandCase {
    const char* name;
    const char16_t* command;
    int status;  // -1: watching
    int32_t key;
};

struct CommandLine : WatcherRun, ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLine, GivesTheKeyOrTheExitStatus) {
    const CommandCase& c = GetParam();
    sys.command = c.command;
    EXPECT_EQ(run(), c.status);
    EXPECT_EQ(sys.out, "");
    if (c.status > 0) {
        // Nothing is resolved or written on the way out.
        EXPECT_EQ(sys.calls, (Calls{"GetStdHandle out", "GetConsoleMode", "GetCommandLineW",
                                    "ExitProcess " + std::to_string(c.status)}));
    } else {
        EXPECT_EQ(script.keys, std::vector<int32_t>{c.key});
    }
}

INSTANTIATE_TEST_SUITE_P(Watcher, CommandLine,
                         ::testing::Values(CommandCase{"program_only", u"zol_ptt_hook.exe", 2, 0},
                                           CommandCase{"trailing_blanks_only", u"zol_ptt_hook.exe   ", 2, 0},
                                           CommandCase{"empty_argument", u"zol_ptt_hook.exe \"\"", 3, 0},
                                           CommandCase{"zero", u"zol_ptt_hook.exe 0", 3, 0},
                                           CommandCase{"above_255", u"zol_ptt_hook.exe 256", 3, 0},
                                           CommandCase{"minus_one", u"zol_ptt_hook.exe -1", 3, 0},
                                           CommandCase{"quoted_leading_blank", u"zol_ptt_hook.exe \" 65\"", 3, 0},
                                           CommandCase{"arabic_indic_digit", u"zol_ptt_hook.exe \u0665", 3, 0},
                                           CommandCase{"one", u"zol_ptt_hook.exe 1", -1, 1},
                                           CommandCase{"tab_plus_and_zero", u"zol_ptt_hook.exe\t+0255", -1, 255},
                                           CommandCase{"quoted_program_and_more_words",
                                                       u"\"C:\\Program Files\\App\\zol_ptt_hook.exe\" 65 extra \"more",
                                                       -1, 65},
                                           CommandCase{"quote_mid_argument", u"zol_ptt_hook.exe \"6\"5", -1, 65},
                                           CommandCase{"quoted_program_name_runs_on", u"\"zol ptt\"65 66", -1, 66}),
                         name_of<CommandCase>);

TEST_F(WatcherRun, AnEmptyCommandLineIsTheProgramAloneAndAsksForItsPath) {
    sys.command = u"";
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(calls_named("GetModuleFileNameW").size(), 1u);
}

TEST_F(WatcherRun, WritesOneLineAtEachChangeAndPausesAfterEveryPoll) {
    EXPECT_EQ(run({down, down, 0x8001, up, up, down, up}), -1);
    EXPECT_EQ(sys.out_writes, (Calls{"DOWN\n", "UP\n", "DOWN\n", "UP\n"}));
    // The first poll comes before any pause; every poll is followed by one.
    const Calls head(sys.calls.begin(), sys.calls.begin() + 9);
    EXPECT_EQ(head, (Calls{"GetStdHandle out", "GetConsoleMode", "GetCommandLineW", "LoadLibraryExW user32.dll 2048",
                           "GetProcAddress GetAsyncKeyState", "GetAsyncKeyState", "WriteFile 5",
                           "CreateWaitableTimerExW", "SetWaitableTimer -60000"}));
    EXPECT_EQ(calls_named("GetAsyncKeyState").size(), 8u);
    EXPECT_EQ(calls_named("WaitForSingleObject").size(), 7u);
    EXPECT_EQ(calls_named("GetProcAddress").size(), 1u);
}

// The whole machine word that the procedure leaves behind goes through the run; only bit 15 of
// its low 16 bits may count.
struct KeyWordCase {
    const char* name;
    uintptr_t word;
    bool down;
};

struct KeyWord : WatcherRun, ::testing::WithParamInterface<KeyWordCase> {};

TEST_P(KeyWord, OnlyBitFifteenOfTheLowSixteenBitsCounts) {
    run({GetParam().word});
    EXPECT_EQ(sys.out_writes, GetParam().down ? Calls{"DOWN\n"} : Calls{});
}

INSTANTIATE_TEST_SUITE_P(
    Watcher, KeyWord,
    ::testing::Values(KeyWordCase{"zero", 0x0000, false}, KeyWordCase{"pressed_since_only", 0x0001, false},
                      KeyWordCase{"all_but_bit_15", 0x7FFF, false}, KeyWordCase{"bit_15", 0x8000, true},
                      KeyWordCase{"bit_15_and_pressed_since", 0x8001, true},
                      KeyWordCase{"low_16_all_set", 0xFFFF, true},
                      KeyWordCase{"bits_16_to_31_only", uintptr_t(0xFFFF0000u), false},
                      KeyWordCase{"leftover_bits_and_pressed_since", uintptr_t(0x12340001u), false},
                      KeyWordCase{"bit_31_only", uintptr_t(0x80000000u), false},
                      KeyWordCase{"short_minus_32768_widened", uintptr_t(intptr_t(int16_t(-32768))), true},
                      KeyWordCase{"short_minus_one_widened", uintptr_t(intptr_t(int16_t(-1))), true},
                      KeyWordCase{"every_bit_but_15", ~uintptr_t(0x8000), false},
                      KeyWordCase{"top_bit_of_the_word_only", ~(~uintptr_t(0) >> 1), false}),
    name_of<KeyWordCase>);

TEST_F(WatcherRun, AFailedWriteStillCountsAsReportedAndIsNeverRepeated) {
    sys.writes_fail = true;
    run({down, down, up, up});
    EXPECT_EQ(calls_named("WriteFile"), (Calls{"WriteFile 5", "WriteFile 3"}));
}

TEST_F(WatcherRun, WithoutStandardOutputItWatchesAllTheSame) {
    sys.stdout_handle = nullptr;
    run({down, up});
    EXPECT_EQ(calls_named("WriteFile"), (Calls{"WriteFile 5", "WriteFile 3"}));
    EXPECT_EQ(calls_named("GetAsyncKeyState").size(), 3u);
}

TEST_F(WatcherRun, OnAConsoleTheLineGoesAsUtf16) {
    sys.stdout_handle = FakeSys::out_console;
    run({down, up});
    EXPECT_EQ(calls_named("WriteConsoleW"), (Calls{"WriteConsoleW 5", "WriteConsoleW 3"}));
    EXPECT_EQ(sys.out, "DOWN\nUP\n");
}

TEST_F(WatcherRun, TheTimerIsSetAgainOnlyForWhatRemains) {
    // Wakes 2 ms early the first time, on time after that.
    int wakes = 0;
    sys.timer_fires_after = [&](int64_t due) { return wakes++ == 0 ? due - 20000 : due; };
    run({up, up});
    EXPECT_EQ(calls_named("SetWaitableTimer"),
              (Calls{"SetWaitableTimer -60000", "SetWaitableTimer -20000", "SetWaitableTimer -60000"}));
    EXPECT_EQ(calls_named("CreateWaitableTimerExW").size(), 1u);
    EXPECT_EQ(calls_named("LoadLibraryExW winmm").size(), 0u);
    EXPECT_EQ(sys.clock, 2 * 60000);
}

// Performance-counter rates that systems really have: the ACPI timer's, the 10 MHz of recent
// Windows, and a raw processor clock.
struct ClockCase {
    const char* name;
    int64_t frequency;
};

struct ClockRate : WatcherRun, ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockRate, EachPauseLastsSixMillisecondsOnTheClockItself) {
    sys.frequency = GetParam().frequency;
    // Every other wake comes 2 ms early, so that what remains is measured on this clock.
    int wakes = 0;
    sys.timer_fires_after = [&](int64_t due) {
        if (++wakes > 100) throw ScriptEnd{};  // a pause that never ends
        return wakes % 2 ? due - 20000 : due;
    };
    run({up, up, up});
    ASSERT_EQ(script.poll_clocks.size(), 4u);
    for (int64_t pause : pauses_100ns()) {
        EXPECT_GE(pause, 60000);
        EXPECT_LE(pause, 60010);  // within 1 us: the fake clock rounds each wait up to a whole tick
    }
}

INSTANTIATE_TEST_SUITE_P(Watcher, ClockRate,
                         ::testing::Values(ClockCase{"acpi_3579545_hz", 3'579'545}, ClockCase{"ten_mhz", 10'000'000},
                                           ClockCase{"processor_2400_mhz", 2'400'000'000}),
                         name_of<ClockCase>);

TEST_F(WatcherRun, WithoutHighResolutionTimersItRaisesTheTickOnceAndSleepsWholeMilliseconds) {
    sys.refuses_high_resolution = true;
    // Sleeps end early now and then, and never on a whole millisecond.
    int sleeps = 0;
    sys.sleep_lasts = [&](uint32_t ms) { return int64_t(ms) * 10000 - (sleeps++ % 2 == 0 ? 15000 : -3000); };
    run({up, up, up});
    EXPECT_EQ(calls_named("timeBeginPeriod"), (Calls{"timeBeginPeriod 1"}));
    EXPECT_EQ(calls_named("SetWaitableTimer").size(), 0u);
    EXPECT_EQ(calls_named("Sleep"), (Calls{"Sleep 6", "Sleep 2", "Sleep 6", "Sleep 2", "Sleep 6", "Sleep 2"}));
    EXPECT_EQ(calls_named("CreateWaitableTimerExW").size(), 1u);
}

TEST_F(WatcherRun, ATimerThatCannotBeSetFallsBackToWholeMillisecondsAtOneMillisecondResolution) {
    sys.timer_set_fails = true;
    // A sleep ends at a tick of the system timer: 15.625 ms unless the resolution is raised to 1 ms.
    sys.sleep_lasts = [](uint32_t ms) {
        const int64_t tick = script.period_ms == 1 ? 10000 : 156250;
        return (int64_t(ms) * 10000 + tick - 1) / tick * tick;
    };
    run({up, up, up});
    EXPECT_EQ(calls_named("WaitForSingleObject").size(), 0u);
    EXPECT_EQ(calls_named("timeBeginPeriod"), (Calls{"timeBeginPeriod 1"}));
    EXPECT_EQ(calls_named("Sleep"), (Calls{"Sleep 6", "Sleep 6", "Sleep 6"}));
    for (int64_t pause : pauses_100ns()) EXPECT_EQ(pause, 60000);
}

struct MissingCase {
    const char* name;
    const char* library;
    const char* procedure;  // null: the whole library is missing
    bool refuse_timer;
    std::string err;
};

struct Missing : WatcherRun, ::testing::WithParamInterface<MissingCase> {};

TEST_P(Missing, EndsAtItsFirstCall) {
    const MissingCase& c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(
    Watcher, Missing,
    ::testing::Values(
        MissingCase{"user32", "user32.dll", nullptr, false,
                    "zol_ptt_hook: cannot load user32.dll: The specified module could not be found. (126)\n"},
        MissingCase{"key_state_procedure", "user32.dll", "GetAsyncKeyState", false,
                    "zol_ptt_hook: procedure GetAsyncKeyState not found in user32.dll: The specified procedure could "
                    "not be found. (127)\n"},
        MissingCase{"winmm_in_the_fallback", "winmm.dll", nullptr, true,
                    "zol_ptt_hook: cannot load winmm.dll: The specified module could not be found. (126)\n"}),
    name_of<MissingCase>);

}  // namespace
