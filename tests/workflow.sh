#!/usr/bin/env bash
# The hosted Windows run, .github/workflows/selftest.yml, which cannot run here: the pinned
# actionlint (tools/actionlint.sh) passes it and refuses broken copies of it; its matrix gives each
# kit that make dist writes a runner of its machine type; its allow-list of skips lets through only
# the cases it names; and the guide's subsection names the same labels and cases.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh

wf=.github/workflows/selftest.yml
require workflow-setup "$wf"
if ! lint=$(tools/actionlint.sh 2>&1); then
  echo "FAIL workflow-setup: ${lint##*$'\n'}"
  exit 1
fi
work=build/workflow
rm -rf "$work"
mkdir -p "$work/.github/workflows"

# actionlint with nothing that varies between machines: no shellcheck or pyflakes found on PATH.
actionlint() { "$lint" -no-color -shellcheck= -pyflakes= "$@" 2>&1; }

out=$(actionlint "$wf")
check workflow-passes-actionlint "$?:$out" "0:"

# A broken copy each: name | sed expression | what actionlint must say of it.
mutations=(
  'unknown-runner-label|s/runner: windows-11-arm,/runner: windows-11-armm,/|label "windows-11-armm" is unknown'
  'unknown-job-key|0,/timeout-minutes:/s//timeout-minute:/|unexpected key "timeout-minute" for "job" section'
  'undefined-matrix-property|s/KIT: ${{ matrix.kit }}/KIT: ${{ matrix.kits }}/|property "kits" is not defined'
)
copy=$work/.github/workflows/selftest.yml
for row in "${mutations[@]}"; do
  IFS='|' read -r name expr want <<<"$row"
  sed "$expr" "$wf" >"$copy"
  if cmp -s "$wf" "$copy"; then got="the edit '$expr' changed nothing"
  elif out=$(actionlint "$copy"); then got="accepted"
  elif grep -qF -- "$want" <<<"$out"; then got="refused: $want"
  else got="refused otherwise: $(head -n 1 <<<"$out")"; fi
  check "actionlint-refuses-$name" "$got" "refused: $want"
done

# Each kit on a runner of its machine type, under the name make dist gives its archive, all of
# them in the uploaded artifact.
# The ARM64 job's result is kept apart from the workflow's (its session may take no input).
rows=$(sed -n 's/^ *- { kit: \([a-z0-9]*\), runner: \([a-z0-9.-]*\), optional: \([a-z]*\) }$/\1=\2:\3/p' "$wf" | tr '\n' ' ')
check workflow-kits-on-their-runners "$rows" "x64=windows-2025:false arm64=windows-11-arm:true "
check workflow-optional-job-continues "$(grep -c '^    continue-on-error: \${{ matrix.optional }}$' "$wf")" 1
glob=$(sed -n 's/^ *path: \(dist\/.*selftest.*\)$/\1/p' "$wf")
named=
for kit in x64 arm64; do
  zip=dist/desktop-native-helpers-$(cat VERSION)-selftest-$kit.zip
  [[ $zip == $glob ]] && grep -qF -- "-selftest-$kit.zip" Makefile && named+="$kit "
done
check workflow-uploads-both-kits "$named" "x64 arm64 "

