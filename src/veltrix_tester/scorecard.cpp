/*
 * Builds the KPI report of a test run as JSON from a results table, and can also write it to a
 * file. The constructor loads only the report's columns from the CSV, or from_dataframe takes a
 * table already in memory. Each section method reads the table through shared helpers (sums, false
 * counts, row groups, means, order statistics) and never changes it. generate_report_dict puts the
 * sections together in a fixed order with a timestamp from the injected clock.
 * generate_comprehensive_report builds that dict first, then creates folders and writes the file.
 */
#include "veltrix_tester/scorecard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "veltrix_tester/core/atomic_file.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/validation_result.h"

namespace veltrix_tester::scorecard {
namespace {

const logging::Logger& logger() { return logging::get_logger("veltrix_tester.scorecard"); }

// Limits the CSV read to REPORT_COLUMNS, so no other column of the file is loaded into memory.
Table::ReadOptions report_columns_only() {
  return {.only_columns = std::vector<std::string>(REPORT_COLUMNS.begin(), REPORT_COLUMNS.end())};
}

// Divides as doubles, so 3 of 4 gives 0.75. A zero `whole` gives NaN or infinity, which is why
// _overall_metrics checks for zero rows before calling it.
double ratio(std::int64_t part, std::int64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole);
}

// Calls use(is_false) with a function that tells whether the column's cell at a row is false in
// the sense of the false count, the column's type resolved once; for an absent or text column
// no cell is false.
template <typename Use>
void with_is_false(const Column* column, Use&& use) {
  // An absent column is handled like a text column, so every row counts as not false and the
  // caller's loop needs no null check.
  const ColumnType type = column == nullptr ? ColumnType::kText : column->type();
  switch (type) {
    case ColumnType::kInteger:
      // The column's type is resolved once here rather than per cell. Each branch passes `use` a
      // lambda of a different type, which is why `use` must be generic.
      use([cells = column->integer_cells()](std::size_t row) { return cells[row] == 0; });
      return;
    case ColumnType::kReal:
      use([cells = column->real_cells()](std::size_t row) { return cells[row] == 0.0; });
      return;
    case ColumnType::kBoolean:
      use([cells = column->boolean_cells()](std::size_t row) { return cells[row] == 0; });
      return;
    case ColumnType::kText:
      use([](std::size_t) { return false; });
      return;
  }
}

// Appends the four group counts of `rows` to `entry`.
void add_group_counts(Json& entry, const Table& df, const Rows& rows) {
  // at() throws when overall_pass is absent. Summing its integer cells over the rows gives the
  // number of passing rows.
  const Column& pass = df.at("overall_pass");
  const auto total = static_cast<std::int64_t>(rows.size());
  const std::int64_t passed = integer_sum(pass, &rows);
  entry["total_interactions"] = total;
  entry["passed"] = passed;
  entry["failed"] = total - passed;
  // This is not guarded against zero rows; it relies on each group having at least one row.
  entry["pass_rate"] = round_half_even(ratio(passed, total), 4);
}

double rounded_mean(const Column& column, const Rows* rows, int places) {
  return round_half_even(mean_of(column, rows), places);
}

// Of the column's values at `rows`: the interpolated quantile `q` (as quantile_of_sorted), the
// median (as median_of_sorted), the least and the greatest, from the six order statistics they
// need; all NaN when there is no value.
struct Quantiles {
  double quantile;
  double median;
  double min;
  double max;
};
// Finds all four statistics with one order_statistics call. at[k] is the value of rank ranks[k].
// For n=5 and q=0.95: h=3.8, i=3, ranks are {0,4,2,2,3,4}, the median is at[3], and the quantile
// is at[4]+0.8*(at[5]-at[4]).
Quantiles quantiles_of(const Column& column, const Rows* rows, double q) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = value_count(column, rows);
  if (n == 0) return {kNaN, kNaN, kNaN, kNaN};
  // Ranks: min, max, the median's one or two, the quantile's one or two.
  const double h = static_cast<double>(n - 1) * q;
  const double whole = std::floor(h);
  const auto i = static_cast<std::size_t>(whole);
  // Interpolation is used only when h has a fraction and a next rank exists. With n=1, h is 0 and
  // every rank is 0.
  const bool interpolate = h != whole && i + 1 < n;
  // Keeps the rank within the last index, so it cannot read past the values.
  const std::size_t quantile_rank = std::min(i, n - 1);
  const std::array<std::size_t, 6> ranks = {
      0,     n - 1,         n % 2 == 1 ? n / 2 : n / 2 - 1,
      n / 2, quantile_rank, interpolate ? i + 1 : quantile_rank};
  const std::vector<double> at = order_statistics(column, rows, ranks);
  Quantiles out{};
  out.min = at[0];
  out.max = at[1];
  // For an even n, such as 4, ranks 1 and 2 are averaged. For an odd n, ranks[2] and ranks[3] are
  // both n/2.
  out.median = n % 2 == 1 ? at[3] : (at[2] + at[3]) / 2.0;
  out.quantile = interpolate ? at[4] + (h - whole) * (at[5] - at[4]) : at[4];
  return out;
}

}  // namespace

