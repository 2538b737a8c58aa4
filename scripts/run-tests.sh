#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite three times: in the
# normal build, under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
#   scripts/run-tests.sh            all three builds
#   scripts/run-tests.sh normal     only the normal build (also: asan, tsan)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(normal asan tsan)

run_build() {
  local name=$1 dir flags
  case "$name" in
    normal) dir=build;      flags=() ;;
    asan)   dir=build-asan; flags=(-DVELTRIX_ASAN=ON -DVELTRIX_BUILD_BENCHMARKS=OFF) ;;
    tsan)   dir=build-tsan; flags=(-DVELTRIX_TSAN=ON -DVELTRIX_BUILD_BENCHMARKS=OFF) ;;
    *) echo "unknown build: $name" >&2; exit 2 ;;
  esac
  echo "=== $name build ($dir) ==="
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "=== $name build passed in $((SECONDS - start)) s ==="
}

for b in "${builds[@]}"; do run_build "$b"; done
