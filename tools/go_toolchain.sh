#!/usr/bin/env bash
# tools/go_toolchain.sh VERSION: prints the path of the `go` program of the Go release VERSION
# (e.g. 1.26.0), one of those pinned below, fetched once and cached (GO_TOOLCHAIN_CACHE, by default
# /var/tmp/native-helpers-go-toolchains/go<VERSION>/; a cached copy is used only when its marker
# says it was unpacked whole from the checked zip).
#
# Sourced (by tools/actionlint.sh), it gives go_fetch_init FOLDER, then go_fetch MODULE VERSION
# SHA256 INTO and go_toolchain VERSION.
#
# A Go release is served by the Go module proxy as an ordinary module, golang.org/toolchain at
# v0.0.1-go<VERSION>.<os>-<arch>, so Debian 12's go 1.19 (tools/deps.sh installs golang-go) fetches
# it with go mod download, through the module proxy that the machine's Go configuration names (Go's
# built-in one when none is set). go mod download checks each zip against Go's checksum database,
# and this script checks it against the SHA-256 pinned here before it unpacks it. Behind a
# TLS-inspecting proxy whose certificate authority Go was not given, the fetches go through
# tools/go_proxy_relay.py, which skips the certificate check: every zip is still checked against
# its pinned SHA-256, and every module a build takes against a checked go.sum.
#
# Go's toolchain module, per release and Debian architecture: SHA-256 of its zip. 1.26.0 is the
# oldest release that Wails v2 supports (the go line of its go.mod since v2.17.0) and the go line
# of packages/go; 1.25.14 builds actionlint.
declare -A go_toolchain_sha256=(
  [1.25.14.amd64]=1bb543a7745d4c6e045a1bfdb4c4d5a0b05b71ee8b8ff72c0a351598b26991a4
  [1.26.0.amd64]=38461905b98c59173672814302e222ab43b652274bc0c95817b08b71ab66b705
  [1.26.12.amd64]=b4dfe500903d8957b1fe31e1aafe907dca15443ade3e95219005614fda43c386
)
go_toolchain_self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

go_die() { echo "${go_fetch_who:-go_toolchain}: $*" >&2; exit 1; }

# go_fetch_init FOLDER: a module cache, a build cache and a Go path of their own inside FOLDER,
# which the caller removes (-modcacherw lets it); no other Go installed on the machine is used or
# switched to. GOPROXY, GOSUMDB and the rest come from the machine's Go configuration.
go_fetch_init() {
  [ -x /usr/bin/go ] || go_die "Debian's go is not installed (tools/deps.sh installs golang-go)"
  command -v unzip >/dev/null || go_die "unzip is not installed (tools/deps.sh installs it)"
  go_fetch_dir=$1
  export GOPATH=$1/gopath GOMODCACHE=$1/modcache GOCACHE=$1/gocache GOFLAGS=-modcacherw GOTOOLCHAIN=local CGO_ENABLED=0
  unset GOROOT
}

# go_fetch MODULE VERSION SHA256 INTO: the module's zip, checked, then unpacked into the folder INTO.
# go mod download -json tells a failure in its output's "Error", not on standard error.
go_fetch() {
  local zip got tmp=$go_fetch_dir
  if ! (cd "$tmp" && /usr/bin/go mod download -json "$1@$2") >"$tmp/download.json" 2>"$tmp/download.err"; then
    if grep -qE 'x509|certificate' "$tmp/download.json" "$tmp/download.err" && [ -z "${go_relay_port:-}" ]; then
      go_relay
      go_fetch "$@"
      return
    fi
    go_die "go mod download $1@$2 failed: $(sed -n 's/^[[:space:]]*"Error": "\(.*\)",*$/\1/p' "$tmp/download.json" | head -n 1)$(tail -n 1 "$tmp/download.err")"
  fi
  zip=$(sed -n 's/^[[:space:]]*"Zip": "\(.*\)",$/\1/p' "$tmp/download.json")
  got=$(sha256sum "${zip:-/dev/null}" | cut -d' ' -f1)
  [ "$got" = "$3" ] || go_die "$1@$2 has SHA-256 $got, not the pinned $3"
  unzip -q "$zip" -d "$4"
}

# The relay, started once for the rest of the caller's run and ended with it (the caller's EXIT
# trap calls go_relay_stop).
go_relay() {
  local upstream
  upstream=$(/usr/bin/go env GOPROXY | tr ',|' '\n\n' | grep -m 1 -E '^https?://')
  [ -n "$upstream" ] || go_die "no module proxy in GOPROXY ($(/usr/bin/go env GOPROXY)) to relay"
  coproc go_relay_proc { exec /usr/bin/python3 "$go_toolchain_self/go_proxy_relay.py" "$upstream"; }
  read -r -t 30 go_relay_port <&"${go_relay_proc[0]}" || go_die "the module proxy relay did not start"
  export GOPROXY=http://127.0.0.1:$go_relay_port GOSUMDB=off
}
go_relay_stop() { [ -z "${go_relay_proc_PID:-}" ] || kill "$go_relay_proc_PID" 2>/dev/null || true; }

# go_toolchain VERSION: prints the path of its go, fetching it into the cache first when needed.
go_toolchain() {
  local version=$1 arch sha cache dir tmp
  arch=$(dpkg --print-architecture)
  sha=${go_toolchain_sha256[$version.$arch]:-}
  [ -n "$sha" ] || go_die "Go $version is not pinned for $arch in $go_toolchain_self/go_toolchain.sh"
  cache=${GO_TOOLCHAIN_CACHE:-/var/tmp/native-helpers-go-toolchains}
  dir=$cache/go$version
  if [ -f "$dir/.unpacked-from-$sha" ] && [ -x "$dir/bin/go" ]; then echo "$dir/bin/go"; return; fi
  [ ! -e "$dir" ] || go_die "$dir is in the way and carries no marker of ours: remove it by hand"
  mkdir -p "$cache"
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  (
    trap 'go_relay_stop; rm -rf "$tmp"' EXIT
    go_fetch_init "$tmp"
    go_fetch golang.org/toolchain "v0.0.1-go$version.linux-$arch" "$sha" "$tmp/unpacked"
    local root=$tmp/unpacked/golang.org/toolchain@v0.0.1-go$version.linux-$arch
    # Module zips hold no execute bits.
    chmod +x "$root/bin/"* "$root/pkg/tool/"*/*
    got=$(GOTOOLCHAIN=local "$root/bin/go" env GOVERSION)
    [ "$got" = "go$version" ] || go_die "the unpacked toolchain says it is '$got', not go$version"
    touch "$root/.unpacked-from-$sha"
    # Another run may have unpacked it meanwhile: the first complete copy wins.
    mv -T "$root" "$dir" 2>/dev/null || true
  ) || exit 1
  [ -x "$dir/bin/go" ] || go_die "no go in $dir"
  echo "$dir/bin/go"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  [ $# -eq 1 ] || { echo "usage: $0 VERSION" >&2; exit 2; }
  go_toolchain "$1"
fi
