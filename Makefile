# Builds the two helper programs, their tests and benchmarks. `make` and `make test`
# install what is missing themselves (Debian packages, via tools/deps.sh).
.DEFAULT_GOAL := all
SHELL := /bin/bash
# The same bytes whatever locale the user's shell has.
export LC_ALL := C.UTF-8
export LANG := C.UTF-8

B := build
N := $(B)/native
W := $(B)/win
F := $(B)/fuzz
WINCXX := x86_64-w64-mingw32-g++-posix
NATCXX := g++
FUZZCXX := clang++

SRC := desktop/native
# Every compiler run writes the headers and sources it read into a .d file beside its output,
# so a change to any of them rebuilds exactly what included it.
DEPFLAGS = -MMD -MP -MF $@.d -MT $@

# One version number, kept in VERSION, for the programs' version resources and the Node package.
VERSION := $(shell cat VERSION)

# --- what each phony target is made of ---
PROGRAMS := dist/tarvel_foreground.exe dist/zol_ptt_hook.exe
# The npm tarball of packages/node with both programs in it.
NODE_TGZ := dist/desktop-native-helpers-$(VERSION).tgz
# The same two programs for Windows on ARM.
ARM64_DIST := dist/arm64/tarvel_foreground.exe dist/arm64/zol_ptt_hook.exe
# The self-test for each machine type, and an archive of it beside the programs it checks.
SELFTEST_DIST := dist/selftest/x64/selftest.exe dist/selftest/arm64/selftest.exe
SELFTEST_ZIPS := dist/desktop-native-helpers-$(VERSION)-selftest-x64.zip dist/desktop-native-helpers-$(VERSION)-selftest-arm64.zip
DIST_FILES := $(PROGRAMS) $(ARM64_DIST) $(NODE_TGZ) $(SELFTEST_DIST) $(SELFTEST_ZIPS) dist/SHA256SUMS

