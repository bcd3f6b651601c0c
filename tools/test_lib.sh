# Sourced by the test, soak, demo and benchmark scripts, after tools/wine_env.sh: the few helpers
# that every one of them needs, in one copy.

# hex [text]: the bytes of text (or of standard input) as lower-case hex, no separators.
hex() {
  if [ $# -gt 0 ]; then printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'
  else od -An -v -tx1 | tr -d ' \n'; fi
}

# unhex [hex]: the bytes that hex (or standard input) spells. The arm64 root, which has no xxd,
# has perl-base, whose pack does the same.
unhex() {
  if [ $# -gt 0 ]; then printf '%s' "$1" | unhex; return; fi
  if command -v xxd >/dev/null 2>&1; then xxd -r -p
  else perl -0777 -ne 's/[^0-9a-fA-F]//g; print pack "H*", $_'; fi
}

# check name got want: one PASS or FAIL line.
check() {
  if [ "$2" = "$3" ]; then echo "PASS $1"; else echo "FAIL $1: got '$2', want '$3'"; fi
}

# require label file...: a FAIL line naming the first missing file (and how to build it), then exit.
require() {
  local label=$1 f
  shift
  for f in "$@"; do
    [ -e "$f" ] || { echo "FAIL $label: $f is missing (make test builds it)"; exit 1; }
  done
}

# require_tool label program...: a FAIL line naming the first program not on PATH, then exit.
require_tool() {
  local label=$1 t
  shift
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || { echo "FAIL $label: the program '$t' is not installed (tools/deps.sh test installs it)"; exit 1; }
  done
}

# prefix_processes [-i] [-p] prefix [regex]: a line "pid command line" (the arguments joined by
# spaces) for each process whose environment holds WINEPREFIX=prefix, in /proc's order, and whose
# command line matches the extended regex: with -i in any case, with -p only its first argument
# (a Wine program's is the program).
prefix_processes() {
  local icase= first= p env v found args text IFS=' '
  while :; do
    case ${1:-} in
      -i) icase=-i ;;
      -p) first=1 ;;
      *) break ;;
    esac
    shift
  done
  local want="WINEPREFIX=$1" regex=${2:-}
  for p in /proc/[0-9]*; do
    # A process that ends meanwhile, or another user's, has nothing to read.
    { mapfile -d '' -t env <"$p/environ"; } 2>/dev/null || continue
    found=
    for v in "${env[@]}"; do [ "$v" = "$want" ] && { found=1; break; }; done
    [ -n "$found" ] || continue
    { mapfile -d '' -t args <"$p/cmdline"; } 2>/dev/null || continue
    text=${args[*]}
    [ -n "$first" ] && text=${args[0]:-}
    [ -z "$regex" ] || printf '%s\n' "$text" | grep -q $icase -E -- "$regex" || continue
    printf '%s %s\n' "${p#/proc/}" "${args[*]}"
  done
}

# selftest_work_folders: the self-test's work folders under $WINEPREFIX's temporary folders.
selftest_work_folders() { find "$WINEPREFIX/drive_c/users" -maxdepth 5 -type d -name 'desktop-native-selftest-*' 2>/dev/null | sort; }

# selftest_left_running: the processes of $WINEPREFIX that run what the self-test starts (a copy of
# either program, a window program, the planted control), "pid command line;" each on one line.
selftest_left_running() {
  prefix_processes -i "$WINEPREFIX" 'zol_ptt_hook|tarvel_foreground|--window-program|--bare-load-winmm' | sed 's/$/;/' | tr '\n' ' '
}

# wineserver_pid: the PID of the running server of $WINEPREFIX, or nothing.
wineserver_pid() {
  local pid cmd
  while read -r pid cmd; do
    case $(readlink "/proc/$pid/exe" 2>/dev/null) in */wineserver*) echo "$pid"; return 0 ;; esac
  done < <(prefix_processes "$WINEPREFIX")
  return 1
}

# doc_blocks out rules file...: the fenced code blocks of the Markdown files that the rules pick,
# each written to its path under out (its folders made), and an index on standard output. The
# rules are awk text that defines is_mark(word) (a word of the fence line after the language that
# is not the file name) and pick(): from lang, mark, name and where (file:line), the block's path,
# or "" to pass it over; for a picked block it sets entry, its index line, and it may print lines
# of its own. A path picked twice is also listed as "duplicate <where> <name>".
# BEGIN { dedent = 1 } takes a list item's three spaces off each line.
doc_blocks() {
  local out=$1 rules=$2
  shift 2
  awk -v out="$out" "$rules"'
  function base(p) { sub(/.*\//, "", p); return p }
  /^ *```/ {
    if (file != "") { close(file); file = ""; next }
    if (skip) { skip = 0; next }
    n = split($0, w, /[ `]+/)
    lang = ""; name = ""; mark = ""
    for (i = 1; i <= n; i++) if (w[i] != "") { if (lang == "") lang = w[i]; else if (is_mark(w[i])) mark = w[i]; else name = w[i] }
    where = base(FILENAME) ":" FNR
    path = pick()
    if (path == "") { skip = 1; next }
    file = out "/" path
    if (seen[file]++) print "duplicate " where " " name
    print entry
    if (path ~ /\//) system("mkdir -p \"$(dirname \"" file "\")\"")
    printf "" >file
    next
  }
  file != "" { line = $0; if (dedent) sub(/^   /, "", line); print line >>file }
  ' "$@"
}

