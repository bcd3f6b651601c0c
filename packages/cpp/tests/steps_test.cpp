// steps_test.cpp: the library's platform-free steps (lines, exit statuses, restart waits, paths),
// natively and under Wine, and natively the "not on Windows" answer of every call.
#include <gtest/gtest.h>

#include "desktop_native_helpers.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dnh = desktop_native_helpers;
using dnh::ErrorKind;
using std::chrono::milliseconds;

// Each case pushes its reads one by one and then calls finish, so the cuts between reads must not
// show in the lines that come out.
TEST(Lines, AreWholeHoweverTheReadsCutThem) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> want;
    };
    // A "\r" before the "\n" is dropped even when the two come in different reads, as in the third
    // case. Two bare newlines are two empty lines, a last "UP" with no newline still counts as a
    // line, and no reads at all give no lines.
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
        // push and finish share one callback, so an unfinished tail lands in got after the whole
        // lines and its place is compared too.
        auto add = [&](std::string l) { got.push_back(l); };
        for (const std::string& r : c.reads) lines.push(r.data(), r.size(), add);
        lines.finish(add);
        EXPECT_EQ(got, c.want) << "first read: " << (c.reads.empty() ? "none" : c.reads[0]);
    }
}

TEST(KeyState, LinesAlternateAndAnEndWhileDownGivesTheFinalUp) {
    using dnh::detail::Change;
    dnh::detail::KeyState k;
    // With no DOWN seen yet there is nothing to release, so the end gives no final up.
    EXPECT_FALSE(k.end());
    // The order matters, as one KeyState goes through all six steps. The second DOWN and the
    // lower-case "down" are unexpected and leave the key down, which is why the UP after them is
    // still accepted. The last DOWN leaves the key down for the checks on end() below.
    const std::pair<const char*, Change> steps[] = {
        {"UP", Change::unexpected},   {"DOWN", Change::down}, {"DOWN", Change::unexpected},
        {"down", Change::unexpected}, {"UP", Change::up},     {"DOWN", Change::down},
    };
    for (const auto& [line, want] : steps) EXPECT_EQ(k.line(line), want) << line;
    EXPECT_TRUE(k.is_down());
    EXPECT_TRUE(k.end());
    // The first end() cleared the state, so the final up is given once, and a DOWN after it is a
    // fresh press.
    EXPECT_FALSE(k.end());
    EXPECT_EQ(k.line("DOWN"), Change::down);
}

// The table of end cases that every client's tests read, from the repository's top (where the
// suite runs these tests, natively and under Wine): one map of column to raw field per row.
namespace {
using Row = std::map<std::string, std::string>;

// Keeps empty fields: "a\t\tb" split at tabs gives "a", "" and "b", and an empty string gives one
// empty part. Columns therefore stay lined up with the header when a field is blank.
std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> parts(1);
    for (char c : s)
        if (c == at)
            parts.emplace_back();
        else
            parts.back().push_back(c);
    return parts;
}

