#!/usr/bin/env bash
# The Java library: dist/maven/'s parts and bytes (again, outside git, in SHA256SUMS), the jar's
# layers and manifest; natively with Debian's Java 17, the shared end cases of
# tests/fixtures/end_cases.tsv and the "not on Windows" cases; a Maven consumer
# project built by Debian's mvn against dist/maven/ as a file: repository, and a Gradle one by
# Debian's gradle, and their apps run; the Java
# blocks of the README and the guide compiled (a JavaFX one against the pinned JavaFX, the Kotlin
# ones against kotlinx-coroutines), the runnable ones run. Then the suite of
# packages/java/tests/Suite.java against the real programs, with keys from SendInput, in Windows
# java.exe: Java 25 (the FFM layer) and Java 11 (JNA), the pinned runtimes of tools/java_deps.sh,
# under Debian 12's Wine 8 and in the Wine 10 root (tools/wine10_root.sh) at once; its core
# cases in Java 21 under Wine 8; and packages/java/tests/UiThreads.java in Java 25 under Wine 8:
# events on JavaFX's application thread through Platform::runLater, and on the Swing event thread
# through the README's Compose function.
#   --inside: the Wine 10 half, run in that root.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
runtimes=(java25 java11)
# Java 21, the newest runtime on the JNA layer and one of the two that meet Wine 8's NetworkInterface
# fault, runs the core cases (those that name a fragment here) under Wine 8: the whole table there
# and in the Wine 10 root again cost 31 s more of the suite's 77 s on 2 cores.
java21_cases=watcher-down-and-up,a-key-held-at-start,killed-from-outside-while-down,a-key-outside-1-255,the-probe-answers,a-parent-ended-by-terminateprocess
work=build/java/suite
app=$work/app

# windows_suite label runtime-dir [cases]: the suite, or the cases that name one of the
# comma-separated fragments, in that runtime's java.exe under the Wine of this shell.
windows_suite() {
  local label=$1 rt=$2 cases=${3:-} w scratch
  w() { winepath -w "$1" 2>/dev/null; }
  scratch=$work/scratch-$label
  mkdir -p "$scratch"
  local cp flags=()
  cp="$(w "$app/lib/desktop-native-helpers.jar");$(w "$app/lib/jna.jar");$(w "$app/classes")"
  [ "$label" = "${label%java25}" ] || flags=(--enable-native-access=ALL-UNNAMED)
  DNH_STANDIN_LOG="$(w "$scratch")\\standin.log" timeout 420 wine "$rt/bin/java.exe" "${flags[@]}" -cp "$cp" \
    example.desktopnativehelpers.Suite run "$label" "$(w "$app/press_key.exe")" "$(w "$app/standin.exe")" "$(w "$scratch")" \
    "$(w "$rt/bin/java.exe")" "$cp" ${cases:+"$cases"} </dev/null >"$scratch.log" 2>&1
  local rc=$? results=$scratch/results.txt
  grep -E '^(PASS|FAIL) ' "$results" 2>/dev/null
  local done
  done=$(sed -n 's/^java-cases-done //p' "$results" 2>/dev/null)
  if [ -z "$done" ]; then
    echo "FAIL java-$label-run: ended early with status $rc: $(tr -d '\r' <"$scratch.log" | grep -vE '^(PASS|FAIL) |affinity' | tail -n 4 | tr '\n' ' ')"
  elif [ "$done" != "$(grep -cE '^(PASS|FAIL) ' "$results")" ]; then
    echo "FAIL java-$label-results: $done cases reported, $(grep -cE '^(PASS|FAIL) ' "$results") lines in $results"
  fi
}

if [ "${1:-}" = --inside ]; then
  source tools/wine_env.sh
  wine_env_start x
  for rt in "${runtimes[@]}"; do windows_suite "wine10-$rt" "/t/rt/$rt"; done
  echo java-suites-done
  exit 0
fi

source tools/wine_env.sh
source tools/wine10_root.sh
version=$(cat VERSION)
group_dir=dist/maven/example/desktopnativehelpers/desktop-native-helpers
base=$group_dir/$version/desktop-native-helpers-$version
maven_files=("$base.jar" "$base-sources.jar" "$base.pom" "$group_dir/maven-metadata.xml")
require java-setup "${maven_files[@]}" dist/SHA256SUMS build/win/node/press_key.exe build/win/dotnet/standin.exe \
  build/win/java/handle_table.exe
