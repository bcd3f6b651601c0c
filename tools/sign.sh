#!/usr/bin/env bash
# Signs copies of the release programs with Authenticode, SHA-256 digest, using osslsigncode.
# Usage: tools/sign.sh FROM OUT NAME...
#   FROM/NAME are signed into OUT/NAME, with OUT/SHA256SUMS and OUT/SIGNING.txt; FROM is never
#   written. OUT is replaced only once every program is signed: a failed run leaves it as it was.
#   OUT must be new, empty, or made by an earlier run (it holds our marker, .made-by-sign): any
#   other folder is refused and left alone.
# Environment:
#   SIGN_PKCS12         the PKCS#12 (.p12/.pfx) file with the code-signing certificate and its key
#   SIGN_PASSWORD_FILE  a file holding its password (one line), or else
#   SIGN_PASSWORD       the password itself (never on a command line: osslsigncode reads it from a pipe)
#   SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server; none, no time stamp
set -euo pipefail
source "$(dirname "$0")/wine_env.sh"

die() { echo "sign: $*" >&2; exit 1; }

[ $# -ge 3 ] || die "usage: tools/sign.sh FROM OUT NAME..."
from=$1 out=${2%/}
shift 2
command -v osslsigncode >/dev/null 2>&1 || die "osslsigncode is not installed (tools/deps.sh release installs it)"
command -v openssl >/dev/null 2>&1 || die "openssl is not installed (tools/deps.sh release installs it)"

p12=${SIGN_PKCS12:-}
[ -n "$p12" ] || die "SIGN_PKCS12 is not set: give the path of the PKCS#12 file (.p12 or .pfx) that holds the code-signing certificate and its key"
[ -f "$p12" ] || die "the certificate file SIGN_PKCS12=$p12 does not exist"
[ -r "$p12" ] || die "the certificate file SIGN_PKCS12=$p12 cannot be read"
if [ -n "${SIGN_PASSWORD_FILE:-}" ]; then
  [ -f "$SIGN_PASSWORD_FILE" ] && [ -r "$SIGN_PASSWORD_FILE" ] ||
    die "the password file SIGN_PASSWORD_FILE=$SIGN_PASSWORD_FILE does not exist or cannot be read"
elif [ -z "${SIGN_PASSWORD+set}" ]; then
  die "no password for $p12: set SIGN_PASSWORD_FILE to a file that holds it, or SIGN_PASSWORD in the environment"
fi
for name in "$@"; do
  [ -f "$from/$name" ] || die "$from/$name is missing (make dist builds it)"
done
# OUT is replaced whole: it must not be, or hold, the unsigned programs.
case "$(realpath -m "$from")/" in
  "$(realpath -m "$out")"/*) die "the signed copies cannot go to $out: it holds $from, which is never changed" ;;
esac
# Nor anything of the user's: only what a run of ours made, recognised by the marker it wrote.
marker=.made-by-sign
ours_or_new() {
  [ -e "$out" ] || [ -L "$out" ] || return 0
  [ -d "$out" ] && [ ! -L "$out" ] && { [ -f "$out/$marker" ] || [ -z "$(ls -A "$out")" ]; } && return 0
  die "$out already exists and was not made by make sign (it has no $marker), so it is left as it is: choose a new or empty folder for SIGNED_DIR, or remove $out yourself"
}
ours_or_new

# The password reaches osslsigncode through a pipe: printf is the shell's own, so it is in no
# process's arguments, and nothing of it is written to disk.
password() {
  if [ -n "${SIGN_PASSWORD_FILE:-}" ]; then cat -- "$SIGN_PASSWORD_FILE"; else printf '%s' "$SIGN_PASSWORD"; fi
}
# osslsigncode reads no empty password from a file; an empty one is no secret to keep off the command line.
pass_option=(-readpass /dev/stdin)
[ -z "${SIGN_PASSWORD_FILE:-}" ] && [ -z "$SIGN_PASSWORD" ] && pass_option=(-pass '')
timestamp=()
[ -n "${SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$SIGN_TIMESTAMP_URL")

mkdir -p "$(dirname "$out")"
stage=$(mktemp -d "$out.partial.XXXXXX")
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
for name in "$@"; do
  mkdir -p "$stage/$(dirname "$name")"
  if ! password | osslsigncode sign -pkcs12 "$p12" "${pass_option[@]}" -h sha256 "${timestamp[@]}" \
    -in "$from/$name" -out "$stage/$name" >"$stage/osslsigncode.log" 2>&1; then
    why=$(grep -v '^Failed$' "$stage/osslsigncode.log" | head -n 4)
    hint=
    grep -qiE 'password|mac verify' <<<"$why" && hint=" The password does not open $p12."
    [ ${#timestamp[@]} -gt 0 ] && grep -qiE 'timestamp|HTTP' <<<"$why" &&
      hint=" The time-stamp server $SIGN_TIMESTAMP_URL did not answer."
    die "signing $from/$name failed; nothing was written to $out.$hint osslsigncode said: $why"
  fi
done
rm -f "$stage/osslsigncode.log"

osslsigncode extract-signature -pem -in "$stage/$1" -out "$stage/signature.pem" >/dev/null 2>&1 ||
  die "cannot read back the signature of $stage/$1"
certificates=$(openssl pkcs7 -in "$stage/signature.pem" -print_certs -noout | sed '/^$/d; s/^/  /')
rm -f "$stage/signature.pem"
(cd "$stage" && sha256sum -- "$@" >SHA256SUMS)
{
  echo "Signed with Authenticode, SHA-256 file digest, by $(osslsigncode --version 2>&1 | head -n 1 | sed 's/,.*//')."
  echo "Certificates in the signature:"
  echo "$certificates"
  if [ -n "${SIGN_TIMESTAMP_URL:-}" ]; then
    echo "Time stamp: RFC 3161, from $SIGN_TIMESTAMP_URL."
  else
    echo "Time stamp: none; the signature is valid only while the certificate is."
  fi
  echo "Signed from the unsigned builds with these SHA-256 sums:"
  (cd "$from" && sha256sum -- "$@")
} >"$stage/SIGNING.txt"

printf '%s\n' "Made by make sign (tools/sign.sh), which replaces this folder whole on its next run." >"$stage/$marker"
# Swapped in whole, so that OUT is never a mixture of two runs.
ours_or_new
if [ -e "$out" ]; then
  mv "$out" "$stage.old"
  mv "$stage" "$out"
  rm -rf "$stage.old"
else
  mv "$stage" "$out"
fi
for name in "$@"; do
  printf '  %-40s %6d bytes (unsigned %d)\n' "$out/$name" "$(stat -c %s "$out/$name")" "$(stat -c %s "$from/$name")"
done
