#!/usr/bin/env bash
# The Python package: its platform-free parts, the "not on Windows" error, mypy --strict and the
# three wheels natively with Debian's Python; then the wheel installed offline, as users install
# it, into the oldest and the newest embeddable Windows CPython (pinned by tools/win_runtime.sh),
# and its Windows suite run there by pytest under Wine and Xvfb against the real programs.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

version=$(cat VERSION)
py=/usr/bin/python3
wheel() { echo "dist/desktop_native_helpers-$version-py3-none-$1.whl"; }
hang=build/win/python/hang.exe
require python-setup "$(wheel win_amd64)" "$(wheel win_arm64)" "$(wheel any)" dist/SHA256SUMS "$hang"
require_tool python-setup "$py" cmp unzip
work=build/python/suite
rm -rf "$work"
mkdir -p "$work"
export PYTHONDONTWRITEBYTECODE=1

# pytest's verbose lines as our PASS and FAIL lines: python-<label>-<file>-<case>. A FAIL line
# carries the reason from pytest's summary (-rfE, lines as wide as COLUMNS): a flake hunt's clone,
# and the log with it, may be gone when the line is read.
report() {  # label log status
  local summary seen result raw
  summary=$(tr -d '\r' <"$2" | grep -E '^(FAILED|ERROR) ')
  seen=$(tr -d '\r' <"$2" | sed -n -E 's/^[^ ]*tests[\\/]test_([a-z_]+)\.py::(.+) (PASSED|FAILED|ERROR|SKIPPED)( .*)?$/\3 \1-\2/p')
  # A case whose verbose line was cut by output written meanwhile is still in the summary.
  while read -r result raw; do
    [[ $raw =~ tests[\\/]test_([a-z_]+)\.py::(.+)$ ]] || continue
    raw=${BASH_REMATCH[1]}-${BASH_REMATCH[2]%% - *}
    cut -d ' ' -f 2- <<<"$seen" | grep -qxF -- "$raw" || seen+=$'\n'"$result $raw"
  done <<<"$summary"
  grep . <<<"$seen" | while read -r result raw; do
      name=$(printf '%s' "$raw" | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9]+/-/g; s/^-|-$//g')
      case $result in
        PASSED) echo "PASS python-$1-$name" ;;
        SKIPPED) ;;
        *)
          # The summary's line for this case: "FAILED <path>::<case> - <reason>".
          why=$(grep -F -m 1 ".py::${raw#*-} - " <<<"$summary")
          echo "FAIL python-$1-$name: ${why:+${why#*".py::${raw#*-} - "}; }see $2" ;;
      esac
    done
  [ "$3" -eq 0 ] || [ "$3" -eq 5 ] || [ -n "$summary" ] ||
    echo "FAIL python-$1-run: pytest exited with status $3: $(tail -n 5 "$2" | tr '\n' ' ')"
}

# --- natively: the platform-free parts, the wheels, and the types ---
PYTHONPATH=packages/python/src DNH_DIST=dist COLUMNS=1000 "$py" -m pytest -p no:cacheprovider --basetemp="$work/tmp-native" -v -rfE -o console_output_style=classic \
  packages/python/tests >"$work/native.log" 2>&1
report native "$work/native.log" $?
for platform in linux win32; do
  if out=$(cd packages/python && "$py" -m mypy --strict --cache-dir "$OLDPWD/$work/mypy-$platform" --platform $platform src/desktop_native_helpers 2>&1); then
    echo "PASS python-mypy-strict-on-$platform"
  else
    echo "FAIL python-mypy-strict-on-$platform: $(tr '\n' ' ' <<<"$out")"
  fi
done

why=
packed_again "$work" python "$(wheel win_amd64)" "$(wheel win_arm64)" "$(wheel any)"
if [ -z "$why" ]; then echo "PASS python-wheels-same-bytes-again-and-outside-git-in-sha256sums"; else echo "FAIL python-wheels-same-bytes-again-and-outside-git-in-sha256sums:$why"; fi

