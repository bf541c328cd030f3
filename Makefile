# Quick start: `make run` estimates on the shipped sample, `make test` builds and runs
# every test. Both install the Debian packages they need when some are missing.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SAMPLE := $(BUILD)/sample

.PHONY: all deps build run test bench clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# A study directory under the build tree: the sample moments, an empty result directory
# and the working directory the estimator runs in.
run: build
	@rm -rf $(SAMPLE)
	@mkdir -p $(SAMPLE)/inputdata/hhinc $(SAMPLE)/quilloutput/hhinc $(SAMPLE)/run
	@cp data/age.txt data/year.txt data/cov.txt data/lag.txt data/nobs.txt $(SAMPLE)/inputdata/hhinc/
	@cd $(SAMPLE)/run && $(abspath $(BUILD))/hhinc
	@echo "results: $$(ls $(SAMPLE)/quilloutput/hhinc | wc -l) files in $(abspath $(SAMPLE))/quilloutput/hhinc/"

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@bash bench/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
