#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS. Seeds: the
# committed corpus in fuzz/corpus/<target>, the inputs that once crashed in
# fuzz/regressions/<target>, the example scenes and meshes, and the scene
# and mesh files of the tests. New inputs collect in
# build/fuzz/corpus/<target>; a crash leaves its input in
# build/fuzz/artifacts/ and fails the run. scene_text, the quick scene
# parse against protobuf's parser alone, takes the scene target's seeds and
# dictionary.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-2}
FUZZ_BUILD=${FUZZ_BUILD:-build/fuzz}
TARGETS=${FUZZ_TARGETS:-scene scene_text obj}
if [ -z "${GENERATOR:-}" ]; then
  GENERATOR="Unix Makefiles"
  command -v ninja >/dev/null 2>&1 && GENERATOR=Ninja
fi

# The fuzzer and sanitizer runtimes come apart from clang in Debian, in the
# package named for clang's major version: libclang-rt-<major>-dev. Whether
# they are there is told by linking a fuzz target.
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ is not on PATH: make fuzz installs Debian's clang" >&2
  exit 1
fi
can_link_fuzzer() {
  local dir
  dir=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$dir/probe.cc"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cc" -o "$dir/probe" >"$dir/log" 2>&1
  local status=$?
  [ $status -eq 0 ] || cp "$dir/log" "$FUZZ_BUILD/clang-probe.log"
  rm -rf "$dir"
  return $status
}
mkdir -p "$FUZZ_BUILD"
if ! can_link_fuzzer; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  echo "clang $major cannot link a fuzz target; installing its runtime libclang-rt-$major-dev"
  bash tools/install_deps.sh --debian-only "libclang-rt-$major-dev"
  if ! can_link_fuzzer; then
    cat "$FUZZ_BUILD/clang-probe.log" >&2
    echo "clang $major still cannot link a fuzz target (log above)" >&2
    exit 1
  fi
fi

# Configured on every run, the project's options set anew.
cmake -S . -B "$FUZZ_BUILD" -G "$GENERATOR" -U 'GLIMRA_*' \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
  -DGLIMRA_BUILD_MODULE=OFF -DGLIMRA_BUILD_TESTS=OFF \
  -DGLIMRA_BUILD_FUZZERS=ON -DGLIMRA_SANITIZE=address,undefined >/dev/null
cmake --build "$FUZZ_BUILD" -j "$JOBS"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Copies the seed files of one target. Large files are cut to their first
# 8 KiB of whole lines (the longest input the fuzzers try): big inputs slow
# every run and add little.
gather_seeds() {
  local kind=${1%_text} dest=$2 pattern
  rm -rf "$dest"
  mkdir -p "$dest"
  cp fuzz/corpus/"$kind"/* "$dest"/
  # Inputs that once crashed are replayed first, under clang's sanitizers.
  if [ -d fuzz/regressions/"$kind" ]; then
    cp fuzz/regressions/"$kind"/* "$dest"/
  fi
  case $kind in
    scene) pattern='*.textproto' ;;
    obj) pattern='*.obj' ;;
  esac
  local dir file
  for dir in examples obj tests bench; do
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' file; do
      local name="$dest/$(echo "$file" | tr '/' '_')"
      if [ "$(stat -c %s "$file")" -gt 8192 ]; then
        head -c 8192 "$file" | sed '$d' >"$name"  # drop the cut line
      else
        cp "$file" "$name"
      fi
    done < <(find "$dir" -type f -name "$pattern" -print0)
  done
}

summary=()
for target in $TARGETS; do
  corpus="$FUZZ_BUILD/corpus/$target"
  seeds="$FUZZ_BUILD/seeds/$target"
  log="$FUZZ_BUILD/$target.log"
  mkdir -p "$corpus" "$FUZZ_BUILD/artifacts"
  gather_seeds "$target" "$seeds"
  echo "== fuzzing $target for ${FUZZ_SECONDS} s ($(ls "$seeds" | wc -l) seeds)"
  set +e
  "$FUZZ_BUILD/${target}_fuzzer" "$corpus" "$seeds" \
    -dict="fuzz/${target%_text}.dict" -max_total_time="$FUZZ_SECONDS" \
    -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$PWD/$FUZZ_BUILD/artifacts/$target-" \
    -print_final_stats=1 >"$log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz target $target failed (exit $status); the input is in $FUZZ_BUILD/artifacts/" >&2
    echo "fuzz: ${#summary[@]} passed, 1 failed"
    exit 1
  fi
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(echo "$done_line" | grep -oE 'cov: [0-9]+' | grep -oE '[0-9]+')
  ft=$(echo "$done_line" | grep -oE 'ft: [0-9]+' | grep -oE '[0-9]+')
  corp=$(echo "$done_line" | grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' | cut -d' ' -f2)
  summary+=("$target: $execs executions in ${FUZZ_SECONDS} s, cov: $cov ft: $ft, corpus $corp, no crash")
done
echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
echo "fuzz: ${#summary[@]} passed, 0 failed"