# The allow-list, in one place and read by the Windows step, run on SKIP lines as that step reads
# them: the name is what stands between "SKIP " and the first colon, and it may skip when it
# starts with one of the prefixes.
may_skip=$(awk '/^ *MAY_SKIP: >-$/ { indent = index($0, "M"); on = 1; next }
  on && (match($0, /[^ ]/) <= indent) { on = 0 } on' "$wf" | xargs)
places="$(grep -c 'MAY_SKIP:' "$wf") $(grep -c '\$env:MAY_SKIP' "$wf")"
check workflow-may-skip-in-one-place "$places" "1 1"
may() {
  local name=${1#SKIP } p
  name=${name%%:*}
  for p in $may_skip; do [[ $name == "$p"* ]] && { echo allowed; return; }; done
  echo refused
}
# A SKIP line | the verdict: the probe's cases and the clicks may skip, nothing of the watcher's.
samples=(
  'SKIP probe-pipe-latin-umlaut: the system did not let our window take the foreground|allowed'
  'SKIP probe-console-latin-umlaut: the system did not let our window take the foreground|allowed'
  'SKIP probe-extra-arguments-long: why|allowed'
  'SKIP no-foreground-window: another window took the foreground when ours ended|allowed'
  'SKIP probe-no-standard-handles: why|allowed'
  'SKIP probe-soak-two-windows: why|allowed'
  'SKIP probe-soak-every-window-named: why|allowed'
  'SKIP planted-probe-not-beside-the-exe: why|allowed'
  'SKIP presses-mouse-left: why|allowed'
  'SKIP status-one: why|allowed'
  'SKIP full-pipe-no-polls-while-blocked: this system does not share the pressed-since bit between processes|allowed'
  'SKIP full-pipe-writes-stop-at-the-buffer: why|refused'
  'SKIP presses-long-hold-one-pair-each: why|refused'
  'SKIP status-zero: why|refused'
  'SKIP planted-watcher-not-beside-the-exe: why|refused'
  'SKIP planted-control-winmm-beside-the-exe: why|refused'
  'SKIP no-standard-handles-keeps-running: why|refused'
  'SKIP watcher-soak: why|refused'
  'SKIP release-latency: why|refused'
  'SKIP held-before-start-reported-at-once|refused'
  'SKIP status-extra-arguments-ignored: why|refused'
  'SKIP closed-pipe-keeps-running: why|refused'
)
wrong=
for row in "${samples[@]}"; do
  line=${row%|*}
  [ "$(may "$line")" = "${row##*|}" ] || wrong+=" '$line' is not ${row##*|};"
done
check workflow-may-skip-lets-through-only-its-cases "${may_skip:+read}$wrong" "read"

# The guide's subsection names every label, prefix and the linter's version.
section=$(awk '/^### On a hosted Windows runner$/ { on = 1; next } on && /^##/ { exit } on' docs/integration.md)
version=$(sed -n 's/^actionlint_version=v//p' tools/actionlint.sh)
missing=
for word in windows-2025 windows-11-arm $may_skip; do grep -qF -- "\`$word\`" <<<"$section" || missing+=" $word"; done
grep -qF -- "actionlint $version" <<<"$section" || missing+=" actionlint $version"
check guide-names-the-hosted-run "${section:+found}$missing" "found"

# The run step: the self-test's lines reach the log as they come (through Tee-Object, into the
# file that is uploaded), never held in a file until the end; its output is uploaded on every
# outcome, by the upload action pinned as the kits' is.
step=$(awk '/^      - name: selftest.exe$/ { on = 1; next } on && /^      - / { exit } on' "$wf")
streamed=
grep -qF 'cmd /d /c "selftest.exe 2>&1" | Tee-Object -FilePath $out' <<<"$step" && streamed+=tee
grep -qE 'selftest\.exe[^"|]*>[^&]' <<<"$step" && streamed+=" redirected"
check workflow-streams-the-output "$streamed" tee
upload=$(awk '/^      - name: the self-test.s output$/ { on = 1; print; next } on && /^      - / { exit } on' "$wf")
pin=$(grep -o 'actions/upload-artifact@[0-9a-f]* # v[0-9.]*' "$wf" | sort -u | wc -l)
check workflow-uploads-the-output-always \
  "$(grep -c '^        if: always()$' <<<"$upload") $(grep -c 'path: selftest-${{ matrix.kit }}.txt$' <<<"$upload") $pin" "1 1 1"
grep -qF '$out = Join-Path $env:GITHUB_WORKSPACE "selftest-$env:KIT.txt"' <<<"$step"
check workflow-output-file-is-the-uploaded-one "$?" 0
# Status 4 (no input reaches the session) told in one line, the summary by group with a warning
# for a group that only skipped, and the groups those the guide names.
told=
grep -qF '$status -eq 4' <<<"$step" && told+="status-4 "
grep -qF 'GITHUB_STEP_SUMMARY' <<<"$step" && told+="summary "
grep -qF '::warning::every case of $g skipped' <<<"$step" && told+="warning "
check workflow-tells-what-happened "$told" "status-4 summary warning "
groups=$(awk '/^ *GROUPS: >-$/ { indent = index($0, "G"); on = 1; next }
  on && (match($0, /[^ ]/) <= indent) { on = 0 } on' "$wf" | xargs -n 1 | sort)
guide_groups=$(tools/selftest_groups.sh | sort)
check workflow-summary-groups-are-the-guides "$groups" "$guide_groups"
