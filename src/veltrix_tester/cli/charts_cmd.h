// The run's charts: one SVG file per section of a KPI report that holds data, and an
// index.html page that shows them all. The files open in any browser and need nothing else.
//
// Charts, in this order, each written only when its section is present and has something to
// draw (a section of the wrong shape is skipped with a WARNING, never an error):
//   pass_fail.svg           overall: passed and failed interactions, pass rate
//   failure_dimensions.svg  failure_dimensions: interactions per failure dimension
//   latency.svg             latency: mean, median, p95, max and min seconds
//   tokens.svg              token_usage: total and average input and output tokens
//   per_test_group.svg      per_test_group: passed/failed per test group
//   per_agent.svg           per_agent: passed/failed per answering agent
//   per_bucket.svg          per_bucket: passed/failed and guardrail pass rate per bucket
//   per_model.svg           per_model: pass rate, latency and tokens per benchmark model
//   groundedness.svg        per_bucket_groundedness: measured grounded/ungrounded verdicts
// The test groups show worst first: groups with failures before the others, the lowest pass rate
// first, ties in report order (by ID). A list section with more than `kMaxBars` entries shows the
// `kMaxBars` entries with the lowest pass rate (the other sections in report order) and says so.
// Value axes step by round numbers (1, 2 or 5 times a power of ten), with just enough decimals
// that no two tick labels read the same. Every text taken from the report is escaped for
// XML/HTML; statistics that are NaN or null show as "n/a".
//
// Stateless; safe to call from any thread for different folders.
#ifndef VELTRIX_TESTER_CLI_CHARTS_CMD_H_
#define VELTRIX_TESTER_CLI_CHARTS_CMD_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/core/json.h"

namespace veltrix_tester::cli::charts_cmd {

inline constexpr std::size_t kMaxBars = 50;
inline constexpr std::string_view kIndexFileName = "index.html";

// Writes the charts of `report` into `folder` (created with its parents when missing) and,
// when at least one chart was written, index.html. Returns the paths of the charts written,
// in the order above; index.html is not counted among them. A report that is not a JSON
// object gives no charts. Throws FileSystemError when the folder or a file cannot be written.
std::vector<std::filesystem::path> generate_run_charts(const Json& report,
                                                       const std::filesystem::path& folder);

// Escapes a text for XML and HTML content and attribute values: & < > " ' become entities,
// characters XML cannot hold (controls other than tab, LF and CR) become U+FFFD, and invalid
// UTF-8 bytes become U+FFFD.
std::string escape_markup(std::string_view value);

}  // namespace veltrix_tester::cli::charts_cmd

#endif  // VELTRIX_TESTER_CLI_CHARTS_CMD_H_
