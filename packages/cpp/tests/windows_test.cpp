// windows_test.cpp: the library against the real programs under Wine and Xvfb, keys pressed from
// this one process with SendInput. DNH_PROGRAMS names the folder of the two programs, DNH_STAND_IN
// the stand-in program, DNH_WORK a scratch folder.
//
// Bounds: a program's start under Wine takes up to a few seconds on a busy machine, and the
// watcher polls every 6 ms, so every event after a start or a press is awaited up to `soon`.
#include <gtest/gtest.h>

#include "desktop_native_helpers.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dnh = desktop_native_helpers;
using dnh::ErrorKind;
using dnh::Event;
using std::chrono::milliseconds;

namespace {

const milliseconds soon{15000};
// F23: no other suite on the shared display uses it.
const WORD vk = 134;

std::wstring env(const wchar_t* name) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n && n < 1024 ? std::wstring(value, n) : std::wstring();
}

std::wstring programs() { return env(L"DNH_PROGRAMS"); }
std::wstring probe_exe() { return programs() + L"\\tarvel_foreground.exe"; }
std::wstring watcher_exe() { return programs() + L"\\zol_ptt_hook.exe"; }

// The stand-in under one of its names, in the scratch folder.
std::wstring stand_in(const wchar_t* mode) {
    const std::wstring path = env(L"DNH_WORK") + L"\\" + mode + L".exe";
    CopyFileW(env(L"DNH_STAND_IN").c_str(), path.c_str(), FALSE);
    return path;
}

void key(bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    ASSERT_EQ(SendInput(1, &input, sizeof input), 1u);
}

// Lets the key go whatever the test did, so no other test starts with it held.
struct KeyTest : ::testing::Test {
    void TearDown() override { key(false); }
};

dnh::WatchOptions watch_options() {
    dnh::WatchOptions o;
    o.exe = watcher_exe();
    return o;
}

const char* type_name(Event::Type t) {
    switch (t) {
        case Event::Type::down:
            return "down";
        case Event::Type::up:
            return "up";
        case Event::Type::restart:
            return "restart";
        case Event::Type::unexpected:
            return "unexpected";
        case Event::Type::exit:
            return "exit";
    }
    return "?";
}

// The next event, which must be of this type.
Event expect(dnh::KeyWatcher& w, Event::Type type) {
    std::optional<Event> e = w.next(soon);
    if (!e) {
        ADD_FAILURE() << "no event within " << soon.count() << " ms; wanted " << type_name(type);
        return Event{};
    }
    EXPECT_EQ(type_name(e->type), std::string(type_name(type)))
        << (e->error ? e->error->message : std::string("(no error)"));
    return *e;
}

bool gone_within(DWORD pid, milliseconds bound) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    const bool gone = WaitForSingleObject(h, DWORD(bound.count())) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

void kill_pid(DWORD pid, UINT status) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(h, nullptr) << "no process " << pid;
    TerminateProcess(h, status);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// How many processes run from a file of this name.
int running(const wchar_t* exe_name) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
        if (_wcsicmp(entry.szExeFile, exe_name) == 0) ++n;
    CloseHandle(snap);
    return n;
}

}  // namespace

// --- the watcher ---

TEST_F(KeyTest, APressAndAReleaseBecomeDownAndUpFromTheKey) {
    auto w = dnh::watch_key(vk, watch_options());
    ASSERT_TRUE(w.ok()) << w.error().message;
    ASSERT_NE(w.value().pid(), 0u);
    EXPECT_FALSE(w.value().next(milliseconds(50)).has_value()) << "an event before any press";
    key(true);
    expect(w.value(), Event::Type::down);
    EXPECT_TRUE(w.value().is_down());
    key(false);
    EXPECT_TRUE(expect(w.value(), Event::Type::up).from_key);
    EXPECT_FALSE(w.value().is_down());
}

TEST_F(KeyTest, AKeyHeldAtTheStartGivesDownAtOnce) {
    key(true);
    auto w = dnh::watch_key(vk, watch_options());
    ASSERT_TRUE(w.ok()) << w.error().message;
    expect(w.value(), Event::Type::down);
    key(false);
    EXPECT_TRUE(expect(w.value(), Event::Type::up).from_key);
}