# --- the documents' blocks: ```python <file>.py (run in Windows CPython below), ```python qt-only or
# tk-only <file>.py (need a GUI toolkit: compiled here), and the README's ```sh install line (run
# here, into a folder of its own) ---
blocks=$work/blocks
mkdir -p "$blocks/toolkit"
doc_blocks "$blocks" '
  function is_mark(x) { return x ~ /-only$/ }
  function pick() {
    if (lang == "python" && name == "") { print "unnamed " where; return "" }
    if (lang != "python" && !(lang == "sh" && base(FILENAME) == "README.md" && FILENAME ~ /python/)) return ""
    entry = lang " " where " " (mark != "" ? mark " " : "") name
    return (mark != "" ? "toolkit/" : "") (lang == "sh" ? "install.sh" : name)
  }
' packages/python/README.md docs/integration.md >"$blocks/index"
if grep -Eq '^(unnamed|duplicate) ' "$blocks/index" || [ ! -f "$blocks/install.sh" ] || [ -z "$(ls "$blocks"/*.py 2>/dev/null)" ]; then
  echo "FAIL python-docs-blocks-name-their-files: $(tr '\n' ';' <"$blocks/index")"
else
  echo "PASS python-docs-blocks-name-their-files"
fi
why=
for f in "$blocks"/toolkit/*.py; do
  [ -f "$f" ] || { why+=" no toolkit blocks;"; continue; }
  out=$("$py" -c 'import sys; compile(open(sys.argv[1]).read(), sys.argv[1], "exec")' "$f" 2>&1) || why+=" $(basename "$f"): $out;"
done
if [ -z "$why" ]; then echo "PASS python-docs-toolkit-blocks-compile ($(cd "$blocks/toolkit" && echo *.py))"; else echo "FAIL python-docs-toolkit-blocks-compile:$why"; fi
mkdir -p "$work/install/wheels"
cp "$(wheel win_amd64)" "$(wheel win_arm64)" "$(wheel any)" "$work/install/wheels/"
# Debian's pip, into a folder of its own rather than the system's.
if (cd "$work/install" && PATH=/usr/bin:$PATH PIP_TARGET=$PWD/site PIP_ROOT_USER_ACTION=ignore bash -e "$PWD/../blocks/install.sh") >"$work/install.log" 2>&1 &&
  [ -f "$work/install/site/desktop_native_helpers/__init__.py" ] && [ ! -e "$work/install/site/desktop_native_helpers/bin" ]; then
  echo "PASS python-readme-install-line-takes-the-any-wheel-off-windows"
else
  echo "FAIL python-readme-install-line-takes-the-any-wheel-off-windows: $(tail -n 3 "$work/install.log" | tr '\n' ' ')"
fi

# fetch_wheels requirements [pip download options]: the pinned wheels of a requirements file,
# fetched once into the cache; prints the cache folder.
fetch_wheels() {
  local cache=${NODE_WIN_CACHE:-/var/tmp/native-helpers-node-win}/python-test-wheels
  mkdir -p "$cache"
  local args=(--quiet --no-deps --only-binary :all: --require-hashes -r "$1" -d "$cache" "${@:2}")
  # Once fetched, from the cache alone; pip checks every file against its pinned hash either way.
  "$py" -m pip download --no-index --find-links "$cache" "${args[@]}" >/dev/null 2>&1 ||
    tools/pip_download.sh "${args[@]}" >"$work/pip-download.log" 2>&1 || return 1
  echo "$cache"
}

# --- the PyInstaller hook, natively: the win_amd64 wheel unpacked as pip installs it, and PyInstaller ---
if pyi_wheels=$(fetch_wheels packages/python/tests/requirements-pyinstaller.txt); then
  pyi=$work/pyinstaller
  mkdir -p "$pyi/site"
  unzip -q "$(wheel win_amd64)" -d "$pyi/site"
  if "$py" -m pip install --quiet --no-index --no-deps --only-binary :all: --find-links "$pyi_wheels" --require-hashes \
      -r packages/python/tests/requirements-pyinstaller.txt --target "$pyi/lib" >"$pyi/install.log" 2>&1; then
    PYTHONPATH=$PWD/$pyi/site:$PWD/$pyi/lib DNH_PYINSTALLER=1 COLUMNS=1000 "$py" -m pytest -p no:cacheprovider --basetemp="$work/tmp-pyinstaller" -v -rfE \
      -o console_output_style=classic packages/python/tests/test_pyinstaller.py >"$pyi/pytest.log" 2>&1
    report native "$pyi/pytest.log" $?
  else
    echo "FAIL python-pyinstaller-setup: pip install: $(tail -n 3 "$pyi/install.log" | tr '\n' ' ')"
  fi
else
  echo "FAIL python-pyinstaller-setup: pip download of the pinned PyInstaller wheels failed: $(tail -n 3 "$work/pip-download.log" | tr '\n' ' ')"
fi

# --- in Windows CPython: the oldest supported and the newest; both start under Wine 8 ---
if ! test_wheels=$(fetch_wheels packages/python/tests/requirements-windows.txt); then
  echo "FAIL python-windows-setup: pip download of the pinned pytest wheels failed: $(tail -n 3 "$work/pip-download.log" | tr '\n' ' ')"
  exit 1
fi

# setup label runtime python-version: the runtime copied into the work folder, pytest and the
# package's win_amd64 wheel installed into it offline, both folders named in its ._pth file.
setup() {
  local label=$1 exe root pth
  exe=$(tools/win_runtime.sh "$2" 2>"$work/$label-fetch.log") || { echo "FAIL python-$label-setup: $(tr '\n' ' ' <"$work/$label-fetch.log")"; return 1; }
  root=$work/$label
  mkdir -p "$root"
  cp -r "$(dirname "$exe")" "$root/python"
  local target=(--quiet --no-index --no-deps --only-binary :all: --platform win_amd64 --python-version "$3")
  if ! "$py" -m pip install "${target[@]}" --find-links "$test_wheels" --require-hashes \
      -r packages/python/tests/requirements-windows.txt --target "$root/python/test-deps" >"$root/install.log" 2>&1 ||
    ! "$py" -m pip install "${target[@]}" --find-links dist "desktop-native-helpers==$version" \
      --target "$root/python/site-packages" >>"$root/install.log" 2>&1; then
    echo "FAIL python-$label-setup: pip install: $(tail -n 3 "$root/install.log" | tr '\n' ' ')"
    return 1
  fi
  pth=$(ls "$root"/python/python3*._pth)
  printf 'site-packages\ntest-deps\n' >>"$pth"
  check "python-$label-installs-the-win-amd64-wheel-with-the-x64-programs" \
    "$(cmp "$root/python/site-packages/desktop_native_helpers/bin/zol_ptt_hook.exe" dist/zol_ptt_hook.exe 2>&1 &&
       cmp "$root/python/site-packages/desktop_native_helpers/bin/tarvel_foreground.exe" dist/tarvel_foreground.exe 2>&1)" ""
}

wine_env_start x
hang_win=$(winepath -w "$hang" 2>/dev/null)
# Each version presses twelve keys of its own, codes that no key sends and no other suite presses
# (0x92-0x9D, 0xE9-0xF4), so that both run at once on one Wine server.
# The documents' blocks press V: they run in the newest only.
versions=("py39 python39 3.9 0x92 -" "py313 python313 3.13 0xE9 $(winepath -w "$blocks" 2>/dev/null)")
pids=()
for v in "${versions[@]}"; do
  read -r label runtime pyver base docs <<<"$v"
  [ "$docs" = - ] && docs=
  {
    setup "$label" "$runtime" "$pyver" || exit 0
    # Output through a pipe: under Wine 8, CPython cannot set up a standard stream that is a Unix file.
    # A case still running after two minutes has every thread's stack written to its log.
    DNH_HANG=$hang_win DNH_KEY_BASE=$base DNH_DOCS=$docs COLUMNS=1000 timeout 900 wine "$work/$label/python/python.exe" -m pytest -p no:cacheprovider \
      -v -rfE -o console_output_style=classic -o faulthandler_timeout=120 packages/python/tests </dev/null 2>&1 | cat >"$work/$label/pytest.log"
    report "$label" "$work/$label/pytest.log" "${PIPESTATUS[0]}"
  } >"$work/$label.lines" 2>&1 &
  pids+=($!)
done
wait "${pids[@]}"
for v in "${versions[@]}"; do cat "$work/${v%% *}.lines"; done
