# Front door: configure CMake once per build folder, then delegate to it.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 60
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

$(FUZZ_BUILD)/build.ninja:
	scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLAGSEAL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16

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

# flagseal against the floor program, then the microbenchmarks. valgrind and Google Benchmark are
# installed first, so that the build folder's first configure finds them.
bench:
	scripts/install-deps --bench
	$(MAKE) all
	bench/run $(BUILD)

# libFuzzer over the standard-output writer for FUZZ_TIME seconds; the corpus is kept between runs.
fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target console_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus/console
	$(FUZZ_BUILD)/tests/console_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/ \
	  $(FUZZ_BUILD)/corpus/console

deps:
	scripts/install-deps

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
