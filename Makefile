# make run    installs what is missing, builds, and starts a local demonstration
#             (or, with ARGS="--flag=value ...", the service alone with those options)
# make test   installs what is missing, builds and runs every test
# make stress builds and runs the slow hostile-caller tests (real time limits,
#             thousands of connections; a few minutes)
# make bench  builds and runs the benchmarks
# make fuzz   runs the PromQL fuzz target for FUZZ_SECONDS (default 600)
# make deb    builds the Debian package $(BUILD)/scopegate_<version>_amd64.deb
# make lint   checks the naming of our identifiers (.clang-tidy); fails on a violation

BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

.PHONY: all deps build build-release run test stress bench fuzz lint format clean deb

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
ifeq ($(strip $(ARGS)),)
	scripts/demo
else
	$(BUILD)/scopegate $(ARGS)
endif

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE stress

stress: build
	cd $(BUILD) && ctest --output-on-failure -L stress

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	BUILD=$(BUILD) scripts/bench

fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

deb: build
	cd $(BUILD) && cpack -G DEB

lint: deps $(BUILD)/build.ninja
	scripts/lint $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD)