std::vector<Row> end_cases() {
    // The path is relative to the working directory. If the file does not open, the result is an
    // empty vector, which the test below reports. Binary mode keeps the bytes the same natively
    // and under Wine.
    std::ifstream file("tests/fixtures/end_cases.tsv", std::ios::binary);
    std::vector<std::string> header;
    std::vector<Row> rows;
    for (std::string line; std::getline(file, line);) {
        // This comes before the header check, so the header is the first line that is neither
        // blank nor a comment.
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = split(line, '\t');
        if (header.empty()) {
            header = fields;
            continue;
        }
        // A row of the wrong length fails the test but is still kept, with the fields it has. A
        // column it lacks then makes row.at() throw in check_end_case.
        EXPECT_EQ(fields.size(), header.size()) << line;
        Row row;
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}

// A field's bytes: \t \n \r \\ and \xHH stand for themselves.
std::string unescape(const std::string& field) {
    // One pass from left to right, so a character that an escape produced is never read as the
    // start of another: two backslashes and an n give one backslash and an n.
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char c = field[++i];
        if (c == 'x') {
            // For \x41, i is at the x, the two digits after it give 0x41, which is "A", and i
            // moves to the last digit for the loop to step past.
            out += char(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        }
    }
    return out;
}

// What one row says against what the steps of a run give: the differences, or "".
std::string check_end_case(const Row& row) {
    // Base 0 lets the table write a status in decimal or, with 0x in front, in hexadecimal.
    const std::uint32_t status = std::uint32_t(std::stoul(row.at("status"), nullptr, 0));
    const std::string out = unescape(row.at("stdout")), err = unescape(row.at("stderr"));
    std::optional<dnh::Error> error;
    std::string events;
    if (row.at("program") == "probe") {
        auto r = dnh::detail::probe_result(status, out, err, std::nullopt);
        // The answer is a std::string of the bytes as written (the table's note says so): the
        // caller decodes it.
        const bool bytes = row.at("note").find("cpp differs") != std::string::npos;
        // An answer returns from here either way, so further down error always holds a value.
        if (r.ok()) {
            const std::string want = bytes ? out : unescape(row.at("answer"));
            return row.at("kind") == "answer" && r.value() == want ? "" : "the answer \"" + r.value() + "\"";
        }
        error = r.error();
    } else {
        // As a run's reader does: its lines as they come, then the end.
        using dnh::detail::Change;
        dnh::detail::KeyState key;
        dnh::detail::LineSplitter lines;
        auto on_line = [&](std::string l) {
            const Change c = key.line(l);
            events += std::string(events.empty() ? "" : " ") + (c == Change::down ? "down"
                                                                : c == Change::up ? "up"
                                                                                  : "output");
        };
        lines.push(out.data(), out.size(), on_line);
        // The tail must be flushed before key.end() is asked: for the output "DOWN" with no
        // newline, only finish delivers the line, and the events are then "down final-up".
        lines.finish(on_line);
        if (key.end()) events += std::string(events.empty() ? "" : " ") + "final-up";
        error = dnh::detail::watcher_error(status, err, "65");
    }
    const std::map<std::string, ErrorKind> kinds = {{"abnormal", ErrorKind::abnormal},
                                                    {"no-argument", ErrorKind::no_argument},
                                                    {"bad-key", ErrorKind::bad_key},
                                                    {"ended", ErrorKind::ended}};
    const auto kind = kinds.find(row.at("kind"));
    // A row that expects "answer" ends here too if the run gave an error, since that kind is not
    // in the map.
    if (kind == kinds.end()) return "the error \"" + error->message + "\" where the table has " + row.at("kind");
    std::string why;
    if (error->kind != kind->second) {
        auto named = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.second == error->kind; });
        why += " kind " + (named == kinds.end() ? "another" : named->first);
    }
    if (error->status != status) why += " status";
    if (error->diagnostic != unescape(row.at("diagnostic"))) why += " diagnostic \"" + error->diagnostic + "\"";
    if (events != row.at("events")) why += " events \"" + events + "\"";
    // The probe has no restarts: each call is a run of its own.
    const bool restarts = row.at("program") == "watcher" && dnh::detail::restart_delay({}, 1, *error);
    // A delay of any length counts as a restart, even zero: what is tested is whether there is
    // one.
    if (restarts != (row.at("restart") == "yes")) why += restarts ? " a restart" : " no restart";
    // The field is split before its parts are unescaped, so a part that needs a "|" can write it
    // as \x7c. An empty field gives one empty part, which every message contains, so it asks for
    // nothing.
    for (const std::string& part : split(row.at("message_has"), '|'))
        if (error->message.find(unescape(part)) == std::string::npos) why += " message lacks \"" + part + "\"";
    // Here an empty part has to be skipped: it would be found in every message and fail each row
    // that leaves the column blank.
    for (const std::string& part : split(row.at("message_lacks"), '|'))
        if (!part.empty() && error->message.find(unescape(part)) != std::string::npos)
            why += " message has \"" + part + "\"";
    return why.empty() ? "" : why + " (message \"" + error->message + "\")";
}
}  // namespace

TEST(EndCases, EveryRowOfTheSharedTable) {
    const std::vector<Row> rows = end_cases();
    // Without this check a missing or empty table would pass, as the loop below would have no rows
    // to run.
    for (const char* program : {"probe", "watcher"})
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.at("program") == program; }))
            << "no " << program << " rows in tests/fixtures/end_cases.tsv";
    for (const Row& row : rows) EXPECT_EQ(check_end_case(row), "") << row.at("program") << "/" << row.at("case");
}

TEST(EndCases, AProbeThatHadToBeTerminatedIsATimeoutWhateverItsStatus) {
    // The time limit in the last argument decides: even status 0 with a name on standard output is
    // a timeout.
    for (std::uint32_t status : {0u, 1u, 2u}) {
        auto r = dnh::detail::probe_result(status, "x.exe", "", milliseconds(300));
        ASSERT_FALSE(r.ok()) << status;
        EXPECT_EQ(r.error().kind, ErrorKind::timeout) << status;
        EXPECT_NE(r.error().message.find("300 ms"), std::string::npos) << r.error().message;
    }
}