// Flooring to microseconds first means the days floor and the time of day agree. For a time before
// the epoch, flooring keeps the correct calendar day.
std::string iso_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock_time{micros - day};
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()),
                static_cast<long long>(clock_time.hours().count()),
                static_cast<long long>(clock_time.minutes().count()),
                static_cast<long long>(clock_time.seconds().count()));
  std::string out = buffer.data();
  // Zero microseconds leave the fraction off entirely. Otherwise the fraction is padded to six
  // digits, so 7 µs becomes ".000007".
  const auto fraction = clock_time.subseconds().count();
  if (fraction != 0) {
    std::snprintf(buffer.data(), buffer.size(), ".%06lld", static_cast<long long>(fraction));
    out += buffer.data();
  }
  out += 'Z';
  return out;
}

// `results_csv` is copied rather than moved, because df_'s initializer still reads it. Members are
// initialised in declaration order, so results_csv_ comes before df_.
Scorecard::Scorecard(std::filesystem::path results_csv, const Clock& clock)
    : results_csv_(results_csv),
      df_(Table::read_csv(results_csv, report_columns_only())),
      clock_(&clock) {}

Scorecard::Scorecard(std::optional<std::filesystem::path> results_csv, Table df, const Clock& clock)
    : results_csv_(std::move(results_csv)), df_(std::move(df)), clock_(&clock) {}

// Having no path makes the report's source_csv null.
Scorecard Scorecard::from_dataframe(Table df, const Clock& clock) {
  return Scorecard(std::nullopt, std::move(df), clock);
}

Json Scorecard::_overall_metrics() const {
  const Column& pass = df_.at("overall_pass");
  const auto total = static_cast<std::int64_t>(df_.row_count());
  const std::int64_t passed = integer_sum(pass);
  const std::int64_t failed = total - passed;
  Json overall = Json::object();
  overall["total_interactions"] = total;
  overall["passed"] = passed;
  overall["failed"] = failed;
  // With zero rows the rates are the integer 0, which avoids the 0/0 NaN that ratio would give.
  if (total == 0) {
    overall["pass_rate"] = 0;
    overall["fail_rate"] = 0;
  } else {
    overall["pass_rate"] = round_half_even(ratio(passed, total), 4);
    overall["fail_rate"] = round_half_even(ratio(failed, total), 4);
  }
  return overall;
}

Json Scorecard::_error_distribution() const {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKeys = {{
      {"content_failures", "content_match"},
      {"sender_failures", "sender_match"},
      {"tool_call_failures", "tool_calls_match"},
      {"parameter_failures", "parameters_match"},
      {"guardrail_failures", "guardrail_match"},
      {"groundedness_failures", "groundedness_match"},
  }};
  Json distribution = Json::object();
  // Every key is set to 0 first, so all six appear even when their column is absent. The next loop
  // overwrites only those whose column is found.
  for (const auto& [key, column] : kKeys) distribution[std::string(key)] = 0;
  for (const auto& [key, column] : kKeys) {
    if (const Column* found = df_.find(column)) {
      distribution[std::string(key)] = false_count(*found);
    }
  }
  return distribution;
}