UNIT_SRCS := $(wildcard tests/unit/*.cpp)
NATIVE_ONLY_SRCS := $(wildcard tests/native/*.cpp)
UNIT_NATIVE := $(N)/unit_tests $(N)/native_tests
UNIT_WIN := $(W)/unit_tests.exe

# Windows parent programs that drive the real executables, and stand-ins for system libraries:
# a planted user32.dll and winmm.dll, one user32.dll lacking the programs' procedures and one
# lacking all but GetForegroundWindow (DLLs, so they live outside tests/e2e).
E2E_PARENTS := $(patsubst tests/e2e/%.cpp,$(W)/e2e/%.exe,$(wildcard tests/e2e/*.cpp))
FIXTURES := $(W)/fixtures/user32.dll $(W)/fixtures/winmm.dll \
  $(W)/fixtures/stub_none/user32.dll $(W)/fixtures/stub_foreground/user32.dll
E2E_BINS := $(E2E_PARENTS) $(FIXTURES)

FUZZ_TARGETS := $(patsubst tests/fuzz/%.cpp,$(F)/%,$(wildcard tests/fuzz/*_fuzz.cpp))
EXAMPLES := $(W)/examples/job_parent.exe
# A local stand-in for an RFC 3161 time-stamp server, for the signing tests.
SIGNING_TEST_BINS := $(N)/tsa_stand_in
# Presses and releases keys for the Node package's tests.
NODE_TEST_BINS := $(W)/node/press_key.exe
# The ARM64 suite's parent, window program and step digests (ARM64 and native), and the ARM64
# baselines of the probe's run time.
A := $(B)/arm64
ARM64_TEST_BINS := $(A)/tests/parent.exe $(A)/tests/window.exe $(A)/tests/steps.exe $(N)/arm64_steps
ARM64_BENCH_BINS := $(A)/bench/empty.exe $(A)/bench/user32_only.exe
BENCH_BINS := $(N)/bench_image_name $(W)/bench/empty_win.exe $(W)/bench/user32_only.exe \
  $(W)/bench/pause_period_win.exe $(W)/bench/cpp_library.exe $(W)/bench/start_flags_win.exe

# The self-test: the end-to-end cases as one Windows program, beside the programs it checks, for
# x86-64 and ARM64 alike (CRT-free: Debian has no ARM64 C runtime).
S := $(B)/selftest
SELFTEST_BINS := $(foreach a,x64 arm64,$(S)/$(a)/selftest.exe $(S)/$(a)/tarvel_foreground.exe $(S)/$(a)/zol_ptt_hook.exe)

# Everything `make test` runs, built before the first suite starts.
TEST_BINS := $(SELFTEST_BINS) $(DIST_FILES) $(UNIT_NATIVE) $(UNIT_WIN) $(E2E_BINS) $(FUZZ_TARGETS) $(EXAMPLES) \
  $(SIGNING_TEST_BINS) $(NODE_TEST_BINS) $(ARM64_TEST_BINS)

.PHONY: all deps deps-test dist demo test bench unit-native unit-win e2e-bins fuzz-bins examples arm64-bins selftest \
  fuzz tables soak soak-probe soak-ptt sign release clean

all: deps dist demo
deps:
	@tools/deps.sh build
deps-test: | deps
	@tools/deps.sh test
# Nothing compiles before the packages it needs are in, whatever -j runs beside it: the build
# set for the programs and everything made with their tools, the test set for the rest.
$(PROGRAMS) $(ARM64_DIST) $(NODE_TGZ) $(W)/tarvel_foreground.res.o $(W)/zol_ptt_hook.res.o \
  $(A)/tarvel_foreground.res $(A)/zol_ptt_hook.res $(A)/lib/libkernel32.a $(A)/lib/libuser32.a \
  $(E2E_BINS) $(EXAMPLES) $(NODE_TEST_BINS) $(filter $(A)/%.exe,$(ARM64_TEST_BINS)) $(ARM64_BENCH_BINS) \
  $(filter $(W)/%,$(BENCH_BINS)): | deps
$(patsubst tests/unit/%.cpp,$(N)/obj/%.o,$(UNIT_SRCS)) $(patsubst tests/native/%.cpp,$(N)/obj/native/%.o,$(NATIVE_ONLY_SRCS)) \
  $(patsubst tests/unit/%.cpp,$(W)/obj/%.o,$(UNIT_SRCS)) $(W)/gtest/libgtest.a $(UNIT_NATIVE) $(UNIT_WIN) \
  $(FUZZ_TARGETS) $(SIGNING_TEST_BINS) $(N)/arm64_steps $(N)/bench_image_name $(N)/gen_unicode_tables: | deps-test
dist: $(DIST_FILES)
unit-native: $(UNIT_NATIVE)
unit-win: $(UNIT_WIN)
e2e-bins: $(E2E_BINS)
fuzz-bins: $(FUZZ_TARGETS)
examples: $(EXAMPLES)
arm64-bins: $(ARM64_TEST_BINS) $(ARM64_BENCH_BINS)
selftest: $(SELFTEST_BINS)
$(S)/x64/selftest.exe $(S)/arm64/selftest.exe $(W)/selftest.res.o $(A)/selftest.res \
  $(A)/fixtures/user32.dll $(A)/fixtures/winmm.dll: | deps

test: deps-test $(TEST_BINS)
	@tools/run_tests.sh

demo: $(DIST_FILES) $(W)/e2e/probe_parent.exe $(W)/e2e/ptt_parent.exe
	@tools/demo.sh

bench: deps-test $(DIST_FILES) $(BENCH_BINS) $(ARM64_BENCH_BINS) $(ARM64_TEST_BINS) \
  $(W)/e2e/probe_parent.exe $(W)/e2e/ptt_parent.exe
	@tools/bench.sh

clean:
	rm -rf $(B) dist

# --- the deliverables: no CRT, only KERNEL32.dll imported, no time stamp or build path, and no
# stack frame past one page, so no stack probe is ever needed ---
EXE_FLAGS := -std=c++20 -Os -Wall -Wextra -Werror -Wframe-larger-than=4096 -fno-exceptions -fno-rtti \
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-ident -fno-stack-protector \
  -fno-tree-loop-distribute-patterns -ffunction-sections \
  -ffile-prefix-map=$(CURDIR)=. -nostdlib -s \
  -Wl,--gc-sections -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va -Wl,--build-id=none
EXE_LIBS := -lkernel32 -lgcc

VERSION_PARTS := $(subst ., ,$(VERSION))
RC_FLAGS = -DVERSION_MAJOR=$(word 1,$(VERSION_PARTS)) -DVERSION_MINOR=$(word 2,$(VERSION_PARTS)) \
  -DVERSION_PATCH=$(word 3,$(VERSION_PARTS)) '-DVERSION_TEXT=\"$(VERSION)\"'

$(W)/tarvel_foreground.res.o: $(SRC)/version.rc VERSION
	@mkdir -p $(W)
	x86_64-w64-mingw32-windres $(RC_FLAGS) '-DPROGRAM_NAME=\"tarvel_foreground\"' \
	  '-DPROGRAM_DESCRIPTION=\"Foreground window executable probe\"' -O coff -o $@ $<

$(W)/zol_ptt_hook.res.o: $(SRC)/version.rc VERSION
	@mkdir -p $(W)
	x86_64-w64-mingw32-windres $(RC_FLAGS) '-DPROGRAM_NAME=\"zol_ptt_hook\"' \
	  '-DPROGRAM_DESCRIPTION=\"Push-to-talk key watcher\"' -O coff -o $@ $<

# The dependency files of the deliverables stay in the build tree, never in dist/.
dist/tarvel_foreground.exe: $(SRC)/tarvel_foreground.cpp $(W)/tarvel_foreground.res.o
	@mkdir -p dist $(W)/deps
	$(WINCXX) $(EXE_FLAGS) -MMD -MP -MF $(W)/deps/tarvel_foreground.exe.d -MT $@ \
	  -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(W)/tarvel_foreground.res.o $(EXE_LIBS)

dist/zol_ptt_hook.exe: $(SRC)/zol_ptt_hook.cpp $(W)/zol_ptt_hook.res.o
	@mkdir -p dist $(W)/deps
	$(WINCXX) $(EXE_FLAGS) -MMD -MP -MF $(W)/deps/zol_ptt_hook.exe.d -MT $@ \
	  -mwindows -Wl,-e,WinMainCRTStartup -o $@ $< $(W)/zol_ptt_hook.res.o $(EXE_LIBS)

dist/SHA256SUMS: $(PROGRAMS) $(ARM64_DIST) $(NODE_TGZ) $(SELFTEST_DIST) $(SELFTEST_ZIPS)
	cd dist && sha256sum $(patsubst dist/%,%,$^) >SHA256SUMS

# --- unit tests: natively with Debian's GoogleTest, and the same sources under Wine ---
HOST_FLAGS := -std=c++20 -O2 -g -Wall -Wextra -Werror -I$(SRC) -Itests/unit -Itests/native

$(N)/obj/%.o: tests/unit/%.cpp
	@mkdir -p $(@D)
	$(NATCXX) $(HOST_FLAGS) $(DEPFLAGS) -c -o $@ $<

$(N)/obj/native/%.o: tests/native/%.cpp
	@mkdir -p $(@D)
	$(NATCXX) $(HOST_FLAGS) $(DEPFLAGS) -c -o $@ $<

$(N)/unit_tests: $(patsubst tests/unit/%.cpp,$(N)/obj/%.o,$(UNIT_SRCS))
	$(NATCXX) -o $@ $^ -lgtest -lgtest_main -pthread

# Oracle tests against ICU, native only.
$(N)/native_tests: $(patsubst tests/native/%.cpp,$(N)/obj/native/%.o,$(NATIVE_ONLY_SRCS))
	$(NATCXX) -o $@ $^ -lgtest -lgtest_main -licuuc -pthread

# GoogleTest for Windows, built from Debian's sources.
GTEST_SRC := /usr/src/googletest/googletest
WIN_TEST_FLAGS := -std=c++20 -O2 -Wall -Wextra -I$(SRC) -Itests/unit -I$(W)/gtest/include

$(W)/gtest/libgtest.a:
	@mkdir -p $(W)/gtest/include
	cp -r $(GTEST_SRC)/include/gtest $(W)/gtest/include/
	$(WINCXX) -std=c++20 -O2 -I$(GTEST_SRC) -I$(GTEST_SRC)/include -c $(GTEST_SRC)/src/gtest-all.cc -o $(W)/gtest/gtest-all.o
	$(WINCXX) -std=c++20 -O2 -I$(GTEST_SRC) -I$(GTEST_SRC)/include -c $(GTEST_SRC)/src/gtest_main.cc -o $(W)/gtest/gtest_main.o
	x86_64-w64-mingw32-ar rcs $@ $(W)/gtest/gtest-all.o $(W)/gtest/gtest_main.o

$(W)/obj/%.o: tests/unit/%.cpp | $(W)/gtest/libgtest.a
	@mkdir -p $(@D)
	$(WINCXX) $(WIN_TEST_FLAGS) $(DEPFLAGS) -c -o $@ $<

$(W)/unit_tests.exe: $(patsubst tests/unit/%.cpp,$(W)/obj/%.o,$(UNIT_SRCS)) $(W)/gtest/libgtest.a
	$(WINCXX) -static -o $@ $^

# --- end to end: Windows parents and stand-in libraries ---
$(W)/e2e/%.exe: tests/e2e/%.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra $(DEPFLAGS) -static -municode -o $@ $< -luser32

FIXTURE_DLL = $(WINCXX) -std=c++20 -Os -Wall -Wextra -Werror -shared -nostdlib -s -Wl,-e,DllMainCRTStartup \
  -Wl,--no-insert-timestamp $(DEPFLAGS)

$(W)/fixtures/user32.dll: tests/fixtures/fake_user32.cpp
	@mkdir -p $(@D)
	$(FIXTURE_DLL) -o $@ $< -lkernel32

$(W)/fixtures/winmm.dll: tests/fixtures/fake_winmm.cpp
	@mkdir -p $(@D)
	$(FIXTURE_DLL) -o $@ $< -lkernel32

$(W)/fixtures/stub_none/user32.dll: tests/fixtures/stub_user32.cpp
	@mkdir -p $(@D)
	$(FIXTURE_DLL) -o $@ $< -lkernel32

$(W)/fixtures/stub_foreground/user32.dll: tests/fixtures/stub_user32.cpp
	@mkdir -p $(@D)
	$(FIXTURE_DLL) -DSTUB_HAS_FOREGROUND_WINDOW -o $@ $< -lkernel32

# --- fuzzing: libFuzzer targets with ASan and UBSan; `make test` gives each 15 s ---
FUZZ_SECONDS ?= 300
FUZZ_FLAGS := -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Werror -I$(SRC) -Itests/native -Itests/unit

$(F)/%_fuzz: tests/fuzz/%_fuzz.cpp
	@mkdir -p $(@D)
	$(FUZZCXX) $(FUZZ_FLAGS) $(DEPFLAGS) -o $@ $< -licuuc

fuzz: deps-test $(FUZZ_TARGETS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz.sh

# --- examples: the C++ parent on the library's header ---
$(W)/examples/job_parent.exe: examples/cpp/job_parent.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++17 -O2 -Wall -Wextra -Werror -Ipackages/cpp/include $(DEPFLAGS) -static -municode -o $@ $< -luser32

# --- the C++ library: one header, its CMake package and the zip of both with the programs ---
CPP_INC := packages/cpp/include
CPP_ZIP := dist/desktop-native-helpers-cpp-$(VERSION).zip
CPP_PKG_SRCS := $(CPP_INC)/desktop_native_helpers.hpp packages/cpp/CMakeLists.txt packages/cpp/README.md \
  $(wildcard packages/cpp/cmake/*)
# Its Windows suite and stand-in (MinGW, under Wine); its platform-free steps and the "not on
# Windows" answers natively with g++ and clang++; and the same small program without exceptions
# and RTTI for all three compilers.
CPP_STRICT := -std=c++17 -Wall -Wextra -Werror -pedantic -I$(CPP_INC)
CPP_TEST_BINS := $(W)/cpp/windows_tests.exe $(W)/cpp/stand_in.exe $(W)/cpp/bare.exe \
  $(N)/cpp/steps_gxx $(N)/cpp/steps_clangxx $(N)/cpp/bare_gxx $(N)/cpp/bare_clangxx

dist: $(CPP_ZIP)
test: $(CPP_TEST_BINS)
$(CPP_ZIP): | deps
$(CPP_TEST_BINS): | deps-test

$(CPP_ZIP): $(CPP_PKG_SRCS) LICENSE VERSION tools/cpp_pack.sh tools/pack_lib.sh $(PROGRAMS) $(ARM64_DIST)
	tools/cpp_pack.sh

$(W)/cpp/windows_tests.exe: packages/cpp/tests/windows_test.cpp packages/cpp/tests/steps_test.cpp $(W)/gtest/libgtest.a
	@mkdir -p $(@D)
	$(WINCXX) $(CPP_STRICT) -O2 -I$(W)/gtest/include $(DEPFLAGS) -static -o $@ $(filter %.cpp,$^) $(W)/gtest/libgtest.a

$(W)/cpp/stand_in.exe: packages/cpp/tests/stand_in.cpp
	@mkdir -p $(@D)
	$(WINCXX) $(CPP_STRICT) -O2 $(DEPFLAGS) -static -municode -o $@ $<

$(W)/cpp/bare.exe: packages/cpp/tests/bare.cpp
	@mkdir -p $(@D)
	$(WINCXX) $(CPP_STRICT) -O2 -fno-exceptions -fno-rtti $(DEPFLAGS) -static -o $@ $<

$(N)/cpp/steps_gxx: packages/cpp/tests/steps_test.cpp
	@mkdir -p $(@D)
	g++ $(CPP_STRICT) -O2 $(DEPFLAGS) -o $@ $< -lgtest -lgtest_main -pthread

$(N)/cpp/steps_clangxx: packages/cpp/tests/steps_test.cpp
	@mkdir -p $(@D)
	clang++ $(CPP_STRICT) -O2 $(DEPFLAGS) -o $@ $< -lgtest -lgtest_main -pthread

$(N)/cpp/bare_gxx: packages/cpp/tests/bare.cpp
	@mkdir -p $(@D)
	g++ $(CPP_STRICT) -O2 -fno-exceptions -fno-rtti $(DEPFLAGS) -o $@ $<

$(N)/cpp/bare_clangxx: packages/cpp/tests/bare.cpp
	@mkdir -p $(@D)
	clang++ $(CPP_STRICT) -O2 -fno-exceptions -fno-rtti $(DEPFLAGS) -o $@ $<

# --- benchmarks ---
$(N)/bench_image_name: bench/image_name_native.cpp
	@mkdir -p $(@D)
	$(NATCXX) -std=c++20 -O2 -Wall -Wextra -Werror -I$(SRC) -Itests/native $(DEPFLAGS) -o $@ $< -licuuc

# The baseline for the probe's run time, built exactly as the deliverables are; the same plus
# loading user32.dll (the part of the probe's start no probe can avoid); and the watcher's own
# pause, timed on the real system.
$(W)/bench/empty_win.exe: bench/empty_win.cpp
	@mkdir -p $(@D)
	$(WINCXX) $(EXE_FLAGS) $(DEPFLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(EXE_LIBS)

$(W)/bench/user32_only.exe: bench/probe_user32_only.cpp
	@mkdir -p $(@D)
	$(WINCXX) $(EXE_FLAGS) $(DEPFLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(EXE_LIBS)

$(W)/bench/start_flags_win.exe: bench/start_flags_win.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra -Werror $(DEPFLAGS) -static -municode -o $@ $<

# The C++ library against the raw calls.
$(W)/bench/cpp_library.exe: bench/cpp_library.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++17 -O2 -Wall -Wextra -Werror -I$(CPP_INC) $(DEPFLAGS) -static -o $@ $<

$(W)/bench/pause_period_win.exe: bench/pause_period_win.cpp
	@mkdir -p $(@D)
	$(WINCXX) $(EXE_FLAGS) -I$(SRC) $(DEPFLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(EXE_LIBS)

# --- Unicode tables: regenerated from Debian's unicode-data (Unicode 15.0) ---
$(N)/gen_unicode_tables: tools/gen_unicode_tables.cpp
	@mkdir -p $(N)
	$(NATCXX) -std=c++20 -O2 -Wall -Wextra -Werror -o $@ $<

tables: $(N)/gen_unicode_tables
	$(N)/gen_unicode_tables /usr/share/unicode/UnicodeData.txt /usr/share/unicode/PropList.txt $(SRC)/unicode_tables.hpp

# --- soaks: the long forms of the short soaks in `make test`; run without -j, since two soaks
# on one Wine server share the injected keys ---
SOAK_PROBE_RUNS ?= 2000
SOAK_PTT_CYCLES ?= 20000

soak: soak-probe soak-ptt
soak-probe: deps-test $(DIST_FILES) $(E2E_BINS)
	@tests/soak/probe_soak.sh $(SOAK_PROBE_RUNS)
soak-ptt: deps-test $(DIST_FILES) $(E2E_BINS)
	@tests/soak/ptt_soak.sh $(SOAK_PTT_CYCLES)

# --- the Node package ---
NODE_PKG_SRCS := $(addprefix packages/node/,package.json README.md index.js index.mjs index.d.ts index.d.mts)

$(NODE_TGZ): $(NODE_PKG_SRCS) LICENSE VERSION tools/node_pack.sh tools/pack_lib.sh $(PROGRAMS) $(ARM64_DIST)
	tools/node_pack.sh

$(W)/node/press_key.exe: packages/node/test/support/press_key.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra -Werror $(DEPFLAGS) -static -municode -o $@ $< -luser32

# --- the Rust crate, and the programs under the names the Tauri bundler wants ---
# tools/cargo.sh runs Debian's cargo and rustc 1.63, offline, with a cargo home in the build tree.
RUST_CRATE := dist/desktop-native-helpers-$(VERSION).crate
RUST_SRCS := packages/rust/Cargo.toml packages/rust/README.md \
  $(wildcard packages/rust/src/*.rs packages/rust/tests/*.rs packages/rust/tests/*/*.rs packages/rust/benches/*.rs)
# <program>-<target triple>.exe: the x64 builds for both x64 triples, the ARM64 ones for aarch64.
TAURI_FILES := $(foreach p,tarvel_foreground zol_ptt_hook,dist/tauri/$(p)-x86_64-pc-windows-msvc.exe \
  dist/tauri/$(p)-x86_64-pc-windows-gnu.exe dist/tauri/$(p)-aarch64-pc-windows-msvc.exe)
# The crate's unit tests (native) and its Windows suite, built once for tests/rust.sh; its
# benchmark, a release build, for bench/rust_crate.sh.
RUST_TEST_BINS := $(B)/rust/tests.stamp
RUST_BENCH_BINS := $(B)/rust/bench.stamp

dist: $(RUST_CRATE) $(TAURI_FILES)
dist/SHA256SUMS: $(TAURI_FILES) $(RUST_CRATE)
test: $(RUST_TEST_BINS)
bench: $(RUST_BENCH_BINS)
# cargo, rustc and the Windows standard library are in the build set.
$(RUST_CRATE) $(RUST_TEST_BINS) $(RUST_BENCH_BINS): | deps

$(RUST_CRATE): $(RUST_SRCS) LICENSE VERSION tools/rust_pack.sh tools/pack_lib.sh tools/cargo.sh
	tools/rust_pack.sh

dist/tauri/%-x86_64-pc-windows-msvc.exe: dist/%.exe
	@mkdir -p $(@D)
	cp $< $@
dist/tauri/%-x86_64-pc-windows-gnu.exe: dist/%.exe
	@mkdir -p $(@D)
	cp $< $@
dist/tauri/%-aarch64-pc-windows-msvc.exe: dist/arm64/%.exe
	@mkdir -p $(@D)
	cp $< $@

$(B)/rust/tests.stamp: $(RUST_SRCS) tools/cargo.sh
	@mkdir -p $(@D)
	tools/cargo.sh test --quiet --manifest-path packages/rust/Cargo.toml --lib --no-run
	tools/cargo.sh test --quiet --manifest-path packages/rust/Cargo.toml --target x86_64-pc-windows-gnu --no-run
	touch $@

$(B)/rust/bench.stamp: $(RUST_SRCS) tools/cargo.sh
	@mkdir -p $(@D)
	tools/cargo.sh bench --quiet --manifest-path packages/rust/Cargo.toml --target x86_64-pc-windows-gnu --bench windows --no-run
	touch $@

# --- the Python package: three wheels, the x64 programs in one, the ARM64 ones in another, none
# in the py3-none-any one; and the stand-in probe that never answers, for its Windows suite ---
PY_WHEELS := $(foreach t,win_amd64 win_arm64 any,dist/desktop_native_helpers-$(VERSION)-py3-none-$(t).whl)
PY_SRCS := packages/python/pyproject.toml packages/python/README.md \
  $(wildcard packages/python/src/desktop_native_helpers/*.py packages/python/src/desktop_native_helpers/*/*.py) \
  packages/python/src/desktop_native_helpers/py.typed
