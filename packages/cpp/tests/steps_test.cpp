// steps_test.cpp: the library's platform-free steps (lines, exit statuses, restart waits, paths),
// natively and under Wine, and natively the "not on Windows" answer of every call.
#include <gtest/gtest.h>

#include "desktop_native_helpers.hpp"

#include <string>
#include <vector>

namespace dnh = desktop_native_helpers;
using dnh::ErrorKind;
using std::chrono::milliseconds;

// Feeds each case's reads in order to one new splitter, then calls finish() once, and compares the
// lines handed to the callback. What a read leaves unfinished must stay in the splitter until a
// later read or finish() completes it.
TEST(Lines, AreWholeHoweverTheReadsCutThem) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> want;
    };
    // "DO", "WN\nU", "P", "\n" must give DOWN and UP: the first line is joined from two reads, the
    // second from three. A "\r" is dropped even when its "\n" comes in the next read, and an empty
    // line still counts as a line.
    const Case cases[] = {
        {{"DOWN\nUP\n"}, {"DOWN", "UP"}},
        {{"DO", "WN\nU", "P", "\n"}, {"DOWN", "UP"}},
        {{"DOWN\r\n", "UP\r", "\n"}, {"DOWN", "UP"}},
        {{"\n\n"}, {"", ""}},
        {{"DOWN\nUP"}, {"DOWN", "UP"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        dnh::detail::LineSplitter lines;
        auto add = [&](std::string l) { got.push_back(l); };
        for (const std::string& r : c.reads) lines.push(r.data(), r.size(), add);
        // Gives out a last line that has no newline, such as the UP in "DOWN\nUP". With nothing
        // held back it must add nothing, as the cases ending in a newline and the one with no
        // reads show.
        lines.finish(add);
        // reads[0] does not exist in the case without reads, hence the check for empty.
        EXPECT_EQ(got, c.want) << "first read: " << (c.reads.empty() ? "none" : c.reads[0]);
    }
}

// One KeyState goes through the whole test, so each expectation depends on the lines before it.
TEST(KeyState, LinesAlternateAndAnEndWhileDownGivesTheFinalUp) {
    using dnh::detail::Change;
    dnh::detail::KeyState k;
    EXPECT_FALSE(k.end());
    // UP comes first while the key is up, so it is unexpected. A second DOWN is unexpected too but
    // leaves the key down, since the UP after "down" is still accepted. Matching is
    // case-sensitive. The last step leaves the key down for the end() checks below.
    const std::pair<const char*, Change> steps[] = {
        {"UP", Change::unexpected},   {"DOWN", Change::down}, {"DOWN", Change::unexpected},
        {"down", Change::unexpected}, {"UP", Change::up},     {"DOWN", Change::down},
    };
    for (const auto& [line, want] : steps) EXPECT_EQ(k.line(line), want) << line;
    EXPECT_TRUE(k.is_down());
    // The first end() reports that an UP is owed and clears the down state, so a second one cannot
    // report it again. The state then takes a new DOWN as usual.
    EXPECT_TRUE(k.end());
    EXPECT_FALSE(k.end());
    EXPECT_EQ(k.line("DOWN"), Change::down);
}

TEST(ExitStatus, OfTheWatcher) {
    const std::string abnormal = "wine: some launcher line\nzol_ptt_hook: cannot load user32.dll: not found (126)\n";
    struct Case {
        std::uint32_t status;
        std::string stderr_text;
        ErrorKind kind;
        std::string diagnostic;
    };
    // Status 2 has two meanings, told apart by standard error: with a line that starts with the
    // watcher's name it is abnormal, without one it is no_argument. The diagnostic is that line
    // alone, without the launcher's line or the newline.
    const Case cases[] = {
        {2, abnormal, ErrorKind::abnormal, "zol_ptt_hook: cannot load user32.dll: not found (126)"},
        {2, "", ErrorKind::no_argument, ""},
        // Someone else's line with the program's name inside it is not the diagnostic.
        {2, "wine: zol_ptt_hook: x", ErrorKind::no_argument, ""},
        {3, "", ErrorKind::bad_key, ""},
        {1, "", ErrorKind::ended, ""},
        {0, "", ErrorKind::ended, ""},
        {0xC0000005, "", ErrorKind::ended, ""},
    };
    for (const Case& c : cases) {
        const dnh::Error e = dnh::detail::watcher_error(c.status, c.stderr_text, "65");
        EXPECT_EQ(e.kind, c.kind) << c.status;
        EXPECT_EQ(e.diagnostic, c.diagnostic) << c.status;
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.program, dnh::Program::watcher);
    }
    // The message gives a status in decimal and in hex, so a crash code can be recognised in
    // either form.
    EXPECT_NE(dnh::detail::watcher_error(0xC0000005, "", "65").message.find("3221225477 (0xC0000005)"),
              std::string::npos);
    EXPECT_NE(dnh::detail::watcher_error(3, "", "65").message.find("\"65\""), std::string::npos);
}

