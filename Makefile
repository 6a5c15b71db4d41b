# make example   set up, build, install and run the example
# make test      set up, build, install, check the native host calls and run the whole test suite
#                 (every dependency at its newest tested release on that Python)
# make test-lowest  the same wheel and suite in a second environment holding the lowest release
#                 of every dependency the ranges admit (on the lowest Python, the default one)
# make dev       development build into build/dev/pkg (PYTHONPATH=build/dev/pkg:standins)
# make bench     run the benchmarks against the installed package
# make asan      every module built with AddressSanitizer + UBSan, the whole suite run under them

# the Python whose environment a target sets up and runs in (make test PYTHON=python3.13);
# each Python keeps its own environment and wheel dir (the build dir is the wheel tag's)
PYTHON ?= python3
PYVER  := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
ifeq ($(PYVER),)
$(error PYTHON=$(PYTHON) does not run: pass an interpreter, e.g. PYTHON=python3.13)
endif
VENV   ?= .venv-$(PYVER)
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.deps-stamp
LOWEST ?= .venv-lowest
LPY    := $(LOWEST)/bin/python
WHEELS := build/wheel-$(PYVER)
# one test process more than cores: a test waiting on a subprocess leaves its core to another
# (on 2 cores, 3 processes run the suite 8% faster than 2)
JOBS   ?= $(shell echo $$(( $$(nproc) + 1 )))
# under the sanitizers a test process and the warm interpreters it starts hold up to about
# 2.8 GB (9 processes peaked at 22.4 of 23 GB, 7 at 19.8): one per 3 GB available, at most JOBS
SAN_JOBS = $(shell awk -v j=$(JOBS) '/^MemAvailable:/ { n = int($$2 / 3145728); print (n < 1 ? 1 : (n < j ? n : j)) }' /proc/meminfo)

# a clone in another folder still hits the compiler cache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps deps-lowest install test test-lowest example dev devtest bench asan clean

deps: $(STAMP)

deps-lowest: $(LOWEST)/.deps-stamp

$(STAMP): pyproject.toml tools/requirements.py
	sh tools/ensure-ccache.sh
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) tools/requirements.py > $(VENV)/requirements.txt
	$(PY) -m pip install -q --disable-pip-version-check -r $(VENV)/requirements.txt
	touch $@

$(LOWEST)/.deps-stamp: pyproject.toml tools/requirements.py
	test -x $(LPY) || $(PYTHON) -m venv $(LOWEST)
	$(LPY) tools/requirements.py --lowest > $(LOWEST)/requirements.txt
	$(LPY) -m pip install -q --disable-pip-version-check -r $(LOWEST)/requirements.txt
	touch $@

# one wheel (build dir build/<tag> kept between runs), installed into each environment:
# the modules link to no dependency's binary interface, only to CPython's
install: deps
	rm -rf $(WHEELS)
	$(PY) -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
	  --config-settings=build.verbose=false -w $(WHEELS) .
	$(PY) -m pip install -q --disable-pip-version-check --no-deps --force-reinstall $(WHEELS)/fenrix_libs-*.whl

# raw host calls in native code only with their reason (tools/check_host_calls.py), then the suite
test: install
	$(PY) tools/check_host_calls.py
	$(PY) -m pytest -n $(JOBS) -p no:cacheprovider tests

test-lowest: install $(LOWEST)/.deps-stamp
	$(LPY) -m pip install -q --disable-pip-version-check --no-deps --force-reinstall $(WHEELS)/fenrix_libs-*.whl
	$(LPY) -m pytest -n $(JOBS) -p no:cacheprovider tests

example: install
	PYTHONPATH=standins $(PY) examples/example.py

bench: install
	for f in benchmarks/bench_*.py; do PYTHONPATH=standins $(PY) $$f || exit 1; done

dev: deps
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DFX_INPLACE=ON -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > /dev/null
	$(VENV)/bin/cmake --build build/dev
	mkdir -p build/dev/pkg && cp -rsf $(CURDIR)/python/fenrix_libs build/dev/pkg/

devtest: dev
	$(PY) tools/check_host_calls.py
	PYTHONPATH=build/dev/pkg:standins $(PY) -m pytest -n $(JOBS) -p no:cacheprovider tests

# In-place build in its own build dir (kept between runs, ccache). Python objects go through
# malloc (PYTHONMALLOC) so that the sanitizer sees them; the host interpreter is not
# instrumented, so libasan is preloaded (with libstdc++, whose exception throw it must find
# at start) and leak detection is off (the interpreter keeps its own objects alive on
# purpose). Reports go to build/asan/reports and are printed when the suite fails.
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
asan: deps
	sh tools/ensure-asan.sh
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DFX_INPLACE=ON \
	  -DCMAKE_BUILD_TYPE=Release -DFX_OPT=-O0 -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > /dev/null
	$(VENV)/bin/cmake --build build/asan
	mkdir -p build/asan/pkg && cp -rsf $(CURDIR)/python/fenrix_libs build/asan/pkg/
	rm -rf build/asan/reports && mkdir -p build/asan/reports
	LD_PRELOAD="$$($${CXX:-c++} -print-file-name=libasan.so) $$($${CXX:-c++} -print-file-name=libstdc++.so)" \
	  PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:log_path=$(CURDIR)/build/asan/reports/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/build/asan/reports/ubsan \
	  PYTHONPATH=build/asan/pkg:standins $(PY) -m pytest -n $(SAN_JOBS) -p no:cacheprovider tests \
	  || { cat build/asan/reports/* 2>/dev/null; exit 1; }
	@if ls build/asan/reports/* >/dev/null 2>&1; then cat build/asan/reports/*; exit 1; fi

clean:
	rm -rf build
	find python -name '*.so' -delete