// However the watcher ends while the key is down, a final up comes first, not from the key; then
// the exit, with an error only when nobody asked for the end.
TEST_F(KeyTest, AnEndWhileTheKeyIsDownGivesAFinalUpThenTheExit) {
    struct Case {
        const char* how;
        bool killed;
    };
    for (const Case c : {Case{"killed from outside", true}, Case{"stop()", false}}) {
        SCOPED_TRACE(c.how);
        auto w = dnh::watch_key(vk, watch_options());
        ASSERT_TRUE(w.ok()) << w.error().message;
        key(true);
        expect(w.value(), Event::Type::down);
        if (c.killed)
            kill_pid(w.value().pid(), 9);
        else
            w.value().stop();
        EXPECT_FALSE(expect(w.value(), Event::Type::up).from_key);
        Event exit = expect(w.value(), Event::Type::exit);
        if (c.killed) {
            ASSERT_TRUE(exit.error.has_value());
            EXPECT_EQ(exit.error->kind, ErrorKind::ended);
            EXPECT_EQ(exit.status, 9u);
        } else {
            EXPECT_FALSE(exit.error.has_value()) << exit.error->message;
        }
        EXPECT_FALSE(w.value().is_down());
        EXPECT_FALSE(w.value().next(milliseconds(0)).has_value()) << "an event after the exit";
        key(false);
    }
}

TEST_F(KeyTest, RestartsWaitDoublingAndTheNewRunWatchesTheKey) {
    dnh::WatchOptions o = watch_options();
    o.restart = dnh::RestartPolicy{milliseconds(100), milliseconds(200), std::nullopt};
    auto w = dnh::watch_key(vk, o);
    ASSERT_TRUE(w.ok()) << w.error().message;
    std::set<DWORD> pids;
    for (unsigned attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        DWORD pid = 0;
        // The new run's pid, once it is installed.
        for (int i = 0; i < 1500 && !(pid = w.value().pid()); ++i) Sleep(10);
        ASSERT_NE(pid, 0u);
        EXPECT_TRUE(pids.insert(pid).second) << "the same run again";
        kill_pid(pid, 1);
        Event r = expect(w.value(), Event::Type::restart);
        EXPECT_EQ(r.attempt, attempt);
        EXPECT_EQ(r.delay, milliseconds(attempt == 1 ? 100 : 200));
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->kind, ErrorKind::ended);
    }
    key(true);
    expect(w.value(), Event::Type::down);
    key(false);
    EXPECT_TRUE(expect(w.value(), Event::Type::up).from_key);
}

TEST_F(KeyTest, StopWhileARestartWaitsEndsItWithoutANewRun) {
    dnh::WatchOptions o = watch_options();
    const milliseconds delay{60000};
    o.restart = dnh::RestartPolicy{delay, delay, std::nullopt};
    auto w = dnh::watch_key(vk, o);
    ASSERT_TRUE(w.ok()) << w.error().message;
    kill_pid(w.value().pid(), 1);
    EXPECT_EQ(expect(w.value(), Event::Type::restart).delay, delay);
    // stop() returns once the wait is cancelled: well within the restart's own delay.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        w.value().stop();
        stopped = true;
    });
    Event exit = expect(w.value(), Event::Type::exit);
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(exit.error.has_value());
    EXPECT_EQ(w.value().pid(), 0u);
    EXPECT_EQ(running(L"zol_ptt_hook.exe"), 0);
}

TEST(Errors, ABadKeyOrAMissingProgramFailsTheCallItself) {
    const std::wstring missing = env(L"DNH_WORK") + L"\\no_such_program.exe";
    struct Case {
        int vk;
        std::wstring exe;
        ErrorKind kind;
    };
    const Case cases[] = {
        {0, watcher_exe(), ErrorKind::bad_key},
        {256, watcher_exe(), ErrorKind::bad_key},
        {-1, watcher_exe(), ErrorKind::bad_key},
        {65, missing, ErrorKind::start},
    };
    for (const Case& c : cases) {
        dnh::WatchOptions o;
        o.exe = c.exe;
        // A refused start is never restarted.
        o.restart = dnh::RestartPolicy{};
        auto w = dnh::watch_key(c.vk, o);
        ASSERT_FALSE(w.ok()) << c.vk;
        EXPECT_EQ(w.error().kind, c.kind) << c.vk << " " << w.error().message;
        EXPECT_EQ(w.error().program, dnh::Program::watcher);
    }
    EXPECT_EQ(running(L"zol_ptt_hook.exe"), 0) << "a refused key code started the program";
    auto p = dnh::foreground({missing, milliseconds(10000)});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, ErrorKind::start);
    EXPECT_EQ(p.error().system_error, DWORD(ERROR_FILE_NOT_FOUND)) << p.error().message;
}

