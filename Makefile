# Thin wrapper around CMake. `make run` and `make test` are the two set-up commands.
BUILD ?= build
JOBS  ?= $(shell nproc)
CONFIG ?= examples/relay_conf.json
BENCH_BUILD ?= build-bench

.PHONY: all build run test clean install bench bench-run test-asan test-tsan fuzz fuzz-smoke

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target relay-server
	$(BUILD)/relay-server $(CONFIG)

test:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WERROR=ON -DRELAY_REQUIRE_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The test suite under sanitizers, each in a build directory of its own: everything under
# AddressSanitizer + UndefinedBehaviorSanitizer; the end-to-end and soak tests (the ones that run
# the server's threads) under ThreadSanitizer. A report fails the test (no recovery). TSan needs a
# memory layout that address randomisation can spoil on some kernels, so its tests run without
# randomisation when setarch can switch it off.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_CMAKE = -DCMAKE_BUILD_TYPE=Debug -DRELAY_WERROR=ON -DRELAY_REQUIRE_TESTS=ON
TSAN_WRAP := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(SAN_CMAKE) -DRELAY_SANITIZE=address,undefined >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan:
	cmake -S . -B $(TSAN_BUILD) $(SAN_CMAKE) -DRELAY_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target relay-server e2e_tests relay_soak
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(TSAN_WRAP) ctest --output-on-failure -j $(JOBS) -L 'e2e|soak'

# libFuzzer targets (clang) and a bounded run of each: FUZZ_SECONDS apiece, one at a time.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRELAY_FUZZ=ON -DRELAY_TESTS=OFF -DRELAY_WERROR=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz

fuzz-smoke: fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/smoke.sh $(FUZZ_BUILD)

# Installs relay-server, relay-client, the example configuration and the systemd unit under
# PREFIX; DESTDIR stages the whole tree elsewhere (make install PREFIX=/usr DESTDIR=/tmp/pkg).
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)

# Benchmarks: an optimised build of their own, then bench/run.py (a few minutes; run it on a
# quiet machine). BENCH_ARGS passes options through, e.g. BENCH_ARGS="--rounds 7".
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DRELAY_BENCH=ON -DRELAY_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench

bench-run: bench
	python3 bench/run.py --build $(BENCH_BUILD) $(BENCH_ARGS)

# The scale run alone: 1 to 20000 services, each idle for 30 s and flooded against the reference
# forwarder (about ten minutes). Same as `make bench-run BENCH_ARGS=--scale-only`.
.PHONY: bench-scale
bench-scale: bench
	python3 bench/run.py --build $(BENCH_BUILD) --scale-only $(BENCH_ARGS)
