# `make demo` and `make test` each set up everything on a fresh Debian 12 machine:
# the Debian packages the build needs, a virtual environment with the Python
# tools, and the package itself (rebuilt incrementally whenever a source changes).

PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
# gdb gives the fuzz tests the native stack of a crash, to tell ours from HDF5's.
# python3-dev and python3-venv: the module's build and the virtual environment
# (a minimal Debian has neither).
APT_PACKAGES := g++ make python3-dev python3-venv libhdf5-dev gemmi-dev libdeflate-dev gdb
# The viewer's tests (and the demo's viewer session) drive its page in a real
# browser.  Where these cannot be installed, those tests are skipped, each
# saying why, and everything else runs.
BROWSER_PACKAGES := chromium chromium-driver
BUILD_TOOLS := "scikit-build-core>=0.10" "nanobind>=2.2" "cmake>=3.20" ninja
SOURCES := $(shell find src python -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml

.PHONY: demo pictures test test-asan asan-build fuzz bench docs install system-deps browser-deps clean \
	test-debian13 stress wheel

# The demo's pictures go to build/demo, so a run leaves the work tree as it was;
# `make pictures` draws the README's copies in docs/.
demo: $(VENV)/.installed browser-deps
	$(VPY) examples/demo.py --out build/demo

pictures: $(VENV)/.installed browser-deps
	$(VPY) examples/demo.py --out docs

test: $(VENV)/.installed $(VENV)/.torch browser-deps
	$(VPY) -m pytest -q

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer in its own
# build folder, and the whole suite run against it.  The interpreter itself is not
# instrumented, so the sanitizer runtimes are preloaded and leak checks (CPython
# keeps its objects at exit) are off.
ASAN_BUILD := build/asan
ASAN_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONPATH=$(ASAN_BUILD)/pkg

test-asan: asan-build
	$(ASAN_ENV) $(VPY) -m pytest -q -p no:cacheprovider

asan-build: $(VENV)/.installed
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEKBASE_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -Dnanobind_DIR=$$($(VPY) -m nanobind --cmake_dir) > /dev/null
	$(VENV)/bin/cmake --build $(ASAN_BUILD)
	rm -rf $(ASAN_BUILD)/pkg && mkdir -p $(ASAN_BUILD)/pkg && cp -r python/vekbase $(ASAN_BUILD)/pkg/
	cp $(ASAN_BUILD)/_vekbase*.so $(ASAN_BUILD)/pkg/vekbase/
	$(ASAN_ENV) $(VPY) -c "import vekbase._vekbase as m, sys; assert m.__file__.startswith('$(abspath $(ASAN_BUILD))'), m.__file__"

# The full reliability runs, not part of `make test` (which runs a short seeded
# share of each): 10,000 mutated files read by every reader (a crash is located
# by reading the file again under the sanitizer build), 5,000 fuzzed calls, and
# 150 kills of every writer on each kind of temporary (3,000 in all) while it
# overwrites a file.
FUZZ_CASES ?= 10000
FUZZ_SEED ?= 2
# Functions with few distinct arguments run out of new calls early, so a little
# more is asked for to make at least 5,000.
FUZZ_CALLS ?= 5500
FUZZ_KILLS ?= 150
# A folder that keeps the crashing files of the run (to try them elsewhere, for
# example with `vekbase check` under another HDF5).
FUZZ_KEEP ?=

fuzz: asan-build
	cd tests && ../$(VPY) fuzz_files.py --cases $(FUZZ_CASES) --seed $(FUZZ_SEED) $(if $(FUZZ_KEEP),--keep $(abspath $(FUZZ_KEEP)))
	VEKBASE_FUZZ_CALLS=$(FUZZ_CALLS) VEKBASE_KILL_RUNS=$(FUZZ_KILLS) $(VPY) -m pytest -q -s -p no:cacheprovider \
	  tests/test_fuzz_calls.py tests/test_interrupted_writes.py

# The build and the whole suite in a Debian 13 root made with debootstrap (HDF5
# 1.14, the next Debian's compiler and Python); not part of CI, needs root.
# DEBIAN13_TARGETS picks other targets to run there (for example "test test-asan").
DEBIAN13_TARGETS ?= test
test-debian13:
	tools/test-debian13.sh $(DEBIAN13_TARGETS)

# `make test` in a fresh clone of HEAD, five times beside one busy process per
# CPU and twice on two CPUs (taskset); the first failure stops it.  Not part of CI.
stress:
	tools/stress-test.sh

# The wheel a user's `pip install .` builds: in an isolated build environment,
# checked for the type stubs and installed into a new environment of its own.
WHEEL_DIR := build/wheel

wheel: $(VENV)/.tools
	rm -rf $(WHEEL_DIR)
	$(VPY) -m pip wheel -q --no-deps -w $(WHEEL_DIR) .
	$(VPY) tools/check-wheel.py $(WHEEL_DIR)

# Each part prints the machine it ran on (CPUs, threads, load average); the
# scaling part times every kernel on 1, 2, 4, 8 and all threads, then beside one
# busy process per CPU.
bench: $(VENV)/.installed $(VENV)/.torch
	$(VPY) bench/run.py
	$(VPY) bench/scaling.py
	$(VPY) bench/lazy_memory.py
	$(VPY) bench/layer_overhead.py
	$(VPY) bench/interop.py
	$(VPY) bench/training.py
	$(VPY) bench/models.py

# The API reference of the public names, from their docstrings; any Sphinx
# warning fails the build.  Sphinx is a tool of this target only.
DOCS_OUT := build/docs/html

docs: $(VENV)/.installed $(VENV)/.docs-tools $(VENV)/.torch
	rm -rf $(DOCS_OUT)
	$(VPY) -m sphinx -W --keep-going -q -b html docs/api $(DOCS_OUT)
	@echo "API reference: $(DOCS_OUT)/index.html"

$(VENV)/.docs-tools: $(VENV)/.tools
	$(VPY) -m pip install -q sphinx
	touch $@

# PyTorch's CPU build (the `torch` extra), for the tests of vekbase.torch only.
# Where it cannot be had those tests are skipped, saying why.
$(VENV)/.torch: $(VENV)/.tools
	$(VPY) -m pip install -q "torch==2.13.0" || echo "PyTorch could not be installed: the tests of vekbase.torch are skipped"
	touch $@

install: $(VENV)/.installed

# Sets the shell's $missing to those of the Debian packages $(1) not installed.
find_missing = missing=""; for p in $(1); do \
  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
  done

system-deps:
	@$(call find_missing,$(APT_PACKAGES)); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" -ne 0 ]; then \
	    echo "Missing Debian packages:$$missing"; \
	    echo "Run as root, or install them first: sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	  echo "Installing Debian packages:$$missing"; \
	  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi

browser-deps:
	@$(call find_missing,$(BROWSER_PACKAGES)); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then \
	    echo "Installing Debian packages:$$missing"; \
	    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing || \
	      echo "NOTE: could not install$$missing: the viewer's browser tests will be skipped"; \
	  else \
	    echo "NOTE: missing Debian packages$$missing (install them as root: apt-get install -y$$missing);"; \
	    echo "      the viewer's browser tests will be skipped"; \
	  fi; \
	fi

$(VENV)/.tools: pyproject.toml | system-deps
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(BUILD_TOOLS) numpy scipy h5py pytest hypothesis mypy matplotlib tqdm "dask[distributed]" \
	  bokeh selenium xarray "zarr>=3" tifffile h5netcdf pillow safetensors threadpoolctl
	touch $@

# Built without isolation so the persistent build directory is reused and only
# changed sources are recompiled.  The folder is make's own: `pip install .`
# builds in build/<wheel tag> inside an isolated environment whose paths change
# on every run, so each of its builds configures that folder from scratch, and
# sharing one folder would make each side undo the other's build.
MAKE_BUILD := build/make

$(VENV)/.installed: $(VENV)/.tools $(SOURCES) | system-deps
	$(VPY) -m pip install -q --no-build-isolation --no-deps -C build-dir=$(MAKE_BUILD) .
	touch $@

clean:
	rm -rf build $(VENV)
