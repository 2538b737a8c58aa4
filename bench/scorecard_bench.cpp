// KPI report over a big results CSV: reading the file into the typed table, and the whole
// report (reading plus every section). The CSV is generated once per size by the tests'
// generator (tests/support/results_csv_generator): 20 test groups per thousand rows, every
// column the test-suite module writes, message texts with commas, quotes and line breaks,
// blank verdicts, five buckets and a benchmark mix of model labels.
//
// Each benchmark reports the rows read per second (rows_per_s) and the process's peak resident
// memory so far (peak_rss_MB, from getrusage; run one size alone for a clean figure):
//
//   ./build/bench/scorecard_bench --benchmark_filter=Report/1000000
//
// With VELTRIX_BENCH_CSV_DIR set, the generated files are written to that folder and kept
// (results_<rows>.csv), and a file already there is used as it is; bench/kpi_vs_pandas.sh uses
// this to time other tools on the very same file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/results_csv_generator.h"
#include "veltrix_tester/scorecard.h"

namespace {

namespace fs = std::filesystem;
using veltrix_tester::scorecard::Scorecard;

// One generated file per size; temporary ones are removed at exit.
const fs::path& results_csv(std::size_t rows) {
  struct Files {
    std::map<std::size_t, fs::path> paths;
    bool keep = false;
    ~Files() {
      if (keep) return;
      std::error_code ignored;
      for (const auto& [size, path] : paths) fs::remove(path, ignored);
    }
  };
  static Files files;
  auto found = files.paths.find(rows);
  if (found != files.paths.end()) return found->second;
  fs::path path;
  const char* keep_dir = std::getenv("VELTRIX_BENCH_CSV_DIR");
  if (keep_dir != nullptr && *keep_dir != '\0') {
    files.keep = true;
    fs::create_directories(keep_dir);
    path = fs::path(keep_dir) / ("results_" + std::to_string(rows) + ".csv");
  } else {
    path = fs::temp_directory_path() / ("veltrix_scorecard_bench_" + std::to_string(getpid()) +
                                        "_" + std::to_string(rows) + ".csv");
  }
  if (!fs::exists(path)) {
    veltrix_tester::testing::write_results_csv(
        path, rows, veltrix_tester::testing::ResultsCsvStyle::kBenchmark);
  }
  return files.paths.emplace(rows, path).first->second;
}

void set_counters(benchmark::State& state, const fs::path& path) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rows"] = static_cast<double>(state.range(0));
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReadResultsTable(benchmark::State& state) {
  const fs::path& path = results_csv(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Scorecard scorecard(path);
    benchmark::DoNotOptimize(scorecard.df().row_count());
  }
  set_counters(state, path);
}
BENCHMARK(BM_ReadResultsTable)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_Report(benchmark::State& state) {
  const fs::path& path = results_csv(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Scorecard scorecard(path);
    auto report = scorecard.generate_report_dict();
    benchmark::DoNotOptimize(report);
  }
  set_counters(state, path);
}
BENCHMARK(BM_Report)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
