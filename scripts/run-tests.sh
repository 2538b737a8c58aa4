#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite three times: in the
# normal build (through CTest, one process per test), under AddressSanitizer +
# UndefinedBehaviorSanitizer, and under ThreadSanitizer (the test binary in a few shards,
# each running its share of the tests in one process: a sanitized process is slow to start).
# A fourth stage builds the fuzz programs and runs each briefly (scripts/run-fuzz.sh), so
# that an input that crashes one of the readers fails the run.
#   scripts/run-tests.sh            all four stages
#   scripts/run-tests.sh normal     only the normal build (also: asan, tsan, fuzz)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(normal asan tsan fuzz)
# Seconds each fuzz program runs in the fuzz stage.
fuzz_seconds=25

# Runs the test binary of build folder $1 in $jobs shards; prints a failing shard's output.
run_shards() {
  local dir=$1 logs status=0 pids=() i
  logs=$(mktemp -d)
  for ((i = 0; i < jobs; i++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i "$dir/tests/veltrix_tester_tests" \
      >"$logs/shard-$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < jobs; i++)); do
    if ! wait "${pids[$i]}"; then
      status=1
      echo "--- shard $i failed:"
      grep -E '^\[  FAILED  \]|^(==|WARNING: ThreadSanitizer|SUMMARY)' "$logs/shard-$i.log" | head -40
      tail -n 80 "$logs/shard-$i.log"
    else
      grep -E '^\[  PASSED  \]' "$logs/shard-$i.log" | sed "s/^/shard $i: /"
    fi
  done
  rm -rf "$logs"
  return $status
}

run_build() {
  local name=$1 dir flags
  if [ "$name" = fuzz ]; then
    echo "=== fuzz stage ==="
    local start=$SECONDS
    bash scripts/run-fuzz.sh "$fuzz_seconds"
    echo "=== fuzz stage passed in $((SECONDS - start)) s ==="
    return
  fi
  case "$name" in
    # -O2 without debug information: the same code as the default build type, in half the time.
    normal) dir=build;      flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG") ;;
    asan)   dir=build-asan; flags=(-DVELTRIX_ASAN=ON -DVELTRIX_BUILD_BENCHMARKS=OFF) ;;
    tsan)   dir=build-tsan; flags=(-DVELTRIX_TSAN=ON -DVELTRIX_BUILD_BENCHMARKS=OFF) ;;
    *) echo "unknown build: $name" >&2; exit 2 ;;
  esac
  echo "=== $name build ($dir) ==="
  local start=$SECONDS
  # Warnings are errors here, so that CI keeps them at zero.
  cmake -S . -B "$dir" -G Ninja -DVELTRIX_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  if [ "$name" = normal ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  else
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
      TSAN_OPTIONS=second_deadlock_stack=1 run_shards "$dir"
  fi
  echo "=== $name build passed in $((SECONDS - start)) s ==="
}

for b in "${builds[@]}"; do run_build "$b"; done
