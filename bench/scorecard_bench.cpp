// KPI report over a big results CSV: reading the file into the typed table, and the whole
// report (reading plus every section). The CSV is generated once per size in the temporary
// folder: 20 test groups per thousand rows (so 20,000 groups in a million rows), every column
// the test-suite module writes, message texts with commas and quotes, blank verdicts, five
// buckets and a benchmark mix of model labels.
//
//   ./build/bench/scorecard_bench --benchmark_filter=Report/1000000
//   /usr/bin/time -v ./build/bench/scorecard_bench --benchmark_filter=Report/1000000
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "veltrix_tester/core/csv.h"
#include "veltrix_tester/scorecard.h"

namespace {

namespace fs = std::filesystem;
using veltrix_tester::scorecard::Scorecard;

fs::path generate_results_csv(std::size_t rows) {
  const fs::path path =
      fs::temp_directory_path() /
      ("veltrix_scorecard_bench_" + std::to_string(getpid()) + "_" + std::to_string(rows) + ".csv");
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  veltrix_tester::csv::Writer writer(file);
  writer.write_row({"test_id",
                    "interaction",
                    "repeat_iteration",
                    "label",
                    "bucket",
                    "model_label",
                    "user_message",
                    "expected_message",
                    "actual_message",
                    "expected_sender",
                    "actual_sender",
                    "expected_tool_calls",
                    "actual_tool_calls",
                    "actual_parameters",
                    "parameters_match",
                    "tool_calls_match",
                    "sender_match",
                    "content_match",
                    "guardrail_match",
                    "groundedness_match",
                    "overall_pass",
                    "latency_seconds",
                    "input_tokens",
                    "output_tokens",
                    "error"});
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> latency(0.2, 9.0);
  std::uniform_int_distribution<int> tokens(50, 4000);
  std::uniform_int_distribution<int> percent(0, 99);
  const std::array<const char*, 6> buckets = {"B1", "B2", "B3", "B4", "B5", ""};
  const std::array<const char*, 4> models = {"default", "gpt-4o", "gpt-4o-mini",
                                             "gpt-4.1-dialect-on"};
  const std::array<const char*, 4> agents = {"Triagem", "Suporte técnico", "Cobrança", ""};
  const std::size_t rows_per_group = 50;  // 20 groups per thousand rows
  std::vector<std::string> row(25);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t group = i / rows_per_group;
    const bool passed = percent(random) < 80;
    const auto verdict = [&](int blank_percent) -> std::string {
      if (percent(random) < blank_percent) return "";
      return passed || percent(random) < 50 ? "True" : "False";
    };
    row[0] = "T" + std::to_string(group + 1);
    row[1] = std::to_string(i % rows_per_group + 1);
    row[2] = "1";
    row[3] = "Grupo de atenção " + std::to_string(group % 997);
    row[4] = buckets[group % buckets.size()];
    row[5] = models[(i / 7) % models.size()];
    row[6] = "Olá, preciso de ajuda com o pedido " + std::to_string(i) + ", pode ver?";
    row[7] = "Claro! Vou verificar o pedido \"" + std::to_string(i) + "\".";
    row[8] = passed ? row[7] : "Desculpe, não entendi.\nPode repetir?";
    row[9] = agents[group % 3];
    row[10] = agents[(i + (passed ? 0 : 1)) % agents.size()];
    row[11] = "['buscar_pedido']";
    row[12] = passed ? "['buscar_pedido']" : "[]";
    row[13] = "{'pedido': '" + std::to_string(i) + "'}";
    row[14] = verdict(40);
    row[15] = verdict(10);
    row[16] = verdict(0);
    row[17] = verdict(0);
    row[18] = verdict(70);
    row[19] = verdict(90);
    row[20] = passed ? "True" : "False";
    row[21] = std::to_string(latency(random));
    row[22] = std::to_string(tokens(random));
    row[23] = std::to_string(tokens(random) / 10);
    row[24] = percent(random) < 2 ? "Read timed out. (read timeout=60)" : "";
    writer.write_row(row);
  }
  return path;
}

// One generated file per size, removed at exit.
const fs::path& results_csv(std::size_t rows) {
  struct Files {
    std::map<std::size_t, fs::path> paths;
    ~Files() {
      std::error_code ignored;
      for (const auto& [size, path] : paths) fs::remove(path, ignored);
    }
  };
  static Files files;
  auto found = files.paths.find(rows);
  if (found == files.paths.end()) {
    found = files.paths.emplace(rows, generate_results_csv(rows)).first;
  }
  return found->second;
}

void set_counters(benchmark::State& state, const fs::path& path) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rows"] = static_cast<double>(state.range(0));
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
    ->Iterations(3);

void BM_Report(benchmark::State& state) {
  const fs::path& path = results_csv(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Scorecard scorecard(path);
    auto report = scorecard.generate_report_dict();
    benchmark::DoNotOptimize(report);
  }
  set_counters(state, path);
}
BENCHMARK(BM_Report)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