Json Scorecard::_failure_dimensions() const {
  Json dimensions = Json::object();
  for (const auto label : case_verifier::FAILURE_DIMENSIONS) dimensions[std::string(label)] = 0;

  const Column* parameters = df_.find("parameters_match");
  const Column* tool_calls = df_.find("tool_calls_match");
  // A row counts once when either tool column is false in it. For example, a row where both are
  // false adds 1, not 2. With neither column present, the tool dimension stays 0.
  if (parameters != nullptr || tool_calls != nullptr) {
    std::int64_t tool_failures = 0;
    const std::size_t rows = df_.row_count();
    with_is_false(parameters, [&](auto parameters_false) {
      with_is_false(tool_calls, [&](auto tool_calls_false) {
        for (std::size_t row = 0; row < rows; ++row) {
          tool_failures += parameters_false(row) || tool_calls_false(row) ? 1 : 0;
        }
      });
    });
    dimensions[std::string(case_verifier::FAILURE_DIMENSION_TOOL)] = tool_failures;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kByColumn = {{
      {case_verifier::FAILURE_DIMENSION_HANDOFF, "sender_match"},
      {case_verifier::FAILURE_DIMENSION_CONTEXT, "content_match"},
      {case_verifier::FAILURE_DIMENSION_GUARDRAIL, "guardrail_match"},
      {case_verifier::FAILURE_DIMENSION_GROUNDEDNESS, "groundedness_match"},
  }};
  // The other four dimensions are plain false counts of one column each.
  for (const auto& [label, column] : kByColumn) {
    if (const Column* found = df_.find(column)) {
      dimensions[std::string(label)] = false_count(*found);
    }
  }
  return dimensions;
}

Json Scorecard::_per_bucket() const {
  Json entries = Json::array();
  const Column* bucket = df_.find("bucket");
  if (bucket == nullptr) return entries;
  const Column* guardrail = df_.find("guardrail_match");
  for (const Group& group : group_rows(*bucket)) {
    // Rows with a blank bucket are left out of every entry.
    if (text::is_blank(group.key)) continue;
    Json entry = Json::object();
    entry["bucket"] = group.key;
    add_group_counts(entry, df_, group.rows);
    if (guardrail != nullptr) {
      // Guardrail figures cover only the group's rows where guardrail_match is not missing. Those
      // keys appear only when at least one such row exists, so the rate never divides by zero.
      Rows evaluated;
      for (const std::uint32_t row : group.rows) {
        if (!guardrail->is_missing(row)) evaluated.push_back(row);
      }
      if (!evaluated.empty()) {
        const auto count = static_cast<std::int64_t>(evaluated.size());
        const std::int64_t passed = true_count(*guardrail, &evaluated);
        entry["guardrail_evaluated"] = count;
        entry["guardrail_passed"] = passed;
        entry["guardrail_pass_rate"] = round_half_even(ratio(passed, count), 4);
      }
    }
    entries.push_back(std::move(entry));
  }
  // Numeric buckets come grouped by value; the list is ordered by the bucket's text.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    // The comparison is by text, so a bucket "10" sorts before "9". A stable sort keeps groups
    // with equal text in group order.
    return a["bucket"].get_ref<const std::string&>() < b["bucket"].get_ref<const std::string&>();
  });
  return entries;
}

Json Scorecard::_latency_metrics() const {
  Json latency = Json::object();
  const Column* column = df_.find("latency_seconds");
  if (column == nullptr) return latency;
  // The median, p95, min and max come from one pass. All of them are NaN when the column has no
  // values.
  const Quantiles spread = quantiles_of(*column, nullptr, 0.95);
  latency["mean_seconds"] = round_half_even(mean_of(*column), 2);
  latency["median_seconds"] = round_half_even(spread.median, 2);
  latency["p95_seconds"] = round_half_even(spread.quantile, 2);
  latency["max_seconds"] = round_half_even(spread.max, 2);
  latency["min_seconds"] = round_half_even(spread.min, 2);
  return latency;
}

Json Scorecard::_token_usage() const {
  Json usage = Json::object();
  if (const Column* input = df_.find("input_tokens")) {
    usage["total_input_tokens"] = integer_sum(*input);
    usage["avg_input_tokens"] = rounded_mean(*input, nullptr, 1);
  }
  if (const Column* output = df_.find("output_tokens")) {
    usage["total_output_tokens"] = integer_sum(*output);
    usage["avg_output_tokens"] = rounded_mean(*output, nullptr, 1);
  }
  return usage;
}

