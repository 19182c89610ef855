# Thin wrapper around CMake. `make run` and `make test` are the two set-up commands.
BUILD ?= build
JOBS  ?= $(shell nproc)
CONFIG ?= examples/relay_conf.json
BENCH_BUILD ?= build-bench

# One configuration for every target that uses $(BUILD), warnings as errors included, so that
# `make run` and `make test` share one set of objects: the second command compiles only what the
# first did not need. GoogleTest is required only where tests are the point.
# CMAKE_ARGS adds settings to every configuration, e.g. CMAKE_ARGS=-DRELAY_JSON_SUITE_DIR=DIR.
# Before CMake, the set-up step installs the Debian packages of packaging/build-packages.txt that
# are missing; `make test` needs its "test" ones too. With everything present it calls no apt,
# and no dpkg-query either while its stamp in $(BUILD) is newer than dpkg's database.
BUILD_PACKAGES = build
CONFIGURE = packaging/build-packages.sh $(BUILD_PACKAGES) $(BUILD) && cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WERROR=ON $(CMAKE_ARGS) >/dev/null
# The recursive makes of CMake's build would otherwise announce every directory they enter.
MAKEFLAGS += --no-print-directory

# Skips. A check that cannot run on this machine prints a line starting with "SKIPPED:" and the
# reason, and exits with status 77, which make shows as "Error 77" (make's own status is then 2):
# never a silent pass. A test suite run by ctest passes with some of its tests skipped, and
# the reasons they left in the test log are shown after it. .ci/run fails on any SKIPPED line.
# $(call need,PROGRAM,HOW): skip the target where PROGRAM is missing; HOW says how to get it.
need = command -v $(1) >/dev/null || { echo "SKIPPED: make $@: needs $(1) ($(2))"; exit 77; }
# $(call show_skips,BUILD_DIR): the SKIPPED lines of the last ctest run in BUILD_DIR.
show_skips = grep -h '^SKIPPED:' $(1)/Testing/Temporary/LastTest.log 2>/dev/null | sort -u || true

.PHONY: all build run test clean install uninstall package test-package bench bench-run test-asan test-tsan fuzz fuzz-smoke test-nat

all: build

build:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

run:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target relay-server
	$(BUILD)/relay-server $(CONFIG)

test: BUILD_PACKAGES = test
test:
	$(CONFIGURE) -DRELAY_REQUIRE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(call show_skips,$(BUILD))

# The NAT lab (root; skips where network namespaces cannot be made): the relay and two bridged
# clients behind masquerading routers, in namespaces of its own; about two minutes, run twice:
# without "offload" and with it (the fast path, where this machine can load it).
test-nat:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target relay-server relay-client
	tests/nat/nat_lab.sh $(BUILD)
	NAT_OFFLOAD=1 tests/nat/nat_lab.sh $(BUILD)

# The test suite under sanitizers, each in a build directory of its own: everything under
# AddressSanitizer + UndefinedBehaviorSanitizer, with a leak check of relay-server when SIGTERM
# ends it (tests/e2e/leak_check_test.cpp); everything again under ThreadSanitizer. A report fails
# the test (no recovery). TSan needs a memory layout that address randomisation can spoil on some
# kernels, so its tests run without randomisation when setarch can switch it off.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_CMAKE = -DCMAKE_BUILD_TYPE=Debug -DRELAY_WERROR=ON -DRELAY_REQUIRE_TESTS=ON $(CMAKE_ARGS)
TSAN_WRAP := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(SAN_CMAKE) -DRELAY_SANITIZE=address,undefined >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	@$(call show_skips,$(ASAN_BUILD))

test-tsan:
	cmake -S . -B $(TSAN_BUILD) $(SAN_CMAKE) -DRELAY_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(TSAN_WRAP) ctest --output-on-failure -j $(JOBS)
	@$(call show_skips,$(TSAN_BUILD))

# libFuzzer targets (clang) and a bounded run of each: FUZZ_SECONDS apiece, one at a time.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRELAY_FUZZ=ON -DRELAY_TESTS=OFF -DRELAY_WERROR=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz

