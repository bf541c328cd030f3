# Quick start: `make run` estimates on the shipped sample, `make test` builds and runs
# every test. Both install the Debian packages they need when some are missing.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SAMPLE := $(BUILD)/sample

.PHONY: all deps build estimator run report test test-unit sanitize tsan fuzz bench bench-boot cluster-test clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# The estimator alone, for make run: a fresh machine reaches its first estimate without
# waiting for the tools, tests and benchmarks.
estimator: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target hhinc -- --no-print-directory

# A study directory under the build tree: the sample moments, an empty result directory
# and the working directory the estimator runs in.
run: estimator
	@rm -rf $(SAMPLE)
	@mkdir -p $(SAMPLE)/inputdata/hhinc $(SAMPLE)/quilloutput/hhinc $(SAMPLE)/run
	@cp data/age.txt data/year.txt data/cov.txt data/lag.txt data/nobs.txt $(SAMPLE)/inputdata/hhinc/
	@cd $(SAMPLE)/run && $(abspath $(BUILD))/hhinc
	@echo "results: $$(ls $(SAMPLE)/quilloutput/hhinc | wc -l) files in $(abspath $(SAMPLE))/quilloutput/hhinc/"

report: build run
	@cd $(SAMPLE)/run && $(abspath $(BUILD))/hhinc-report

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The fast in-process tests alone (ctest -L unit); the folders' labels are unit, program,
# statistical, golden and fuzz.
test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	@cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHHINC_SANITIZE=ON -DHHINC_BENCH=OFF >/dev/null
	@cmake --build build-sanitize -j $(JOBS) -- --no-print-directory
	@cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# Fits side by side in one process under ThreadSanitizer.
tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHHINC_TSAN=ON -DHHINC_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target test_concurrency test_robust test_boot hhinc hhinc-sim hhinc-report \
	  hhinc-moments hhinc-boot -- --no-print-directory
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure \
	  -R 'Concurrency|ConcurrentFitsMatchSequentialOnes|Boot\.RowsIndependentOfJobsAndShards'

# The reader and label checks, and the panel reader, under libFuzzer: the two targets
# run side by side for FUZZ_SECONDS each; any finding fails.
FUZZ_SECONDS ?= 60
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DHHINC_FUZZ=ON -DHHINC_TESTS=OFF -DHHINC_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_moments fuzz_panel -- --no-print-directory
	@rm -rf build-fuzz/corpus build-fuzz/panel-corpus && mkdir -p build-fuzz/corpus build-fuzz/panel-corpus
	@build-fuzz/fuzz_moments -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=build-fuzz/ build-fuzz/corpus tests/fuzz/corpus >build-fuzz/fuzz.log 2>&1 & \
	  moments=$$!; \
	  build-fuzz/fuzz_panel -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=build-fuzz/panel- build-fuzz/panel-corpus tests/fuzz/panel-corpus >build-fuzz/fuzz-panel.log 2>&1; \
	  panel=$$?; wait $$moments; status=$$?; \
	  tail -n 8 build-fuzz/fuzz.log; tail -n 8 build-fuzz/fuzz-panel.log; \
	  [ $$status -eq 0 ] && [ $$panel -eq 0 ]

# Each script's output is kept in $(BUILD)/bench-results and docs/performance.md is
# written from them.
RESULTS := $(BUILD)/bench-results
bench: build
	@mkdir -p $(RESULTS) && cut -d' ' -f1-3 /proc/loadavg >$(RESULTS)/load-before
	@set -o pipefail; bash bench/run-bench.sh $(BUILD) | tee $(RESULTS)/run-bench.txt
	@set -o pipefail; bash bench/run-moments-bench.sh $(BUILD) | tee $(RESULTS)/run-moments-bench.txt
	@set -o pipefail; bash bench/robust-panels.sh $(BUILD) | tee $(RESULTS)/robust-panels.txt
	@set -o pipefail; bash bench/run-moments-peer.sh $(BUILD) | tee $(RESULTS)/run-moments-peer.txt
	@set -o pipefail; bash bench/run-weighting-bench.sh $(BUILD) | tee $(RESULTS)/run-weighting-bench.txt
	@set -o pipefail; bash bench/run-compare-bench.sh $(BUILD) | tee $(RESULTS)/run-compare-bench.txt
	@bash bench/performance-page.sh $(BUILD)

# The bootstrap and a Monte Carlo as Slurm job arrays on a one-node cluster of this
# machine (as root: it installs Slurm and MUNGE when missing and runs their daemons).
cluster-test: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target hhinc-sim hhinc-moments hhinc-boot hhinc-montecarlo -- --no-print-directory
	@bash tools/slurm/cluster-test.sh $(BUILD)

# The household bootstrap: 100 replicates of 5,000 households on 1 and 8 jobs, 96 of
# 8,000 (one run each), and 1,000 replicates of a million households on 15 jobs.
bench-boot: build
	@mkdir -p $(RESULTS)
	@set -o pipefail; { bash bench/run-boot-bench.sh $(BUILD) && bash bench/run-boot-bench.sh $(BUILD) 96 8000 8 1; } | tee $(RESULTS)/boot-bench.txt
	@set -o pipefail; bash bench/run-register-bench.sh $(BUILD) 1000 1000000 15 | tee $(RESULTS)/register-bench.txt
	@bash bench/performance-page.sh $(BUILD)

clean:
	rm -rf $(BUILD)
