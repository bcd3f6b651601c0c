#!/usr/bin/env bash
# tools/deps.sh waits while another package manager holds apt's locks, says so, and installs once
# they are free. Processes of ours hold the lock of apt's lists and dpkg's frontend lock (as apt
# itself takes them: fcntl locks) until deps.sh meets each one. The package "installed" is xxd,
# already there and made to look missing, so apt-get changes nothing on the machine.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/test_lib.sh

name=deps-waits-for-the-package-locks
[ "$(id -u)" -eq 0 ] || { echo "FAIL $name: needs root, as tools/deps.sh installs as root"; exit 1; }
require_tool "$name" perl apt-get dpkg-query
perl -MFile::FcntlLock -e 1 2>/dev/null ||
  { echo "FAIL $name: perl's File::FcntlLock is missing (tools/deps.sh test installs libfile-fcntllock-perl)"; exit 1; }
dpkg-query -W -f='${Status}' xxd 2>/dev/null | grep -q 'install ok installed' ||
  { echo "FAIL $name: xxd is not installed (tools/deps.sh test installs it)"; exit 1; }

work=$PWD/build/package-lock
rm -rf "$work"
mkdir -p "$work/bin"
# dpkg-query says xxd is missing; everything else it answers as it is.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for a; do [ "$a" = xxd ] && exit 1; done
exec /usr/bin/dpkg-query "$@"
STUB
chmod +x "$work/bin/dpkg-query"

# hold lock-file tag: a process of ours that holds the lock (waiting for it first, should another
# package manager have it) and writes $work/tag.held; the lock goes with the process.
holders=()
hold() {
  timeout 600 perl -MFile::FcntlLock -MFcntl=O_RDWR,O_CREAT -e '
    sysopen(my $fh, $ARGV[0], O_RDWR | O_CREAT, 0640) or die "open $ARGV[0]: $!\n";
    my $l = File::FcntlLock->new(l_type => F_WRLCK, l_whence => SEEK_SET, l_start => 0, l_len => 0);
    $l->lock($fh, F_SETLKW) or die "lock $ARGV[0]: " . $l->error . "\n";
    open(my $held, ">", $ARGV[1]) or die; print $held "held\n"; close $held;
    sleep 600;' "$1" "$work/$2.held" 2>>"$work/holders.err" &
  holders+=($!)
}
release() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
trap 'for p in "${holders[@]}"; do release "$p"; done' EXIT

# until_seen file pattern [pid]: waits until the file holds the pattern, at most two minutes (a
# bound for a hang, not a measure: the machine's package manager is blocked meanwhile), or until
# the process that writes it has ended without it.
until_seen() {
  local _
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    [ -z "${3:-}" ] || kill -0 "$3" 2>/dev/null || { grep -q "$2" "$1" 2>/dev/null; return; }
    sleep 0.2
  done
  return 1
}

hold /var/lib/apt/lists/lock lists
hold /var/lib/dpkg/lock-frontend frontend
if ! until_seen "$work/lists.held" held || ! until_seen "$work/frontend.held" held; then
  echo "FAIL $name: the locks could not be taken: $(cat "$work/holders.err")"
  exit 1
fi
PATH="$work/bin:$PATH" tools/deps.sh test >"$work/deps.log" 2>&1 &
deps=$!
why=
if until_seen "$work/deps.log" "^deps: waiting .* lock of apt's lists" "$deps"; then release "${holders[0]}"
else why+=" no word of waiting for the lists' lock;"; fi
if until_seen "$work/deps.log" '^deps: waiting .* the dpkg lock' "$deps"; then release "${holders[1]}"
else why+=" no word of waiting for the dpkg lock;"; fi
release "${holders[0]}"
release "${holders[1]}"
wait "$deps"
rc=$?
[ $rc -eq 0 ] || why+=" deps.sh gave status $rc;"
grep -q '^installing: xxd$' "$work/deps.log" || why+=" it did not install just xxd;"
dpkg-query -W -f='${Status}' xxd 2>/dev/null | grep -q 'install ok installed' || why+=" xxd is not installed afterwards;"
if [ -z "$why" ]; then echo "PASS $name"; else echo "FAIL $name:$why $(tail -n 5 "$work/deps.log" | tr '\n' ' ')"; fi
