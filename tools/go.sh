#!/usr/bin/env bash
# tools/go.sh VERSION ARGS...: runs `go ARGS...` of the pinned Go release VERSION (tools/go_toolchain.sh
# fetches it once), offline unless GOPROXY is given, with a build cache and a Go path of its own
# in build/go/, cgo off and no other Go installed on the machine used or switched to.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
go=$("$top/tools/go_toolchain.sh" "$1")
shift
export GOTOOLCHAIN=local CGO_ENABLED=0 GOCACHE=$top/build/go/cache GOPATH=$top/build/go/gopath
export GOMODCACHE=${GOMODCACHE:-$top/build/go/gopath/pkg/mod} GOFLAGS=${GOFLAGS:--modcacherw} GOPROXY=${GOPROXY:-off}
unset GOROOT
exec "$go" "$@"