PY_TEST_BINS := $(W)/python/hang.exe

dist: $(PY_WHEELS)
dist/SHA256SUMS: $(PY_WHEELS)
test: $(PY_TEST_BINS)
bench: $(PY_WHEELS)
# Debian's python3 and its wheel tools are in the build set.
$(PY_WHEELS) $(PY_TEST_BINS): | deps

$(PY_WHEELS) &: $(PY_SRCS) LICENSE VERSION tools/python_pack.sh tools/pack_lib.sh $(PROGRAMS) $(ARM64_DIST)
	tools/python_pack.sh

$(W)/python/hang.exe: packages/python/tests/support/hang.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra -Werror $(DEPFLAGS) -static -o $@ $<

# --- the Go module: dist/goproxy/, a module proxy's tree of it with the programs of both
# architectures for go:embed (tools/go_pack.sh, python3 only, which also leaves the module's tree in
# build/go/module/); its Windows suite (go test -c) built by each pinned Go release it is tested
# with, the oldest it supports and a current one (tools/go.sh, offline); the stand-in
# bcryptprimitives.dll that lets Go programs start under Debian 12's Wine; and its benchmark ---
GO_MODULE := $(shell sed -n 's/^module //p' packages/go/go.mod)
GO_PROXY := $(addprefix dist/goproxy/$(GO_MODULE)/@v/,list v$(VERSION).info v$(VERSION).mod v$(VERSION).zip)
GO_SRCS := packages/go/go.mod packages/go/README.md $(wildcard packages/go/*.go)
GO_VERSIONS := 1.26.0 1.26.12
GO_PRNG := $(W)/fixtures/process_prng/bcryptprimitives.dll
GO_TEST_BINS := $(foreach v,$(GO_VERSIONS),$(B)/go/go$(v)/nativehelpers.test.exe) $(GO_PRNG)
GO_BENCH_BINS := $(B)/go/bench/go_module.exe $(GO_PRNG)

dist: $(GO_PROXY)
dist/SHA256SUMS: $(GO_PROXY)
test: $(GO_TEST_BINS)
bench: $(GO_BENCH_BINS)
$(GO_PROXY): | deps
$(GO_TEST_BINS) $(GO_BENCH_BINS): | deps-test

$(GO_PROXY) &: $(GO_SRCS) LICENSE VERSION tools/go_pack.sh tools/pack_lib.sh $(PROGRAMS) $(ARM64_DIST)
	tools/go_pack.sh

$(B)/go/go%/nativehelpers.test.exe: $(GO_PROXY) tools/go.sh tools/go_toolchain.sh
	@mkdir -p $(@D)
	cd $(B)/go/module && GOOS=windows GOARCH=amd64 $(CURDIR)/tools/go.sh $* test -c -o $(CURDIR)/$@ .

$(B)/go/bench/go_module.exe: bench/go_module.go $(GO_PROXY) tools/go.sh tools/go_toolchain.sh
	@mkdir -p $(@D)
	cp $< $(@D)/main.go
	printf 'module gomodulebench\n\ngo 1.26.0\n\nrequire $(GO_MODULE) v$(VERSION)\n\nreplace $(GO_MODULE) => ../module\n' >$(@D)/go.mod
	cd $(@D) && GOOS=windows GOARCH=amd64 $(CURDIR)/tools/go.sh $(firstword $(GO_VERSIONS)) build -trimpath -o go_module.exe .

$(GO_PRNG): tests/fixtures/process_prng.cpp
	@mkdir -p $(@D)
	$(FIXTURE_DLL) -o $@ $< -lkernel32 -ladvapi32

# --- the .NET package: the .nupkg (the assembly built by Debian's mcs, both programs of each
# architecture); and the stand-in probe and the Wine 8 frame fix of its Windows suite ---
DOTNET_NUPKG := dist/DesktopNativeHelpers.$(VERSION).nupkg
DOTNET_SRCS := packages/dotnet/DesktopNativeHelpers.nuspec packages/dotnet/README.md \
  $(wildcard packages/dotnet/src/*.cs packages/dotnet/build/*.targets packages/dotnet/buildTransitive/*.targets)
DOTNET_TEST_BINS := $(W)/dotnet/standin.exe $(W)/dotnet/wine8_frames.dll

dist: $(DOTNET_NUPKG)
dist/SHA256SUMS: $(DOTNET_NUPKG)
test: $(DOTNET_TEST_BINS)
bench: $(DOTNET_NUPKG)
# Debian's mono-mcs is in the build set.
$(DOTNET_NUPKG) $(DOTNET_TEST_BINS): | deps

$(DOTNET_NUPKG): $(DOTNET_SRCS) LICENSE VERSION tools/dotnet_pack.sh tools/pack_lib.sh $(PROGRAMS) $(ARM64_DIST)
	tools/dotnet_pack.sh

$(W)/dotnet/standin.exe: packages/dotnet/tests/support/standin.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra -Werror $(DEPFLAGS) -static -o $@ $<

$(W)/dotnet/wine8_frames.dll: packages/dotnet/tests/support/wine8_frames.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra -Werror $(DEPFLAGS) -shared -static -o $@ $<

# --- the Java library: dist/maven/, a Maven repository's tree of its multi-release jar (Java 11
# classes over JNA, the FFM layer for Java 22 and later), sources jar and pom, with both programs
# of each architecture in the jar (tools/java_pack.sh: Debian's javac, and the pinned ecj, JNA and
# Windows Java 25 runtime of tools/java_deps.sh) ---
JAVA_MAVEN_DIR := dist/maven/example/desktopnativehelpers/desktop-native-helpers
JAVA_MAVEN := $(addprefix $(JAVA_MAVEN_DIR)/$(VERSION)/desktop-native-helpers-$(VERSION),.jar -sources.jar .pom) \
  $(JAVA_MAVEN_DIR)/maven-metadata.xml
JAVA_SRCS := packages/java/pom.xml $(shell find packages/java/src -name '*.java')

dist: $(JAVA_MAVEN)
dist/SHA256SUMS: $(JAVA_MAVEN)
# The suite and the benchmark press keys with the Node tests' presser; the suite's stand-in probe
# is the .NET suite's; handle_table.exe, a child that prints what it inherited, is the suite's own.
test: $(W)/node/press_key.exe $(W)/dotnet/standin.exe $(W)/java/handle_table.exe
bench: $(JAVA_MAVEN) $(W)/node/press_key.exe
$(JAVA_MAVEN) $(W)/java/handle_table.exe: | deps

$(JAVA_MAVEN) &: $(JAVA_SRCS) LICENSE VERSION tools/java_pack.sh tools/pack_lib.sh tools/java_deps.sh $(PROGRAMS) $(ARM64_DIST)
	tools/java_pack.sh

$(W)/java/handle_table.exe: packages/java/tests/support/handle_table.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra -Werror $(DEPFLAGS) -static -o $@ $< -lntdll

# --- ARM64 ---
# The same two programs for Windows on ARM, from the same sources. Every input comes from a Debian
# package, each tool by its versioned name: clang-14, lld-14 and llvm-14 (llvm-nm, llvm-dlltool),
# the headers of mingw-w64-common that the x86-64 build uses, and windres of
# binutils-mingw-w64-x86-64. Debian has no ARM64 MinGW import libraries: they are made from the
# x86-64 ones of mingw-w64-x86-64-dev, whose procedure names are the same on both.
ACXX := clang-14 --target=aarch64-w64-mingw32 --ld-path=/usr/bin/ld.lld-14
A_EXE_FLAGS := -isystem /usr/share/mingw-w64/include -std=c++20 -Os -Wall -Wextra -Werror \
  -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-ident \
  -fno-stack-protector -ffreestanding -mno-stack-arg-probe -ffunction-sections \
  -ffile-prefix-map=$(CURDIR)=. -nostdlib -s \
  -Wl,--gc-sections -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va
A_LIBS := -L$(A)/lib -lkernel32
# The two programs also keep every frame within one page, as the x86-64 pair does.

# No prerequisite on the x86-64 library: make would look for it before `make test` has installed
# it, remember that it is missing, and stop.
$(A)/lib/lib%.a:
	@mkdir -p $(@D)
	{ echo 'LIBRARY $(shell echo $* | tr a-z A-Z).dll'; echo EXPORTS; \
	  llvm-nm-14 /usr/x86_64-w64-mingw32/lib/lib$*.a | sed -n 's/^.* I __imp_//p' | LC_ALL=C sort -u; } >$(A)/lib/$*.def
	llvm-dlltool-14 -m arm64 -d $(A)/lib/$*.def -l $@
.SECONDARY: $(A)/lib/libkernel32.a $(A)/lib/libuser32.a

# A .res file has no machine type: the x86-64 windres makes it, lld links it in.
$(A)/%.res: $(SRC)/version.rc VERSION
	@mkdir -p $(@D)
	x86_64-w64-mingw32-windres $(RC_FLAGS) '-DPROGRAM_NAME=\"$*\"' '-DPROGRAM_DESCRIPTION=\"$(DESCRIPTION_$*)\"' \
	  -O res -o $@ $<
DESCRIPTION_tarvel_foreground := Foreground window executable probe
DESCRIPTION_zol_ptt_hook := Push-to-talk key watcher

dist/arm64/tarvel_foreground.exe: $(SRC)/tarvel_foreground.cpp $(A)/tarvel_foreground.res $(A)/lib/libkernel32.a
	@mkdir -p $(@D) $(A)/deps
	$(ACXX) $(A_EXE_FLAGS) -Wframe-larger-than=4096 -MMD -MP -MF $(A)/deps/tarvel_foreground.exe.d -MT $@ \
	  -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A)/tarvel_foreground.res $(A_LIBS)

dist/arm64/zol_ptt_hook.exe: $(SRC)/zol_ptt_hook.cpp $(A)/zol_ptt_hook.res $(A)/lib/libkernel32.a
	@mkdir -p $(@D) $(A)/deps
	$(ACXX) $(A_EXE_FLAGS) -Wframe-larger-than=4096 -MMD -MP -MF $(A)/deps/zol_ptt_hook.exe.d -MT $@ \
	  -mwindows -Wl,-e,WinMainCRTStartup -o $@ $< $(A)/zol_ptt_hook.res $(A_LIBS)

# The test programs run under arm64 Wine: CRT-free too, since Debian has no ARM64 C runtime.
$(A)/tests/%.exe: tests/arm64/%.cpp $(A)/lib/libkernel32.a $(A)/lib/libuser32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) -I$(SRC) $(DEPFLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A_LIBS) -luser32

$(A)/tests/window.exe: tests/arm64/window.cpp $(A)/lib/libkernel32.a $(A)/lib/libuser32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) $(DEPFLAGS) -mwindows -Wl,-e,WinMainCRTStartup -o $@ $< $(A_LIBS) -luser32

$(A)/bench/empty.exe: bench/empty_win.cpp $(A)/lib/libkernel32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) $(DEPFLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A_LIBS)

$(A)/bench/user32_only.exe: bench/probe_user32_only.cpp $(A)/lib/libkernel32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) $(DEPFLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A_LIBS)

# The platform-free steps over a fixed set of inputs, natively; the suite wants the same digests
# from the ARM64 build.
$(N)/arm64_steps: tests/arm64/steps.cpp
	@mkdir -p $(@D)
	$(NATCXX) -std=c++20 -O2 -Wall -Wextra -Werror -I$(SRC) $(DEPFLAGS) -o $@ $<

# --- the self-test, built as the programs are, with user32.dll imported; its frames stay within
# one page too, since the ARM64 build has no stack probes ---
SELFTEST_FLAGS := -I$(SRC) -Itests/selftest -Wframe-larger-than=4096 -fno-threadsafe-statics

# Its resources hold the version and the planted stand-ins of its own machine type, which it
# writes out for the planted-* cases.
SELFTEST_RC = x86_64-w64-mingw32-windres $(RC_FLAGS) -I$(SRC) '-DPROGRAM_NAME=\"selftest\"' \
  '-DPROGRAM_DESCRIPTION=\"$(DESCRIPTION_selftest)\"'
$(W)/selftest.res.o: tests/selftest/selftest.rc $(SRC)/version.rc VERSION $(W)/fixtures/user32.dll $(W)/fixtures/winmm.dll
	@mkdir -p $(W)
	$(SELFTEST_RC) -I$(W)/fixtures -O coff -o $@ $<
$(A)/selftest.res: tests/selftest/selftest.rc $(SRC)/version.rc VERSION $(A)/fixtures/user32.dll $(A)/fixtures/winmm.dll
	@mkdir -p $(@D)
	$(SELFTEST_RC) -I$(A)/fixtures -O res -o $@ $<
DESCRIPTION_selftest := Self-test of the desktop native helpers

$(A)/fixtures/%.dll: tests/fixtures/fake_%.cpp $(A)/lib/libkernel32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) $(DEPFLAGS) -shared -Wl,-e,DllMainCRTStartup -o $@ $< $(A_LIBS)

$(S)/x64/selftest.exe: tests/selftest/selftest.cpp $(W)/selftest.res.o
	@mkdir -p $(@D)
	$(WINCXX) $(EXE_FLAGS) $(SELFTEST_FLAGS) $(DEPFLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(W)/selftest.res.o \
	  $(EXE_LIBS) -luser32

$(S)/arm64/selftest.exe: tests/selftest/selftest.cpp $(A)/selftest.res $(A)/lib/libkernel32.a $(A)/lib/libuser32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) $(SELFTEST_FLAGS) $(DEPFLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A)/selftest.res \
	  $(A_LIBS) -luser32

dist/selftest/%/selftest.exe: $(S)/%/selftest.exe
	@mkdir -p $(@D)
	cp $< $@
dist/desktop-native-helpers-$(VERSION)-selftest-x64.zip: dist/selftest/x64/selftest.exe $(PROGRAMS) tools/selftest_zip.sh tests/selftest/README.txt
	tools/selftest_zip.sh $@ $< dist
dist/desktop-native-helpers-$(VERSION)-selftest-arm64.zip: dist/selftest/arm64/selftest.exe $(ARM64_DIST) tools/selftest_zip.sh tests/selftest/README.txt
	tools/selftest_zip.sh $@ $< dist/arm64
$(SELFTEST_ZIPS): | deps

$(S)/x64/%.exe: dist/%.exe
	@mkdir -p $(@D)
	cp $< $@
$(S)/arm64/%.exe: dist/arm64/%.exe
	@mkdir -p $(@D)
	cp $< $@

# --- signing and release ---
# `make sign` signs copies of the programs into SIGNED_DIR (dist/ itself is never changed);
# `make release` packs the signed copies when SIGNED_DIR holds them, the unsigned ones otherwise.
# The certificate: SIGN_PKCS12=file.p12, its password in SIGN_PASSWORD_FILE or SIGN_PASSWORD
# (environment only), a time-stamp server in SIGN_TIMESTAMP_URL. docs/integration.md has more.
RELEASE_NAME := desktop-native-helpers
# The programs of a release, as paths under dist/, and the documents that go with them.
RELEASE_PROGRAMS := \
  tarvel_foreground.exe \
  zol_ptt_hook.exe \
  arm64/tarvel_foreground.exe \
  arm64/zol_ptt_hook.exe \
  selftest/x64/selftest.exe \
  selftest/arm64/selftest.exe
RELEASE_DOCS := LICENSE README.md docs/integration.md
SIGNED_DIR ?= dist/signed
RELEASE_DIR ?= dist/release
# Both pairs in one archive, laid out as in dist/: x64 at the top, ARM64 in arm64/.
RELEASE_ARCHIVE = $(RELEASE_DIR)/$(RELEASE_NAME)-$(VERSION)-windows.zip

ifeq ($(origin SIGN_PASSWORD),command line)
$(error SIGN_PASSWORD on make's command line is seen by every user of this machine: put it in the environment, or in a file named by SIGN_PASSWORD_FILE)
endif

sign: dist
	@tools/deps.sh release
	@tools/sign.sh dist $(SIGNED_DIR) $(RELEASE_PROGRAMS)

# `make sign release` signs first, even with -j.
release: dist $(filter sign,$(MAKECMDGOALS))
	@tools/deps.sh release
	@tools/release.sh $(RELEASE_ARCHIVE) dist $(SIGNED_DIR) "$(RELEASE_PROGRAMS)" "$(RELEASE_DOCS)"
	@from=dist; [ -d $(SIGNED_DIR) ] && from=$(SIGNED_DIR); \
	  tools/selftest_zip.sh $(RELEASE_DIR)/$(RELEASE_NAME)-$(VERSION)-selftest-x64.zip $$from/selftest/x64/selftest.exe $$from && \
	  tools/selftest_zip.sh $(RELEASE_DIR)/$(RELEASE_NAME)-$(VERSION)-selftest-arm64.zip $$from/selftest/arm64/selftest.exe $$from/arm64

# A local stand-in for an RFC 3161 time-stamp server, for tests/signing.sh.
$(N)/tsa_stand_in: tests/fixtures/tsa_stand_in.cpp
	@mkdir -p $(N)
	$(NATCXX) -std=c++20 -O2 -Wall -Wextra -Werror $(DEPFLAGS) -o $@ $<

# The C++ zip comes last in SHA256SUMS.
dist/SHA256SUMS: $(CPP_ZIP)

-include $(wildcard $(N)/*.d $(N)/obj/*.d $(N)/obj/native/*.d $(W)/deps/*.d $(W)/obj/*.d $(W)/e2e/*.d \
  $(W)/fixtures/*.d $(W)/fixtures/*/*.d $(W)/examples/*.d $(W)/node/*.d $(W)/python/*.d $(W)/dotnet/*.d $(W)/java/*.d $(W)/cpp/*.d $(N)/cpp/*.d \
  $(A)/deps/*.d $(A)/tests/*.d $(A)/bench/*.d $(W)/bench/*.d $(F)/*.d $(S)/*/*.d $(A)/fixtures/*.d)