TEST(ExitStatus, OfTheProbe) {
    using dnh::detail::probe_result;
    // An empty name with status 0 is an answer, not an error, and bytes outside ASCII come back
    // unchanged.
    for (const char* name : {"editor.exe", "", "\xc3\xa4pfel.exe"}) {
        auto r = probe_result(0, name, "", std::nullopt);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), name);
    }
    const std::string diag = "tarvel_foreground: cannot load user32.dll (126)";
    struct Case {
        std::uint32_t status;
        std::string stderr_text;
        std::optional<milliseconds> timed_out;
        ErrorKind kind;
        std::string diagnostic;
    };
    const Case cases[] = {
        {2, diag + "\r\n", std::nullopt, ErrorKind::abnormal, diag},
        {2, "", std::nullopt, ErrorKind::abnormal, ""},
        {1, "", std::nullopt, ErrorKind::ended, ""},
        {0xC0000005, "", std::nullopt, ErrorKind::ended, ""},
        // A run that had to be terminated is a timeout, whatever status the kill left.
        {1, "", milliseconds(300), ErrorKind::timeout, ""},
        {0, "", milliseconds(300), ErrorKind::timeout, ""},
    };
    for (const Case& c : cases) {
        // Every failing case also passes "x.exe" as output: a name that was printed must not turn
        // a failed or timed-out run into an answer.
        auto r = probe_result(c.status, "x.exe", c.stderr_text, c.timed_out);
        ASSERT_FALSE(r.ok()) << c.status;
        EXPECT_EQ(r.error().kind, c.kind) << c.status;
        EXPECT_EQ(r.error().diagnostic, c.diagnostic) << c.status;
        EXPECT_EQ(r.error().program, dnh::Program::probe);
    }
    EXPECT_NE(probe_result(2, "", diag, std::nullopt).error().message.find("cannot load user32.dll"),
              std::string::npos);
}

TEST(KeyCode, OutsideOneTo255IsRefused) {
    // Both edges are tried from each side. An accepted code comes back as decimal text, so 0x56
    // gives "86".
    const std::pair<int, bool> cases[] = {{0, false}, {1, true}, {0x56, true}, {255, true}, {256, false}, {-1, false}};
    for (const auto& [vk, ok] : cases) {
        auto r = dnh::detail::check_key(vk);
        EXPECT_EQ(r.ok(), ok) << vk;
        if (ok) {
            EXPECT_EQ(r.value(), std::to_string(vk));
        } else {
            EXPECT_EQ(r.error().kind, ErrorKind::bad_key) << vk;
        }
    }
}

