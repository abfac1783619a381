# make demo   install what is missing, build, write and render the example scene
# make test   install what is missing, build, run the C++ and Python tests
# make bench  render the benchmark scenes, print the timing table and compare it
#             with the last run's (kept in build/bench)
# make sanitize  the C++ tests under ASan + UBSan, the threaded ones under TSan
# make fuzz   the scene, scene text and .obj fuzz targets, FUZZ_SECONDS each (clang)
# make soak   hundreds of renders in one process: same pictures, flat memory
# make bench-farm  render_many on a local Dask cluster against a plain loop
# make wheel  a self-contained manylinux wheel in dist/ (libprotobuf inside)
# make wheel-test  that wheel in a fresh venv, without the system's libraries
# make source-test  `pip install .` with only a compiler and Python (slow: by hand)

PYTHON ?= python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The Python side runs in the project virtual environment VENV, made from
# PYTHON on first use, when PYTHON is externally managed (Debian's python3,
# where pip refuses to install); otherwise in PYTHON itself. USE_VENV=yes or
# no forces either. From here on $(PYTHON) names the interpreter that builds
# and runs glimra (see tools/pick_python.sh).
VENV ?= $(CURDIR)/.venv
USE_VENV ?= auto
BASE_PYTHON := $(PYTHON)
override PYTHON := $(shell PYTHON='$(BASE_PYTHON)' VENV='$(VENV)' USE_VENV='$(USE_VENV)' \
  bash tools/pick_python.sh)
# The venv's module builds apart: an interpreter switch would rebuild it all.
MODULE_BUILD_DIR = $(if $(filter $(VENV)/bin/python,$(PYTHON)),--config-settings=build-dir=build/venv-{wheel_tag})
INSTALL_DEPS = PYTHON='$(BASE_PYTHON)' VENV='$(VENV)' USE_VENV='$(USE_VENV)' bash tools/install_deps.sh

# CMake generator of the C++ builds: Ninja when it is on PATH, else Unix
# Makefiles. Each generator builds in its own folder, as CMake cannot switch
# the generator of an existing one: make cpp-test GENERATOR="Unix Makefiles".
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
CPP_BUILD ?= build/cpp-$(subst $(eval) ,-,$(GENERATOR))
BENCH_BUILD ?= build/bench-$(subst $(eval) ,-,$(GENERATOR))
# Each build configures again with all of its settings: the project's own
# options are dropped from the cache (-U) and set anew, so a changed flag
# takes effect, and one given once does not stick, without make clean.
# CMAKE_ARGS adds settings, e.g. CMAKE_ARGS=-DGLIMRA_SANITIZE=address.
CMAKE_ARGS ?=
CONFIGURE = cmake -S . -G "$(GENERATOR)" -U 'GLIMRA_*' -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS=$(CXXFLAGS)" -DGLIMRA_BUILD_MODULE=OFF $(CMAKE_ARGS)

.PHONY: all deps cpp-deps test-deps module cpp test cpp-test py-test demo showcase duck bench clean
.PHONY: sanitize fuzz soak bench-farm wheel wheel-test source-test

all: module

deps:
	@$(INSTALL_DEPS)

# The C++ builds need Debian's packages only.
cpp-deps:
	@$(INSTALL_DEPS) --debian-only $(if $(filter Ninja,$(GENERATOR)),ninja-build)

# What the Python tests need besides the project: tools/requirements-test.txt,
# and Debian's Chromium with its driver for the browser tests of glimra serve.
test-deps: deps
	@$(INSTALL_DEPS) -r tools/requirements-test.txt chromium chromium-driver

# The extension module, built by pip into the interpreter that runs it, with
# the project's declared dependencies.
module: deps
	$(PYTHON) -m pip install --no-build-isolation -q $(MODULE_BUILD_DIR) .

# The wheel packs the module from the build folder of `make module`, so
# nothing is compiled twice; auditwheel grafts libprotobuf into it.
WHEEL_DIR ?= dist
wheel: deps
	@$(INSTALL_DEPS) -r tools/requirements-wheel.txt
	PYTHON='$(PYTHON)' WHEEL_DIR='$(WHEEL_DIR)' bash tools/build_wheel.sh $(MODULE_BUILD_DIR)

