# The commands users and CI type. `make test` installs what is missing, builds and runs every test.
BUILD ?= build
PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc)

.PHONY: deps build demo test test-cpp test-asan test-tsan test-thread-safety test-fuzz test-python \
  test-python-asan test-python-tsan test-python-dev test-py312 test-install test-allocation-failures \
  soak bench clean

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The demo builds only the module it runs, not the tests and benchmarks `make build` adds.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quarndb
	PYTHONPATH=$(abspath $(BUILD)) $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(abspath $(BUILD)) $(PYTHON) examples/detection.py
	RUST_LOG=quarndb=warn PYTHONPATH=$(abspath $(BUILD)) $(PYTHON) examples/notes.py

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

# The multi-threaded tests under ThreadSanitizer: the stress test, and the detection test whose
# writers race on one database (the rest of its file is single-threaded); any report fails.
TSAN_BUILD ?= build-tsan
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQDB_SANITIZE=thread \
	  -DPython3_EXECUTABLE=$(PYTHON)

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target stress_test auto_indexed_detection_test
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/stress_test
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/auto_indexed_detection_test \
	  --gtest_filter='IndexedDetectionThreads.*'

# clang-16's thread-safety analysis over the core and the module: every lock annotation (see
# src/core/locks.hpp) is checked, and a violation is an error like any other warning. Then the
# checker must report each planted misuse in tests/cpp/locks_misuse.cpp.
TSA_BUILD ?= build-thread-safety
$(TSA_BUILD)/build.ninja:
	CXX=clang++-16 cmake -S . -B $(TSA_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF \
	  -DPython3_EXECUTABLE=$(PYTHON)

test-thread-safety: deps $(TSA_BUILD)/build.ninja
	cmake --build $(TSA_BUILD) -j $(JOBS) --target quarndb_core quarndb
	scripts/check-lock-misuse

# Coverage-guided fuzzing with libFuzzer (clang-16, AddressSanitizer, UndefinedBehaviorSanitizer)
# of every fuzz/*_fuzz.cpp target, FUZZ_SECONDS each, JOBS of them side by side; any crash, leak,
# sanitizer report or time-out fails and leaves its reproducer in $(FUZZ_BUILD)/fuzz-work.
FUZZ_BUILD ?= build-libfuzzer
FUZZ_SECONDS ?= 60
$(FUZZ_BUILD)/build.ninja:
	CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQDB_SANITIZE=address,undefined -DQDB_FUZZ=ON -DBUILD_TESTING=OFF \
	  -DPython3_EXECUTABLE=$(PYTHON)

test-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# The Python module's tests: the interpreter with NumPy imports the fresh build straight from the
# build directory.
test-python: build
	PYTHONPATH=$(abspath $(BUILD)) $(PYTHON) -m pytest -q tests/python

# The same tests against the sanitizer build. The interpreter itself is not instrumented, so the
# runtimes are preloaded, and Python's own allocator steps aside so that every block is checked.
test-python-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target quarndb quarndb_argument_probe
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(abspath $(ASAN_BUILD)) $(PYTHON) -m pytest -q tests/python

# The Python thread tests against a ThreadSanitizer build of the module; the interpreter is not
# instrumented, so it preloads the runtime. Any report fails but those tests/python/tsan.supp
# explains (glibc's freeing of a finished thread's dynamic thread-local block).
test-python-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target quarndb
	LD_PRELOAD="$$($(CXX) -print-file-name=libtsan.so)" \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(abspath tests/python/tsan.supp)" \
	  PYTHONPATH=$(abspath $(TSAN_BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider \
	  tests/python/test_threads.py

# The same tests once more in Python's development mode (extra runtime checks, warnings as shown).
test-python-dev: build
	PYTHONPATH=$(abspath $(BUILD)) $(PYTHON) -X dev -m pytest -q tests/python

# Every allocation of every public operation of the module failing in turn, once and for good
# (not part of `make test`, whose Python tests try a sample of the same points).
test-allocation-failures: build
	QDB_ALLOCATION_WALK=all PYTHONPATH=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -rA \
	  -p no:cacheprovider tests/python/test_allocation_failures.py

# Long leak soak of the module (not part of `make test`): resident memory must stay flat.
soak: build
	PYTHONPATH=$(abspath $(BUILD)) $(PYTHON) tests/soak/soak.py

# The module's sources must compile against CPython 3.12's headers too (compile only: no NumPy
# runtime exists for 3.12 here; NumPy's headers are Debian's).
PY312_INCLUDE ?= $(HOME)/.pyenv/versions/3.12.1/include/python3.12
NUMPY_INCLUDE ?= /usr/lib/python3/dist-packages/numpy/core/include
test-py312: deps
	@if [ ! -f "$(PY312_INCLUDE)/Python.h" ]; then \
	  echo "test-py312: SKIPPED, no CPython 3.12 headers in $(PY312_INCLUDE) (set PY312_INCLUDE)"; \
	  exit 0; fi; \
	ls python/src/*.cpp tests/python/*.cpp | xargs -P $(JOBS) -n 1 $(CXX) -std=c++23 -fsyntax-only \
	  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-restrict -Werror -Isrc -Ipython/src \
	  -isystem $(PY312_INCLUDE) -isystem $(NUMPY_INCLUDE) && \
	echo "test-py312: the module compiles against $(PY312_INCLUDE)"

# `pip install` of the project into a fresh virtual environment (Release build for $(PYTHON)): the
# installed module imports and runs examples/quickstart.py, its stub agrees with it (mypy's
# stubtest), and `pip uninstall` removes everything installed. Before that, pip run by an
# interpreter without NumPy (NO_NUMPY_PYTHON, else the first `python3` on PATH lacking it, else a
# venv of $(PYTHON) without the system's packages) must stop with setup.py's one-sentence reason.
NO_NUMPY_PYTHON ?=
test-install: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) NO_NUMPY_PYTHON=$(NO_NUMPY_PYTHON) \
	  scripts/check-install $(PYTHON)

test: test-cpp test-asan test-tsan test-thread-safety test-python-tsan test-fuzz test-python \
  test-python-asan test-python-dev test-py312 test-install

# The C++ benchmarks, then the Python ones (each figure beside its peer, measured in one process).
bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b; done
	@for b in bench/*_bench.py; do echo "== $$b"; $(PYTHON) $$b $(BUILD) || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(TSA_BUILD) $(FUZZ_BUILD)
