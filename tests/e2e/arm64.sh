#!/usr/bin/env bash
# The ARM64 programs end to end under Debian's arm64 Wine (see tools/arm64_root.sh): the ARM64
# self-test (tests/selftest/), both programs' abnormal end without user32.dll, driven by an ARM64
# Windows parent, and the platform-free steps' digests against the native build's.
# The script runs twice: here, where it makes the root ready and copies the programs in, and then
# as --inside in that root, where it runs the cases.
set -uo pipefail

if [ "${1:-}" = --inside ]; then
  source /t/test_lib.sh
  source /t/arm64_root.sh
  cd /t || exit 1
  # No user32.dll for copies of the programs named *_nouser32.exe only: Wine's own processes and
  # the parent keep theirs.
  for exe in tarvel_foreground zol_ptt_hook; do cp "/t/$exe.exe" "/t/${exe}_nouser32.exe"; done
  if ! grep -q _nouser32 /root/prefix/user.reg; then
    for exe in tarvel_foreground zol_ptt_hook; do
      printf '\n[Software\\\\Wine\\\\AppDefaults\\\\%s_nouser32.exe\\\\DllOverrides]\n"user32"=""\n' "$exe"
    done >>/root/prefix/user.reg
  fi
  # The programs and the self-test's planted-* control take native libraries first, and the current
  # directory is searched before the system directory, so that the controls show a plant would be
  # taken (as tests/e2e/selftest.sh does in a prefix copy); the system's user32.dll is Wine's own.
  if ! grep -q planted_control /root/prefix/user.reg; then
    prefix_native_first /root/prefix tarvel_foreground zol_ptt_hook
    printf '\n[Software\\\\Wine\\\\AppDefaults\\\\planted_control.exe\\\\DllOverrides]\n"winmm"="native,builtin"\n' >>/root/prefix/user.reg
  fi
  arm64_inside_start
  probe='Z:\t\tarvel_foreground.exe'
  watcher='Z:\t\zol_ptt_hook.exe'
  # Timeouts far above any run, so that a hang ends as a failure and never stalls the suite.
  parent() { timeout 300 wine64 /t/parent.exe "$@" 2>&1 </dev/null | tr -d '\r'; }
  # A report without its foreground field.
  ended() { local r; r=$(parent run "$@"); printf '%s' "${r#foreground=* }"; }
  # The diagnostic on standard error in a report, Wine's own lines left out.
  diagnostic() { printf '%s' "${1##*err=}" | unhex | tr -d '\r' | grep -v '^wine: '; }

  # The probe's names and no foreground window, the watcher's bytes and its statuses 2 and 3 are
  # the self-test's, below; here stays what needs Wine: user32.dll taken away by an override.
  for row in "probe|${probe%.exe}_nouser32.exe|" "watcher|${watcher%.exe}_nouser32.exe|123"; do
    IFS='|' read -r name exe args <<<"$row"
    # shellcheck disable=SC2086  # one argument or none
    r=$(ended "$exe" $args)
    diag=$(diagnostic "$r")
    if [[ $r == "exit=2 out= err="* ]] && grep -qi 'cannot load user32\.dll' <<<"$diag"; then
      echo "PASS arm64-$name-missing-user32-abnormal-end"
    else
      echo "FAIL arm64-$name-missing-user32-abnormal-end: report '${r%% err=*}', diagnostic '$diag'"
    fi
  done
  # The platform-free steps: the ARM64 build's digests, group by group, against the native build's.
  timeout 900 wine64 /t/steps.exe </dev/null 2>/dev/null >/t/steps.arm64
  for group in $(cut -d' ' -f1 /t/steps.native | sort -u); do
    grep "^$group " /t/steps.native >/tmp/want
    grep "^$group " /t/steps.arm64 | tr -d '\r' >/tmp/got
    if cmp -s /tmp/want /tmp/got; then
      echo "PASS arm64-steps-$group"
    else
      differ=$(diff /tmp/want /tmp/got | sed -n 's/^< //p' | cut -d' ' -f2 | tr '\n' ' ')
      echo "FAIL arm64-steps-$group: the ARM64 build differs from the native one in block(s) ${differ:-beyond the last}"
    fi
  done
  # The ARM64 self-test, beside the programs in /t, as on an ARM64 Windows machine; each case keeps
  # its name, as arm64-<name>.
  timeout 1500 wine64 /t/selftest.exe </dev/null 2>/dev/null | tr -d '\r' >/t/selftest.out
  grep -E '^(PASS|FAIL|#) ' /t/selftest.out | sed -E 's/^(PASS|FAIL) /\1 arm64-/'
  # Every case can be set up under arm64 Wine too: a skip is a failure.
  sed -nE 's/^SKIP ([^:]*): (.*)/FAIL arm64-\1: skipped under Wine, where it must run: \2/p' /t/selftest.out
  check arm64-planted-control-takes-each-plant "$(grep '^# planted control' /t/selftest.out)" \
    "# planted control, winmm.dll beside the exe: taken
# planted control, winmm.dll in the current directory: taken"
  grep -qE '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' /t/selftest.out ||
    echo "FAIL arm64-selftest-run: ended before its count: $(grep -vE '^(PASS|FAIL|SKIP|#) ' /t/selftest.out | tail -n 3 | tr '\n' ' ')"
  echo "arm64-cases-done"
  exit 0
fi

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/../.." || exit 1
source tools/wine_env.sh
source tools/arm64_root.sh
require_tool arm64-setup unshare chroot flock zstd debootstrap update-binfmts qemu-aarch64-static timeout
require arm64-setup dist/arm64/tarvel_foreground.exe dist/arm64/zol_ptt_hook.exe build/arm64/tests/parent.exe \
  build/arm64/tests/steps.exe build/native/arm64_steps build/selftest/arm64/selftest.exe
# Where binfmt_misc cannot be had, this suite says so in one FAIL line and nothing else.
if [ -z "${ARM64_BINFMT:-}" ]; then
  refused=$(ARM64_BINFMT=/nonexistent/binfmt_misc bash "$self" 2>&1)
  if [[ $refused == "FAIL arm64-wine: the kernel refuses"*binfmt_misc* ]] && [ "$(wc -l <<<"$refused")" -eq 1 ]; then
    echo "PASS arm64-refused-binfmt-one-fail-line"
  else
    echo "FAIL arm64-refused-binfmt-one-fail-line: got '$refused'"
  fi
fi
# One FAIL line when the machine cannot run arm64 Wine at all, saying why.
arm64_root_ready || { echo "FAIL arm64-wine: $ARM64_WHY"; exit 1; }

arm64_stage dist/arm64/tarvel_foreground.exe dist/arm64/zol_ptt_hook.exe build/arm64/tests/parent.exe \
  build/arm64/tests/steps.exe build/selftest/arm64/selftest.exe tests/e2e/arm64.sh
build/native/arm64_steps >"$ARM64_ROOT/t/steps.native"
mkdir -p build/e2e
out=build/e2e/arm64.out
arm64_inside 2700 arm64.sh --inside >"$out" 2>&1
rc=$?
grep -E '^(PASS|FAIL) ' "$out"
grep -qx arm64-cases-done "$out" ||
  echo "FAIL arm64-cases: ended early with status $rc: $(grep -vE '^(PASS|FAIL) ' "$out" | tail -n 3 | tr '\n' ' ')"
