# Entry points: `make demo` sets everything up and runs the walk through one captured
# exchange; `make test` sets everything up and runs the test suite. Python packages live in
# the project's virtual environment $(VENV), made from $(PYTHON) (scripts/install_deps.sh).
PYTHON ?= python3
VENV ?= .venv
BUILD_DIR ?= build/dev
JOBS ?= $(shell nproc)
VENV_DIR := $(abspath $(VENV))
PY := $(VENV_DIR)/bin/python
export PATH := $(VENV_DIR)/bin:$(PATH)
export PYTHONPATH := $(CURDIR)/python$(if $(PYTHONPATH),:$(PYTHONPATH))
SETUP = PYTHON=$(PYTHON) VENV=$(VENV_DIR) bash scripts/install_deps.sh

.PHONY: format lint setup setup-build setup-wheel build test test-libcxx demo bench wheel wheel-test wheel-test-aarch64 sanitize fuzz clean

# Each command installs only what it needs: the build (and so the demo) needs a recent CMake;
# the tests need their peers and checkers; the wheel needs the packaging tools.
setup-build:
	@REQUIREMENTS=requirements-build.txt $(SETUP)

setup:
	@REQUIREMENTS=requirements-dev.txt $(SETUP)

setup-wheel:
	@REQUIREMENTS=requirements-wheel.txt $(SETUP) dpkg-dev

build: setup-build
	@mkdir -p $(dir $(BUILD_DIR))
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON \
	  -DPython_EXECUTABLE=$(PY) > $(BUILD_DIR).configure.log 2>&1 || \
	  (mkdir -p $(BUILD_DIR) && cat $(BUILD_DIR).configure.log; exit 1)
	@cmake --build $(BUILD_DIR) -j $(JOBS) -- --no-print-directory

test: setup build
	$(PY) -m pytest -q

demo: build
	$(PY) examples/walk.py

# BENCH_ARGS: a filter such as pii:digit, or --readme to rewrite the README's benchmark section.
bench: setup build
	$(PY) bench/run.py $(BENCH_ARGS)

# The self-contained manylinux2014 wheels in dist/, one per architecture of WHEEL_ARCHS:
# cross-built with Zig for glibc 2.17, the libraries the core uses built from Debian's pinned
# sources and linked statically into the extension (packaging/build_wheel.sh).
WHEEL_ARCHS ?= x86_64 aarch64
wheel: setup-wheel
	@rm -rf dist
	@for arch in $(WHEEL_ARCHS); do PY=$(PY) JOBS=$(JOBS) bash packaging/build_wheel.sh $$arch || exit 1; done

# The wheel of this machine's architecture installed into a fresh virtual environment of every
# CPython from the abi3 floor to 3.13 found here (pyenv's, or WHEEL_PYTHONS), with the system
# copies of the bundled libraries hidden, running one call per subsystem; plus every wheel's own
# contents and tags.
wheel-test: setup wheel
	KORVEL_WHEEL="$$(ls dist/*$$(uname -m).whl)" KORVEL_WHEELS="$$(ls dist/*.whl)" \
	  $(PY) -m pytest -q -p no:cacheprovider tests/test_wheel.py

# The aarch64 wheel on Debian's arm64 CPython under qemu-user: a fresh virtual environment,
# the wheel installed, the README's examples and the protocol and codec tests (slow: minutes).
wheel-test-aarch64: setup-wheel
	@REQUIREMENTS=requirements-wheel.txt $(SETUP) qemu-user-static
	@PY=$(PY) JOBS=$(JOBS) bash packaging/build_wheel.sh aarch64
	PY=$(PY) bash packaging/test_aarch64.sh "$$(ls dist/*aarch64.whl)"

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of the extension.
# Python itself is not instrumented, so the sanitizer runtime is preloaded and leak reports
# (which would list the interpreter's own allocations) are off; see fuzz/ for leak-checked runs.
SAN_DIR := build/asan
sanitize: setup
	@cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON \
	  -DKORVEL_PACKAGE_DIR=$(CURDIR)/$(SAN_DIR)/python/korvel_sdk \
	  -DPython_EXECUTABLE=$(PY) > /dev/null
	@cmake --build $(SAN_DIR) -j $(JOBS) -- --no-print-directory
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	KORVEL_BUILD_DIR=$(CURDIR)/$(SAN_DIR) \
	  $(PY) -m pytest -q -p no:cacheprovider -o pythonpath="$(CURDIR)/$(SAN_DIR)/python tests examples"