require_tool java-setup javac java mvn unzip cmp
rm -rf "$work"
mkdir -p "$app/lib" "$app/classes"
jna=$(tools/java_deps.sh jna) || { echo "FAIL java-setup: no JNA"; exit 1; }
declare -A rt_dir
for rt in "${runtimes[@]}" java21; do
  rt_dir[$rt]=$(tools/java_deps.sh "$rt" 2>"$work/fetch.log") || { echo "FAIL java-setup: $rt: $(tr '\n' ' ' <"$work/fetch.log")"; exit 1; }
done
cp "$base.jar" "$app/lib/desktop-native-helpers.jar"
cp "$jna" "$app/lib/jna.jar"
cp build/win/node/press_key.exe build/win/dotnet/standin.exe build/win/java/handle_table.exe "$app/"
if out=$(javac -Xlint:all,-try -Werror --release 11 -cp "$app/lib/desktop-native-helpers.jar:$app/lib/jna.jar" -d "$app/classes" \
    packages/java/tests/Suite.java 2>&1); then
  echo "PASS java-suite-compiles-against-the-packaged-jar-for-java-11"
else
  echo "FAIL java-suite-compiles-against-the-packaged-jar-for-java-11: $(tr '\n' ' ' <<<"$out")"
  exit 1
fi

# --- the Wine 10 half, in the background while the rest runs here ---
# The Windows Java runtimes go in as /t/rt/<runtime>.
java_runtimes_in_root() {
  mkdir -p "$WINE10_ROOT/t/rt"
  for rt in "${runtimes[@]}"; do cp -r "${rt_dir[$rt]}" "$WINE10_ROOT/t/rt/$rt"; done
}
WINE10_AFTER_STAGE=java_runtimes_in_root wine10_suite java 900 java-suites-done "$work/wine10.out" "$app" \
  >"$work/wine10.lines" 2>&1 &
wine10_job=$!

# --- dist/maven/: the same bytes packed again and outside git, in SHA256SUMS ---
why=
packed_again "$work" java "${maven_files[@]}"
for f in "${maven_files[@]}"; do
  [ "$(cat "$f.sha1" 2>/dev/null)" = "$(sha1sum "$f" | cut -d' ' -f1)" ] || why+=" ${f#dist/}.sha1 is wrong;"
done
if [ -z "$why" ]; then echo "PASS java-maven-tree-same-bytes-again-and-outside-git-in-sha256sums"; else echo "FAIL java-maven-tree-same-bytes-again-and-outside-git-in-sha256sums:$why"; fi

# --- the jar: the programs of both architectures, the two layers, the manifest ---
why=
entries=$(unzip -Z1 "$base.jar")
[ "$(head -n 1 <<<"$entries")" = META-INF/MANIFEST.MF ] || why+=" the manifest is not first;"
for a in win32-x86-64:dist win32-aarch64:dist/arm64; do
  for p in tarvel_foreground zol_ptt_hook; do
    unzip -p "$base.jar" "example/desktopnativehelpers/${a%%:*}/$p.exe" | cmp -s - "${a#*:}/$p.exe" || why+=" ${a%%:*}/$p.exe is not ${a#*:}/$p.exe;"
  done
done
grep -qx 'META-INF/versions/22/example/desktopnativehelpers/FfmLayer.class' <<<"$entries" || why+=" no FFM layer for Java 22;"
grep -q '^example/desktopnativehelpers/FfmLayer' <<<"$entries" && why+=" the FFM layer is at the root;"
# Class file major versions: 55 is Java 11, 66 Java 22.
major() { unzip -p "$base.jar" "$1" | od -An -j6 -N2 -tu1 | awk '{ print $1 * 256 + $2 }'; }
[ "$(major example/desktopnativehelpers/KeyWatcher.class)" = 55 ] || why+=" the root's classes are not Java 11's;"
[ "$(major META-INF/versions/22/example/desktopnativehelpers/FfmLayer.class)" = 66 ] || why+=" the FFM layer is not Java 22's;"
manifest=$(unzip -p "$base.jar" META-INF/MANIFEST.MF | tr -d '\r')
for line in 'Multi-Release: true' 'Enable-Native-Access: ALL-UNNAMED' 'Automatic-Module-Name: example.desktopnativehelpers' \
  "Implementation-Version: $version"; do
  grep -qxF "$line" <<<"$manifest" || why+=" the manifest lacks $line;"
