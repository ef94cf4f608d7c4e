# Front door: make run (the program), make test (every suite), make bench (benchmarks).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps configure build build-asan run test test-native test-asan test-suites lint bench fuzz clean

all: build

deps:
	bash scripts/deps

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WINDOW=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The program against the bundled stand-in event service.
run: build
	bash scripts/run $(BUILD)

test: build build-asan
	$(MAKE) --no-print-directory test-native test-asan test-suites lint

# Every further suite (front end, browser, window): scripts/tests/*.sh, each given the build folder.
test-suites:
	@for suite in scripts/tests/*.sh; do [ -f "$$suite" ] || continue; echo "== $$suite"; bash "$$suite" $(BUILD) || exit 1; done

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

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) dist
