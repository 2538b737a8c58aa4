#!/usr/bin/env bash
# Runs veltrix-tester on the example (examples/) fully offline: installs the dependencies, builds
# what the example needs (the program, the fake services' programs and the example plug-in),
# starts the fake agent service and the fake chat-completions service on free loopback ports,
# runs the example suite in service mode and in local mode with the judges pointed at the fake
# chat service, stops the fakes, and prints where this run's results CSV, KPI report and charts
# are.
#   scripts/run-example.sh                 outputs under example-output/ of the repository
#   scripts/run-example.sh OUTPUT_FOLDER   outputs under OUTPUT_FOLDER (a relative folder is taken
#                                          from the current folder)
# The outputs go into OUTPUT_FOLDER/service and OUTPUT_FOLDER/local, beside whatever is there
# already: the script deletes nothing but its own temporary folder.
# VELTRIX_EXAMPLE_BUILD_DIR=FOLDER runs the programs of that existing build folder instead of
# installing the dependencies and building.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$root/example-output}
mkdir -p -- "$output"
output=$(cd -- "$output" && pwd)
cd "$root"

if [ -n "${VELTRIX_EXAMPLE_BUILD_DIR:-}" ]; then
  build=$(cd -- "$VELTRIX_EXAMPLE_BUILD_DIR" && pwd)
else
  bash scripts/install-deps.sh
  build="$root/build"
  jobs=$(nproc 2>/dev/null || echo 2)
  if [ ! -f "$build/CMakeCache.txt" ]; then
    # A new build folder gets the optimised build without debug information: it compiles fastest
    # (the test command's normal build uses the same).
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  else
    cmake -S . -B "$build" >/dev/null
  fi
  echo "run-example: building veltrix-tester, the fake services and the example plug-in" \
    "in $build ($jobs jobs)"
  cmake --build "$build" -j "$jobs" --target veltrix-tester fake-agent-service \
    fake-chat-service veltrix_example_acme_support
  echo "run-example: built $build/veltrix-tester"
fi

tester="$build/veltrix-tester"
data="$root/examples/data"
# The example's services root, made by the build: the agent-network plug-in of client acme and
# the manifest that declares it.
services_root="$build/examples/services"
judge_key="example-judge-key"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a fake service in the background and waits until it has written its port.
start_fake() {
  local name=$1
  shift
  "$build/tests/$name" --port-file "$work/$name.port" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$work/$name.port" ] && return 0
    sleep 0.1
  done
  echo "run-example: $name did not start:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

start_fake fake-chat-service --api-key "$judge_key" --example-script
start_fake fake-agent-service --replies "$root/examples/agent_service_replies.json"
chat_url="http://127.0.0.1:$(cat "$work/fake-chat-service.port")"
agent_url="http://127.0.0.1:$(cat "$work/fake-agent-service.port")/api/messages"
echo "run-example: fake chat service at $chat_url, fake agent service at $agent_url"

# Runs veltrix-tester with a clean environment (nothing of the caller's Azure or tester settings,
# no .env of the caller's folders) and reports its exit status.
run_tester() {
  local label=$1
  shift
  echo
  echo "=== veltrix-tester: $label ==="
  local status=0
  local settings=(HOME="$HOME" PATH="$PATH" LANG="${LANG:-C.UTF-8}"
    AZURE_OPENAI_KEY="$judge_key" AZURE_OPENAI_ENDPOINT="$chat_url"
    AZURE_OPENAI_DEPLOYMENT="example-deployment" VELTRIX_TESTER_API_URL="$agent_url")
  [ -n "${TZ:-}" ] && settings+=(TZ="$TZ")
  (cd "$work" && env -i "${settings[@]}" "$tester" --data-dir "$data" --client acme "$@") ||
    status=$?
  echo "=== $label: exit status $status (0: every interaction passed) ==="
}

# The names in a folder, one a line (nothing for a folder that does not exist yet).
names_in() {
  [ -d "$1" ] || return 0
  (cd -- "$1" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort)
}

mkdir -p "$output/service" "$output/local"
names_in "$output/service" >"$work/service.before"
names_in "$output/local" >"$work/local.before"

run_tester "service mode" --mode service --workers 2 --output-dir "$output/service"
if [ -f "$services_root/veltrix_tester.networks.toml" ]; then
  run_tester "local mode" --mode local --veltrix-services-root "$services_root" \
    --output-dir "$output/local"
else
  echo
  echo "run-example: local mode skipped: no example network manifest at $services_root"
fi

# Lists the files and folders of this run only: those that were not in the folder before.
echo
echo "run-example: outputs"
for mode in service local; do
  mode_dir="$output/$mode"
  names_in "$mode_dir" | LC_ALL=C comm -13 "$work/$mode.before" - >"$work/$mode.new"
  while IFS= read -r name; do
    case "$name" in results_*.csv) echo "  results CSV:  $mode_dir/$name" ;; esac
  done <"$work/$mode.new"
  while IFS= read -r name; do
    case "$name" in detailed_kpi_report_*.json) echo "  KPI report:   $mode_dir/$name" ;; esac
  done <"$work/$mode.new"
  while IFS= read -r name; do
    case "$name" in
      charts_*)
        if [ -f "$mode_dir/$name/index.html" ]; then
          echo "  charts:       $mode_dir/$name/index.html"
        fi
        ;;
    esac
  done <"$work/$mode.new"
done
echo "run-example: the program is $tester"
