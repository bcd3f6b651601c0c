#!/usr/bin/env bash
# make sign and make release with a throw-away code-signing certificate: the signed copies verify and fail once changed, are the unsigned builds plus a signature, still run under Wine; the archive is reproducible and holds what it says; failed runs leave nothing half-signed; the guide's commands run as written.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source tools/wine_env.sh

probe=dist/tarvel_foreground.exe
watcher=dist/zol_ptt_hook.exe
probe_parent=build/win/e2e/probe_parent.exe
ptt_parent=build/win/e2e/ptt_parent.exe
tsa_stand_in=build/native/tsa_stand_in
require signing-setup "$probe" "$watcher" dist/SHA256SUMS "$probe_parent" "$ptt_parent" "$tsa_stand_in"
require_tool signing-setup osslsigncode openssl zip unzip sha256sum llvm-readobj-14
programs=(tarvel_foreground.exe zol_ptt_hook.exe arm64/tarvel_foreground.exe arm64/zol_ptt_hook.exe
  selftest/x64/selftest.exe selftest/arm64/selftest.exe)
# A program's name in the cases' names: arm64/zol_ptt_hook.exe gives arm64-zol_ptt_hook.
case_name() { local n=${1%.exe}; printf '%s' "${n//\//-}"; }
version=$(cat VERSION)
top=desktop-native-helpers-$version-windows

work=build/signing
rm -rf "$work"
mkdir -p "$work/keys"
keys=$work/keys

# A self-signed code-signing certificate, as a publisher's PKCS#12 file, and a stranger's.
certificate() {  # name common-name password
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
    -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
    -addext basicConstraints=critical,CA:FALSE \
    -keyout "$keys/$1.key" -out "$keys/$1.pem" >"$keys/$1.log" 2>&1 &&
    printf '%s\n' "$3" >"$keys/$1.pass" &&
    openssl pkcs12 -export -inkey "$keys/$1.key" -in "$keys/$1.pem" -out "$keys/$1.p12" \
      -passout "file:$keys/$1.pass" >>"$keys/$1.log" 2>&1
}
if ! certificate publisher 'Throwaway test publisher' 'correct horse' || ! certificate stranger 'Someone else' other; then
  echo "FAIL signing-setup: openssl could not make the test certificates: $(tail -n 3 "$keys"/*.log | tr '\n' ' ')"
  exit 1
fi
export SIGN_PKCS12=$keys/publisher.p12
unset SIGN_PASSWORD SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL SIGNED_DIR RELEASE_DIR SOURCE_DATE_EPOCH

sums() { sha256sum "$@" 2>&1; }
unsigned_sums() { sums dist/*.exe dist/arm64/*.exe dist/selftest/*/*.exe dist/SHA256SUMS; }
unsigned_before=$(unsigned_sums)

# Signing, the password from the environment.
signed=$work/signed
if SIGN_PASSWORD='correct horse' make -s sign SIGNED_DIR="$signed" >"$work/sign.log" 2>&1; then
  echo "PASS sign-with-password-from-environment"
else
  echo "FAIL sign-with-password-from-environment: $(tail -n 5 "$work/sign.log" | tr '\n' ' ')"
fi
check sign-leaves-unsigned-files-untouched "$(unsigned_sums)" "$unsigned_before"
check signed-sha256sums-match "$(cd "$signed" 2>/dev/null && sha256sum -c SHA256SUMS 2>&1 | tr '\n' ' ')" \
  "$(printf '%s: OK ' "${programs[@]}")"