done
[ "$(unzip -p "$base.jar" example/desktopnativehelpers/VERSION)" = "$version" ] || why+=" VERSION is not $version;"
unzip -p "$base.jar" META-INF/LICENSE | cmp -s - LICENSE || why+=" no LICENSE;"
grep -q '<artifactId>jna</artifactId>' "$base.pom" && ! grep -q 'jna-platform' "$base.pom" || why+=" the pom does not name jna alone;"
if [ -z "$why" ]; then echo "PASS java-jar-programs-of-both-architectures-two-layers-and-manifest"; else echo "FAIL java-jar-programs-of-both-architectures-two-layers-and-manifest:$why"; fi

# --- natively: the shared table of end cases, through the library's own classification ---
mkdir -p "$work/end-cases"
if out=$(javac -Xlint:all -Werror --release 11 -cp "$app/lib/desktop-native-helpers.jar" -d "$work/end-cases" packages/java/tests/EndCases.java 2>&1); then
  java -cp "$app/lib/desktop-native-helpers.jar:$work/end-cases" example.desktopnativehelpers.EndCases tests/fixtures/end_cases.tsv 2>&1 |
    grep -E '^(PASS|FAIL) ' || echo "FAIL java-end-cases: no result"
else
  echo "FAIL java-end-cases-compile: $(tr '\n' ' ' <<<"$out")"
fi

# --- natively: not on Windows ---
out=$(java -cp "$app/lib/desktop-native-helpers.jar:$app/lib/jna.jar:$app/classes" example.desktopnativehelpers.Suite off-windows native-java17 2>&1)
grep -E '^(PASS|FAIL) ' <<<"$out" || echo "FAIL java-native-off-windows: $(tr '\n' ' ' <<<"$out")"

# --- the documents' blocks: ```java <File>.java compiles against the jar for Java 11, and the
# README's ```xml pom.xml is the consumer project's pom ---
blocks=$work/blocks
mkdir -p "$blocks"
doc_blocks "$blocks" '
  function is_mark(x) { return 0 }
  function pick() {
    if (lang == "java" && name == "") { print "unnamed " where; return "" }
    if (lang == "kotlin" && name == "") { print "unnamed " where; return "" }
    if (lang != "java" && lang != "kotlin" && !(lang == "xml" && name == "pom.xml" && FILENAME ~ /packages\/java\/README.md$/)) return ""
    entry = lang " " where " " name
    return name
  }
' packages/java/README.md docs/integration.md >"$blocks/index"
if grep -Eq '^(unnamed|duplicate) ' "$blocks/index" || [ ! -f "$blocks/pom.xml" ] || [ ! -f "$blocks/Probe.java" ]; then
  echo "FAIL java-docs-blocks-name-their-files: $(tr '\n' ';' <"$blocks/index")"
else
  echo "PASS java-docs-blocks-name-their-files"
