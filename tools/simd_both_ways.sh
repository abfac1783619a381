#!/usr/bin/env bash
# Builds the C++ tests and the module three ways: with the native code
# (eight-wide tree nodes where the processor has AVX2, SSE four-wide
# tests), without the eight-wide nodes (GLIMRA_WIDE_NODES=OFF), and with the
# plain C++ four-wide code (GLIMRA_PORTABLE_SIMD=ON). Runs the C++ tests of
# the native and plain builds (the native one's walk both node widths),
# then renders the same scenes with all three modules and requires the same
# bytes (tools/simd_scenes.py).
#
#   tools/simd_both_ways.sh   builds in build/simd-native, build/simd-four,
#                             build/simd-portable
#
# PYTHON picks the interpreter the modules are built for (its project venv
# where make test uses one, as tools/pick_python.sh decides); JOBS the build
# and test parallelism.
set -euo pipefail

JOBS=${JOBS:-2}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# The interpreter make test builds for: PYTHON, or the project's venv.
PYTHON=$(cd "$ROOT" && PYTHON=${PYTHON:-python3} bash tools/pick_python.sh)
GENERATOR=()
if command -v ninja >/dev/null 2>&1; then GENERATOR=(-G Ninja); fi
PYBIND11_DIR=$("$PYTHON" -m pybind11 --cmakedir)
PYTHON_PATH=$(command -v "$PYTHON")

for mode in native four portable; do
  dir="$ROOT/build/simd-$mode"
  portable=OFF
  wide=ON
  tests=ON
  if [ "$mode" = portable ]; then portable=ON; fi
  # The four-wide SSE path is tested beside the eight-wide one in the
  # native build: here only the module, for its pictures.
  if [ "$mode" = four ]; then wide=OFF; tests=OFF; fi
  options=(-DGLIMRA_PORTABLE_SIMD=$portable -DGLIMRA_WIDE_NODES=$wide
           -DGLIMRA_BUILD_TESTS=$tests)
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$dir" "${options[@]}" >/dev/null
  else
    cmake -S "$ROOT" -B "$dir" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DGLIMRA_BUILD_MODULE=ON "${options[@]}" \
      -Dpybind11_DIR="$PYBIND11_DIR" -DPython_EXECUTABLE="$PYTHON_PATH" \
      >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS"
  if [ "$tests" = ON ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
  fi
done

"$PYTHON" "$ROOT/tools/simd_scenes.py" --source "$ROOT" \
  --work "$ROOT/build/simd-scenes" "$ROOT/build/simd-native" \
  "$ROOT/build/simd-four" "$ROOT/build/simd-portable"
