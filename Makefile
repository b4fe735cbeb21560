# Entry points: `make demo` sets everything up and runs the walk through one captured
# exchange; `make test` sets everything up and runs the test suite.
PYTHON ?= python3
BUILD_DIR ?= build/dev
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)/python$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: setup build test demo bench wheel sanitize fuzz clean

setup:
	@PYTHON=$(PYTHON) bash scripts/install_deps.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) > $(BUILD_DIR).configure.log 2>&1 || \
	  (mkdir -p $(BUILD_DIR) && cat $(BUILD_DIR).configure.log; exit 1)
	@cmake --build $(BUILD_DIR) -j $(JOBS) -- --no-print-directory

test: build
	$(PYTHON) -m pytest -q

demo: build
	$(PYTHON) examples/walk.py

bench: build
	$(PYTHON) bench/run.py

wheel: setup
	$(PYTHON) -m pip wheel --no-deps -w dist .

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of the extension.
# Python itself is not instrumented, so the sanitizer runtime is preloaded and leak reports
# (which would list the interpreter's own allocations) are off; see fuzz/ for leak-checked runs.
SAN_DIR := build/asan
sanitize: setup
	@cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON \
	  -DKORVEL_PACKAGE_DIR=$(CURDIR)/$(SAN_DIR)/python/korvel_sdk \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) > /dev/null
	@cmake --build $(SAN_DIR) -j $(JOBS) -- --no-print-directory
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	KORVEL_BUILD_DIR=$(CURDIR)/$(SAN_DIR) \
	  $(PYTHON) -m pytest -q -p no:cacheprovider -o pythonpath="$(CURDIR)/$(SAN_DIR)/python tests examples"

# libFuzzer harnesses over the core (fuzz/), each run for FUZZ_SECONDS; clang is installed by
# scripts/install_fuzz_deps.sh. The build is needed for the seeds made with our encoders.
FUZZ_SECONDS ?= 60
fuzz: build
	@bash scripts/install_fuzz_deps.sh
	FUZZ_JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build dist python/korvel_sdk/*.so
