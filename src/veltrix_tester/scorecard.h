// The KPI report builder: reads a run's results CSV into a typed results table and computes
// the detailed KPI report from it (headline metrics, breakdowns per test group, agent, bucket
// and model), as a JSON object and as a file.
//
// A Scorecard owns its table and never changes it; every section is computed afresh from the
// table each time it is asked for, so sections may be taken in any order, any number of times.
// A Scorecard is used by one thread at a time; const calls on distinct builders are
// independent.
//
// Numbers in the report: counts are integers; rates and statistics are reals rounded half to
// even on the exact binary value to the places each key states; a statistic over no values is
// NaN in the returned JSON, and is written as null in the report file (JSON has no NaN).
#ifndef VELTRIX_TESTER_SCORECARD_H_
#define VELTRIX_TESTER_SCORECARD_H_

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix_tester/core/clock.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/results_table.h"

namespace veltrix_tester::scorecard {

// The columns of the results CSV that the report reads; every other column is ignored.
inline constexpr std::array<std::string_view, 15> REPORT_COLUMNS = {
    "test_id",       "label",         "overall_pass",    "parameters_match",   "tool_calls_match",
    "sender_match",  "content_match", "guardrail_match", "groundedness_match", "bucket",
    "actual_sender", "model_label",   "latency_seconds", "input_tokens",       "output_tokens"};

class Scorecard {
 public:
  // Reads the results CSV at `results_csv` (rules in results_table.h) and keeps the path.
  // Only the REPORT_COLUMNS are kept in the table: the report reads nothing else, and a big
  // run's message texts would cost memory for nothing. `clock` gives `generated_at` and must
  // outlive the builder. Throws FileNotFoundError when the file does not exist, ValueError
  // when it is empty, and the reader's other errors (results_table.h).
  explicit Scorecard(std::filesystem::path results_csv, const Clock& clock = system_clock());

  // A builder over a table already in memory, taken as it is; it has no `results_csv`.
  static Scorecard from_dataframe(Table df, const Clock& clock = system_clock());

  // The path the table was read from, as given; nullopt for from_dataframe.
  const std::optional<std::filesystem::path>& results_csv() const { return results_csv_; }
  // The results table.
  const Table& df() const { return df_; }

  // Headline sections. Each returns a JSON object with its keys in report order.
  // `overall`: total_interactions, passed, failed, pass_rate, fail_rate (rates to 4 places,
  // the integer 0 without rows). KeyError 'overall_pass' without that column; TypeError when
  // it holds text.
  Json _overall_metrics() const;
  // `error_distribution`: false counts of the six verdict columns (0 for absent columns).
  Json _error_distribution() const;
  // `failure_dimensions`: the five failure-dimension labels with their row counts.
  Json _failure_dimensions() const;
  // `per_bucket`: an array of entries per non-blank bucket value, sorted by bucket text.
  Json _per_bucket() const;
  // `latency`: mean, median, p95, max and min seconds to 2 places; {} without the column.
  Json _latency_metrics() const;
  // `token_usage`: totals and averages (1 place) of the token columns present; {} without.
  Json _token_usage() const;
  // `per_test_group`: an array of entries per test_id value. KeyError 'test_id' without it.
  Json _per_test_group() const;
  // `per_agent`: an array of entries per non-empty actual_sender value.
  Json _per_agent() const;
  // `per_model`: an array of entries per model_label value other than empty and "default".
  Json _per_model() const;

  // The whole report: generated_at (UTC now, ISO 8601 with microseconds unless they are 0,
  // ending in Z), source_csv, the sections above in report order, per_bucket and per_model
  // only when not empty. Touches no file. Errors of the sections propagate.
  Json generate_report_dict() const;

  // Builds the report, creates the parent folders of `output_path` as needed, writes the
  // report there (2-space indented JSON, UTF-8 unescaped, no final line break, NaN and
  // infinities as null) as a whole-file replacement (temporary file and rename, so a failed write
  // leaves no partial file and an older file at that path untouched), logs INFO "KPI report written
  // to %s" on veltrix_tester.scorecard and returns the report. Section errors propagate before
  // anything is created; a folder or file that cannot be created or written is a FileSystemError.
  Json generate_comprehensive_report(const std::filesystem::path& output_path) const;

 private:
  Scorecard(std::optional<std::filesystem::path> results_csv, Table df, const Clock& clock);

  std::optional<std::filesystem::path> results_csv_;
  Table df_;
  const Clock* clock_;
};

// The time as the report's `generated_at` writes it: "2026-01-02T03:04:05.000007Z", or
// "2026-01-02T03:04:05Z" when the microseconds are 0.
std::string iso_utc(std::chrono::system_clock::time_point time);

}  // namespace veltrix_tester::scorecard

#endif  // VELTRIX_TESTER_SCORECARD_H_