fuzz-smoke:
	@$(call need,clang++,apt-get install -y --no-install-recommends clang libclang-rt-dev)
	$(MAKE) fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/smoke.sh $(FUZZ_BUILD)

# Installs relay-server, relay-client, relay-conf (stripped), their man pages, the example
# configuration and the systemd unit under PREFIX; DESTDIR stages the whole tree elsewhere
# (make install PREFIX=/usr DESTDIR=/tmp/pkg). `make uninstall` removes what the last
# installation recorded in $(BUILD)/install_manifest.txt, except the live configuration.
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip

uninstall:
	DESTDIR=$(DESTDIR) cmake --build $(BUILD) --target uninstall

# The Debian package (CPack), from the build directory that the tests use (the -O2 objects that
# passed them; the binaries are stripped when packed); the .deb lands in $(BUILD).
# `make test-package` builds it, installs it into a scratch root with dpkg --root (its postinst
# makes the service's user there with systemd-sysusers --root), checks where its files are and
# who owns them, and removes everything it made.
package:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)
	rm -f $(BUILD)/relay-server_*.deb
	cd $(BUILD) && cpack -G DEB >/dev/null && ls -1 $(abspath $(BUILD))/relay-server_*.deb

test-package:
	@$(call need,dpkg-shlibdeps,apt-get install -y --no-install-recommends dpkg-dev)
	@$(call need,systemd-sysusers,apt-get install -y --no-install-recommends systemd)
	$(MAKE) package
	tests/packaging/deb_test.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# Benchmarks: an optimised build of their own, then bench/run.py (a few minutes; run it on a
# quiet machine). BENCH_ARGS passes options through, e.g. BENCH_ARGS="--rounds 7".
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DRELAY_BENCH=ON -DRELAY_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench

bench-run: bench
	python3 bench/run.py --build $(BENCH_BUILD) $(BENCH_ARGS)

# Container image and Kubernetes manifests (packaging/container, packaging/kubernetes;
# docs/operators-guide.md, "Running on many hosts"). Docker's engine is started for the run
# when none answers; the build stage's base is made with debootstrap when missing. test-image
# runs the host-built relay-client against the image; test-k8s validates the manifests offline.
.PHONY: image test-image test-k8s
image:
	packaging/container/build-image.sh

test-image:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target relay-client
	tests/packaging/image_test.sh $(BUILD)/relay-client

test-k8s:
	tests/packaging/k8s_manifests_test.sh

# The README's two commands as a new user runs them: a fresh Debian 12 root (debootstrap, with
# git and make alone) in Docker with the host's network clones the repository's committed HEAD,
# runs `make run` until the services are listed, stops it and runs `make test` (root; the
# packages come from Debian's mirror). The base is made once and kept (about 5 minutes); a run
# takes about 7 minutes on a 2-core machine, most of it compiling, and up to 14 when it is busy.
.PHONY: test-fresh
test-fresh:
	tests/packaging/fresh_test.sh

# What a live reload costs at 1,000 and 20,000 services, with pairs relaying through it
# (bench/reload_bench.py; about five minutes). docs/performance.md has its tables.
.PHONY: bench-reload
bench-reload: bench
	python3 bench/reload_bench.py --build $(BENCH_BUILD) $(BENCH_ARGS)

# The scale run alone: 1 to 20000 services, each idle for 30 s and flooded against the reference
# forwarder (about ten minutes). Same as `make bench-run BENCH_ARGS=--scale-only`.
.PHONY: bench-scale
bench-scale: bench
	python3 bench/run.py --build $(BENCH_BUILD) --scale-only $(BENCH_ARGS)

# Monitoring (packaging/prometheus; docs/monitoring.md). test-alerts: the alerting rules and
# the scrape configuration under promtool, with the rules' unit tests. test-metrics: the same,
# then the relay's counters read back exactly through a real Prometheus (Debian's, installed
# when missing) after a known pattern of relay-client traffic; about 15 s.
.PHONY: test-alerts test-metrics
test-alerts:
	tests/metrics/metrics_test.sh --rules-only

test-metrics:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target relay-server relay-client
	tests/metrics/metrics_test.sh $(BUILD)
