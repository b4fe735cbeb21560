# Entry points: `make demo` sets everything up and runs the walk through one captured
# exchange; `make test` sets everything up and runs the test suite.
PYTHON ?= python3
BUILD_DIR ?= build/dev
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)/python$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: setup build test demo bench wheel sanitize clean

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

clean:
	rm -rf build dist python/korvel_sdk/*.so
