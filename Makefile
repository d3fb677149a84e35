# Front door: each target configures a CMake preset once (CMakePresets.json), then hands over to it.
# Folders: build (default preset), build-test (test), build-asan (sanitizer), build-fuzz (fuzz); CI's own:
# build-clang (clang), build-ARCH (the cross builds: aarch64, i386, armhf, armel, ppc64el, s390x, riscv64),
# build-debug, build-release, build-lto, build-minsize (the build types).
PREFIX    ?= /usr/local
FUZZ_TIME ?= 60
# CI builds treat warnings as errors.
CONFIGURE  = -DFLAGSEAL_WERROR=$(if $(CI),ON,OFF)
# make's own -j N goes to Ninja and CTest. Without it Ninja picks its own, and CTest runs a test per CPU.
jobs       = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
BUILD_JOBS = $(if $(jobs),-j $(jobs))
TEST_JOBS  = -j $(or $(jobs),$(shell nproc))
PACKAGE_JOBS = $(if $(jobs),-j$(jobs),$(if $(filter parallel=%,$(DEB_BUILD_OPTIONS)),,-jauto))

.PHONY: all test test-sanitize install install-strip uninstall package bench fuzz lint deps clean
# Ninja and CTest run the work in parallel; the steps here run in order.
.NOTPARALLEL:

all: build/build.ninja
	cmake --build --preset default $(BUILD_JOBS)

build/build.ninja:
	scripts/install-deps
	cmake --preset default $(CONFIGURE)

# The default build with the test tree on, in build-test: build, the folder make installs from, stays as
# make left it.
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

# What install puts under DESTDIR and PREFIX, as an install of the same build into a scratch folder
# lists it, and the documentation folder once it is empty. Folders that others share stay.
uninstall: all
	rm -rf build/uninstall
	DESTDIR=$(CURDIR)/build/uninstall cmake --install build --prefix $(PREFIX) >/dev/null
	cd build/uninstall$(PREFIX) && find . ! -type d | while read -r file; do \
	  rm -f "$(DESTDIR)$(PREFIX)/$$file"; done
	rm -rf build/uninstall
	[ ! -d "$(DESTDIR)$(PREFIX)/share/doc/flagseal" ] || \
	  rmdir --ignore-fail-on-non-empty "$(DESTDIR)$(PREFIX)/share/doc/flagseal"

# The source and binary packages, built by dpkg-buildpackage from a copy of the tree's files (those git
# tracks or would) in build/flagseal-VERSION, so that they land in build/ rather than beside the tree.
# Jobs: make's -j N, else DEB_BUILD_OPTIONS' parallel=N, else one per CPU, as Ninja and CTest take them.
# debian/rules is a make of its own, outside this one's jobs.
package:
	scripts/install-deps --package
	version=$$(dpkg-parsechangelog -SVersion) && rm -rf build/flagseal-$$version && \
	mkdir -p build/flagseal-$$version && \
	git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C build/flagseal-$$version && \
	cd build/flagseal-$$version && MAKEFLAGS= dpkg-buildpackage -us -uc $(PACKAGE_JOBS)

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
	rm -rf build build-test build-asan build-fuzz build-clang build-aarch64 build-i386 build-armhf build-armel \
	  build-ppc64el build-s390x build-riscv64 build-debug build-release build-lto build-minsize