for p in "${programs[@]}"; do
  name=$(case_name "$p")
  # Against the publisher's certificate it verifies, with a SHA-256 digest; against a stranger's it does not.
  out=$(osslsigncode verify -CAfile "$keys/publisher.pem" -in "$signed/$p" 2>&1)
  rc=$?
  stranger=$(osslsigncode verify -CAfile "$keys/stranger.pem" -in "$signed/$p" >/dev/null 2>&1; echo $?)
  why=
  [ $rc -eq 0 ] || why+=" verify gave status $rc;"
  grep -q 'Message digest algorithm *: SHA256' <<<"$out" || why+=" no SHA-256 message digest;"
  grep -q 'CN=Throwaway test publisher\|CN = Throwaway test publisher' <<<"$out" || why+=" not signed by the test publisher;"
  [ "$stranger" != 0 ] || why+=" it verified against a stranger's certificate too;"
  if [ -z "$why" ]; then echo "PASS $name-signed-verifies"; else echo "FAIL $name-signed-verifies:$why $(tail -n 4 <<<"$out" | tr '\n' ' ')"; fi

  # Taking the signature off again gives back the reproducible build, byte for byte.
  osslsigncode remove-signature -in "$signed/$p" -out "$work/$name.stripped.exe" >/dev/null 2>&1
  # osslsigncode fills in the header's CheckSum, which lld leaves at 0, as Microsoft's linker does
  # without /RELEASE ("The operating system requires the Checksum for device drivers"). The
  # Authenticode digest leaves that field out, so the signature covers the same bytes either way.
  checksum_at=$(($(od -An -tu4 -j 60 -N 4 "dist/$p" | tr -d ' ') + 88))
  if [ "$(od -An -tx4 -j "$checksum_at" -N 4 "dist/$p" | tr -d ' ')" = 00000000 ]; then
    printf '\0\0\0\0' | dd of="$work/$name.stripped.exe" bs=1 seek="$checksum_at" conv=notrunc status=none
  fi
  if cmp -s "$work/$name.stripped.exe" "dist/$p"; then
    echo "PASS $name-signed-is-the-unsigned-build-plus-signature"
  else
    echo "FAIL $name-signed-is-the-unsigned-build-plus-signature: $(cmp "$work/$name.stripped.exe" "dist/$p" 2>&1 | head -n 1)"
  fi

  # One byte changed: in the code, in the resources, in the signature itself.
  # The file offsets of the sections and of the certificate table, whose "RVA" is a file offset.
  headers=$(llvm-readobj-14 --file-headers --sections "$signed/$p")
  section_at() { echo $(($(awk -v s="$1" '$1 == "Name:" { name = $2 } $1 == "PointerToRawData:" && name == s { print $2 }' <<<"$headers") + 16)); }
  read -r sig_at sig_size < <(awk '$1 == "CertificateTableRVA:" { at = $2 } $1 == "CertificateTableSize:" { print at, $2 }' <<<"$headers")
  for row in "code|$(section_at .text)|MISMATCH" "resources|$(section_at .rsrc)|MISMATCH" \
    "signature|$((sig_at + sig_size / 2))|"; do
    IFS='|' read -r where at want <<<"$row"
    copy=$work/$name.changed-$where.exe
    cp "$signed/$p" "$copy"
    old=$(od -An -tu1 -j "$at" -N 1 "$copy" | tr -d ' ')
    unhex "$(printf '%02x' $(((old ^ 1) & 255)))" | dd of="$copy" bs=1 seek="$at" conv=notrunc status=none
    out=$(osslsigncode verify -CAfile "$keys/publisher.pem" -in "$copy" 2>&1)
    rc=$?
    if [ $rc -ne 0 ] && { [ -z "$want" ] || grep -q "$want" <<<"$out"; } && ! cmp -s "$copy" "$signed/$p"; then
      echo "PASS $name-one-byte-changed-in-$where-fails-verification"
    else
      echo "FAIL $name-one-byte-changed-in-$where-fails-verification: byte $at, status $rc: $(grep -iE 'digest|verif' <<<"$out" | tr '\n' ' ')"
    fi
  done
done

# A time stamp from a named RFC 3161 server: a local stand-in, with a time-stamping certificate of its own.
tsa=$PWD/$work/tsa
mkdir -p "$tsa"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throwaway test time-stamp authority" \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=critical,timeStamping \
  -addext basicConstraints=critical,CA:FALSE -keyout "$tsa/tsa.key" -out "$tsa/tsa.pem" >"$tsa/openssl.log" 2>&1