TEST_F(KeyTest, AnUnexpectedLineIsReportedAndTheWatcherGoesOn) {
    dnh::WatchOptions o;
    o.exe = stand_in(L"chatty");
    auto w = dnh::watch_key(vk, o);
    ASSERT_TRUE(w.ok()) << w.error().message;
    expect(w.value(), Event::Type::down);
    Event odd = expect(w.value(), Event::Type::unexpected);
    ASSERT_TRUE(odd.error.has_value());
    EXPECT_EQ(odd.error->kind, ErrorKind::output);
    EXPECT_NE(odd.error->message.find("\"HELLO\""), std::string::npos) << odd.error->message;
    EXPECT_NE(w.value().pid(), 0u) << "it did not go on";
    w.value().stop();
    EXPECT_FALSE(expect(w.value(), Event::Type::up).from_key);
    EXPECT_FALSE(expect(w.value(), Event::Type::exit).error.has_value());
}

TEST_F(KeyTest, TheCallbackGetsEveryEventOnTheLibrarysThreadAndTheQueueStaysEmpty) {
    struct Seen {
        SRWLOCK lock = SRWLOCK_INIT;
        std::vector<std::string> events;
        std::set<DWORD> threads;
        HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    } seen;
    auto wait_for = [&](size_t n) {
        for (;;) {
            AcquireSRWLockExclusive(&seen.lock);
            const size_t have = seen.events.size();
            ReleaseSRWLockExclusive(&seen.lock);
            if (have >= n) return true;
            if (WaitForSingleObject(seen.changed, DWORD(soon.count())) != WAIT_OBJECT_0) return false;
        }
    };
    dnh::WatchOptions o = watch_options();
    o.on_event = [&](const Event& e) {
        AcquireSRWLockExclusive(&seen.lock);
        seen.events.push_back(std::string(type_name(e.type)) + (e.type == Event::Type::up && e.from_key ? "+key" : ""));
        seen.threads.insert(GetCurrentThreadId());
        ReleaseSRWLockExclusive(&seen.lock);
        SetEvent(seen.changed);
    };
    {
        auto w = dnh::watch_key(vk, o);
        ASSERT_TRUE(w.ok()) << w.error().message;
        key(true);
        ASSERT_TRUE(wait_for(1));
        key(false);
        ASSERT_TRUE(wait_for(2));
        EXPECT_FALSE(w.value().next(milliseconds(50)).has_value()) << "the queue got an event too";
        w.value().stop();
    }
    EXPECT_EQ(seen.events, (std::vector<std::string>{"down", "up+key", "exit"}));
    EXPECT_EQ(seen.threads.size(), 1u);
    EXPECT_EQ(seen.threads.count(GetCurrentThreadId()), 0u);
    CloseHandle(seen.changed);
}

TEST_F(KeyTest, TheDestructorEndsTheWatcherAndReturnsOnceItsProcessIsGone) {
    HANDLE process = nullptr;
    std::atomic<int> exits{0};
    {
        dnh::WatchOptions o = watch_options();
        o.on_event = [&](const Event& e) { exits += e.type == Event::Type::exit; };
        auto w = dnh::watch_key(vk, o);
        ASSERT_TRUE(w.ok()) << w.error().message;
        process = OpenProcess(SYNCHRONIZE, FALSE, w.value().pid());
        ASSERT_NE(process, nullptr);
        // Moved into another owner: only the last one stops it.
        dnh::KeyWatcher moved = std::move(w.value());
        EXPECT_EQ(WaitForSingleObject(process, 0), DWORD(WAIT_TIMEOUT));
    }
    EXPECT_EQ(WaitForSingleObject(process, 0), DWORD(WAIT_OBJECT_0)) << "the process outlived the destructor";
    EXPECT_EQ(exits.load(), 1);
    CloseHandle(process);
}

