# Front door: each target configures a CMake preset once (CMakePresets.json), then hands over to it.
# Folders: build (default preset), build-test (test), build-asan (sanitizer), build-fuzz (fuzz); CI's own:
# build-clang (clang), build-aarch64 (aarch64).
PREFIX    ?= /usr/local
FUZZ_TIME ?= 60
# CI builds treat warnings as errors.
CONFIGURE  = -DFLAGSEAL_WERROR=$(if $(CI),ON,OFF)
# make's own -j N goes to Ninja and CTest. Without it Ninja picks its own, and CTest runs a test per CPU.
jobs       = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
BUILD_JOBS = $(if $(jobs),-j $(jobs))
TEST_JOBS  = -j $(or $(jobs),$(shell nproc))

.PHONY: all test test-sanitize install install-strip package bench fuzz lint deps clean
# Ninja and CTest run the work in parallel; the steps here run in order.
.NOTPARALLEL:

all: build/build.ninja
	cmake --build --preset default $(BUILD_JOBS)

build/build.ninja:
	scripts/install-deps
	cmake --preset default $(CONFIGURE)

# The default build with the test tree on, in build-test: build, the folder make installs and packages
# from, stays as make left it.
test: build-test/build.ninja
	cmake --build --preset test $(BUILD_JOBS)
	ctest --preset test $(TEST_JOBS)

build-test/build.ninja:
	scripts/install-deps --test
	cmake --preset test $(CONFIGURE)

test-sanitize: build-asan/build.ninja
	cmake --build --preset sanitizer $(BUILD_JOBS)
	ctest --preset sanitizer $(TEST_JOBS)

build-asan/build.ninja:
	scripts/install-deps --test
	cmake --preset sanitizer $(CONFIGURE)

install: all
	cmake --install build --prefix $(PREFIX)

install-strip: all
	cmake --install build --prefix $(PREFIX) --strip

# build/flagseal_VERSION_ARCH.deb and build/flagseal-dbgsym_VERSION_ARCH.deb (CPack names the second
# .ddeb; Debian ships it as a .deb).
package: all
	scripts/install-deps --package
	cpack --preset default
	for ddeb in build/*-dbgsym_*.ddeb; do mv "$$ddeb" "$${ddeb%.ddeb}.deb"; done

# flagseal against the floor program, then the microbenchmarks. valgrind and Google Benchmark are
# installed first, so that the build folder's first configure finds them.
bench:
	scripts/install-deps --bench
	$(MAKE) all
	bench/run build

# libFuzzer over the standard-output writer, then over flagunseal's reading of a sealed pair, for
# FUZZ_TIME seconds each; the corpora are kept between runs.
fuzz: build-fuzz/build.ninja
	cmake --build --preset fuzz $(BUILD_JOBS)
	mkdir -p build-fuzz/corpus/console build-fuzz/corpus/unseal
	build-fuzz/tests/console_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -print_final_stats=1 \
	  -artifact_prefix=build-fuzz/ build-fuzz/corpus/console
	build-fuzz/tests/unseal_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -print_final_stats=1 \
	  -max_len=4096 -dict=tests/fuzz/unseal_fuzz.dict -artifact_prefix=build-fuzz/unseal- \
	  build-fuzz/corpus/unseal tests/fuzz/unseal_fuzz_seeds

build-fuzz/build.ninja:
	scripts/install-deps --fuzz
	cmake --preset fuzz $(CONFIGURE)

lint:
	scripts/lint

deps:
	scripts/install-deps

clean:
	rm -rf build build-test build-asan build-fuzz build-clang build-aarch64
