// The results CSV read back for the KPI report: the typed results table (every column, and
// only the report's columns as the scorecard reads it), the KPI report in its file form, and
// the charts drawn from that report. The table read by several threads, each a piece of the
// input, must be the one a single thread reads, or the same error; a difference stops the
// program.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// What reading the input gave: the columns, or the error's message.
struct Outcome {
  std::size_t rows = 0;
  std::vector<std::string> names;
  std::vector<vt::scorecard::ColumnType> types;
  std::vector<std::vector<std::string>> forms;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Reads the input with `threads` threads and, when `group`, groups every column's rows.
Outcome read_with(std::string_view text, std::size_t threads, bool group) {
  Outcome out;
  try {
    const vt::scorecard::Table table = vt::scorecard::Table::parse_csv(text, {.threads = threads});
    out.rows = table.row_count();
    for (const vt::scorecard::Column& column : table.columns()) {
      out.names.push_back(column.name());
      out.types.push_back(column.type());
      std::vector<std::string>& forms = out.forms.emplace_back();
      for (std::size_t row = 0; row < column.size(); ++row) forms.push_back(column.text_form(row));
      if (group) (void)vt::scorecard::group_rows(column);
    }
  } catch (const vt::Error& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  const std::string_view text = vt::fuzz::as_text(data, size);

  // A small input read by 3 or 7 threads gives pieces of a few bytes: the hardest case for
  // finding where records start. (One count per input: each piece costs a thread.)
  const Outcome one = read_with(text, 1, true);
  if (!(read_with(text, size % 2 == 0 ? 3 : 7, false) == one)) __builtin_trap();
  if (!one.error.empty()) return 0;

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
