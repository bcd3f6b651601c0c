#!/usr/bin/env bash
# Writes the Java library of packages/java as a Maven repository's tree, dist/maven/ (or <dir>/maven/):
# the multi-release jar (Java 11 classes over JNA at its root, the FFM layer for Java 22 and later
# in META-INF/versions/22/, both programs of both architectures as resources), its sources jar and
# pom, each with .sha1, .md5 and .sha256 files, and maven-metadata.xml. The classes of Java 11 are
# compiled by Debian's javac (--release 11), those of Java 22 by the pinned ecj against the pinned
# Windows Java 25 runtime (tools/java_deps.sh). The same sources give the same bytes, with or
# without git: every entry in name order with one fixed time stamp.
# Usage: [PROGRAMS_DIR=<dir>] tools/java_pack.sh [<dir>]
source "$(dirname "$0")/pack_lib.sh"
programs=${PROGRAMS_DIR:-dist}
group=example.desktopnativehelpers
artifact=desktop-native-helpers
jna=$(tools/java_deps.sh jna)
ecj=$(tools/java_deps.sh ecj)
rt25=$(tools/java_deps.sh java25)
pack_stage "$PWD/build/java/pack"
src=packages/java/src/main
mkdir -p "$stage/classes" "$stage/classes22"
javac -Xlint:all -Werror --release 11 -encoding UTF-8 -cp "$jna" -d "$stage/classes" $(find "$src/java" -name '*.java' | LC_ALL=C sort)
java -jar "$ecj" -22 --system "$rt25" -encoding UTF-8 -warn:none -cp "$stage/classes" -d "$stage/classes22" \
  $(find "$src/java22" -name '*.java' | LC_ALL=C sort)
res=$stage/classes/${group//.//}
printf '%s\n' "$version" >"$res/VERSION"
for arch in win32-x86-64: win32-aarch64:/arm64; do
  mkdir -p "$res/${arch%%:*}"
  cp "$programs${arch#*:}/tarvel_foreground.exe" "$programs${arch#*:}/zol_ptt_hook.exe" "$res/${arch%%:*}/"
done
mkdir -p "$stage/classes/META-INF"
cp LICENSE "$stage/classes/META-INF/LICENSE"
cat >"$stage/MANIFEST.MF" <<MF
Manifest-Version: 1.0
Multi-Release: true
Automatic-Module-Name: $group
Enable-Native-Access: ALL-UNNAMED
Implementation-Title: $artifact
Implementation-Version: $version
MF
mkdir -p "$stage/sources/META-INF"
cp -r "$src/java/." "$stage/sources/"
mkdir -p "$stage/sources/META-INF/versions/22"
cp -r "$src/java22/." "$stage/sources/META-INF/versions/22/"
cp LICENSE "$stage/sources/META-INF/LICENSE"
dir=$out/maven/${group//.//}/$artifact
mkdir -p "$dir/$version"
base=$dir/$version/$artifact-$version
sed "s/@VERSION@/$version/g" packages/java/pom.xml >"$base.pom"
# A jar is a zip whose manifest comes first: name order after it, one time stamp, no extra fields.
/usr/bin/python3 - "$stage" "$base" <<'PY'
import os, sys, zipfile
stage, base = sys.argv[1:]
def pack(path, roots, manifest):
    entries = []
    for prefix, root in roots:
        for d, dirs, files in os.walk(root):
            for f in files:
                full = os.path.join(d, f)
                entries.append((prefix + os.path.relpath(full, root).replace(os.sep, "/"), full))
    entries.sort()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        def add(name, data):
            info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
        if manifest:
            add("META-INF/MANIFEST.MF", open(manifest, "rb").read().replace(b"\n", b"\r\n"))
        for name, full in entries:
            add(name, open(full, "rb").read())
pack(base + ".jar", [("", stage + "/classes"), ("META-INF/versions/22/", stage + "/classes22")], stage + "/MANIFEST.MF")
pack(base + "-sources.jar", [("", stage + "/sources")], None)
PY
for f in "$base.jar" "$base-sources.jar" "$base.pom"; do
  sha1sum "$f" | cut -d' ' -f1 | tr -d '\n' >"$f.sha1"
  md5sum "$f" | cut -d' ' -f1 | tr -d '\n' >"$f.md5"
  sha256sum "$f" | cut -d' ' -f1 | tr -d '\n' >"$f.sha256"
done
cat >"$dir/maven-metadata.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <versioning>
    <latest>$version</latest>
    <release>$version</release>
    <versions>
      <version>$version</version>
    </versions>
  </versioning>
</metadata>
XML
sha1sum "$dir/maven-metadata.xml" | cut -d' ' -f1 | tr -d '\n' >"$dir/maven-metadata.xml.sha1"
md5sum "$dir/maven-metadata.xml" | cut -d' ' -f1 | tr -d '\n' >"$dir/maven-metadata.xml.md5"
