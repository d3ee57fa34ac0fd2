# The README's commands.  Each sets up the machine (idempotent), builds, then runs.
PY := /usr/bin/python3
BUILD := build
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)/$(BUILD)/python
export PYTHONDONTWRITEBYTECODE := 1

.PHONY: setup configure build demo plots test test-native test-python test-install bench clean

setup:
	@bash scripts/setup

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: setup build
	$(PY) scripts/demo.py $(DEMO_ARGS)

# The comparison plots, one PNG per figure kind, into docs/plots/.
plots: setup build
	OMP_NUM_THREADS=$${OMP_NUM_THREADS:-2} $(PY) scripts/plots.py $(PLOTS_ARGS)

test: setup build test-native test-python test-install

test-native:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	$(PY) -m pytest tests/python -q -p no:cacheprovider

# The installation check: a small synthesis of the example data that prints "Success!".
test-install:
	$(PY) -c "import pruvet; pruvet.smoke_synthesis()"

bench: setup build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf $(BUILD)
