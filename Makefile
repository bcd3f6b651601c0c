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
WINCXX := x86_64-w64-mingw32-g++-posix
NATCXX := g++

SRC := desktop/native
HDRS := $(wildcard $(SRC)/*.hpp)
UNIT_SRCS := $(wildcard tests/unit/*.cpp)
UNIT_HDRS := $(wildcard tests/unit/*.hpp)
NATIVE_ONLY_SRCS := $(wildcard tests/native/*.cpp)
E2E_SRCS := $(wildcard tests/e2e/*.cpp)
BENCH_NATIVE_SRCS := $(wildcard bench/*_native.cpp)
BENCH_WIN_SRCS := $(wildcard bench/*_win.cpp)

# The deliverables: no CRT, only KERNEL32.dll imported, no time stamp or build path in the image.
EXE_FLAGS := -std=c++20 -Os -Wall -Wextra -Werror -fno-exceptions -fno-rtti \
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-ident -fno-stack-protector \
  -fno-tree-loop-distribute-patterns -ffunction-sections \
  -ffile-prefix-map=$(CURDIR)=. -nostdlib -s \
  -Wl,--gc-sections -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va -Wl,--build-id=none
EXE_LIBS := -lkernel32 -lgcc

HOST_FLAGS := -std=c++20 -O2 -g -Wall -Wextra -Werror -I$(SRC) -Itests/unit -Itests/native
WIN_TEST_FLAGS := -std=c++20 -O2 -Wall -Wextra -I$(SRC) -Itests/unit -I$(W)/gtest/include \
  -static -municode

.PHONY: all deps deps-test dist demo test bench unit-native unit-win e2e-bins clean

all: deps dist demo

deps:
	@tools/deps.sh build

deps-test:
	@tools/deps.sh test

dist: dist/tarvel_foreground.exe dist/zol_ptt_hook.exe dist/SHA256SUMS

# One version number, kept in VERSION, for both programs' version resources.
VERSION := $(shell cat VERSION)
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

dist/tarvel_foreground.exe: $(SRC)/tarvel_foreground.cpp $(HDRS) $(W)/tarvel_foreground.res.o
	@mkdir -p dist
	$(WINCXX) $(EXE_FLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(W)/tarvel_foreground.res.o $(EXE_LIBS)

dist/zol_ptt_hook.exe: $(SRC)/zol_ptt_hook.cpp $(HDRS) $(W)/zol_ptt_hook.res.o
	@mkdir -p dist
	$(WINCXX) $(EXE_FLAGS) -mwindows -Wl,-e,WinMainCRTStartup -o $@ $< $(W)/zol_ptt_hook.res.o $(EXE_LIBS)

dist/SHA256SUMS: dist/tarvel_foreground.exe dist/zol_ptt_hook.exe
	cd dist && sha256sum tarvel_foreground.exe zol_ptt_hook.exe $(patsubst dist/%,%,$(ARM64_DIST)) >SHA256SUMS

# Native unit tests (GoogleTest from Debian) and native-only oracles (ICU).
$(N)/unit_tests: $(UNIT_SRCS) $(UNIT_HDRS) $(HDRS)
	@mkdir -p $(N)
	$(NATCXX) $(HOST_FLAGS) -o $@ $(UNIT_SRCS) -lgtest -lgtest_main -pthread

$(N)/native_tests: $(NATIVE_ONLY_SRCS) $(wildcard tests/native/*.hpp) $(UNIT_HDRS) $(HDRS)
	@mkdir -p $(N)
	$(NATCXX) $(HOST_FLAGS) -o $@ $(NATIVE_ONLY_SRCS) -lgtest -lgtest_main -licuuc -pthread

unit-native: $(N)/unit_tests $(N)/native_tests

# The same unit tests cross-compiled and run under Wine, with GoogleTest built from Debian's sources.
GTEST_SRC := /usr/src/googletest/googletest
$(W)/gtest/libgtest.a:
	@mkdir -p $(W)/gtest/include
	cp -r $(GTEST_SRC)/include/gtest $(W)/gtest/include/
	$(WINCXX) -std=c++20 -O2 -I$(GTEST_SRC) -I$(GTEST_SRC)/include -c $(GTEST_SRC)/src/gtest-all.cc -o $(W)/gtest/gtest-all.o
	$(WINCXX) -std=c++20 -O2 -I$(GTEST_SRC) -I$(GTEST_SRC)/include -c $(GTEST_SRC)/src/gtest_main.cc -o $(W)/gtest/gtest_main.o
	x86_64-w64-mingw32-ar rcs $@ $(W)/gtest/gtest-all.o $(W)/gtest/gtest_main.o

$(W)/unit_tests.exe: $(UNIT_SRCS) $(UNIT_HDRS) $(HDRS) $(W)/gtest/libgtest.a
	$(WINCXX) $(subst -municode,,$(WIN_TEST_FLAGS)) -o $@ $(UNIT_SRCS) $(W)/gtest/libgtest.a

unit-win: $(W)/unit_tests.exe

# Windows parent programs that drive the real executables end to end.
$(W)/e2e/%.exe: tests/e2e/%.cpp $(wildcard tests/e2e/*.hpp)
	@mkdir -p $(W)/e2e
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra -static -municode -o $@ $< -luser32

e2e-bins: $(patsubst tests/e2e/%.cpp,$(W)/e2e/%.exe,$(E2E_SRCS))

test: deps-test dist unit-native unit-win e2e-bins
	@tools/run_tests.sh

demo: dist
	@tools/demo.sh

bench: deps-test dist $(N)/bench_image_name
	@tools/bench.sh

clean:
	rm -rf $(B) dist

# --- probe end to end, demo and run-time benchmark ---
# A planted stand-in for user32.dll; a DLL, so it lives outside tests/e2e.
$(W)/fixtures/user32.dll: tests/fixtures/fake_user32.cpp tests/fixtures/plant_marker.hpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -Os -Wall -Wextra -Werror -shared -nostdlib -s -Wl,-e,DllMainCRTStartup \
	  -Wl,--no-insert-timestamp -o $@ $< -lkernel32

e2e-bins: $(W)/fixtures/user32.dll

# The baseline for the probe's run time, built exactly as the deliverables are.
$(W)/bench/empty_win.exe: bench/empty_win.cpp
	@mkdir -p $(@D)
	$(WINCXX) $(EXE_FLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(EXE_LIBS)

# The same, plus loading user32.dll: the part of the probe's start that no probe can avoid.
$(W)/bench/user32_only.exe: bench/probe_user32_only.cpp
	@mkdir -p $(@D)
	$(WINCXX) $(EXE_FLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(EXE_LIBS)

bench: $(W)/bench/empty_win.exe $(W)/bench/user32_only.exe $(W)/e2e/probe_parent.exe
demo: $(W)/e2e/probe_parent.exe

# --- image name and Unicode tables ---
.PHONY: tables

$(N)/gen_unicode_tables: tools/gen_unicode_tables.cpp
	@mkdir -p $(N)
	$(NATCXX) -std=c++20 -O2 -Wall -Wextra -Werror -o $@ $<

# Regenerates the committed tables from Debian's unicode-data (Unicode 15.0).
tables: $(N)/gen_unicode_tables
	$(N)/gen_unicode_tables /usr/share/unicode/UnicodeData.txt /usr/share/unicode/PropList.txt $(SRC)/unicode_tables.hpp

$(N)/bench_image_name: bench/image_name_native.cpp tests/native/icu_image_name.hpp $(HDRS)
	@mkdir -p $(N)
	$(NATCXX) -std=c++20 -O2 -Wall -Wextra -Werror -I$(SRC) -Itests/native -o $@ $< -licuuc

# --- fuzzing ---
# The fuzz targets in tests/fuzz run for FUZZ_SECONDS each; `make test` gives each 15 s.
.PHONY: fuzz
FUZZ_SECONDS ?= 300

fuzz: deps-test
	@FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz.sh

# --- examples ---
# The C++ parent that keeps the watcher in a kill-on-close job; tests/examples.sh runs it under Wine.
.PHONY: examples

$(W)/examples/job_parent.exe: examples/cpp/job_parent.cpp
	@mkdir -p $(@D)
	$(WINCXX) -std=c++20 -O2 -Wall -Wextra -Werror -static -municode -o $@ $< -luser32

examples: $(W)/examples/job_parent.exe
test: $(W)/examples/job_parent.exe

# --- key watcher end to end and benchmarks ---
# The watcher's own pause, timed on the real system; built exactly as the watcher is.
$(W)/bench/pause_period_win.exe: bench/pause_period_win.cpp $(SRC)/zol_ptt_hook.cpp $(HDRS)
	@mkdir -p $(@D)
	$(WINCXX) $(EXE_FLAGS) -I$(SRC) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(EXE_LIBS)

bench: $(W)/bench/pause_period_win.exe $(W)/e2e/ptt_parent.exe
demo: $(W)/e2e/ptt_parent.exe

# --- faults and soak ---
# Stand-ins for system libraries: one lacking the programs' user32 procedures, one lacking all
# but GetForegroundWindow, and a planted winmm.dll; DLLs, so they live outside tests/e2e.
FIXTURE_DLL = $(WINCXX) -std=c++20 -Os -Wall -Wextra -Werror -shared -nostdlib -s -Wl,-e,DllMainCRTStartup \
  -Wl,--no-insert-timestamp

$(W)/fixtures/stub_none/user32.dll: tests/fixtures/stub_user32.cpp
	@mkdir -p $(@D)
	$(FIXTURE_DLL) -o $@ $< -lkernel32

$(W)/fixtures/stub_foreground/user32.dll: tests/fixtures/stub_user32.cpp
	@mkdir -p $(@D)
	$(FIXTURE_DLL) -DSTUB_HAS_FOREGROUND_WINDOW -o $@ $< -lkernel32

$(W)/fixtures/winmm.dll: tests/fixtures/fake_winmm.cpp tests/fixtures/plant_marker.hpp
	@mkdir -p $(@D)
	$(FIXTURE_DLL) -o $@ $< -lkernel32

e2e-bins: $(W)/fixtures/stub_none/user32.dll $(W)/fixtures/stub_foreground/user32.dll $(W)/fixtures/winmm.dll

# The long probe soak under Wine; `make test` runs a short form (tests/e2e/probe_soak.sh).
.PHONY: soak soak-probe
SOAK_PROBE_RUNS ?= 2000

soak-probe: deps-test dist e2e-bins
	@tests/soak/probe_soak.sh $(SOAK_PROBE_RUNS)

soak: soak-probe

# --- watcher soak ---
# The long watcher soak under Wine; `make test` runs a short form (tests/e2e/ptt_soak.sh).
.PHONY: soak-ptt
SOAK_PTT_CYCLES ?= 20000

soak-ptt: deps-test dist e2e-bins
	@tests/soak/ptt_soak.sh $(SOAK_PTT_CYCLES)

soak: soak-ptt

# --- ARM64 ---
# The same two programs for Windows on ARM, from the same sources. Every input comes from a Debian
# package, each tool by its versioned name: clang-14, lld-14 and llvm-14 (llvm-nm, llvm-dlltool),
# the headers of mingw-w64-common that the x86-64 build uses, and windres of
# binutils-mingw-w64-x86-64. Debian has no ARM64 MinGW import libraries: they are made from the
# x86-64 ones of mingw-w64-x86-64-dev, whose procedure names are the same on both.
A := $(B)/arm64
ACXX := clang-14 --target=aarch64-w64-mingw32 --ld-path=/usr/bin/ld.lld-14
A_EXE_FLAGS := -isystem /usr/share/mingw-w64/include -std=c++20 -Os -Wall -Wextra -Werror \
  -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-ident \
  -fno-stack-protector -ffreestanding -mno-stack-arg-probe -ffunction-sections \
  -ffile-prefix-map=$(CURDIR)=. -nostdlib -s \
  -Wl,--gc-sections -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va
A_LIBS := -L$(A)/lib -lkernel32
ARM64_DIST := dist/arm64/tarvel_foreground.exe dist/arm64/zol_ptt_hook.exe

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

dist/arm64/tarvel_foreground.exe: $(SRC)/tarvel_foreground.cpp $(HDRS) $(A)/tarvel_foreground.res $(A)/lib/libkernel32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A)/tarvel_foreground.res $(A_LIBS)

dist/arm64/zol_ptt_hook.exe: $(SRC)/zol_ptt_hook.cpp $(HDRS) $(A)/zol_ptt_hook.res $(A)/lib/libkernel32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) -mwindows -Wl,-e,WinMainCRTStartup -o $@ $< $(A)/zol_ptt_hook.res $(A_LIBS)

dist: $(ARM64_DIST)
dist/SHA256SUMS: $(ARM64_DIST)

# The test programs run under arm64 Wine: CRT-free too, since Debian has no ARM64 C runtime.
$(A)/tests/%.exe: tests/arm64/%.cpp $(HDRS) $(A)/lib/libkernel32.a $(A)/lib/libuser32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) -I$(SRC) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A_LIBS) -luser32

$(A)/tests/window.exe: tests/arm64/window.cpp $(A)/lib/libkernel32.a $(A)/lib/libuser32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) -mwindows -Wl,-e,WinMainCRTStartup -o $@ $< $(A_LIBS) -luser32

$(A)/bench/empty.exe: bench/empty_win.cpp $(A)/lib/libkernel32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A_LIBS)

$(A)/bench/user32_only.exe: bench/probe_user32_only.cpp $(A)/lib/libkernel32.a
	@mkdir -p $(@D)
	$(ACXX) $(A_EXE_FLAGS) -mconsole -Wl,-e,mainCRTStartup -o $@ $< $(A_LIBS)

.PHONY: arm64-bins
arm64-bins: $(A)/tests/parent.exe $(A)/tests/window.exe $(A)/bench/empty.exe $(A)/bench/user32_only.exe
test: arm64-bins
bench: arm64-bins

# The platform-free steps over a fixed set of inputs, natively; the suite wants the same digests from the ARM64 build.
$(N)/arm64_steps: tests/arm64/steps.cpp $(HDRS)
	@mkdir -p $(@D)
	$(NATCXX) -std=c++20 -O2 -Wall -Wextra -Werror -I$(SRC) -o $@ $<

arm64-bins: $(A)/tests/steps.exe $(N)/arm64_steps
