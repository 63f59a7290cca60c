# The commands users and CI type. `make test` installs what is missing, builds and runs every test.
BUILD ?= build
PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc)

.PHONY: deps build test test-cpp test-asan test-tsan test-fuzz bench clean

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The core's tests again under AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
ASAN_BUILD ?= build-asan
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQDB_SANITIZE=address,undefined \
	  -DPython3_EXECUTABLE=$(PYTHON)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The multi-threaded stress test under ThreadSanitizer; any report fails.
TSAN_BUILD ?= build-tsan
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQDB_SANITIZE=thread \
	  -DPython3_EXECUTABLE=$(PYTHON)

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target stress_test
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/stress_test

# Coverage-guided fuzzing with AFL++ (instrumented through its g++ wrapper, with AddressSanitizer)
# of the RFC 3339 parser and of import, FUZZ_SECONDS each; any crash fails.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
$(FUZZ_BUILD)/build.ninja:
	AFL_QUIET=1 CXX=afl-g++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQDB_SANITIZE=address -DQDB_FUZZ=ON -DBUILD_TESTING=OFF -DPython3_EXECUTABLE=$(PYTHON)

test-fuzz: deps $(FUZZ_BUILD)/build.ninja
	AFL_QUIET=1 cmake --build $(FUZZ_BUILD) -j $(JOBS) --target rfc3339_fuzz import_fuzz make_seeds
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

test: test-cpp test-asan test-tsan test-fuzz

bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