# bare_tree dir package: what a pack script reads (tools, LICENSE, VERSION, packages/<package> and
# the programs of both architectures), copied into dir, which is no git work tree.
bare_tree() {
  mkdir -p "$1/dist/arm64" "$1/packages"
  cp -r tools LICENSE VERSION "$1/"
  cp -r "packages/$2" "$1/packages/"
  cp dist/tarvel_foreground.exe dist/zol_ptt_hook.exe "$1/dist/"
  cp dist/arm64/tarvel_foreground.exe dist/arm64/zol_ptt_hook.exe "$1/dist/arm64/"
}

# packed_again work package file...: appends to $why, one reason each, how the files (paths under
# dist/) are not what tools/<package>_pack.sh makes again, into work/repack, and from a copy of the
# tree that is no git work tree (bare_tree work/bare), into work/bare-out, or are not in
# dist/SHA256SUMS, or SHA256SUMS does not check.
packed_again() {
  local work=$1 package=$2 f rel
  shift 2
  "tools/${package}_pack.sh" "$work/repack" >"$work/repack.log" 2>&1 ||
    why+=" repacking failed: $(tr '\n' ' ' <"$work/repack.log");"
  bare_tree "$work/bare" "$package"
  GIT_CEILING_DIRECTORIES=$(realpath -m "$work") "$work/bare/tools/${package}_pack.sh" "$(realpath -m "$work/bare-out")" \
    >"$work/bare.log" 2>&1 || why+=" packing outside git failed: $(tr '\n' ' ' <"$work/bare.log");"
  for f in "$@"; do
    rel=${f#dist/}
    cmp -s "$f" "$work/repack/$rel" || why+=" $rel differs when packed again;"
    cmp -s "$f" "$work/bare-out/$rel" || why+=" $rel differs when packed outside git;"
    grep -q "  $rel\$" dist/SHA256SUMS || why+=" SHA256SUMS lacks $rel;"
  done
  (cd dist && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 || why+=" sha256sum -c fails;"
}

# install_tarball dir tgz: the npm tarball installed offline into the app in dir, as users install
# it; npm's output in dir/install.log.
install_tarball() {
  local tgz
  tgz=$(realpath -e "$2") || return 1
  (cd "$1" && npm install --offline --no-audit --no-fund --no-package-lock "$tgz") >"$1/install.log" 2>&1
}

# prefix_copy_stop dir: the server of a suite's copy of the Wine prefix stopped, and the copy
# removed, only where it carries the mark that prefix_copy wrote; a folder there without it is
# someone else's and stays as it is.
prefix_copy_stop() {
  [ -f "$1/.suite-prefix-copy" ] || return 0
  WINEPREFIX=$1 wineserver -k >/dev/null 2>&1
  WINEPREFIX=$1 wineserver -w >/dev/null 2>&1
  rm -rf "$1"
}

# prefix_copy label from to: a marked copy of the prefix from, for one suite's changes; a FAIL line
# and exit if to is a folder of someone else's.
prefix_copy() {
  if [ -e "$3" ]; then
    echo "FAIL $1-setup: $3 was not made by this suite: remove it yourself"
    exit 1
  fi
  cp -a "$2" "$3" && : >"$3/.suite-prefix-copy"
  # The original's record of where its server lives; the copy's server makes its own.
  rm -f "$3/wineserver"
}

# prefix_native_first dir exe...: in the Wine prefix dir, each exe (a file name without .exe) takes
# user32.dll and winmm.dll native first, and a bare-name load searches the current directory before
# the system directory (SafeDllSearchMode 0): Wine prefers its builtin libraries, so only then would
# a library planted beside the exe or in the current directory be taken.
prefix_native_first() {
  local dir=$1 exe
  shift
  for exe in "$@"; do
    printf '\n[Software\\\\Wine\\\\AppDefaults\\\\%s.exe\\\\DllOverrides]\n"user32"="native,builtin"\n"winmm"="native,builtin"\n' "$exe"
  done >>"$dir/user.reg"
  printf '\n[System\\\\CurrentControlSet\\\\Control\\\\Session Manager]\n"SafeDllSearchMode"=dword:00000000\n' >>"$dir/system.reg"
}

# prefix_copy_start dir: the copy's own server. Wine's services come up with its first program and
# keep that program's standard handles, so the first is one whose output nobody waits for.
prefix_copy_start() {
  WINEPREFIX=$1 wineserver -p "$WINE_ENV_PERSIST" >/dev/null 2>&1
  WINEPREFIX=$1 timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1
}
