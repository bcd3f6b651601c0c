// moved_cases.hpp: cases that the Wine suites ran through their own parents although nothing in
// them needs a script to set it up; here each lives in one place, with its expected value.
// Included by selftest.cpp, inside its namespace, after the helpers of its probe cases.
#pragma once

// Wine lets a program give the foreground to the desktop window, which its explorer.exe owns; so
// the probe names explorer.exe. Only Wine is known to give it to a program at all.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

void run_desktop_foreground(int, Result& r) {
    if (!under_wine()) {
        r.skip().add("only Wine's desktop window belongs to a program the probe can name");
        return;
    }
    // From one of our windows, as a user clicks on the desktop.
    WindowProgram w;
    if (!w.start(L"ÄPFEL.EXE", r)) return;
    if (!make_foreground(GetDesktopWindow(), 3000)) {
        r.fail().add("Wine's desktop window did not take the foreground");
        return;
    }
    ProbeRun p;
    if (!run_probe(p, probe_path, nullptr, r)) return;
    expect_clean(r, p, "explorer.exe");
}
