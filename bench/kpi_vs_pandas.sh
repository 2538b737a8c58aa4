#!/usr/bin/env bash
# Times the KPI report of a generated 1,000,000-row results CSV (the benchmark's own file) with
# this program's reader, and, when pandas is installed, a pandas computation of the same report
# sections over the same file, side by side: wall time and peak resident memory of each.
#
#   bench/kpi_vs_pandas.sh [build-dir] [rows]      (defaults: build, 1000000)
#
# pandas is not a dependency of the project; without it only our figures are printed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
rows="${2:-1000000}"
bench="$build/bench/scorecard_bench"
if [[ ! -x "$bench" ]]; then
  echo "no $bench: build the benchmarks first (cmake --build $build --target scorecard_bench)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export VELTRIX_BENCH_CSV_DIR="$work"
csv="$work/results_$rows.csv"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# The first run generates the file; the timed run below reads it from the page cache.
"$bench" --benchmark_filter="BM_ReadResultsTable/$rows/" \
  >/dev/null 2>&1 || true
[[ -f "$csv" ]] || { echo "the benchmark did not leave $csv" >&2; exit 1; }
echo "file: $csv ($(du -m "$csv" | cut -f1) MB, $rows rows)"

echo
echo "== veltrix-tester (scorecard_bench BM_Report/$rows, mean of 3)"
"$bench" --benchmark_filter="BM_Report/$rows/" 2>/dev/null | grep -E "BM_Report|Benchmark"

if ! python3 -c 'import pandas' >/dev/null 2>&1; then
  echo
  echo "== pandas: absent (python3 -c 'import pandas' fails); only our figures are shown"
  exit 0
fi

echo
echo "== pandas $(python3 -c 'import pandas; print(pandas.__version__)') (same sections, best of 3)"
python3 - "$csv" <<'PY'
import resource, sys, time
import pandas as pd

path = sys.argv[1]
COLUMNS = ["test_id", "label", "overall_pass", "parameters_match", "tool_calls_match",
           "sender_match", "content_match", "guardrail_match", "groundedness_match", "bucket",
           "actual_sender", "model_label", "latency_seconds", "input_tokens", "output_tokens"]


def counts(rows):
    total = len(rows)
    passed = int(rows["overall_pass"].sum())
    return {"total_interactions": total, "passed": passed, "failed": total - passed,
            "pass_rate": round(passed / total, 4)}


def report(path):
    df = pd.read_csv(path, usecols=lambda c: c in COLUMNS)
    out = {}
    total = len(df)
    passed = int(df["overall_pass"].sum())
    out["overall"] = {"total_interactions": total, "passed": passed, "failed": total - passed,
                      "pass_rate": round(passed / total, 4) if total else 0,
                      "fail_rate": round((total - passed) / total, 4) if total else 0}
    verdicts = ["content_match", "sender_match", "tool_calls_match", "parameters_match",
                "guardrail_match", "groundedness_match"]
    out["error_distribution"] = {c: int((df[c] == False).sum()) for c in verdicts}
    tool = (df["parameters_match"] == False) | (df["tool_calls_match"] == False)
    out["failure_dimensions"] = {"tool_failure": int(tool.sum())}
    lat = df["latency_seconds"].dropna()
    out["latency"] = {"mean_seconds": round(lat.mean(), 2), "median_seconds": round(lat.median(), 2),
                      "p95_seconds": round(lat.quantile(0.95), 2),
                      "max_seconds": round(lat.max(), 2), "min_seconds": round(lat.min(), 2)}
    out["token_usage"] = {"total_input_tokens": int(df["input_tokens"].sum()),
                          "avg_input_tokens": round(df["input_tokens"].mean(), 1),
                          "total_output_tokens": int(df["output_tokens"].sum()),
                          "avg_output_tokens": round(df["output_tokens"].mean(), 1)}
    groups = []
    for tid, rows in df.groupby("test_id"):
        entry = {"test_id": str(tid), "label": str(rows["label"].iloc[0])}
        entry.update(counts(rows))
        entry["avg_latency_seconds"] = round(rows["latency_seconds"].mean(), 2)
        groups.append(entry)
    out["per_test_group"] = groups
    out["per_agent"] = [dict(agent_name=str(a), **counts(r))
                        for a, r in df.groupby("actual_sender") if a]
    buckets = []
    kept = df[df["bucket"].astype(str).str.strip() != ""]
    for b, rows in kept.groupby("bucket"):
        entry = dict(bucket=str(b), **counts(rows))
        g = rows["guardrail_match"].dropna()
        if len(g):
            entry.update(guardrail_evaluated=len(g), guardrail_passed=int((g == True).sum()))
        buckets.append(entry)
    out["per_bucket"] = sorted(buckets, key=lambda e: e["bucket"])
    models = []
    for m, rows in df.groupby("model_label"):
        if not m or str(m) == "default":
            continue
        entry = dict(model=str(m), **counts(rows))
        entry["avg_latency_s"] = round(rows["latency_seconds"].mean(), 2)
        entry["p95_latency_s"] = round(rows["latency_seconds"].quantile(0.95), 2)
        entry["avg_input_tokens"] = round(rows["input_tokens"].mean(), 1)
        entry["avg_output_tokens"] = round(rows["output_tokens"].mean(), 1)
        models.append(entry)
    out["per_model"] = models
    return out


best = None
for _ in range(3):
    start = time.perf_counter()
    r = report(path)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
rows = r["overall"]["total_interactions"]
print(f"pandas report: {best * 1000:.0f} ms, {rows / best:,.0f} rows/s, peak RSS {peak:.0f} MB")
PY
