# make demo   install what is missing, build, write and render the example scene
# make test   install what is missing, build, run the C++ and Python tests
# make bench  render the benchmark scenes and print the timing table
# make sanitize  the C++ tests under ASan + UBSan, the threaded ones under TSan
# make fuzz   the scene and .obj fuzz targets, FUZZ_SECONDS each (clang)
# make soak   hundreds of renders in one process: same pictures, flat memory
# make bench-farm  render_many on a local Dask cluster against a plain loop

PYTHON ?= python3
CPP_BUILD := build/cpp
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps module cpp test cpp-test py-test demo showcase duck bench clean
.PHONY: sanitize fuzz soak bench-farm

all: module

deps:
	@PYTHON=$(PYTHON) bash tools/install_deps.sh

# The extension module, built by pip into the interpreter that runs it.
module: deps
	$(PYTHON) -m pip install --no-build-isolation --no-deps -q .

# The core library and its C++ tests, without Python.
cpp: deps
	@if [ -f $(CPP_BUILD)/CMakeCache.txt ]; then \
	  cmake -S . -B $(CPP_BUILD) -DGLIMRA_BUILD_MODULE=OFF -DGLIMRA_BUILD_TESTS=ON >/dev/null; \
	else \
	  cmake -S . -B $(CPP_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release \
	    -DGLIMRA_BUILD_MODULE=OFF -DGLIMRA_BUILD_TESTS=ON; fi
	cmake --build $(CPP_BUILD) -j $(JOBS)

cpp-test: cpp
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

py-test: module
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
	$(PYTHON) tools/make_duck.py

# Meshes and pictures go to build/bench; the driver fails when the tree
# search and the plain search render different pictures.
bench: cpp
	cmake -S . -B $(CPP_BUILD) -DGLIMRA_BUILD_BENCH=ON >/dev/null
	cmake --build $(CPP_BUILD) -j $(JOBS) --target glimra_bench
	mkdir -p build/bench
	cd build/bench && ../cpp/glimra_bench $(CURDIR)

# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer (all of
# them, in build/asan) and ThreadSanitizer (the threaded code, build/tsan).
sanitize: deps
	JOBS=$(JOBS) bash tools/sanitize.sh

# libFuzzer targets for scene text and .obj text, built with clang in
# build/fuzz; clang and its runtime are installed only for this target.
FUZZ_SECONDS ?= 60
fuzz:
	@PYTHON=$(PYTHON) bash tools/install_deps.sh clang libclang-rt-14-dev
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash tools/fuzz.sh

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
