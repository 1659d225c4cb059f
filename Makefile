# The two commands a new user needs: `make run` and `make test`. Both install
# missing Debian packages first, then configure and build with CMake presets.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)

.PHONY: all deps configure build test run asan-test tsan-test bench fuzz clean
all: build

deps:
	scripts/install-deps

# A build folder that `make run` configured without the tests and benchmarks
# gets them back here.
configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET); \
	elif grep -q '^QUORVI_BUILD_TESTS:BOOL=OFF' $(BUILD_DIR)/CMakeCache.txt; then \
	  cmake --preset $(PRESET) -DQUORVI_BUILD_TESTS=ON -DQUORVI_BUILD_BENCH=ON; fi

build: configure
	cmake --build --preset $(PRESET)

# Every suite; at the end, the tests that were skipped and the reason each gave.
test: build
	@status=0; ctest --preset $(PRESET) --output-junit $(CURDIR)/$(BUILD_DIR)/ctest-report.xml || status=$$?; \
	scripts/test-summary $(BUILD_DIR)/ctest-report.xml; exit $$status

# Runs the host on the example application (its data in the default home folder, so
# that a second run shows the launch count rising). Installs only the packages the
# host needs and builds only the host and the example app: no test, benchmark or
# fuzz target, and none of their packages.
run:
	scripts/install-deps --run
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake --preset $(PRESET) -DQUORVI_BUILD_TESTS=OFF -DQUORVI_BUILD_BENCH=OFF; fi
	cmake --build --preset $(PRESET) --target quorvi quorvi_example_app
	scripts/run-app $(BUILD_DIR)

# The suites under the address and undefined-behaviour sanitizers. The sanitizer
# build leaves out the suites that drive the built programs as child processes by
# the hundred (command-line tools, the host end to end; marked RUNS_PROGRAMS where
# they are declared): they run in `make test` only. Only the suites and what they
# link are built here, not the programs.
asan-test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan --target quorvi_test_suites
	ctest --preset asan

tsan-test: deps
	scripts/tsan-test

# Every fuzz target for FUZZ_SECONDS each (clang, libFuzzer, sanitizers).
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

bench: deps
	scripts/install-deps --bench
	@if [ ! -f build/release/build.ninja ]; then cmake --preset release; fi
	cmake --build --preset release --target quorvi-bench quorvi quorvi-js quorvi_example_app
	build/release/bench/quorvi-bench

clean:
	rm -rf build
