// Windows program that checks what a parent's console handler relies on in parent.hpp: a child
// runs in the kill-on-close job, and once parent_stop() has run, every child is ended, no press and
// no start follows, and a release still goes. One "PASS name" or "FAIL name: why" line per case,
// then "parent-check-done".
//
// parent_check.exe            the cases
// parent_check.exe --sleep    a child that runs until it is ended
#include <windows.h>

#include "parent.hpp"

namespace {

int failed = 0;

void result(const char* name, bool ok, const char* why) {
    Text t;
    t.add(ok ? "PASS " : "FAIL ").add(name);
    if (!ok) t.add(": ").add(why);
    t.put('\n');
    write_handle(GetStdHandle(STD_OUTPUT_HANDLE), t.bytes, t.n);
    failed += !ok;
}

bool in_job(Child& c) {
    BOOL in = FALSE;
    return c.started && parent_job && IsProcessInJob(c.pi.hProcess, parent_job, &in) && in;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && same_wide(argv[1], L"--sleep")) {
        Sleep(INFINITE);
        return 0;
    }
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (!n || n >= MAX_PATH) return 2;
    const WText exe(self);
    WText line = quoted(exe);
    line.add(L" --sleep");

    Child sleeper;
    const DWORD error = sleeper.start(exe, line, Handles::pipes);
    result("parent-child-runs-in-the-kill-on-close-job", !error && in_job(sleeper) && !sleeper.exited_within(0),
           "the child did not start, or runs outside the job");
    // Nothing of ours is aimed at, so a click could land anywhere.
    result("parent-click-refused-without-a-window-of-ours", !inject(1, true), "a mouse press was sent");

    parent_stop();
    result("parent-stop-ends-the-children", sleeper.exited_within(10000) && sleeper.status() == 1,
           "the child still runs, or ended otherwise than by the job");
    result("parent-stop-refuses-a-press", !inject(0x7C, true) && !held_codes[0x7C], "F13 went down");
    result("parent-stop-lets-a-release-go", inject(0x7C, false), "F13's release was refused");
    Child after;
    result("parent-stop-refuses-a-start",
           after.start(exe, line, Handles::pipes) == ERROR_OPERATION_ABORTED && !after.started,
           "a child started after the stop");
    const char done[] = "parent-check-done\n";
    write_handle(GetStdHandle(STD_OUTPUT_HANDLE), done, sizeof done - 1);
    return failed ? 1 : 0;
}
