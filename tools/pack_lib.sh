# Sourced first by every pack script (tools/*_pack.sh), with the script's arguments: strict mode,
# the repository as the working folder, $version from VERSION and $out, the folder that the
# script's first argument names (dist/ without one), made, as an absolute path.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(cat VERSION)
out=$(mkdir -p "${1:-dist}" && cd "${1:-dist}" && pwd)

# pack_stage prefix: $stage, a new folder prefix.XXXXXX (its parent made), removed when the script
# ends however it ends.
pack_stage() {
  mkdir -p "$(dirname "$1")"
  stage=$(mktemp -d "$1.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
}