fi
# The UI libraries that blocks name, fetched checked from their pins: JavaFX's Windows jars and
# kotlinx-coroutines (core and swing, Compose Desktop's main dispatcher). ui_pins path-prefix name
# fetches them; ui_path name gives their class path.
m2=$(tools/java_deps.sh m2)
ui_pins() { grep " org/$1/" tests/java_maven_pins.txt >"$blocks/$2.pins" && tools/maven_fetch.py "$m2" <"$blocks/$2.pins" >"$blocks/$2.log" 2>&1; }
ui_path() { while read -r _ path; do echo "$m2/$path"; done <"$blocks/$1.pins" | paste -sd:; }
fx_why= kotlinx_why=
ui_pins openjfx javafx || fx_why=" JavaFX's jars: $(tail -n 1 "$blocks/javafx.log");"
ui_pins jetbrains/kotlinx kotlinx || kotlinx_why=" kotlinx-coroutines: $(tail -n 1 "$blocks/kotlinx.log");"
javafx=$(ui_path javafx) coroutines=$(ui_path kotlinx)
why=
mkdir -p "$blocks/classes"
fx_blocks=()
for f in "$blocks"/*.java; do
  # A JavaFX block, for Java 17 (JavaFX 21's own release) against its jars.
  if grep -q '^import javafx\.' "$f"; then
    fx_blocks+=("$(basename "$f")")
    out=$(javac -Xlint:all -Werror --release 17 -cp "$app/lib/desktop-native-helpers.jar:$javafx" -d "$blocks/classes" "$f" 2>&1) ||
      fx_why+=" $(basename "$f"): $(tr '\n' ' ' <<<"$out");"
    continue
  fi
  out=$(javac -Xlint:all -Werror --release 11 -cp "$app/lib/desktop-native-helpers.jar:$app/lib/jna.jar" -d "$blocks/classes" "$f" 2>&1) ||
    why+=" $(basename "$f"): $(tr '\n' ' ' <<<"$out");"
done
if [ -z "$why" ]; then echo "PASS java-docs-blocks-compile-for-java-11 ($(cd "$blocks" && ls *.java | grep -vxF -f <(printf '%s\n' "${fx_blocks[@]}") | paste -sd' '))"; else echo "FAIL java-docs-blocks-compile-for-java-11:$why"; fi
[ ${#fx_blocks[@]} -gt 0 ] || fx_why+=" no JavaFX block;"
if [ -z "$fx_why" ]; then echo "PASS java-docs-javafx-blocks-compile-for-java-17-against-javafx-21 (${fx_blocks[*]})"; else echo "FAIL java-docs-javafx-blocks-compile-for-java-17-against-javafx-21:$fx_why"; fi
# The Kotlin blocks, by the pinned kotlin-compiler-embeddable on Debian's Java 17, for Java 11.
why=$kotlinx_why
kotlinc=$(tools/java_deps.sh kotlinc 2>"$work/kotlinc.log") || why+=" no Kotlin compiler: $(tr '\n' ' ' <"$work/kotlinc.log");"
stdlib=$(cut -d: -f2 <<<"$kotlinc")
kt=("$blocks"/*.kt)
[ -f "${kt[0]}" ] || why+=" no Kotlin block;"
if [ -z "$why" ]; then
  out=$(java -cp "$kotlinc" org.jetbrains.kotlin.cli.jvm.K2JVMCompiler -no-stdlib -no-reflect -Werror -jvm-target 11 \
    -cp "$app/lib/desktop-native-helpers.jar:$stdlib:$coroutines" -d "$blocks/classes" "${kt[@]}" 2>&1) || why+=" $(tr '\n' ' ' <<<"$out");"
  cp "$stdlib" "$app/lib/kotlin-stdlib.jar"
fi
if [ -z "$why" ]; then echo "PASS java-docs-kotlin-blocks-compile-for-java-11 ($(cd "$blocks" && echo *.kt))"; else echo "FAIL java-docs-kotlin-blocks-compile-for-java-11:$why"; fi
# The suite's own app of the UI threads, for Java 17 against JavaFX and the README's Compose function.
ui_app=$work/ui-threads
mkdir -p "$ui_app"
ui_compiled=
if out=$(javac -Xlint:all -Werror --release 17 -cp "$app/lib/desktop-native-helpers.jar:$javafx:$stdlib:$blocks/classes" -d "$ui_app" \
    packages/java/tests/UiThreads.java 2>&1); then
  ui_compiled=1
else
  echo "FAIL java-ui-threads-app-compiles: $(tr '\n' ' ' <<<"$out")"
fi

# The consumer: the README's pom and Probe.java, dist/maven/ copied in as maven/, built by Debian's
# mvn with no registry to reach: what it builds with is fetched checked beforehand, and the central
# repository is mirrored to an empty folder (Maven's offline mode would refuse the file: repository).
consumer=$work/consumer
mkdir -p "$consumer/src/main/java"
cp -r dist/maven "$consumer/maven"
cp "$blocks/pom.xml" "$consumer/pom.xml" 2>/dev/null
cp "$blocks/Probe.java" "$consumer/src/main/java/" 2>/dev/null
why=
tools/maven_fetch.py "$m2" <tests/java_maven_pins.txt >"$consumer/fetch.log" 2>&1 ||
  why+=" $(tail -n 1 "$consumer/fetch.log");"
# Our own artifact, taken into the shared cache by an earlier run: the build must take this one.
rm -rf "$m2/example/desktopnativehelpers"
goals=(package org.apache.maven.plugins:maven-dependency-plugin:2.8:copy-dependencies)
mkdir -p "$consumer/no-registry"
cat >"$consumer/settings.xml" <<EOF
<settings><mirrors><mirror><id>no-registry</id><mirrorOf>central</mirrorOf><url>file://$(realpath "$consumer")/no-registry</url></mirror></mirrors></settings>
EOF
(cd "$consumer" && mvn -B -s settings.xml -Dmaven.repo.local="$m2" "${goals[@]}") >"$consumer/mvn.log" 2>&1 ||
  why+=" mvn: $(grep -m 3 ERROR "$consumer/mvn.log" | tr '\n' ' ');"
cmp -s "$consumer/target/dependency/desktop-native-helpers-$version.jar" "$base.jar" || why+=" the build took another jar;"
[ -f "$consumer/target/dependency/jna-5.19.1.jar" ] || why+=" no jna-5.19.1.jar among its dependencies;"
if [ -z "$why" ]; then echo "PASS java-maven-consumer-builds-offline-against-dist-maven"; else echo "FAIL java-maven-consumer-builds-offline-against-dist-maven:$why"; fi

# The Gradle consumer: the README's build.gradle and settings.gradle as they stand, its Probe.java,
# dist/maven/ copied in as maven/, built by Debian's gradle with no registry to reach. --offline
# keeps Gradle off the network; an init script of the suite's own (so the project stays the README's)
# reads mavenCentral() (the repository Gradle names MavenRepo) from a folder that holds only JNA's
# pinned jar and pom, taken checked from the shared Maven cache (which mvn above has given our own
# artifact again: the library must come from maven/, not from there), and copies the runtime class
# path out for the comparison. Gradle's home is its own, in the build folder, and no daemon of it
# may outlive the build.
gradle_app=$work/gradle-consumer
gradle_home=$(realpath -m "$gradle_app/home")
mkdir -p "$gradle_app/src/main/java" "$gradle_app/central"
cp -r dist/maven "$gradle_app/maven"
cp "$blocks/Probe.java" "$gradle_app/src/main/java/" 2>/dev/null
why=
doc_blocks "$gradle_app" '
  function is_mark(x) { return 0 }
  function pick() {
    if (lang != "groovy") return ""
    if (name == "") { print "unnamed " where; return "" }
    entry = where " " name
    return name
  }
' packages/java/README.md >"$gradle_app/blocks"
[ -f "$gradle_app/build.gradle" ] && [ -f "$gradle_app/settings.gradle" ] && ! grep -q '^unnamed ' "$gradle_app/blocks" ||
  why+=" the README's Gradle blocks are not build.gradle and settings.gradle: $(tr '\n' ';' <"$gradle_app/blocks");"
grep ' net/java/dev/jna/jna/5\.19\.1/' tests/java_maven_pins.txt >"$gradle_app/central.sha256"
while read -r _ path; do
  mkdir -p "$gradle_app/central/${path%/*}" && cp "$m2/$path" "$gradle_app/central/$path"
done <"$gradle_app/central.sha256"
(cd "$gradle_app/central" && sha256sum --quiet -c ../central.sha256) >"$gradle_app/central.log" 2>&1 ||
  why+=" JNA's pinned files: $(tr '\n' ' ' <"$gradle_app/central.log");"
cat >"$gradle_app/init.gradle" <<EOF
allprojects {
    repositories.all { r ->
        if (r.name == 'MavenRepo') r.url = uri('$(realpath "$gradle_app/central")')
    }
    plugins.withId('java') {
        task copyRuntimeClasspath(type: Copy) {
            from configurations.runtimeClasspath
            into 'build/dependency'
        }
    }
}
EOF
(cd "$gradle_app" && GRADLE_USER_HOME=$gradle_home timeout 300 gradle --no-daemon --offline -q -I init.gradle build copyRuntimeClasspath) \
  >"$gradle_app/gradle.log" 2>&1 ||
  why+=" gradle: $({ sed -n '/What went wrong/,/^\* Try/p' "$gradle_app/gradle.log" | grep -v '^\*' | grep . ||
    tail -n 2 "$gradle_app/gradle.log"; } | tr '\n' ' ' | cut -c1-400);"
cmp -s "$gradle_app/build/dependency/desktop-native-helpers-$version.jar" "$base.jar" || why+=" the build took another jar;"
cmp -s "$gradle_app/build/dependency/jna-5.19.1.jar" "$gradle_app/central/net/java/dev/jna/jna/5.19.1/jna-5.19.1.jar" ||
  why+=" no pinned jna-5.19.1.jar among its dependencies;"
for p in /proc/[0-9]*; do
  case $(readlink "$p/cwd" 2>/dev/null) in
    "$gradle_home" | "$gradle_home"/*) why+=" Gradle left process ${p#/proc/} running;"; kill "${p#/proc/}" ;;
  esac
done
if [ -z "$why" ]; then echo "PASS java-gradle-consumer-builds-offline-against-dist-maven"; else echo "FAIL java-gradle-consumer-builds-offline-against-dist-maven:$why"; fi

# --- in Windows java.exe under Wine 8 ---
wine_env_start x
for rt in "${runtimes[@]}"; do windows_suite "wine8-$rt" "${rt_dir[$rt]}"; done
windows_suite wine8-java21 "${rt_dir[java21]}" "$java21_cases"
# The consumer's app, run: the README's probe answers.
for rt in "${runtimes[@]}"; do
  flags=()
  [ "$rt" = java11 ] || flags=(--enable-native-access=ALL-UNNAMED)
  cp="$(winepath -w "$consumer/target/probe-app-1.0.jar" 2>/dev/null);$(winepath -w "$consumer/target/dependency" 2>/dev/null)\\*"
  out=$(timeout 120 wine "${rt_dir[$rt]}/bin/java.exe" "${flags[@]}" -cp "$cp" Probe </dev/null 2>&1 | tr -d '\r' | grep -v affinity)
  check "java-wine8-$rt-the-maven-consumer-runs-the-readme-probe" "${out%%:*}" "in front"
done
# The Gradle consumer's app, run once: Debian's Gradle compiles it for Java 12, so in Java 25.
cp="$(winepath -w "$gradle_app/build/libs/probe-app.jar" 2>/dev/null);$(winepath -w "$gradle_app/build/dependency" 2>/dev/null)\\*"
out=$(timeout 120 wine "${rt_dir[java25]}/bin/java.exe" --enable-native-access=ALL-UNNAMED -cp "$cp" Probe </dev/null 2>&1 | tr -d '\r' | grep -v affinity)
check "java-wine8-java25-the-gradle-consumer-runs-the-readme-probe" "${out%%:*}" "in front"
# The README's Kotlin probe, run in Java 25 with the Kotlin standard library beside it.
cp="$(winepath -w "$app/lib/desktop-native-helpers.jar" 2>/dev/null);$(winepath -w "$app/lib/kotlin-stdlib.jar" 2>/dev/null);$(winepath -w "$blocks/classes" 2>/dev/null)"
out=$(timeout 120 wine "${rt_dir[java25]}/bin/java.exe" --enable-native-access=ALL-UNNAMED -cp "$cp" ForegroundKt </dev/null 2>&1 | tr -d '\r' | grep -v affinity)
check "java-wine8-java25-the-readme-kotlin-probe-runs" "${out%%:*}" "in front"
# JavaFX (its jars on the module path, the software pipeline on Xvfb, its DLLs extracted to the
# user's home in the prefix) and the README's Compose function, in Java 25: each event of a watcher on
# the UI thread its executor names. Under Wine 8, so JavaFX's start must reach no NetworkInterface.
if [ -n "$ui_compiled" ]; then
  w() { winepath -w "$1" 2>/dev/null; }
  windows_path() { local j IFS=:; for j in $1; do w "$j"; done | paste -sd';'; }
  mp=$(windows_path "$javafx")
  cp=$(windows_path "$app/lib/desktop-native-helpers.jar:$stdlib:$coroutines:$blocks/classes:$ui_app")
  out=$(timeout 120 wine "${rt_dir[java25]}/bin/java.exe" --enable-native-access=ALL-UNNAMED,javafx.graphics -Dprism.order=sw \
    -XX:ErrorFile="$(w "$ui_app")\\hs_err_%p.log" --module-path "$mp" --add-modules javafx.graphics -cp "$cp" UiThreads wine8-java25 "$(w "$app/press_key.exe")" </dev/null 2>&1 | tr -d '\r')
  grep -E '^(PASS|FAIL) ' <<<"$out"
  [ "$(grep -cE '^(PASS|FAIL) ' <<<"$out")" = 2 ] ||
    echo "FAIL java-wine8-java25-ui-threads-run: $({ grep -m 2 -E 'Internal Error|Exception' <<<"$out" ||
      grep -vE '^(PASS|FAIL) |affinity' <<<"$out" | tail -n 4; } | tr '\n' ' ')"
fi

wait "$wine10_job"
cat "$work/wine10.lines"
