// The KPI report of big generated results CSVs, compared byte for byte with reports stored in
// tests/data. The stored reports were made by the first, single-threaded reader; any faster way
// of reading must give the very same report. Set VELTRIX_UPDATE_REFERENCE_REPORTS=1 to write
// the stored reports afresh (only when the report itself is meant to change).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/results_csv_generator.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/scorecard.h"

namespace veltrix_tester::scorecard {
namespace {

using std::chrono::system_clock;

class FixedClock : public Clock {
 public:
  double monotonic_seconds() const override { return 0.0; }
  system_clock::time_point now() const override {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + microseconds{8};
  }
};

std::filesystem::path reference_path(const std::string& name) {
  return std::filesystem::path(VELTRIX_TESTER_TEST_DATA_DIR) / name;
}

bool updating() {
  const char* value = std::getenv("VELTRIX_UPDATE_REFERENCE_REPORTS");
  return value != nullptr && std::string(value) == "1";
}

struct ReferenceCase {
  const char* name;
  testing::ResultsCsvStyle style;
  std::size_t rows;
  const char* file;
};

class ReferenceReportTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceReportTest, ReportEqualsTheStoredOne) {
  const ReferenceCase& c = GetParam();
  testing::TempDir dir;
  const auto csv = dir.path() / "results.csv";
  testing::write_results_csv(csv, c.rows, c.style);
  const FixedClock clock;

  // Through the constructor, as the program reads a run's file.
  std::string report = json::to_report_text(Scorecard(csv, clock).generate_report_dict());
  const std::string source = "\"source_csv\": " + json::to_report_text(Json(csv.string()));
  const auto at = report.find(source);
  ASSERT_NE(at, std::string::npos);
  report.replace(at, source.size(), "\"source_csv\": null");

  if (updating()) {
    std::ofstream(reference_path(c.file), std::ios::binary) << report;
    GTEST_SKIP() << "wrote " << reference_path(c.file);
  }
  const std::string expected = testing::TempDir::read(reference_path(c.file));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(report == expected) << "the report of " << c.name << " differs from "
                                  << reference_path(c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Generated, ReferenceReportTest,
    ::testing::Values(ReferenceCase{"benchmark", testing::ResultsCsvStyle::kBenchmark, 20'000,
                                    "kpi_report_benchmark_20000.json"},
                      ReferenceCase{"edge_cases", testing::ResultsCsvStyle::kEdgeCases, 12'000,
                                    "kpi_report_edge_cases_12000.json"}),
    [](const ::testing::TestParamInfo<ReferenceCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace veltrix_tester::scorecard
