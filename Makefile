# Front door: make run (the program), make test (every suite), make bench (benchmarks),
# make package SERVICE_URL=https://... (the installable Debian package).
BUILD ?= build
ASAN_BUILD ?= build-asan
ASAN_WINDOW_BUILD ?= build-asan-window
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
# ccache when it is installed, shared by the build folders of one checkout: the package suite
# builds the same core once more in a folder of its own.
CCACHE_BASEDIR ?= $(CURDIR)
CCACHE_NOHASHDIR ?= true
export CCACHE_BASEDIR CCACHE_NOHASHDIR
LAUNCHER = -DCMAKE_CXX_COMPILER_LAUNCHER="$$(command -v ccache || true)" \
  -DCMAKE_C_COMPILER_LAUNCHER="$$(command -v ccache || true)"

.PHONY: all deps configure build build-asan run test test-native test-asan test-suites lint bench fuzz package clean

all: build

deps:
	bash scripts/deps

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WINDOW=OFF $(LAUNCHER)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	@# The window's bridge under the same sanitizers: only the window test, the core comes from ccache.
	cmake -S . -B $(ASAN_WINDOW_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WINDOW=ON $(LAUNCHER)
	cmake --build $(ASAN_WINDOW_BUILD) -j $(JOBS) --target kestrune-window-test

# The program against the bundled stand-in event service.
run: build
	bash scripts/run $(BUILD)

test: build build-asan
	$(MAKE) --no-print-directory test-native test-asan test-suites lint

# Every further suite (front end, browser, window): scripts/tests/*.sh, each given the build folder;
# the package suite last, once everything it packages has passed its own tests.
SUITES = $(filter-out scripts/tests/package.sh,$(sort $(wildcard scripts/tests/*.sh))) \
  $(wildcard scripts/tests/package.sh)
test-suites:
	@for suite in $(SUITES); do echo "== $$suite"; \
	  KESTRUNE_ASAN_WINDOW=$(CURDIR)/$(ASAN_WINDOW_BUILD) bash "$$suite" $(BUILD) || exit 1; done

test-native:
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

test-asan:
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) $(CTEST_FLAGS)

lint:
	bash scripts/lint $(BUILD)

# Every bench/*/run.sh script, one after another; never part of the tests.
bench: build
	@for script in bench/*/run.sh; do [ -f "$$script" ] || continue; echo "== $$script"; bash "$$script" $(BUILD) || exit 1; done

# Every libFuzzer target (native/tests/fuzz/) for FUZZ_SECONDS each; never part of the tests.
FUZZ_SECONDS ?= 60
fuzz: deps
	bash native/tests/fuzz/run.sh $(BUILD) $(FUZZ_SECONDS)

# The Debian package PACKAGE_BUILD/kestrune_1.0.0_amd64.deb, its page built for the service at
# SERVICE_URL (https; any other address only with LOCAL_TEST_BUILD=1) in a build folder of its own.
PACKAGE_BUILD ?= build-package
SERVICE_URL ?=
LOCAL_TEST_BUILD ?=
# Through the environment, so that no address is ever read as shell syntax.
export SERVICE_URL
package: deps
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) \
	  -DKESTRUNE_PACKAGE=ON \
	  -DKESTRUNE_WINDOW=ON -DKESTRUNE_SERVICE_URL="$$SERVICE_URL" \
	  -DKESTRUNE_LOCAL_TEST_BUILD=$(if $(filter 1,$(LOCAL_TEST_BUILD)),ON,OFF)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target kestrune kestrune_vips
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@echo "package: $(PACKAGE_BUILD)/kestrune_1.0.0_amd64.deb"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(ASAN_WINDOW_BUILD) $(PACKAGE_BUILD) $(BUILD)-package-test dist