echo 01 >"$tsa/serial"
cat >"$tsa/tsa.cnf" <<CNF
[ tsa ]
default_tsa = stand_in
[ stand_in ]
serial = $tsa/serial
crypto_device = builtin
signer_cert = $tsa/tsa.pem
certs = $tsa/tsa.pem
signer_key = $tsa/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
"$tsa_stand_in" "$tsa" "${#programs[@]}" 2>"$tsa/server.log" &
tsa_pid=$!
for _ in $(seq 100); do [ -f "$tsa/port" ] && break; sleep 0.1; done
url=http://127.0.0.1:$(cat "$tsa/port" 2>/dev/null)/
SIGN_PASSWORD_FILE=$keys/publisher.pass SIGN_TIMESTAMP_URL=$url make -s sign SIGNED_DIR="$work/signed-ts" >"$work/sign-ts.log" 2>&1
kill "$tsa_pid" 2>/dev/null
wait "$tsa_pid" 2>/dev/null
for p in "${programs[@]}"; do
  out=$(osslsigncode verify -CAfile "$keys/publisher.pem" -TSA-CAfile "$tsa/tsa.pem" -in "$work/signed-ts/$p" 2>&1)
  rc=$?
  why=
  [ $rc -eq 0 ] || why+=" verify gave status $rc;"
  grep -q 'Timestamp Server Signature verification: ok' <<<"$out" || why+=" no verified time stamp;"
  grep -qF "Time stamp: RFC 3161, from $url" "$work/signed-ts/SIGNING.txt" 2>/dev/null || why+=" SIGNING.txt does not name the server;"
  name=$(case_name "$p")
  if [ -z "$why" ]; then echo "PASS $name-time-stamped-by-the-named-server"; else echo "FAIL $name-time-stamped-by-the-named-server:$why $(tail -n 3 "$work/sign-ts.log" "$tsa/server.log" | tr '\n' ' ')"; fi
done

# The signed copies run as the unsigned ones do.
wine_env_start x
mkdir -p "$work/run"
cp "$signed/tarvel_foreground.exe" "$signed/zol_ptt_hook.exe" "$work/run/"
window=$work/run/ÄPFEL.EXE
cp "$WINEPREFIX/drive_c/windows/system32/notepad.exe" "$window"
timeout 60 wine "$probe_parent" --window "$window" run "$work/run/tarvel_foreground.exe" >"$work/probe.report" 2>&1
check signed-probe-names-the-window-program "$(cat "$work/probe.report")" \
  "foreground=ok exit=0 out=$(hex 'äpfel.exe') err="
timeout 30 wine "$ptt_parent" presses "$work/run/zol_ptt_hook.exe" "$(hex '"{exe}" 65')" 65 2 90 90 >"$work/ptt.report" 2>&1
check signed-watcher-reports-down-and-up "$(grep -v '^wine: ' "$work/ptt.report")" \
  "running out=$(hex $'DOWN\nUP\nDOWN\nUP\n')"
# The signed self-test beside the signed programs, as its archive holds them: a case of each.
cp "$signed/selftest/x64/selftest.exe" "$work/run/"
timeout 120 wine "$work/run/selftest.exe" status-no-argument probe-pipe-latin-umlaut </dev/null >"$work/selftest.report" 2>&1
check signed-selftest-runs-its-cases "$(tr -d '\r' <"$work/selftest.report" | grep -E '^(PASS|FAIL|[0-9]+ passed)')" \
  "$(printf 'PASS status-no-argument\nPASS probe-pipe-latin-umlaut\n2 passed, 0 failed, 0 skipped')"

# The release archive: twice the same bytes, whatever the umask and the time of the run.
expected_entries=$(printf "$top/%s\n" "${programs[@]}" SHA256SUMS SIGNING.txt LICENSE README.md docs/integration.md)
make -s release SIGNED_DIR="$signed" RELEASE_DIR="$work/release1" >"$work/release1.log" 2>&1
sleep 2  # zip keeps times to two seconds: a second run in the same two seconds would prove nothing
(umask 077 && make -s release SIGNED_DIR="$signed" RELEASE_DIR="$work/release2" >"$work/release2.log" 2>&1)
zip1=$work/release1/$top.zip
zip2=$work/release2/$top.zip
if [ -f "$zip1" ] && cmp -s "$zip1" "$zip2"; then
  echo "PASS release-archive-reproducible"
else
  echo "FAIL release-archive-reproducible: $(cmp "$zip1" "$zip2" 2>&1 | head -n 1) $(tail -n 3 "$work"/release*.log | tr '\n' ' ')"
fi
check release-lists-exactly-the-expected-files "$(unzip -Z1 "$zip1" 2>&1)" "$expected_entries"
check release-fixed-times-and-permissions "$(unzip -Z -l "$zip1" 2>&1 | awk '$3 == "unx" { print $1, $8, $9, $10 }')" \
  "$(while read -r e; do
    mode=-rw-r--r--
    [[ $e == *.exe ]] && mode=-rwxr-xr-x
    echo "$mode 80-Jan-01 00:00 $e"
  done <<<"$expected_entries")"

