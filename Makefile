# Thin wrapper around CMake. `make run` and `make test` are the two set-up commands.
BUILD ?= build
JOBS  ?= $(shell nproc)
CONFIG ?= examples/relay_conf.json
BENCH_BUILD ?= build-bench

.PHONY: all build run test clean bench bench-run

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/relay-server $(CONFIG)

test:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Benchmarks: an optimised build of their own, then bench/run.py (a few minutes; run it on a
# quiet machine). BENCH_ARGS passes options through, e.g. BENCH_ARGS="--rounds 7".
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DRELAY_BENCH=ON -DRELAY_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench

bench-run: bench
	python3 bench/run.py --build $(BENCH_BUILD) $(BENCH_ARGS)
