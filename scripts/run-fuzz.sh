#!/usr/bin/env bash
# Builds the fuzz programs (clang, libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for a bounded time, starting from its seed inputs in
# fuzz/corpus/<name>/ (and fuzz/<name>.dict when present). Fails when any program finds a
# crash, a leak, a time-out or an excess of memory; the input that caused it is kept and its
# path printed. Runs as many programs at once as there are cores.
#   scripts/run-fuzz.sh                   every program for 25 s
#   scripts/run-fuzz.sh 600               every program for 10 minutes
#   scripts/run-fuzz.sh 600 literal       only fuzz/literal_fuzzer.cpp, for 10 minutes
# Environment: FUZZ_FLAGS adds libFuzzer flags to every run (e.g. FUZZ_FLAGS=-max_len=65536).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-25}
shift || true
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/run-fuzz.sh [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzzer.cpp; do
    name=$(basename "$source" _fuzzer.cpp)
    targets+=("$name")
  done
fi
for name in "${targets[@]}"; do
  if [ ! -f "fuzz/${name}_fuzzer.cpp" ]; then
    echo "run-fuzz: no fuzz program named $name (fuzz/${name}_fuzzer.cpp)" >&2
    exit 2
  fi
done

dir=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
echo "=== fuzz build ($dir) ==="
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVELTRIX_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE= "${launcher[@]}" >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
build_targets=()
for name in "${targets[@]}"; do build_targets+=("${name}_fuzzer"); done
cmake --build "$dir" -j "$jobs" --target "${build_targets[@]}"

# Inputs that failed are kept here (emptied at each run); everything else is temporary.
artifacts=$root/$dir/fuzz-artifacts
rm -rf "$artifacts"
mkdir -p "$artifacts"
scratch_parent=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_parent=/dev/shm
work=$(mktemp -d "$scratch_parent/veltrix-fuzz-run.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Runs program $1 for $seconds seconds; its output goes to $work/$1.log.
run_one() {
  local name=$1 flags=()
  mkdir -p "$work/$name/corpus" "$work/$name/tmp" "$artifacts/$name"
  local seeds=()
  [ -f "fuzz/$name.dict" ] && flags+=("-dict=fuzz/$name.dict")
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  # Inputs up to 4 KiB, 2 GiB of memory, 10 s per input; the wall-clock bound also covers a
  # program that hangs outside an input.
  # shellcheck disable=SC2086
  TMPDIR="$work/$name/tmp" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout --kill-after=10 $((seconds * 2 + 120)) \
    "$dir/fuzz/${name}_fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/$name/" "${flags[@]}" \
    ${FUZZ_FLAGS:-} "$work/$name/corpus" "${seeds[@]}" >"$work/$name.log" 2>&1
}

# Prints the outcome of program $1 that ended with status $2; returns $2.
report() {
  local name=$1 status=$2 runs
  runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$work/$name.log" | grep -Eo '[0-9]+$' || true)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $name: ok, ${runs:-?} inputs in ${seconds} s"
    return 0
  fi
  echo "--- fuzz $name FAILED (status $status):"
  grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error:)' "$work/$name.log" | head -5 || true
  tail -n 60 "$work/$name.log"
  local unit
  for unit in "$artifacts/$name"/*; do
    [ -e "$unit" ] && echo "fuzz $name: failing input kept at $unit"
  done
  return "$status"
}

echo "=== fuzzing ${#targets[@]} programs for $seconds s each, $jobs at a time ==="
status=0
names=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    rc=0; wait "${pids[0]}" || rc=$?
    report "${names[0]}" "$rc" || status=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  rc=0; wait "${pids[$i]}" || rc=$?
  report "${names[$i]}" "$rc" || status=1
done
pids=()
[ "$status" -eq 0 ] && rm -rf "$artifacts"
exit "$status"
