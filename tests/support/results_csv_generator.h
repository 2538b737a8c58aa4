// Generated results CSVs for the KPI report's benchmark and for the tests that check the report
// of big files against a stored one. The output depends only on the row count and the style
// (a fixed seed), so a file generated today equals the one generated when the stored report
// was made.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_RESULTS_CSV_GENERATOR_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_RESULTS_CSV_GENERATOR_H_

#include <cstddef>
#include <filesystem>
#include <ostream>

namespace veltrix_tester::testing {

enum class ResultsCsvStyle {
  // As the test-suite module writes it: every column, 20 test groups per thousand rows,
  // message texts with commas, quotes and line breaks, blank verdicts, five buckets and a
  // benchmark mix of model labels.
  kBenchmark,
  // The same columns written the hard way: LF, CR LF and CR line ends, blank and
  // whitespace-only lines, quoted fields (with line breaks, doubled quotes and text after the
  // closing quote), short rows, rows without test id, integer columns with blanks, and verdict
  // and label columns that turn to text late in the file (true, TRUE, nan).
  kEdgeCases,
};

// Writes a results CSV of `rows` rows (blank lines not counted) to `out`.
void write_results_csv(std::ostream& out, std::size_t rows, ResultsCsvStyle style);
// The same into a file (created or replaced).
void write_results_csv(const std::filesystem::path& path, std::size_t rows, ResultsCsvStyle style);

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_RESULTS_CSV_GENERATOR_H_