# The wheel installed into a fresh venv renders, with the system's protobuf,
# Eigen, stb and compilers hidden, the bytes of the source build (the module).
wheel-test: module wheel test-deps
	GLIMRA_WHEEL_DIR='$(WHEEL_DIR)' $(PYTHON) -m pytest -q tests/wheel

# `pip install .` of a clean copy of the tree where the system's protobuf,
# Eigen, stb, cmake and ninja are hidden: pip brings the build tools, the
# build takes protobuf and stb from third_party; its pictures must be the
# module's bytes. Compiles protobuf (a quarter of an hour on two cores), so
# it is not part of make test nor CI.
source-test: module test-deps
	$(PYTHON) -m pytest -q tests/source

# The core library and its C++ tests, without Python.
cpp: cpp-deps
	$(CONFIGURE) -B $(CPP_BUILD) -DGLIMRA_BUILD_TESTS=ON -DGLIMRA_BUILD_BENCH=OFF >/dev/null
	cmake --build $(CPP_BUILD) -j $(JOBS)

cpp-test: cpp
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

py-test: module test-deps
	$(PYTHON) -m pytest -q tests/python

test: cpp-test py-test

# Example scenes are rendered from examples/, so that their ../proto and
# ../obj paths resolve.
demo: module
	cd examples && $(PYTHON) -c "import glimra; \
	  glimra.GenerateExample('example.textproto'); \
	  glimra.RenderScene('example.textproto')"
	@echo "The picture is $(CURDIR)/examples/GeneratedSceneImg.png"

showcase: module
	cd examples && $(PYTHON) -c "import glimra; glimra.RenderScene('showcase.textproto')"
	@echo "The picture is $(CURDIR)/examples/showcase.png"

# Rewrites obj/duck.obj from its generator.
duck:
	$(BASE_PYTHON) tools/make_duck.py

# Meshes and pictures go to build/bench; the driver fails when the tree
# search and the plain search render different pictures, the PNG driver
# when the encoder's bytes differ from stb's.
bench: cpp-deps module
	$(CONFIGURE) -B $(BENCH_BUILD) -DGLIMRA_BUILD_TESTS=OFF -DGLIMRA_BUILD_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target glimra_bench glimra_png_bench
	mkdir -p build/bench
	cd build/bench && $(CURDIR)/$(BENCH_BUILD)/glimra_bench $(CURDIR) --label "$$(git -C $(CURDIR) describe --always --dirty 2>/dev/null || echo unknown)"
	cd build/bench && $(CURDIR)/$(BENCH_BUILD)/glimra_png_bench $(CURDIR)
	cd build/bench && $(PYTHON) $(CURDIR)/bench/kit_bench.py $(CURDIR)

# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer (all of
# them, in build/asan) and ThreadSanitizer (the threaded code, build/tsan).
sanitize: cpp-deps
	JOBS=$(JOBS) GENERATOR="$(GENERATOR)" bash tools/sanitize.sh

# libFuzzer targets for scene text and .obj text, built with clang in
# build/fuzz; clang (the machine's default version) and its runtime are
# installed only for this target.
FUZZ_SECONDS ?= 60
fuzz:
	@bash tools/install_deps.sh --debian-only clang
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) GENERATOR="$(GENERATOR)" bash tools/fuzz.sh

# glimrakit.farm against a plain loop of renders: 200 small scenes on a local
# cluster, and the overhead per task; kept out of make test and CI.
bench-farm: module
	@$(PYTHON) -c "import distributed" 2>/dev/null || $(PYTHON) -m pip install -q "dask[distributed]"
	$(PYTHON) bench/farm_bench.py

# Random small scenes rendered a few hundred times through the module in one
# process; kept out of make test and CI. Options: SOAK_ARGS="--renders 600".
SOAK_ARGS ?=
soak: module
	$(PYTHON) tools/soak.py $(SOAK_ARGS)

clean:
	rm -rf build
