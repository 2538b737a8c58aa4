// The typed results table that the KPI report is computed from, read from a results CSV.
//
// A table is an ordered list of named columns of equal length. Each column has one type
// (integer, real, boolean or text) and each cell holds a value of that type or is missing; in
// a real column a missing cell is NaN. Text columns store each distinct text once and one
// 32-bit code per cell, so the repeated labels of a big run cost four bytes a row.
//
// Reading (comma-separated, the rules of csv::Reader): the first record is the header; every
// further record is a row, short rows padded with missing cells; a cell is missing when its
// text is empty. Each column then takes the first type that fits its non-missing cells:
//   1. integer (64-bit): every cell is an optionally signed run of decimal digits, none
//      missing;
//   2. real: every cell is a decimal number (optional sign, fraction and exponent) or an
//      infinity (inf or infinity, any case); so integers with a missing cell, and a column
//      with every cell missing, are real;
//   3. boolean: every cell is exactly "True" or "False";
//   4. text: anything else, cells kept exactly as written.
// A big input is read by several threads at once, each taking a piece that starts where a
// record starts (results_csv_reader.h). Each piece settles its columns' types on its own while
// it fills its own stretch of each column's storage in place (cell_buffer.h); the stretches are
// then brought to the column's type and slid together, so the cells are written once and no
// column is copied into fresh memory. Only when a column that looked numeric (or true/false)
// somewhere turns out to be text does the reader go over the input a second time, to collect
// that column's original texts.
//
// Tables are plain values: a finished table is never changed by the operations below, and a
// const table may be read from any number of threads.
#ifndef VELTRIX_TESTER_RESULTS_TABLE_H_
#define VELTRIX_TESTER_RESULTS_TABLE_H_

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/cell_buffer.h"

namespace veltrix_tester::scorecard {

enum class ColumnType { kInteger, kReal, kBoolean, kText };

class ColumnBuilder;
struct Group;

// One typed column.
class Column {
 public:
  // Columns built from values in memory. In `reals` NaN is a missing cell; in the others
  // nullopt is.
  static Column integers(std::string name, std::vector<std::int64_t> values);
  static Column reals(std::string name, std::vector<double> values);
  static Column booleans(std::string name, const std::vector<std::optional<bool>>& values);
  static Column texts(std::string name, const std::vector<std::optional<std::string>>& values);

  const std::string& name() const { return name_; }
  ColumnType type() const { return type_; }
  std::size_t size() const { return size_; }

  bool is_missing(std::size_t row) const;
  // The cell's value; each requires the matching type and a cell that is not missing
  // (`real` also serves integer and boolean columns, and gives NaN for a missing cell).
  std::int64_t integer(std::size_t row) const { return integers_[row]; }
  double real(std::size_t row) const {
    switch (type_) {
      case ColumnType::kInteger:
        return static_cast<double>(integers_[row]);
      case ColumnType::kReal:
        return reals_[row];
      case ColumnType::kBoolean:
        if (booleans_[row] >= 0) return static_cast<double>(booleans_[row]);
        break;
      case ColumnType::kText:
        break;
    }
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool boolean(std::size_t row) const { return booleans_[row] == 1; }
  std::string_view text(std::size_t row) const { return dictionary_[codes_[row]]; }
  // The cells as stored, each empty unless the column has that type: integers; reals (NaN for
  // a missing cell); truth values (0 false, 1 true, -1 missing).
  std::span<const std::int64_t> integer_cells() const {
    return {integers_.data(), integers_.size()};
  }
  std::span<const double> real_cells() const { return {reals_.data(), reals_.size()}; }
  std::span<const std::int8_t> boolean_cells() const {
    return {booleans_.data(), booleans_.size()};
  }
  // The plain text form of the cell: integers in decimal, reals in their shortest form
  // (2.0, 1e-05), True or False, texts as they stand; a missing cell reads "nan".
  std::string text_form(std::size_t row) const;

 private:
  friend class ColumnBuilder;
  friend std::vector<Group> group_rows(const Column& column);
  static constexpr std::uint32_t kMissingCode = 0xFFFFFFFFu;

  std::string name_;
  ColumnType type_ = ColumnType::kInteger;
  std::size_t size_ = 0;
  CellBuffer<std::int64_t> integers_;
  CellBuffer<double> reals_;
  CellBuffer<std::int8_t> booleans_;  // 0 false, 1 true, -1 missing
  CellBuffer<std::uint32_t> codes_;   // index into dictionary_, or kMissingCode
  std::vector<std::string> dictionary_;
};

class Table {
 public:
  Table() = default;

