# Sourced by scripts that run Windows programs: a private Wine prefix inside the build
# tree, made once, and (with `wine_env_start x`) an Xvfb display of our own.
# Everything started here is stopped by wine_env_stop: Xvfb by its PID, Wine with `wineserver -k`.
WINE_ENV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Wine turns Unix file names into Windows ones with the locale's character set: always UTF-8,
# whatever the user's shell has (C.UTF-8 is in every Debian).
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LANGUAGE
source "$WINE_ENV_ROOT/tools/test_lib.sh"
# WINE_ENV_PREFIX gives a prefix of its own to work that runs beside another.
export WINEPREFIX="${WINE_ENV_PREFIX:-$WINE_ENV_ROOT/build/wineprefix}"
WINE_ENV_USERS="$WINEPREFIX.users"
export WINEARCH=win64
export WINEDEBUG=-all
WINE_XVFB_PID=
# How long a server of ours outlives its last program. Left to itself, Wine starts a server that
# goes down at once when its last program ends: its services go with it, a program arriving during
# that shutdown is killed with status 1, and the next program brings the services up again under
# its own environment (so with WINEDLLOVERRIDES="user32=", every later program hangs). A whole
# run, a first fresh-machine setup included, never leaves the server idle for this long, and
# wine_env_stop ends it sooner.
WINE_ENV_PERSIST=3600
# A script run by tools/run_tests.sh inherits the runner's display and server.
[ -n "${WINE_ENV_ACTIVE:-}" ] || unset DISPLAY

# A prefix is ours when it holds .made (complete) or .making (a run of ours was stopped while it
# made it, so it is made again). Any other prefix that holds something is the user's: WINE_ENV_PREFIX
# may name their own, and it is never removed or booted into.
wine_env_prefix() {
  [ -f "$WINEPREFIX/.made" ] && return 0
  if [ -f "$WINEPREFIX/.making" ]; then
    rm -rf "$WINEPREFIX"
  elif [ -e "$WINEPREFIX" ] && [ -n "$(ls -A "$WINEPREFIX" 2>&1)" ]; then
    echo "FAIL wine-env: $WINEPREFIX already exists and was not made by tools/wine_env.sh (it has no .made), so it is left as it is: set WINE_ENV_PREFIX to a new or empty folder, or remove $WINEPREFIX yourself"
    exit 1
  fi
  mkdir -p "$WINEPREFIX"
  touch "$WINEPREFIX/.making"
  # No Mono or Gecko install prompts while the prefix is made.
  WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  touch "$WINEPREFIX/.made"
  rm -f "$WINEPREFIX/.making"
}

# wine_env_launchers: the launchers in tools/wine_fixed_layout first on PATH, so that every Wine
# program from here on, and in the scripts started from here, runs with the address space not
# randomised (those launchers say why).
wine_env_launchers() {
  case $PATH in
    "$WINE_ENV_ROOT/tools/wine_fixed_layout":*) ;;
    *) export PATH="$WINE_ENV_ROOT/tools/wine_fixed_layout:$PATH" ;;
  esac
}

# wine_env_start [x]: the prefix, a running wineserver and, with x, an Xvfb display.
# Where an enclosing script already started them, only puts the launchers first on PATH again.
wine_env_start() {
  if [ -n "${WINE_ENV_ACTIVE:-}" ]; then
    wine_env_launchers
    return 0
  fi
  require_tool wine-env wine wineserver
  [ "${1:-}" = x ] && require_tool wine-env Xvfb
  wine_env_launchers
  wine_env_prefix
  if [ "${1:-}" = x ]; then
    local fifo
    fifo=$(mktemp -u "$WINE_ENV_ROOT/build/xvfb.XXXXXX")
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    WINE_XVFB_PID=$!
    local num
    read -r num <"$fifo"
    rm -f "$fifo"
    export DISPLAY=":$num"
  fi
  wineserver -p "$WINE_ENV_PERSIST" >/dev/null 2>&1
  # The first program of a server brings up Wine's own services, which inherit its standard
  # handles and outlive it: let that be a program whose output nobody waits for.
  wine cmd /c exit </dev/null >/dev/null 2>&1
  mkdir -p "$WINE_ENV_USERS"
  WINE_ENV_USER=$BASHPID
  touch "$WINE_ENV_USERS/$WINE_ENV_USER"
  export WINE_ENV_ACTIVE=1
  WINE_ENV_OWNER=1
  trap wine_env_stop EXIT
}

wine_env_stop() {
  [ -n "${WINE_ENV_OWNER:-}" ] || return 0
  WINE_ENV_OWNER=
  unset WINE_ENV_ACTIVE
  rm -f "$WINE_ENV_USERS/$WINE_ENV_USER"
  # The server of the prefix is stopped by its last user still running.
  local other others=
  for other in "$WINE_ENV_USERS"/*; do
    [ -e "$other" ] || continue
    if kill -0 "$(basename "$other")" 2>/dev/null; then others=1; else rm -f "$other"; fi
  done
  if [ -z "$others" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  if [ -n "$WINE_XVFB_PID" ]; then
    kill "$WINE_XVFB_PID" 2>/dev/null || true
    wait "$WINE_XVFB_PID" 2>/dev/null || true
    WINE_XVFB_PID=
  fi
}