// From its own callback, on the library's thread, the watcher may be stopped or destroyed: the
// call returns at once, and the end follows once the callback has returned.
TEST(Watcher, TheCallbackMayStopOrDestroyItsOwnWatcher) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        std::optional<dnh::KeyWatcher> holder;
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE exited = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        dnh::WatchOptions o;
        o.exe = stand_in(L"chatty");
        o.on_event = [&](const Event& e) {
            WaitForSingleObject(ready, INFINITE);
            if (e.type == Event::Type::unexpected) {
                if (destroy)
                    holder.reset();
                else
                    holder->stop();
            }
            if (e.type == Event::Type::exit) SetEvent(exited);
        };
        auto w = dnh::watch_key(vk, o);
        ASSERT_TRUE(w.ok()) << w.error().message;
        const DWORD pid = w.value().pid();
        holder.emplace(std::move(w.value()));
        SetEvent(ready);
        EXPECT_EQ(WaitForSingleObject(exited, DWORD(soon.count())), DWORD(WAIT_OBJECT_0)) << "no exit event";
        EXPECT_TRUE(gone_within(pid, soon));
        holder.reset();
        CloseHandle(ready);
        CloseHandle(exited);
    }
}

// --- the probe ---

TEST(Probe, FortyThreadsAllGetTheAnswer) {
    std::vector<dnh::Result<std::string>> answers(40, dnh::Result<std::string>(std::string("unset")));
    std::vector<std::thread> threads;
    for (auto& a : answers) threads.emplace_back([&a] { a = dnh::foreground({probe_exe(), milliseconds(60000)}); });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) {
        ASSERT_TRUE(a.ok()) << a.error().message;
        EXPECT_EQ(a.value(), answers[0].value());
    }
    EXPECT_NE(answers[0].value(), "unset");
}

// Calls made while a run goes on share the next one; runs never overlap, and no answer is older
// than its call.
TEST(Probe, CallsShareOneRunAtATimeAndNoAnswerIsOlderThanItsCall) {
    const std::wstring slow = stand_in(L"slow_probe");
    struct Call {
        LONGLONG began = 0;
        std::optional<dnh::Result<std::string>> answer;
    };
    std::vector<Call> calls(40);
    std::vector<std::thread> threads;
    for (auto& c : calls)
        threads.emplace_back([&c, &slow] {
            LARGE_INTEGER t;
            QueryPerformanceCounter(&t);
            c.began = t.QuadPart;
            c.answer = dnh::foreground({slow, milliseconds(120000)});
        });
    for (auto& t : threads) t.join();
    struct Run {
        LONGLONG start, end;
    };
    std::vector<std::pair<unsigned long, Run>> runs;
    for (const Call& c : calls) {
        ASSERT_TRUE(c.answer->ok()) << c.answer->error().message;
        std::istringstream in(c.answer->value());
        unsigned long pid = 0;
        Run r{};
        in >> pid >> r.start >> r.end;
        ASSERT_TRUE(in) << c.answer->value();
        EXPECT_GE(r.start, c.began) << "an answer from a run that started before the call";
        if (std::none_of(runs.begin(), runs.end(), [&](const auto& p) { return p.first == pid; }))
            runs.push_back({pid, r});
    }
    EXPECT_LT(runs.size(), calls.size()) << "no run was shared";
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_GE(runs[i].second.start, runs[i - 1].second.end) << "two runs at once";
}