# Unpacked, its sums match, its programs are the signed copies and it says who signed them.
unpack() {  # zip dir
  rm -rf "$2" && mkdir -p "$2" && unzip -q "$1" -d "$2" 2>&1
}
unpack "$zip1" "$work/unpacked"
why=
(cd "$work/unpacked/$top" && sha256sum --quiet -c SHA256SUMS) >"$work/sums.log" 2>&1 || why+=" sha256sum -c: $(tr '\n' ' ' <"$work/sums.log");"
for p in "${programs[@]}"; do cmp -s "$work/unpacked/$top/$p" "$signed/$p" || why+=" $p is not the signed copy;"; done
grep -q '^Signed with Authenticode' "$work/unpacked/$top/SIGNING.txt" 2>/dev/null || why+=" SIGNING.txt does not say signed;"
grep -q 'Throwaway test publisher' "$work/unpacked/$top/SIGNING.txt" 2>/dev/null || why+=" SIGNING.txt does not name the signer;"
for d in LICENSE README.md docs/integration.md; do cmp -s "$work/unpacked/$top/$d" "$d" || why+=" $d differs;"; done
if [ -z "$why" ]; then echo "PASS release-signed-sums-match-and-says-signed"; else echo "FAIL release-signed-sums-match-and-says-signed:$why"; fi
# The self-test archives of a release hold the signed self-test beside the signed programs.
why=
for arch in x64 arm64; do
  zip=$work/release1/desktop-native-helpers-$version-selftest-$arch.zip
  unpack "$zip" "$work/unpacked-selftest-$arch" >/dev/null || { why+=" no $zip;"; continue; }
  dir=$work/unpacked-selftest-$arch/desktop-native-helpers-$version-selftest-$arch
  programs_of=$signed
  [ $arch = arm64 ] && programs_of=$signed/arm64
  cmp -s "$dir/selftest.exe" "$signed/selftest/$arch/selftest.exe" || why+=" $arch: selftest.exe is not the signed copy;"
  for p in tarvel_foreground.exe zol_ptt_hook.exe; do
    cmp -s "$dir/$p" "$programs_of/$p" || why+=" $arch: $p is not the signed copy;"
  done
  (cd "$dir" && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 || why+=" $arch: sums do not match;"
done
if [ -z "$why" ]; then echo "PASS release-selftest-archives-hold-signed-copies"; else echo "FAIL release-selftest-archives-hold-signed-copies:$why"; fi

# Without signed copies: the unsigned builds, and SIGNING.txt says so.
make -s release SIGNED_DIR="$work/no-such-dir" RELEASE_DIR="$work/release-unsigned" >"$work/release-unsigned.log" 2>&1
unpack "$work/release-unsigned/$top.zip" "$work/unpacked-unsigned" >/dev/null
why=
(cd "$work/unpacked-unsigned/$top" 2>/dev/null && sha256sum --quiet -c SHA256SUMS) >/dev/null 2>&1 || why+=" sums do not match;"
for p in "${programs[@]}"; do cmp -s "$work/unpacked-unsigned/$top/$p" "dist/$p" || why+=" $p is not dist/$p;"; done
grep -q '^Not signed' "$work/unpacked-unsigned/$top/SIGNING.txt" 2>/dev/null || why+=" SIGNING.txt does not say unsigned;"
if [ -z "$why" ]; then echo "PASS release-unsigned-holds-dist-programs-and-says-unsigned"; else echo "FAIL release-unsigned-holds-dist-programs-and-says-unsigned:$why $(tr '\n' ' ' <"$work/release-unsigned.log")"; fi

# Signed copies of other builds than the ones in dist/ are never shipped.
cp -r "$signed" "$work/stale"
sed -i 's/^[0-9a-f]\{8\}/00000000/' "$work/stale/SIGNING.txt"
if make -s release SIGNED_DIR="$work/stale" RELEASE_DIR="$work/release-stale" >"$work/release-stale.log" 2>&1; then
  echo "FAIL release-refuses-stale-signed-copies: it packed them"
elif grep -q 'make sign again' "$work/release-stale.log" && [ ! -e "$work/release-stale/$top.zip" ]; then
  echo "PASS release-refuses-stale-signed-copies"
else
  echo "FAIL release-refuses-stale-signed-copies: $(tr '\n' ' ' <"$work/release-stale.log")"
fi

# Runs that must fail: a clear message, status non-zero, and the output directory as it was
# (here: a complete earlier set, which must survive byte for byte), with no partial files beside it.
printf 'wrong\n' >"$keys/wrong.pass"
mkdir -p "$work/from"
cp "$probe" "$work/from/"
printf 'not a program\n' >"$work/from/broken.exe"
good_set=$(cd "$signed" && sums ./*)
failures=(
  "wrong-password-in-environment|SIGN_PASSWORD=wrong|make|does not open"
  "wrong-password-in-file|SIGN_PASSWORD_FILE=$keys/wrong.pass|make|does not open"
  "missing-certificate|SIGN_PKCS12=$keys/missing.p12 SIGN_PASSWORD=x|make|$keys/missing.p12 does not exist"
  "no-certificate-named|SIGN_PKCS12= SIGN_PASSWORD=x|make|SIGN_PKCS12 is not set"
  "no-password|SIGN_PASSWORD_FILE=|make|set SIGN_PASSWORD_FILE"
  "missing-password-file|SIGN_PASSWORD_FILE=$keys/missing.pass|make|missing.pass does not exist"
  "password-on-make-command-line||make SIGN_PASSWORD=correct|on make's command line"
  "unreachable-time-stamp-server|SIGN_PASSWORD_FILE=$keys/publisher.pass SIGN_TIMESTAMP_URL=http://127.0.0.1:9/|make|http://127.0.0.1:9/ did not answer"
  "second-program-cannot-be-signed|SIGN_PASSWORD_FILE=$keys/publisher.pass|script|signing $work/from/broken.exe failed"
)
for row in "${failures[@]}"; do
  IFS='|' read -r name assignments how want <<<"$row"
  # shellcheck disable=SC2086  # each assignment is one word
  case $how in
    make) env -u SIGN_PASSWORD $assignments make -s sign SIGNED_DIR="$signed" >"$work/fail.log" 2>&1 ;;
    script) env -u SIGN_PASSWORD $assignments tools/sign.sh "$work/from" "$signed" tarvel_foreground.exe broken.exe >"$work/fail.log" 2>&1 ;;
    *) env -u SIGN_PASSWORD $how sign SIGNED_DIR="$signed" >"$work/fail.log" 2>&1 ;;
  esac
  rc=$?
  why=
  [ $rc -ne 0 ] || why+=" it succeeded;"
  grep -qF -- "$want" "$work/fail.log" || why+=" no '$want' in the message;"
  [ "$(cd "$signed" && sums ./*)" = "$good_set" ] || why+=" $signed changed;"
  partial=$(find "$work" -maxdepth 1 -name 'signed.partial.*')
  [ -z "$partial" ] || why+=" left behind: $partial;"
  if [ -z "$why" ]; then echo "PASS sign-fails-cleanly-$name"; else echo "FAIL sign-fails-cleanly-$name:$why $(tr '\n' ' ' <"$work/fail.log")"; fi
done

# SIGNED_DIR is replaced only when a run of ours made it, or when it is new or empty: a folder of
# the user's (or a file in its place) is refused by name and left byte for byte as it was.
# name | what is there before | status (0 or fail)
mkdir -p "$work/theirs"
placements=(
  "folder-with-a-user-file|folder|fail"
  "user-file-in-its-place|file|fail"
  "empty-folder|empty|0"
  "earlier-signed-copies|ours|0"
)
for row in "${placements[@]}"; do
  IFS='|' read -r name before want <<<"$row"
  dir=$work/theirs/$name
  rm -rf "$dir"
  case $before in
    folder) mkdir -p "$dir" && printf 'release notes\n' >"$dir/keep.txt" ;;
    file) printf 'release notes\n' >"$dir" ;;
    empty) mkdir -p "$dir" ;;
    ours) cp -r "$signed" "$dir" ;;
  esac
  was=$(cd "$work/theirs" && find "$name" -exec sha256sum {} + 2>/dev/null | sort)
  SIGN_PASSWORD_FILE=$keys/publisher.pass make -s sign SIGNED_DIR="$dir" >"$work/theirs.log" 2>&1
  rc=$?
  why=
  if [ "$want" = fail ]; then
    [ $rc -ne 0 ] || why+=" it succeeded;"
    grep -qF "$dir already exists and was not made by make sign" "$work/theirs.log" || why+=" the message does not name $dir;"
    grep -qF "remove $dir yourself" "$work/theirs.log" || why+=" the message does not say what to do;"
    [ "$(cd "$work/theirs" && find "$name" -exec sha256sum {} + 2>/dev/null | sort)" = "$was" ] || why+=" $dir changed;"
  else
    [ $rc -eq 0 ] || why+=" status $rc;"
    [ "$(cd "$dir" 2>/dev/null && sha256sum -c SHA256SUMS 2>&1 | tr '\n' ' ')" = "$(printf '%s: OK ' "${programs[@]}")" ] ||
      why+=" no signed set in $dir;"
  fi
  partial=$(find "$work/theirs" -maxdepth 1 -name "$name.partial.*")
  [ -z "$partial" ] || why+=" left behind: $partial;"
  if [ -z "$why" ]; then echo "PASS sign-into-$name"; else echo "FAIL sign-into-$name:$why $(tr '\n' ' ' <"$work/theirs.log")"; fi
done

# make release writes its archive beside the user's files in a RELEASE_DIR of theirs.
mkdir -p "$work/theirs/release"
printf 'release notes\n' >"$work/theirs/release/keep.txt"
make -s release SIGNED_DIR="$signed" RELEASE_DIR="$work/theirs/release" >"$work/theirs.log" 2>&1
check release-into-a-user-folder-keeps-their-file \
  "$(cd "$work/theirs/release" && ls -A | tr '\n' ' ' && cat keep.txt)" \
  "desktop-native-helpers-$version-selftest-arm64.zip desktop-native-helpers-$version-selftest-x64.zip $top.zip keep.txt release notes"

# The signed copies never replace the unsigned programs themselves.
SIGN_PASSWORD_FILE=$keys/publisher.pass make -s sign SIGNED_DIR=dist >"$work/fail.log" 2>&1
rc=$?
if [ $rc -ne 0 ] && grep -q 'never changed' "$work/fail.log" && [ "$(unsigned_sums)" = "$unsigned_before" ]; then
  echo "PASS sign-refuses-to-replace-dist"
else
  echo "FAIL sign-refuses-to-replace-dist: status $rc, $(ls dist | tr '\n' ' ') $(tr '\n' ' ' <"$work/fail.log")"
fi

# The guide's commands, as written, in a copy of the tree, with the test's keys in $HOME/keys. A
# block followed by a text block must print exactly that text.
guide=$PWD/$work/guide
tree=$guide/tree
mkdir -p "$tree/build/win" "$guide/home/keys"
tar -cf - --exclude=./build --exclude=./.git --exclude=./dist/signed --exclude=./dist/release . | tar -xf - -C "$tree"
cp -p build/win/*.res.o "$tree/build/win/" 2>/dev/null
cp "$keys/publisher.p12" "$keys/publisher.pass" "$guide/home/keys/"
cp "$keys/publisher.pem" "$guide/home/keys/publisher-ca.pem"
awk -v dir="$guide" '
  /^## / { in_section = ($0 == "## Antivirus, SmartScreen and signing"); next }
  !in_section { next }
  /^```sh$/ { n++; file = dir "/snippet" n ".sh"; next }
  /^```text$/ { file = dir "/snippet" n ".want"; next }
  /^```$/ { file = ""; next }
  file != "" { print > file }
' docs/integration.md
snippets=("$guide"/snippet*.sh)
[ -f "${snippets[0]}" ] || echo "FAIL guide-snippets: no sh block in the guide's Antivirus, SmartScreen and signing section"
for s in "${snippets[@]}"; do
  [ -f "$s" ] || continue
  name=guide-$(basename "$s" .sh)-runs-as-written
  (cd "$tree" && env -u SIGN_PKCS12 HOME="$guide/home" bash -e "$s") >"${s%.sh}.out" 2>"${s%.sh}.err"
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "FAIL $name: status $rc: $(tail -n 5 "${s%.sh}.err" | tr '\n' ' ')"
  elif [ -f "${s%.sh}.want" ] && ! cmp -s "${s%.sh}.out" "${s%.sh}.want"; then
    echo "FAIL $name: printed '$(tr '\n' '|' <"${s%.sh}.out")', the guide shows '$(tr '\n' '|' <"${s%.sh}.want")'"
  else
    echo "PASS $name"
  fi
done
# What the signing commands made there.
zip=$tree/dist/release/$top.zip
if unzip -p "$zip" "$top/SIGNING.txt" 2>/dev/null | grep -q 'Throwaway test publisher' &&
  [ -z "$(cd "$tree/dist" && sha256sum "${programs[@]}" | grep -vxFf signed/SIGNING.txt)" ]; then
  echo "PASS guide-signing-commands-give-a-signed-release"
else
  echo "FAIL guide-signing-commands-give-a-signed-release: $(ls "$tree/dist" "$tree/dist/release" 2>&1 | tr '\n' ' ')"
fi
