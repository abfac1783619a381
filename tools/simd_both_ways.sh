#!/usr/bin/env bash
# Builds the C++ tests and the module twice: with the native four-wide code
# (SSE on x86-64) and with the plain C++ one (GLIMRA_PORTABLE_SIMD=ON). Runs
# the C++ tests of both builds, then renders the same scenes with both
# modules and requires the same bytes (tools/simd_scenes.py).
#
#   tools/simd_both_ways.sh        builds in build/simd-native, build/simd-portable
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

for mode in native portable; do
  dir="$ROOT/build/simd-$mode"
  portable=OFF
  if [ "$mode" = portable ]; then portable=ON; fi
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$dir" -DGLIMRA_PORTABLE_SIMD=$portable >/dev/null
  else
    cmake -S "$ROOT" -B "$dir" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DGLIMRA_BUILD_TESTS=ON -DGLIMRA_BUILD_MODULE=ON \
      -DGLIMRA_PORTABLE_SIMD=$portable -Dpybind11_DIR="$PYBIND11_DIR" \
      -DPython_EXECUTABLE="$PYTHON_PATH" >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
done

"$PYTHON" "$ROOT/tools/simd_scenes.py" --source "$ROOT" \
  --work "$ROOT/build/simd-scenes" "$ROOT/build/simd-native" "$ROOT/build/simd-portable"
