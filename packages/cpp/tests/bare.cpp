// bare.cpp: the library in a build without exceptions and RTTI (-fno-exceptions -fno-rtti).
// On Windows it runs the probe and starts and stops a watcher (bare.exe <programs folder>); on
// other systems every call must give ErrorKind::platform. One PASS or FAIL line per check.
// bare value-of-error and bare error-of-value take the side of a Result that is not there: the
// process must end there, with a line on standard error, and never print "ran on".
#include "desktop_native_helpers.hpp"

#include <cstdio>
#include <string>

namespace dnh = desktop_native_helpers;

namespace {

int failures = 0;

void check(const char* name, bool ok, const std::string& why) {
    std::printf(ok ? "PASS %s\n" : "FAIL %s: %s\n", name, why.c_str());
    failures += !ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Each line as it is written: a run that dies still shows how far it got.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "value-of-error") {
        dnh::Result<std::string> r(
            dnh::detail::make_error(dnh::ErrorKind::timeout, dnh::Program::probe, "the message"));
        std::printf("ran on: %zu\n", r.value().size());
        return 0;
    }
    if (mode == "error-of-value") {
        dnh::Result<std::string> r(std::string("editor.exe"));
        std::printf("ran on: %s\n", r.error().message.c_str());
        return 0;
    }
#if defined(_WIN32)
    const std::string dir = argc > 1 ? argv[1] : "";
    dnh::ProbeOptions probe;
    probe.exe = std::wstring(dir.begin(), dir.end()) + L"\\tarvel_foreground.exe";
    auto name = dnh::foreground(probe);
    check("cpp-bare-windows-probe-answers", name.ok(), name.ok() ? "" : name.error().message);
    dnh::WatchOptions options;
    options.exe = std::wstring(dir.begin(), dir.end()) + L"\\zol_ptt_hook.exe";
    auto watcher = dnh::watch_key(0x56, options);
    check("cpp-bare-windows-watcher-starts", watcher.ok() && watcher.value().pid() != 0,
          watcher.ok() ? "no pid" : watcher.error().message);
    if (watcher.ok()) {
        watcher.value().stop();
        auto exit = watcher.value().next(std::chrono::milliseconds(0));
        check("cpp-bare-windows-watcher-stops", exit && exit->type == dnh::Event::Type::exit && !exit->error,
              "no clean exit event after stop()");
    }
#else
    (void)argc;
    (void)argv;
    auto name = dnh::foreground();
    check("cpp-bare-native-probe-not-on-windows", !name.ok() && name.error().kind == dnh::ErrorKind::platform,
          name.ok() ? "an answer" : name.error().message);
    auto watcher = dnh::watch_key(0x56);
    check("cpp-bare-native-watcher-not-on-windows", !watcher.ok() && watcher.error().kind == dnh::ErrorKind::platform,
          watcher.ok() ? "a watcher" : watcher.error().message);
#endif
    return failures == 0 ? 0 : 1;
}