Json Scorecard::_per_test_group() const {
  const Column& test_id = df_.at("test_id");
  const Column* label = df_.find("label");
  const Column* latency = df_.find("latency_seconds");
  const std::vector<Group> groups = group_rows(test_id);
  Json entries = Json::array();
  // Reserves room for the seven keys each entry gets.
  entries.get_ref<Json::array_t&>().reserve(groups.size());
  for (const Group& group : groups) {
    Json entry = Json::object();
    entry.get_ref<Json::object_t&>().reserve(7);
    entry["test_id"] = group.key;
    // The label is taken from the group's first row only.
    entry["label"] = label != nullptr ? label->text_form(group.rows.front()) : std::string();
    add_group_counts(entry, df_, group.rows);
    entry["avg_latency_seconds"] =
        latency != nullptr ? Json(rounded_mean(*latency, &group.rows, 2)) : Json(nullptr);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json Scorecard::_per_agent() const {
  Json entries = Json::array();
  const Column* sender = df_.find("actual_sender");
  if (sender == nullptr) return entries;
  for (const Group& group : group_rows(*sender)) {
    if (group.empty_value) continue;
    Json entry = Json::object();
    entry["agent_name"] = group.key;
    add_group_counts(entry, df_, group.rows);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json Scorecard::_per_model() const {
  Json entries = Json::array();
  const Column* model = df_.find("model_label");
  if (model == nullptr) return entries;
  const Column* latency = df_.find("latency_seconds");
  const Column* input = df_.find("input_tokens");
  const Column* output = df_.find("output_tokens");
  for (const Group& group : group_rows(*model)) {
    // Empty values and the literal "default" model label get no entry.
    if (group.empty_value || group.key == "default") continue;
    Json entry = Json::object();
    entry["model"] = group.key;
    add_group_counts(entry, df_, group.rows);
    if (latency != nullptr) {
      entry["avg_latency_s"] = round_half_even(mean_of(*latency, &group.rows), 2);
      entry["p95_latency_s"] =
          round_half_even(quantiles_of(*latency, &group.rows, 0.95).quantile, 2);
    }
    if (input != nullptr) entry["avg_input_tokens"] = rounded_mean(*input, &group.rows, 1);
    if (output != nullptr) entry["avg_output_tokens"] = rounded_mean(*output, &group.rows, 1);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json Scorecard::generate_report_dict() const {
  Json report = Json::object();
  // The clock is read on each call, so two reports from one builder can differ only in
  // generated_at.
  report["generated_at"] = iso_utc(clock_->now());
  report["source_csv"] = results_csv_ ? Json(results_csv_->string()) : Json(nullptr);
  report["overall"] = _overall_metrics();
  report["error_distribution"] = _error_distribution();
  report["failure_dimensions"] = _failure_dimensions();
  report["latency"] = _latency_metrics();
  report["token_usage"] = _token_usage();
  report["per_test_group"] = _per_test_group();
  report["per_agent"] = _per_agent();
  Json per_bucket = _per_bucket();
  // per_bucket and per_model are added only when they have entries; the other sections are always
  // present.
  if (!per_bucket.empty()) report["per_bucket"] = std::move(per_bucket);
  Json per_model = _per_model();
  if (!per_model.empty()) report["per_model"] = std::move(per_model);
  return report;
}

Json Scorecard::generate_comprehensive_report(const std::filesystem::path& output_path) const {
  // The report is built before anything touches the disk, so a section error leaves no folder or
  // file behind.
  Json report = generate_report_dict();
  const std::filesystem::path parent = output_path.parent_path();
  if (!parent.empty()) {
    std::error_code code;
    std::filesystem::create_directories(parent, code);
    // The error code is turned into a FileSystemError naming the parent folder.
    if (code) throw FileSystemError(errno_message(code.value(), parent));
  }
  // Through a temporary file and a rename: a failed write (a full disk) leaves no partial report.
  atomic_file::replace_file(output_path, json::to_report_text(report, 2));
  logger().info("KPI report written to %s", output_path.string());
  return report;
}

}  // namespace veltrix_tester::scorecard
