// The results CSV read back for the KPI report: the typed results table (every column, and
// only the report's columns as the scorecard reads it), the KPI report in its file form, and
// the charts drawn from that report.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "veltrix_tester/cli/charts_cmd.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/results_table.h"
#include "veltrix_tester/scorecard.h"

namespace vt = veltrix_tester;

namespace {

// A clock that always reads the same time, so that a report depends on the input only.
class FixedClock : public vt::Clock {
 public:
  double monotonic_seconds() const override { return 0.0; }
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  const std::string_view text = vt::fuzz::as_text(data, size);
  try {
    const vt::scorecard::Table all = vt::scorecard::Table::parse_csv(text);
    for (const vt::scorecard::Column& column : all.columns()) {
      for (std::size_t row = 0; row < column.size(); ++row) (void)column.text_form(row);
      (void)vt::scorecard::group_rows(column);
    }
  } catch (const vt::Error&) {
    return 0;
  }

  const std::vector<std::string> report_columns(vt::scorecard::REPORT_COLUMNS.begin(),
                                                vt::scorecard::REPORT_COLUMNS.end());
  static const FixedClock clock;
  vt::Json report;
  try {
    report = vt::scorecard::Scorecard::from_dataframe(
                 vt::scorecard::Table::parse_csv(text, {.only_columns = report_columns}), clock)
                 .generate_report_dict();
  } catch (const vt::Error&) {
    // A table the report cannot be computed from (no overall_pass column, text in a verdict
    // column, ...) is refused with an error, as documented.
    return 0;
  }
  (void)vt::json::to_report_text(report);
  (void)vt::cli::charts_cmd::generate_run_charts(report, vt::fuzz::scratch_folder() / "charts");
  return 0;
}