TEST(Restart, WaitsDoubleUpToTheCapAndOnlyAfterARunningWatcherEnded) {
    using dnh::detail::restart_delay;
    // First wait 100 ms, cap 1000 ms, at most 6 restarts. Attempt 4 waits 800; attempt 5 would
    // wait 1600 and is held to 1000; attempt 7 is past the limit and gets no wait, recorded as -1.
    dnh::RestartPolicy r{milliseconds(100), milliseconds(1000), 6u};
    const dnh::Error ended = dnh::detail::watcher_error(1, "", "65");
    std::vector<long long> got;
    for (unsigned a = 1; a <= 7; ++a) {
        auto d = restart_delay(r, a, ended);
        got.push_back(d ? d->count() : -1);
    }
    EXPECT_EQ(got, (std::vector<long long>{100, 200, 400, 800, 1000, 1000, -1}));
    // An abnormal end is retried although its status is 2, the same status that is refused below
    // when no diagnostic comes with it.
    EXPECT_EQ(restart_delay(r, 1, dnh::detail::watcher_error(2, "zol_ptt_hook: cannot load user32.dll (126)", "65")),
              milliseconds(100));
    // Errors that the same call would meet again: a refused key, a missing argument, a program
    // that cannot start. None gets a wait, even on the first attempt.
    const dnh::Error refused[] = {dnh::detail::watcher_error(3, "", "65"), dnh::detail::watcher_error(2, "", ""),
                                  dnh::detail::check_key(0).error(),
                                  dnh::detail::make_error(ErrorKind::start, dnh::Program::watcher, "cannot start")};
    for (const dnh::Error& e : refused) EXPECT_EQ(restart_delay(r, 1, e), std::nullopt) << e.message;
    const dnh::RestartPolicy unbounded;
    // The highest attempt number an unsigned can hold must still give the cap: the doubling may
    // not overflow. With a first wait of 0, doubling never reaches the cap and the result stays 0.
    EXPECT_EQ(restart_delay(unbounded, ~0u, ended), milliseconds(30000));
    EXPECT_EQ(restart_delay(unbounded, 1, ended), milliseconds(500));
    EXPECT_EQ(restart_delay(dnh::RestartPolicy{milliseconds(0), milliseconds(10), {}}, ~0u, ended), milliseconds(0));
}

TEST(ProgramPath, NextToTheAppUnlessAPathIsGiven) {
    using dnh::detail::program_path;
    EXPECT_EQ(program_path(dnh::Program::watcher, L"", L"C:\\App"), L"C:\\App\\zol_ptt_hook.exe");
    // A folder that already ends in a backslash gets no second one.
    EXPECT_EQ(program_path(dnh::Program::probe, L"", L"C:\\App\\"), L"C:\\App\\tarvel_foreground.exe");
    EXPECT_EQ(program_path(dnh::Program::probe, L"D:\\tools\\p.exe", L"C:\\App"), L"D:\\tools\\p.exe");
    // With no folder known the bare file name is left, without a leading backslash that would
    // point at the root of the drive.
    EXPECT_EQ(program_path(dnh::Program::probe, L"", L""), L"tarvel_foreground.exe");
}

#if !defined(_WIN32)
TEST(NotOnWindows, EveryCallGivesThePlatformError) {
    auto probe = dnh::foreground();
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().kind, ErrorKind::platform);
    EXPECT_EQ(probe.error().program, dnh::Program::probe);
    // Restart and a handler are both set, so the platform error must come straight back from
    // watch_key even when restarts are asked for.
    dnh::WatchOptions options;
    options.restart = dnh::RestartPolicy{};
    options.on_event = [](const dnh::Event&) {};
    auto watcher = dnh::watch_key(0x56, options);
    ASSERT_FALSE(watcher.ok());
    EXPECT_EQ(watcher.error().kind, ErrorKind::platform);
    EXPECT_EQ(watcher.error().program, dnh::Program::watcher);
    // The key code is checked first, on every system.
    EXPECT_EQ(dnh::watch_key(0).error().kind, ErrorKind::bad_key);
}
#endif