# The whole suite against the extension built with clang and libc++ instead of g++ and
# libstdc++, as the macOS toolchain builds it. simdjson, the one C++ library among those linked,
# is built with libc++ too (scripts/libcxx_simdjson.sh), and the extension must not pull
# libstdc++ in. A second full build, so it is not part of `make test` nor CI.
LIBCXX_DIR := build/libcxx
LIBCXX_FLAGS := -stdlib=libc++
# Debian's libc++abi reads frames through LLVM's libunwind, but glibc ends a thread (as a
# finalizing interpreter ends a daemon thread) by an unwind of libgcc's, whose frames that
# libunwind cannot read: with libgcc_s first among the extension's libraries, the personality
# routine reads them through libgcc's own functions.
LIBCXX_LINK_FLAGS := $(LIBCXX_FLAGS) -Wl,--push-state,--no-as-needed,-lgcc_s,--pop-state
test-libcxx: setup
	@VENV=$(VENV_DIR) bash scripts/install_deps.sh clang libc++-dev libc++abi-dev
	@bash scripts/libcxx_simdjson.sh $(LIBCXX_DIR)/simdjson
	@PKG_CONFIG_PATH=$(CURDIR)/$(LIBCXX_DIR)/simdjson CC=clang CXX=clang++ cmake -S . -B $(LIBCXX_DIR) \
	  -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON -DCMAKE_CXX_FLAGS="$(LIBCXX_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(LIBCXX_LINK_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(LIBCXX_LINK_FLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$(LIBCXX_LINK_FLAGS)" \
	  -DKORVEL_PACKAGE_DIR=$(CURDIR)/$(LIBCXX_DIR)/python/korvel_sdk \
	  -DPython_EXECUTABLE=$(PY) > $(LIBCXX_DIR).configure.log 2>&1 || (cat $(LIBCXX_DIR).configure.log; exit 1)
	@cmake --build $(LIBCXX_DIR) -j $(JOBS) -- --no-print-directory
	@ldd $(LIBCXX_DIR)/python/korvel_sdk/_korvel_native*.so | grep -q 'libc++\.so' || \
	  { echo "the libc++ build does not link libc++"; exit 1; }
	@! ldd $(LIBCXX_DIR)/python/korvel_sdk/_korvel_native*.so | grep libstdc++ || \
	  { echo "the libc++ build links libstdc++"; exit 1; }
	KORVEL_BUILD_DIR=$(CURDIR)/$(LIBCXX_DIR) \
	  $(PY) -m pytest -q -p no:cacheprovider -o pythonpath="$(CURDIR)/$(LIBCXX_DIR)/python tests examples"

# libFuzzer harnesses over the core (fuzz/), each run for FUZZ_SECONDS; clang is installed by
# scripts/install_fuzz_deps.sh. The build is needed for the seeds made with our encoders.
FUZZ_SECONDS ?= 60
fuzz: setup build
	@VENV=$(VENV_DIR) bash scripts/install_fuzz_deps.sh
	PYTHON=$(PY) FUZZ_JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build dist python/korvel_sdk/*.so

# The house style of the C++ sources (.clang-format), with the clang-format pinned in
# requirements-dev.txt: `make format` rewrites them, `make lint` only checks (as make test does).
CXX_SOURCES = $(shell find native tests/native fuzz bench/native -name '*.cc' -o -name '*.h')
format: setup
	$(VENV_DIR)/bin/clang-format -i $(CXX_SOURCES)

lint: setup
	$(VENV_DIR)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)