TEST(Probe, ATimeoutFailsTheCallAndTerminatesItsRun) {
    const std::wstring hang = stand_in(L"hang");
    auto r = dnh::foreground({hang, milliseconds(500)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_EQ(running(L"hang.exe"), 0) << "the run outlived its call";
}

// Each call of a shared run keeps its own limit; the run lasts as long as one of them waits.
// The two calls come while a first run goes on, so both wait for the next one.
TEST(Probe, EachCallKeepsItsOwnTimeoutAndTheRunEndsWithTheLastWaiter) {
    const std::wstring hang = stand_in(L"hang");
    std::optional<dnh::Result<std::string>> first_answer, short_answer, long_answer;
    std::atomic<bool> first_done{false}, long_done{false};
    std::thread first_call([&] {
        first_answer = dnh::foreground({hang, milliseconds(1500)});
        first_done = true;
    });
    for (int i = 0; i < int(soon.count() / 10) && running(L"hang.exe") == 0; ++i) Sleep(10);
    const bool both_during_first = running(L"hang.exe") == 1 && !first_done;
    std::thread long_call([&] {
        long_answer = dnh::foreground({hang, milliseconds(4000)});
        long_done = true;
    });
    std::thread short_call([&] { short_answer = dnh::foreground({hang, milliseconds(300)}); });
    short_call.join();
    ASSERT_FALSE(short_answer->ok());
    EXPECT_EQ(short_answer->error().kind, ErrorKind::timeout);
    // The short call gave up at its own limit, while the first run still went on.
    if (both_during_first) {
        EXPECT_FALSE(first_done.load()) << "the short call waited past its own limit";
    }
    first_call.join();
    // The next run is the long call's: it starts once the first one is over, and runs while that call waits.
    int next_run = 0;
    for (int i = 0; i < int(soon.count() / 10) && !long_done && (next_run = running(L"hang.exe")) == 0; ++i) Sleep(10);
    const bool long_was_waiting = !long_done;
    long_call.join();
    if (both_during_first && long_was_waiting) {
        EXPECT_EQ(next_run, 1) << "no run while the long call waited";
    }
    ASSERT_FALSE(long_answer->ok());
    EXPECT_EQ(long_answer->error().kind, ErrorKind::timeout);
    EXPECT_EQ(running(L"hang.exe"), 0);
}

// --- handles: what a helper inherits, and what ends a run ---

namespace {

// A plain child started the way much app code does: an inheritable pipe for its standard output,
// inheritance on, and the app's copy of the write end closed only later.
struct PlainChild {
    HANDLE process = nullptr;
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    HANDLE eof = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread reader;
};

void start_plain(const std::wstring& exe, PlainChild& c, HANDLE stdout_handle) {
    std::wstring command_line = L"\"" + exe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = stdout_handle;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    c.process = pi.hProcess;
}

struct Inheritance {
    int watchers = 0;           // watchers started, in both phases
    int pipes_ended = 0;        // plain children's pipes that reached their end while the watchers ran
    int exits_while_plain = 0;  // watchers whose exit came while plain children started beside them ran
};

// Starts four watchers on threads of their own while `beside` runs on three others.
std::vector<dnh::Result<dnh::KeyWatcher>> start_watchers_beside(const std::function<void(int)>& beside, HANDLE go,
                                                                Inheritance& seen) {
    const int watchers = 4, plains = 3;
    std::vector<std::optional<dnh::Result<dnh::KeyWatcher>>> started(watchers);
    std::vector<std::thread> threads;
    for (int i = 0; i < plains; ++i) threads.emplace_back([&, i] { beside(i); });
    for (int i = 0; i < watchers; ++i)
        threads.emplace_back([&, i] {
            if (go) WaitForSingleObject(go, INFINITE);
            started[i] = dnh::watch_key(vk, watch_options());
        });
    for (auto& t : threads) t.join();
    std::vector<dnh::Result<dnh::KeyWatcher>> out;
    for (auto& s : started) {
        EXPECT_TRUE(s->ok()) << s->error().message;
        if (s->ok()) ++seen.watchers;
        out.push_back(std::move(*s));
    }
    return out;
}

Inheritance run_inheritance() {
    Inheritance seen;
    const std::wstring short_exe = stand_in(L"short");
    const std::wstring hang_exe = stand_in(L"hang");

    // Pipes: plain children's pipes open while the watchers start; the app then closes its copies
    // of the write ends, and each pipe ends once its child has, unless someone else holds a copy.
    {
        std::vector<PlainChild> shorts(3);
        HANDLE pipes_made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> made{0};
        auto watchers = start_watchers_beside(
            [&](int i) {
                SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
                CreatePipe(&shorts[i].read, &shorts[i].write, &sa, 0);
                SetHandleInformation(shorts[i].read, HANDLE_FLAG_INHERIT, 0);
                if (++made == 3) SetEvent(pipes_made);
                start_plain(short_exe, shorts[i], shorts[i].write);
            },
            pipes_made, seen);
        CloseHandle(pipes_made);
        std::vector<HANDLE> eofs;
        for (PlainChild& c : shorts) {
            CloseHandle(c.write);
            eofs.push_back(c.eof);
            c.reader = std::thread([&c] {
                char buffer[64];
                DWORD got = 0;
                while (ReadFile(c.read, buffer, sizeof buffer, &got, nullptr) && got) {
                }
                SetEvent(c.eof);
            });
        }
        // An ended pipe shows within a start's bound; a held one never does while the watchers run.
        WaitForMultipleObjects(DWORD(eofs.size()), eofs.data(), TRUE, DWORD(soon.count() / 3));
        for (HANDLE e : eofs) seen.pipes_ended += WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
        watchers.clear();
        for (PlainChild& c : shorts) {
            c.reader.join();
            WaitForSingleObject(c.process, INFINITE);
            CloseHandle(c.process);
            CloseHandle(c.read);
            CloseHandle(c.eof);
        }
    }

    // Ends: plain children started with inheritance on while the watchers start may hold a
    // watcher's pipe; a watcher terminated from outside still ends at once.
    {
        std::vector<PlainChild> longs(6);
        auto watchers = start_watchers_beside(
            [&](int i) {
                start_plain(hang_exe, longs[2 * i], nullptr);
                start_plain(hang_exe, longs[2 * i + 1], nullptr);
            },
            nullptr, seen);
        for (auto& w : watchers) {
            if (!w.ok()) continue;
            kill_pid(w.value().pid(), 1);
            std::optional<Event> e = w.value().next(soon);
            bool plain_running = true;
            for (PlainChild& c : longs)
                plain_running = plain_running && c.process && WaitForSingleObject(c.process, 0) == WAIT_TIMEOUT;
            if (e && e->type == Event::Type::exit && plain_running) ++seen.exits_while_plain;
        }
        for (PlainChild& c : longs) {
            if (c.process) {
                TerminateProcess(c.process, 1);
                WaitForSingleObject(c.process, INFINITE);
                CloseHandle(c.process);
            }
            CloseHandle(c.eof);
        }
    }
    return seen;
}

}  // namespace

TEST(Handles, AHelperInheritsOnlyItsOwnPipesAndItsEndIsToldByItsProcess) {
    const Inheritance seen = run_inheritance();
    EXPECT_EQ(seen.watchers, 8);
    EXPECT_EQ(seen.pipes_ended, 3) << "a helper held a plain child's pipe open";
    EXPECT_EQ(seen.exits_while_plain, 4);
}

// The control: started without the handle list, every helper inherits the plain children's pipes
// that are open at its start, and holds them open for as long as it runs.
TEST(Handles, WithoutTheHandleListTheHelpersHoldOtherPipesOpen) {
    dnh::detail::use_handle_list() = false;
    const Inheritance seen = run_inheritance();
    dnh::detail::use_handle_list() = true;
    EXPECT_EQ(seen.watchers, 8);
    EXPECT_EQ(seen.pipes_ended, 0);
    EXPECT_EQ(seen.exits_while_plain, 4);
}

// --- a parent killed from outside ---

namespace {

// Starts the stand-in as a parent of the watcher; gives its process and the watcher's pid.
std::pair<HANDLE, DWORD> start_parent(const wchar_t* mode) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    CreatePipe(&read, &write, &sa, 0);
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    const std::wstring exe = stand_in(mode);
    std::wstring command_line = L"\"" + exe + L"\" \"" + watcher_exe() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(write);
    if (!ok) {
        CloseHandle(read);
        return {nullptr, 0};
    }
    CloseHandle(pi.hThread);
    std::string line;
    char c;
    DWORD got = 0;
    while (line.find('\n') == std::string::npos && ReadFile(read, &c, 1, &got, nullptr) && got) line += c;
    CloseHandle(read);
    return {pi.hProcess, DWORD(std::strtoul(line.c_str(), nullptr, 10))};
}

}  // namespace

TEST(KilledParent, ALibraryParentTakesItsWatcherAlongAPlainOneDoesNot) {
    struct Case {
        const wchar_t* mode;
        bool watcher_gone;
    };
    for (const Case c : {Case{L"lib_parent", true}, Case{L"plain_parent", false}}) {
        SCOPED_TRACE(dnh::detail::utf8(c.mode));
        auto [parent, pid] = start_parent(c.mode);
        ASSERT_NE(parent, nullptr);
        ASSERT_NE(pid, 0u);
        TerminateProcess(parent, 1);
        WaitForSingleObject(parent, INFINITE);
        CloseHandle(parent);
        // The job closes with the parent's last handle; the plain watcher is checked for the
        // same bound and then ended by hand.
        const bool gone = gone_within(pid, c.watcher_gone ? soon : milliseconds(2000));
        EXPECT_EQ(gone, c.watcher_gone);
        if (!gone) kill_pid(pid, 1);
    }
    EXPECT_EQ(running(L"zol_ptt_hook.exe"), 0);
}
