#!/usr/bin/env bash
# Builds the core library and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; builds them again with
# ThreadSanitizer and runs the tests of the code that runs on several
# threads (the thread pool, the render driver and its cancellation, the
# shape blocks and the tree's parallel build). Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-2}
ASAN_BUILD=${ASAN_BUILD:-build/asan}
TSAN_BUILD=${TSAN_BUILD:-build/tsan}
# gtest filter of the tests that exercise threads: any test or suite named
# for threads joins by its name, beside the parallel-for and the renders.
TSAN_TESTS=${TSAN_TESTS:-*Thread*:ParallelFor*:RenderPixels*:RenderCancel*:BvhParallelBuild*}
if [ -z "${GENERATOR:-}" ]; then
  GENERATOR="Unix Makefiles"
  command -v ninja >/dev/null 2>&1 && GENERATOR=Ninja
fi
GENERATOR=(-G "$GENERATOR")

# -O1 keeps the tests quick and the stacks readable; no NDEBUG, so Eigen's
# and the standard library's own checks stay on. Configured on every run, the
# project's options set anew, so changed settings take effect.
configure() {
  local dir=$1 sanitizers=$2 extra_flags=$3
  cmake -S . -B "$dir" "${GENERATOR[@]}" -U 'GLIMRA_*' -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g $extra_flags" \
    -DGLIMRA_BUILD_MODULE=OFF -DGLIMRA_BUILD_TESTS=ON \
    "-DGLIMRA_SANITIZE=$sanitizers" >/dev/null
}

# allocator_may_return_null: a picture too large to allocate must surface as
# std::bad_alloc, as it does without the sanitizer, not as a sanitizer abort.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all C++ tests"
configure "$ASAN_BUILD" address,undefined -D_GLIBCXX_ASSERTIONS
cmake --build "$ASAN_BUILD" -j "$JOBS"
ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS" --no-tests=error

echo "== ThreadSanitizer: $TSAN_TESTS"
configure "$TSAN_BUILD" thread ""
cmake --build "$TSAN_BUILD" -j "$JOBS" --target glimra_tests
# Some kernels place memory where this runtime cannot map its shadow; the
# program then dies at start with "unexpected memory mapping". Running it
# without address randomisation avoids that.
run_tsan=("$TSAN_BUILD/glimra_tests")
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  run_tsan=(setarch "$(uname -m)" -R "${run_tsan[@]}")
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
"${run_tsan[@]}" --gtest_filter="$TSAN_TESTS" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "ThreadSanitizer run failed (exit $status)" >&2
  exit "$status"
fi
if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* test' "$log"; then
  echo "ThreadSanitizer run selected no test with filter $TSAN_TESTS" >&2
  exit 1
fi
echo "Sanitizer runs clean"