  struct ReadOptions {
    // When set, only the columns of these names are kept (the first of each name, in the
    // file's order); the rest are parsed past and dropped.
    std::optional<std::vector<std::string>> only_columns;
    // How many threads read the input, each a piece of it: 0 lets the reader choose (one per
    // core, as long as each gets 4 MiB or more). The table is the same for any number.
    std::size_t threads = 0;
  };

  // Reads a results CSV. Throws FileNotFoundError for a missing file, FileSystemError for one
  // that cannot be read, ValueError for a file without a header line ("No columns to parse
  // from file"), for a row with more fields than the header and for a quoted field that
  // never closes.
  static Table read_csv(const std::filesystem::path& path, const ReadOptions& options);
  static Table read_csv(const std::filesystem::path& path) { return read_csv(path, {}); }
  // The same rules over CSV text held in memory.
  static Table parse_csv(std::string_view text, const ReadOptions& options);
  static Table parse_csv(std::string_view text) { return parse_csv(text, {}); }

  // Appends a column. Throws ValueError when its length differs from the table's rows.
  void add_column(Column column);

  std::size_t row_count() const { return rows_; }
  const std::vector<Column>& columns() const { return columns_; }
  // The first column of that exact name, or nullptr.
  const Column* find(std::string_view name) const;
  // The first column of that exact name; KeyError naming it when there is none.
  const Column& at(std::string_view name) const;

 private:
  std::vector<Column> columns_;
  std::size_t rows_ = 0;
};

// Row numbers of a table, ascending.
using Rows = std::vector<std::uint32_t>;

// Column operations. Each runs over the cells at `rows`, or over every cell when `rows` is
// nullptr. Missing cells never count.

// Cells equal to false: a boolean false or a number equal to 0. Text never counts.
std::int64_t false_count(const Column& column, const Rows* rows = nullptr);
// Cells equal to true: a boolean true or a number equal to 1. Text never counts.
std::int64_t true_count(const Column& column, const Rows* rows = nullptr);
// Sum of the values (true 1, false 0), truncated toward zero; 0 when there is no value.
// TypeError for a text column; ValueError when the sum is not finite or beyond 64 bits.
std::int64_t integer_sum(const Column& column, const Rows* rows = nullptr);
// The non-missing values as reals, in row order. TypeError for a text column.
std::vector<double> numeric_values(const Column& column, const Rows* rows = nullptr);

// The number of non-missing cells. TypeError for a text column.
std::size_t value_count(const Column& column, const Rows* rows = nullptr);
// The mean of the non-missing values, exactly as mean(numeric_values(column, rows)) but without
// the copy; NaN when there is none. TypeError for a text column.
double mean_of(const Column& column, const Rows* rows = nullptr);
// The values at the given ranks (0-based, each below value_count) of the ascending order of the
// non-missing values, in the order of `ranks`: what sorting numeric_values(column, rows) and
// taking those places would give, found by two passes over the cells and selection among the
// few that share the rank's leading bits, without copying the column. TypeError for a text
// column; std::out_of_range for a rank beyond the values.
std::vector<double> order_statistics(const Column& column, const Rows* rows,
                                     std::span<const std::size_t> ranks);

// Statistics of a list of values; NaN when the list is empty.
double mean(std::span<const double> values);
// Over values sorted in ascending order: the middle value, or the mean of the two middle ones.
double median_of_sorted(std::span<const double> sorted);
// Over values sorted in ascending order: the quantile `q` by linear interpolation between the
// two closest ranks, v(i) + (h - i) * (v(i+1) - v(i)) with h = (n - 1) * q.
double quantile_of_sorted(std::span<const double> sorted, double q);

// The rows of one distinct value of a column.
struct Group {
  std::string key;   // the value's text form
  bool empty_value;  // the value is the empty text, a number equal to 0, or false
  Rows rows;         // in file order
};
// The column's rows grouped by value, groups in ascending order of their value (numbers by
// value, false before true, texts by code point); missing cells join no group.
std::vector<Group> group_rows(const Column& column);

// `value` rounded to `places` decimal places, half to even on the exact binary value (0.125 at
// 2 places is 0.12, 2.675 is 2.67); NaN and infinities are returned unchanged.
double round_half_even(double value, int places);

}  // namespace veltrix_tester::scorecard

#endif  // VELTRIX_TESTER_RESULTS_TABLE_H_
