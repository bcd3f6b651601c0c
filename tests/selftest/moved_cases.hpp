// moved_cases.hpp: cases that the Wine suites ran through their own parents although nothing in
// them needs a script to set it up; here each lives in one place, with its expected value.
// Included by selftest.cpp, inside its namespace, after the helpers of its probe cases.
#pragma once

// Wine lets a program give the foreground to the desktop window, which its explorer.exe owns; so
// the probe names explorer.exe. Only Wine is known to give it to a program at all.
bool under_wine() { return *wine_version(); }

void run_desktop_foreground(int, Result& r) {
    if (!under_wine()) {
        r.skip().add("only Wine's desktop window belongs to a program the probe can name");
        return;
    }
    // From one of our windows, as a user clicks on the desktop. Our window program's own start
    // can take the foreground back a moment later (slowly, under emulation): a run counts only when
    // the desktop held the foreground from before it to after it.
    WindowProgram w;
    if (!w.start(L"ÄPFEL.EXE", r)) return;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!make_foreground(GetDesktopWindow(), 3000)) {
            r.fail().add("Wine's desktop window did not take the foreground");
            return;
        }
        ProbeRun p;
        if (!run_probe(p, probe_path, nullptr, r)) return;
        if (GetForegroundWindow() != GetDesktopWindow()) continue;
        expect_clean(r, p, "explorer.exe");
        return;
    }
    r.fail().add("the desktop window never kept the foreground for a whole run");
}

// --- probe soaks: many runs while the foreground keeps moving between windows of ours ---

struct SoakWindow {
    const wchar_t* file;
    const char* name;  // what the probe must print for it
};
const SoakWindow soak_windows[] = {
    {L"ALPHA.EXE", "alpha.exe"},
    {L"ÄPFEL.EXE", "äpfel.exe"},
    {L"Beta Tool.exe", "beta tool.exe"},
};
const int most_soak_windows = sizeof soak_windows / sizeof *soak_windows;

struct Flipper {
    HWND windows[most_soak_windows];
    int count;
    volatile LONG stop = 0;
    volatile LONG moves = 0;
    static DWORD WINAPI run(void* p) {
        auto* f = static_cast<Flipper*>(p);
        unsigned seed = 12345;
        for (unsigned k = 0; !f->stop; ++k) {
            if (SetForegroundWindow(f->windows[k % static_cast<unsigned>(f->count)])) InterlockedIncrement(&f->moves);
            seed = seed * 1103515245u + 12345u;
            Sleep(10 + (seed >> 16) % 31);  // uneven, so that moves fall at every point of a run
        }
        return 0;
    }
};

// `runs` runs of the probe while the foreground moves between the first `windows` of
// soak_windows: each ends with status 0, nothing on standard error, and one of their names or
// nothing. With `every_window_named`, each window must also be named at least once, or the soak
// showed nothing about the foreground changing under the probe.
void soak_probe(int runs, int windows, bool every_window_named, Result& r) {
    WindowProgram w[most_soak_windows];
    Flipper f{};
    f.count = windows;
    for (int i = 0; i < windows; ++i) {
        if (!w[i].start(soak_windows[i].file, r)) return;
        f.windows[i] = w[i].hwnd;
    }
    HANDLE thread = CreateThread(nullptr, 0, Flipper::run, &f, 0, nullptr);
    int seen[most_soak_windows + 1] = {};  // each window's, then the empty answer's
    for (int k = 0; k < runs && !r.failed; ++k) {
        ProbeRun p;
        if (!run_probe(p, probe_path, nullptr, r)) break;
        const char* out = p.c.out.bytes;
        const size_t n = static_cast<size_t>(p.c.out.n);
        if (p.status) r.fail().add("run ").number(k).add(": exit status ").number(p.status);
        if (p.c.err.n)
            r.fail().add("run ").number(k).add(": standard error ").text(p.c.err.bytes, static_cast<size_t>(p.c.err.n));
        int i = 0;
        while (i < windows && !same_bytes(out, n, soak_windows[i].name, length(soak_windows[i].name))) ++i;
        if (i < windows)
            ++seen[i];
        else if (!n)
            ++seen[most_soak_windows];
        else
            r.fail().add("run ").number(k).add(": unexpected answer ").text(out, n);
    }
    f.stop = 1;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    static Line l;
    l.add("# probe soak:");
    for (int i = 0; i < windows; ++i) l.add(" ").add(soak_windows[i].name).add(" ").number(seen[i]).add(",");
    l.add(" empty ").number(seen[most_soak_windows]).print();
    if (!every_window_named || r.failed) return;
    // Wine lets us move the foreground from a thread of ours; a system that never does cannot run the case.
    if (!f.moves && !under_wine()) {
        r.skip().add("the system did not let us move the foreground");
        return;
    }
    for (int i = 0; i < windows; ++i)
        if (!seen[i]) r.fail().add("never named ").add(soak_windows[i].name);
}

void run_probe_soak(int, Result& r) { soak_probe(40, 2, false, r); }

// make test's probe soak, once tests/soak/probe_soak.sh 100 under Wine with three programs.
void run_probe_soak_every_window(int, Result& r) { soak_probe(100, most_soak_windows, true, r); }