TEST(KeyCode, OutsideOneTo255IsRefused) {
    // The pairs 0 and 1, and 255 and 256, sit on either side of the two bounds.
    const std::pair<int, bool> cases[] = {{0, false}, {1, true}, {0x56, true}, {255, true}, {256, false}, {-1, false}};
    for (const auto& [vk, ok] : cases) {
        auto r = dnh::detail::check_key(vk);
        EXPECT_EQ(r.ok(), ok) << vk;
        if (ok) {
            // The accepted code comes back as decimal text, so 0x56 gives "86".
            EXPECT_EQ(r.value(), std::to_string(vk));
        } else {
            EXPECT_EQ(r.error().kind, ErrorKind::bad_key) << vk;
        }
    }
}

TEST(Restart, WaitsDoubleUpToTheCapAndOnlyAfterARunningWatcherEnded) {
    using dnh::detail::restart_delay;
    // The wait is 100 ms doubled for each further attempt: the fourth gives 800, the fifth would
    // give 1600 and is cut to 1000. The seventh is past the limit of 6 and gives none, recorded as
    // -1.
    dnh::RestartPolicy r{milliseconds(100), milliseconds(1000), 6u};
    const dnh::Error ended = dnh::detail::watcher_error(1, "", "65");
    std::vector<long long> got;
    for (unsigned a = 1; a <= 7; ++a) {
        auto d = restart_delay(r, a, ended);
        got.push_back(d ? d->count() : -1);
    }
    EXPECT_EQ(got, (std::vector<long long>{100, 200, 400, 800, 1000, 1000, -1}));
    // Status 2 alone does not rule out a restart: with this diagnostic there is one, while the
    // status 2 entry in the list below gets none.
    EXPECT_EQ(restart_delay(r, 1, dnh::detail::watcher_error(2, "zol_ptt_hook: cannot load user32.dll (126)", "65")),
              milliseconds(100));
    const dnh::Error refused[] = {dnh::detail::watcher_error(3, "", "65"), dnh::detail::watcher_error(2, "", ""),
                                  dnh::detail::check_key(0).error(),
                                  dnh::detail::make_error(ErrorKind::start, dnh::Program::watcher, "cannot start")};
    for (const dnh::Error& e : refused) EXPECT_EQ(restart_delay(r, 1, e), std::nullopt) << e.message;
    const dnh::RestartPolicy unbounded;
    // The highest attempt number there is must give the cap, not a wait that overflowed on the
    // way. The default policy sets no limit on attempts.
    EXPECT_EQ(restart_delay(unbounded, ~0u, ended), milliseconds(30000));
    EXPECT_EQ(restart_delay(unbounded, 1, ended), milliseconds(500));
    // Doubling zero never reaches the cap, so the wait stays zero however high the attempt, and it
    // is still a restart, not a refusal.
    EXPECT_EQ(restart_delay(dnh::RestartPolicy{milliseconds(0), milliseconds(10), {}}, ~0u, ended), milliseconds(0));
}

TEST(ProgramPath, NextToTheAppUnlessAPathIsGiven) {
    using dnh::detail::program_path;
    // The separator is added only where it is needed: a folder that already ends in one does not
    // get a second, and an empty folder gives the bare file name.
    EXPECT_EQ(program_path(dnh::Program::watcher, L"", L"C:\\App"), L"C:\\App\\zol_ptt_hook.exe");
    EXPECT_EQ(program_path(dnh::Program::probe, L"", L"C:\\App\\"), L"C:\\App\\tarvel_foreground.exe");
    EXPECT_EQ(program_path(dnh::Program::probe, L"D:\\tools\\p.exe", L"C:\\App"), L"D:\\tools\\p.exe");
    EXPECT_EQ(program_path(dnh::Program::probe, L"", L""), L"tarvel_foreground.exe");
}

#if !defined(_WIN32)
TEST(NotOnWindows, EveryCallGivesThePlatformError) {
    auto probe = dnh::foreground();
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().kind, ErrorKind::platform);
    EXPECT_EQ(probe.error().program, dnh::Program::probe);
    dnh::WatchOptions options;
    // Restarts and a callback are set to show that they change nothing: the call itself fails,
    // with no watcher to report through.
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
