# Front door: configure CMake once per build folder, then delegate to it.
BUILD      ?= build
ASAN_BUILD ?= build-asan
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
# CI builds treat warnings as errors.
WERROR     := $(if $(CI),ON,OFF)
CMAKE_ARGS := -G Ninja -DFLAGSEAL_WERROR=$(WERROR)

.PHONY: all test test-sanitize install clean bench fuzz deps

all: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/build.ninja:
	scripts/install-deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	scripts/install-deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DFLAGSEAL_SANITIZE=ON

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Tests that need their own signal handlers or allocator carry the label no_sanitizer.
test-sanitize: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE no_sanitizer

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# flagseal against the floor program, then the microbenchmarks; installs valgrind and Google Benchmark.
bench: all
	bench/run $(BUILD)

deps:
	scripts/install-deps

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
