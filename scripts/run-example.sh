#!/usr/bin/env bash
# Runs veltrix-tester on the example (examples/) fully offline: installs the dependencies, builds,
# starts the fake agent service and the fake chat-completions service on free loopback ports,
# runs the example suite in service mode and in local mode with the judges pointed at the fake
# chat service, stops the fakes, and prints where the results CSV, the KPI report and the charts
# are.
#   scripts/run-example.sh                 outputs under example-output/
#   scripts/run-example.sh OUTPUT_FOLDER   outputs under OUTPUT_FOLDER
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
output=$(mkdir -p "${1:-$root/example-output}" && cd "${1:-$root/example-output}" && pwd)

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"

tester="$root/build/veltrix-tester"
data="$root/examples/data"
# The example's services root, made by the build: the agent-network plug-in of client acme and
# the manifest that declares it.
services_root="$root/build/examples/services"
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
  "$root/build/tests/$name" --port-file "$work/$name.port" "$@" >"$work/$name.log" 2>&1 &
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

rm -rf "$output/service" "$output/local"
run_tester "service mode" --mode service --workers 2 --output-dir "$output/service"
if [ -f "$services_root/veltrix_tester.networks.toml" ]; then
  run_tester "local mode" --mode local --veltrix-services-root "$services_root" \
    --output-dir "$output/local"
else
  echo
  echo "run-example: local mode skipped: no example network manifest at $services_root"
fi

echo
echo "run-example: outputs"
for mode_dir in "$output/service" "$output/local"; do
  [ -d "$mode_dir" ] || continue
  for file in "$mode_dir"/results_*.csv; do
    [ -e "$file" ] && echo "  results CSV:  $file"
  done
  for file in "$mode_dir"/detailed_kpi_report_*.json; do
    [ -e "$file" ] && echo "  KPI report:   $file"
  done
  for folder in "$mode_dir"/charts_*; do
    [ -d "$folder" ] && echo "  charts:       $folder/index.html"
  done
done
