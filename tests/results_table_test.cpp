/*
 * Tests the results table: CSV text or files read into typed columns, operations on those columns
 * (true and false counts, sums, statistics, rounding), grouping rows by a column's values, and
 * reading on several threads. Most checks turn a table into plain vectors of text forms or into a
 * Snapshot, so that two readings, or a reading and a case's expected values, compare with ==. The
 * parameterized suites feed small inputs through both Table::parse_csv and Table::read_csv. The
 * threads suite takes the one-thread reading as the reference and requires every other thread
 * count to give the same snapshot, errors included.
 */
#include "veltrix_tester/results_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::scorecard {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The text_form of each row in row order; a missing cell comes out as "nan" in the cases below, so
// cells and blanks compare as one vector.
std::vector<std::string> text_forms(const Column& column) {
  std::vector<std::string> out;
  for (std::size_t row = 0; row < column.size(); ++row) out.push_back(column.text_form(row));
  return out;
}

// One column "c" read from the given cells (one per line), its type and its cells' text forms.
struct TypeCase {
  const char* name;
  // The lines after the header "c,other": each gives column c's cell, then a cell for the second
  // column.
  std::string body;
  ColumnType type;
  std::vector<std::string> forms;
};

class ColumnTypeTest : public ::testing::TestWithParam<TypeCase> {};

// Each case is read twice, from memory and from a temp file; streaming from_file into the
// expectations tags a failure with the path that failed.
TEST_P(ColumnTypeTest, InfersTypeAndKeepsValues) {
  const TypeCase& c = GetParam();
  const std::string csv = "c,other\n" + c.body;
  for (const bool from_file : {false, true}) {
    testing::TempDir dir;
    const Table table =
        from_file ? Table::read_csv(dir.write("r.csv", csv)) : Table::parse_csv(csv);
    const Column& column = table.at("c");
    EXPECT_EQ(column.type(), c.type) << from_file;
    EXPECT_EQ(text_forms(column), c.forms) << from_file;
  }
}

// Traced rules: a blank turns an integer column real ("1" becomes "1.0", the blank "nan"); an
// empty body stays integer; only the exact spellings True and False are boolean; the word "nan" is
// text, not a missing cell; once a column turns text, each cell keeps its exact text ("+7", not
// "7"); a quoted empty cell counts as blank, so "quoted_cells" is real.
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, ColumnTypeTest,
    ::testing::Values(
        TypeCase{"integers", "1,x\n-2,x\n+3,x\n", ColumnType::kInteger, {"1", "-2", "3"}},
        TypeCase{"integers_with_a_blank_are_real",
                 "1,x\n,x\n2,x\n",
                 ColumnType::kReal,
                 {"1.0", "nan", "2.0"}},
        TypeCase{"all_blank_is_real", ",x\n,x\n", ColumnType::kReal, {"nan", "nan"}},
        TypeCase{"header_only_is_integer", "", ColumnType::kInteger, {}},
        TypeCase{"reals",
                 "1.5,x\n.5,x\n5.,x\n1e-05,x\n-2E3,x\n",
                 ColumnType::kReal,
                 {"1.5", "0.5", "5.0", "1e-05", "-2000.0"}},
        TypeCase{"infinities",
                 "inf,x\n-Infinity,x\n+INF,x\n1e999,x\n",
                 ColumnType::kReal,
                 {"inf", "-inf", "inf", "inf"}},
        TypeCase{"huge_integer_is_real", "99999999999999999999,x\n", ColumnType::kReal, {"1e+20"}},
        TypeCase{"int64_limits",
                 "9223372036854775807,x\n-9223372036854775808,x\n",
                 ColumnType::kInteger,
                 {"9223372036854775807", "-9223372036854775808"}},
        TypeCase{"booleans_with_blank",
                 "True,x\n,x\nFalse,x\n",
                 ColumnType::kBoolean,
                 {"True", "nan", "False"}},
        TypeCase{"other_boolean_spellings_are_text",
                 "True,x\ntrue,x\n",
                 ColumnType::kText,
                 {"True", "true"}},
        TypeCase{"no_makes_text", "True,x\nno,x\n,x\n", ColumnType::kText, {"True", "no", "nan"}},
        TypeCase{"nan_word_is_text", "1.5,x\nnan,x\n", ColumnType::kText, {"1.5", "nan"}},
        // A column that looked numeric keeps each cell's exact text once it turns out text.
        TypeCase{"numbers_then_text_keep_their_text",
                 "1.50,x\n+7,x\n,x\n007,x\nT9,x\n",
                 ColumnType::kText,
                 {"1.50", "+7", "nan", "007", "T9"}},
        TypeCase{
            "boolean_then_number_is_text", "False,x\n0,x\n", ColumnType::kText, {"False", "0"}},
        TypeCase{"spaces_are_kept_and_make_text", " 1,x\n2 ,x\n", ColumnType::kText, {" 1", "2 "}},
        TypeCase{"malformed_numbers_are_text",
                 "1e,x\n.,x\n--1,x\n0x10,x\n1_000,x\n",
                 ColumnType::kText,
                 {"1e", ".", "--1", "0x10", "1_000"}},
        TypeCase{"quoted_cells",
                 "\"1\",x\n\"\",x\n\"2\",x\n",
                 ColumnType::kReal,
                 {"1.0", "nan", "2.0"}}),
    [](const ::testing::TestParamInfo<TypeCase>& param_info) {
      // Each instance is named after its case, so the names must be unique and valid test-name
      // characters.
      return std::string(param_info.param.name);
    });

// The byte-order mark before the header is skipped, so the first column is named "a". Blank lines
// are skipped and short rows are padded with missing cells: the row "2" gets blank b and c, while
// a has no blank and stays integer.
TEST(ResultsTableTest, ShortRowsArePaddedAndBlankLinesSkipped) {
  const Table table = Table::parse_csv(
      "\xEF\xBB\xBF"
      "a,b,c\n\n1,x,True\n2\n\n3,y\n");
  ASSERT_EQ(table.row_count(), 3u);
  EXPECT_EQ(table.at("a").type(), ColumnType::kInteger);
  EXPECT_EQ(text_forms(table.at("b")), (std::vector<std::string>{"x", "nan", "y"}));
  EXPECT_EQ(text_forms(table.at("c")), (std::vector<std::string>{"True", "nan", "nan"}));
}

TEST(ResultsTableTest, OnlyTheChosenColumnsAreKept) {
  // The columns come back in file order (a, then c) whatever order only_columns lists them in.
  const Table table =
      Table::parse_csv("a,b,a,c\n1,2,3,4\n", {.only_columns = std::vector<std::string>{"c", "a"}});
  ASSERT_EQ(table.columns().size(), 2u);
  EXPECT_EQ(table.columns()[0].name(), "a");
  EXPECT_EQ(table.columns()[0].integer(0), 1);  // the first column of a repeated name
  EXPECT_EQ(table.columns()[1].name(), "c");
  EXPECT_EQ(table.find("b"), nullptr);
}

TEST(ResultsTableTest, RecordsLongerThanTheReadBlock) {
  // Cells of several megabytes, with doubled quotes and line ends inside, cross the reader's
  // block boundaries at every position; the line numbers of later rows must stay exact.
  std::string big(3'000'017, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '"';
  for (std::size_t i = 7; i < big.size(); i += 65'537) big[i] = '\n';
  std::string quoted;
  // Doubling each quote makes big valid inside a quoted field; reading must undo it.
  for (const char c : big) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  std::size_t breaks = 0;
  for (const char c : big) breaks += c == '\n' ? 1 : 0;
  std::string csv = "a,b\r\n";
  // Text after the closing quote ("tail") joins the quoted text in the same cell, as in the reader
  // tests.
  for (int row = 0; row < 3; ++row) csv += "\"" + quoted + "\"tail," + std::to_string(row) + "\r\n";
  // A long line of spaces, which reading skips as blank, so it adds no row.
  csv += std::string(1'048'570, ' ') + "\r\n1,2,3\n";
  for (const bool from_file : {false, true}) {
    testing::TempDir dir;
    try {
      from_file ? Table::read_csv(dir.write("r.csv", csv)) : Table::parse_csv(csv);
      FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Expected 2 fields in line " + std::to_string(6 + 3 * breaks) + ", saw 3");
    }
    // Dropping the last 6 bytes removes "1,2,3\n", leaving three valid rows and the blank line.
    const std::string valid = csv.substr(0, csv.size() - 6);
    const Table table =
        from_file ? Table::read_csv(dir.write("v.csv", valid)) : Table::parse_csv(valid);
    ASSERT_EQ(table.row_count(), 3u);
    EXPECT_EQ(table.at("a").text(2), big + "tail");
    EXPECT_EQ(table.at("b").integer(2), 2);
  }
}

// The three inputs holding nothing but a byte-order mark or blank lines all count as having no
// header, and all give the same message.
TEST(ResultsTableTest, ReadingErrors) {
  testing::TempDir dir;
  EXPECT_THROW(Table::read_csv(dir.path() / "missing.csv"), FileNotFoundError);
  for (const char* empty : {"", "\xEF\xBB\xBF", "\n\n  \n"}) {
    try {
      Table::read_csv(dir.write("empty.csv", empty));
      FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "No columns to parse from file");
    }
  }
  try {
    Table::parse_csv("a,b\n1,2\n1,2,3\n");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Expected 2 fields in line 3, saw 3");
  }
  // An unterminated quote in the only data row is a ValueError too.
  EXPECT_THROW(Table::parse_csv("a,b\n\"1,2\n"), ValueError);
  try {
    // The KeyError message is the missing name in single quotes.
    Table().at("overall_pass");
    FAIL() << "expected KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'overall_pass'");
  }
}

// Columns added in memory must all have the table's row count; the 1-row column added to a 4-row
// table is refused. A NaN real and a nullopt both read as missing.
TEST(ResultsTableTest, ColumnsBuiltInMemory) {
  Table table;
  table.add_column(Column::texts("id", {"b", std::nullopt, "a", "b"}));
  table.add_column(Column::booleans("ok", {true, false, std::nullopt, true}));
  table.add_column(Column::reals("lat", {1.0, std::nan(""), 2.0, 3.0}));
  table.add_column(Column::integers("n", {1, 2, 3, 4}));
  EXPECT_EQ(table.row_count(), 4u);
  EXPECT_THROW(table.add_column(Column::integers("short", {1})), ValueError);
  EXPECT_EQ(text_forms(table.at("id")), (std::vector<std::string>{"b", "nan", "a", "b"}));
  EXPECT_TRUE(table.at("ok").is_missing(2));
  EXPECT_TRUE(table.at("lat").is_missing(1));
}

// ---- Column operations ----

TEST(ColumnOperationsTest, TrueAndFalseCounts) {
  // Traced: in r (0.0, 1.0, blank, 0.5) only 0 is false and 1 true, so 0.5 counts as neither; in i
  // (0, 1, 2, 0) the 2 counts as neither. With rows {0, 3}, i holds 0 and 0, and b holds True and
  // a blank.
  const Table table =
      Table::parse_csv("b,r,i,t\nTrue,0.0,0,no\nFalse,1.0,1,False\nFalse,,2,True\n,0.5,0,\n");
  EXPECT_EQ(false_count(table.at("b")), 2);
  EXPECT_EQ(true_count(table.at("b")), 1);
  EXPECT_EQ(false_count(table.at("r")), 1);
  EXPECT_EQ(true_count(table.at("r")), 1);
  EXPECT_EQ(false_count(table.at("i")), 2);
  EXPECT_EQ(true_count(table.at("i")), 1);
  EXPECT_EQ(false_count(table.at("t")), 0);  // text never counts
  EXPECT_EQ(true_count(table.at("t")), 0);
  const Rows some = {0, 3};
  EXPECT_EQ(false_count(table.at("i"), &some), 2);
  EXPECT_EQ(true_count(table.at("b"), &some), 1);
}

TEST(ColumnOperationsTest, IntegerSum) {
  // Column e is all blank, so it reads as real with no values and sums to 0.
  const Table table = Table::parse_csv("r,b,i,t,e\n1.5,True,5,x,\n1.0,True,-2,y,\n,False,0,z,\n");
  // The reals are summed first and then truncated toward zero: 1.5 + 1.0 = 2.5 gives 2, and -2.5
  // gives -2.
  EXPECT_EQ(integer_sum(table.at("r")), 2);  // 2.5 truncated
  EXPECT_EQ(integer_sum(table.at("b")), 2);
  EXPECT_EQ(integer_sum(table.at("i")), 3);
  EXPECT_EQ(integer_sum(table.at("e")), 0);
  EXPECT_EQ(integer_sum(Table::parse_csv("r\n-1.5\n-1.0\n").at("r")), -2);
  EXPECT_THROW(integer_sum(table.at("t")), TypeError);
  // An infinity in the sum, or inf plus -inf, is a ValueError rather than a huge or NaN result.
  EXPECT_THROW(integer_sum(Table::parse_csv("r\ninf\n1\n").at("r")), ValueError);
  EXPECT_THROW(integer_sum(Table::parse_csv("r\ninf\n-inf\n").at("r")), ValueError);
  // INT64_MAX + 1 overflows the 64-bit sum, which is reported as a ValueError instead of wrapping.
  EXPECT_THROW(integer_sum(Table::parse_csv("i\n9223372036854775807\n1\n").at("i")), ValueError);
}

TEST(ColumnOperationsTest, Statistics) {
  const std::vector<double> two = {1.0, 2.0};
  EXPECT_DOUBLE_EQ(mean(two), 1.5);
  EXPECT_DOUBLE_EQ(median_of_sorted(two), 1.5);
  // The quantile interpolates at h = (n - 1) * p on the sorted values: n = 2 gives h = 0.95, so
  // 1.0 + 0.95 * (2.0 - 1.0) = 1.95.
  EXPECT_DOUBLE_EQ(quantile_of_sorted(two, 0.95), 1.95);
  const std::vector<double> one = {3.0};
  EXPECT_EQ(mean(one), 3.0);
  EXPECT_EQ(median_of_sorted(one), 3.0);
  EXPECT_EQ(quantile_of_sorted(one, 0.95), 3.0);
  const std::vector<double> odd = {1.0, 2.0, 10.0};
  EXPECT_EQ(median_of_sorted(odd), 2.0);
  // h = 19 * 0.95 = 18.05: v(18) + 0.05 * (v(19) - v(18)).
  std::vector<double> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i * 10.0);
  EXPECT_NEAR(quantile_of_sorted(twenty, 0.95), 190.5, 1e-9);
  // h = 20 * 0.95 = 19 exactly: v(19) itself.
  twenty.push_back(210.0);
  EXPECT_EQ(quantile_of_sorted(twenty, 0.95), 200.0);
  const std::vector<double> none;
  // No values gives NaN for every statistic.
  EXPECT_TRUE(std::isnan(mean(none)));
  EXPECT_TRUE(std::isnan(median_of_sorted(none)));
  EXPECT_TRUE(std::isnan(quantile_of_sorted(none, 0.95)));
}

// value_count, mean_of and order_statistics against the sorted copy of numeric_values, for
// every rank, over all rows and over a subset, for columns of each numeric type.
TEST(ColumnOperationsTest, OrderStatisticsAndMeanMatchTheSortedValues) {
  std::vector<double> spread;
  for (int i = 0; i < 3000; ++i) {
    // Many values sharing their leading bits, repeats, negatives and both infinities.
    spread.push_back(std::ldexp(1.0 + (i * 7919 % 997) / 997.0, (i % 5) - 2) *
                     (i % 3 == 0 ? -1 : 1));
  }
  spread.push_back(kInf);
  spread.push_back(-kInf);
  spread.push_back(std::numeric_limits<double>::quiet_NaN());
  spread.push_back(std::numeric_limits<double>::denorm_min());
  std::vector<std::int64_t> integers;
  for (int i = 0; i < 500; ++i) integers.push_back((i * 37) % 101 - 50);
  // One column of each numeric type plus an all-missing one: the reals mix NaN (missing), both
  // infinities and the smallest denormal; the booleans include a missing cell.
  const std::vector<Column> columns = {
      Column::reals("r", spread),
      Column::integers("i", integers),
      Column::booleans("b", {true, std::nullopt, false, false, true}),
      Column::reals("all_missing", {std::nan(""), std::nan("")}),
  };
  for (const Column& column : columns) {
    Rows odd_rows;
    // Every other row from row 1, to check that a subset is honoured.
    for (std::uint32_t row = 1; row < column.size(); row += 2) odd_rows.push_back(row);
    for (const Rows* rows : std::vector<const Rows*>{nullptr, &odd_rows}) {
      std::vector<double> sorted = numeric_values(column, rows);
      std::sort(sorted.begin(), sorted.end());
      // value_count must equal the number of non-missing values that numeric_values yields.
      ASSERT_EQ(value_count(column, rows), sorted.size()) << column.name();
      const double expected_mean = mean(numeric_values(column, rows));
      const double got_mean = mean_of(column, rows);
      // NaN never equals NaN, so a NaN mean (as in all_missing) is checked with isnan.
      if (std::isnan(expected_mean)) {
        EXPECT_TRUE(std::isnan(got_mean)) << column.name();
      } else {
        // Exact equality: mean_of must agree bit for bit with mean over numeric_values.
        EXPECT_EQ(got_mean, expected_mean) << column.name();
      }
      std::vector<std::size_t> ranks(sorted.size());
      std::iota(ranks.begin(), ranks.end(), 0);
      std::reverse(ranks.begin(), ranks.end());  // any order, answered in that order
      const std::vector<double> got = order_statistics(column, rows, ranks);
      ASSERT_EQ(got.size(), ranks.size());
      for (std::size_t i = 0; i < ranks.size(); ++i) {
        EXPECT_EQ(got[i], sorted[ranks[i]]) << column.name() << " rank " << ranks[i];
      }
      // A rank equal to the value count is one past the last, so it must throw out_of_range.
      const std::vector<std::size_t> beyond = {sorted.size()};
      EXPECT_THROW(order_statistics(column, rows, beyond), std::out_of_range) << column.name();
    }
  }
  const Column text = Column::texts("t", {"a"});
  const std::vector<std::size_t> first = {0};
  EXPECT_THROW(order_statistics(text, nullptr, first), TypeError);
  EXPECT_THROW(mean_of(text), TypeError);
  EXPECT_THROW(value_count(text), TypeError);
}

TEST(ColumnOperationsTest, NumericValuesSkipMissingAndRefuseText) {
  // The middle row is blank in r and b, so it yields nothing; booleans give 1.0 and 0.0.
  const Table table = Table::parse_csv("r,b,t\n1.5,True,a\n,,b\n2.5,False,c\n");
  EXPECT_EQ(numeric_values(table.at("r")), (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(numeric_values(table.at("b")), (std::vector<double>{1.0, 0.0}));
  const Rows last = {2};
  // The Rows entry 2 names the third row, whose r is 2.5.
  EXPECT_EQ(numeric_values(table.at("r"), &last), (std::vector<double>{2.5}));
  try {
    numeric_values(table.at("t"));
    FAIL() << "expected TypeError";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "column 't' holds text, not numbers");
  }
}

// Rounding looks at the double's exact binary value: 0.125 and 0.375 are exact ties, going to the
// even digit (0.12, 0.38), while 2.675 and 1.005 are stored slightly below their decimals, so they
// round down (2.67, 1.0).
TEST(ColumnOperationsTest, RoundHalfEvenOnTheExactValue) {
  struct Case {
    double value;
    int places;
    double expected;
  };
  for (const Case& c :
       {Case{0.125, 2, 0.12}, Case{0.375, 2, 0.38}, Case{2.675, 2, 2.67}, Case{1.875, 2, 1.88},
        Case{1.5625, 2, 1.56}, Case{1.005, 2, 1.0}, Case{1.0 / 3.0, 4, 0.3333},
        Case{2.0 / 3.0, 4, 0.6667}, Case{0.25, 1, 0.2}, Case{97.14285714, 1, 97.1},
        Case{-0.125, 2, -0.12}, Case{1e300, 2, 1e300}, Case{3.0, 2, 3.0}}) {
    EXPECT_EQ(round_half_even(c.value, c.places), c.expected) << c.value << " " << c.places;
  }
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  // Infinities come back unchanged, and a NaN input gives NaN.
  EXPECT_EQ(round_half_even(kInf, 2), kInf);
  EXPECT_EQ(round_half_even(-kInf, 2), -kInf);
}

// ---- Grouping ----

std::vector<std::string> keys(const std::vector<Group>& groups) {
  // The groups' keys in the order group_rows returned them.
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.key);
  return out;
}

// Text keys sort by code point ("T1", "T10", "T2") and the blank in t joins no group; integers
// sort numerically (1, 2, 10); real keys use the text form ("-1.0"). Here empty_value is set for
// the 0.0 and False groups and not for the 2.5 group, and the blank boolean in row 2 is left out
// of the False group's rows {1, 4}.
TEST(GroupRowsTest, OrderAndMembers) {
  const Table table = Table::parse_csv(
      "t,i,r,b,u\nT2,10,2.5,True,a\nT10,1,,False,Z\nT1,2,-1,,\xc3\x81gil\nT2,1,2.5,True,B10\n"
      ",10,0,False,B2\n");
  const auto text_groups = group_rows(table.at("t"));
  EXPECT_EQ(keys(text_groups), (std::vector<std::string>{"T1", "T10", "T2"}));
  EXPECT_EQ(text_groups[2].rows, (Rows{0, 3}));

  const auto int_groups = group_rows(table.at("i"));
  EXPECT_EQ(keys(int_groups), (std::vector<std::string>{"1", "2", "10"}));
  EXPECT_EQ(int_groups[2].rows, (Rows{0, 4}));

  const auto real_groups = group_rows(table.at("r"));  // the blank joins no group
  EXPECT_EQ(keys(real_groups), (std::vector<std::string>{"-1.0", "0.0", "2.5"}));
  EXPECT_TRUE(real_groups[1].empty_value);
  EXPECT_FALSE(real_groups[2].empty_value);

  const auto bool_groups = group_rows(table.at("b"));
  EXPECT_EQ(keys(bool_groups), (std::vector<std::string>{"False", "True"}));
  EXPECT_TRUE(bool_groups[0].empty_value);
  EXPECT_EQ(bool_groups[0].rows, (Rows{1, 4}));

  // Code-point order: upper case before lower case, "B10" before "B2", accents last.
  EXPECT_EQ(keys(group_rows(table.at("u"))),
            (std::vector<std::string>{"B10", "B2", "Z", "a", "\xc3\x81gil"}));
}

TEST(GroupRowsTest, EmptyTextInMemoryIsAnEmptyValue) {
  // In memory an empty string is a value, not a missing cell: "" makes its own group (first, with
  // empty_value set), while nullopt joins none, so there are two groups.
  Table table;
  table.add_column(Column::texts("s", {"", "x", std::nullopt}));
  const auto groups = group_rows(table.at("s"));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].empty_value);
  EXPECT_FALSE(groups[1].empty_value);
}

// ---- Reading on several threads ----

// What a reading gave, in a form to compare: the columns, or the error's message.
struct Snapshot {
  std::size_t rows = 0;
  std::vector<std::string> names;
  std::vector<ColumnType> types;
  std::vector<std::vector<std::string>> forms;
  std::string error;
  bool operator==(const Snapshot&) const = default;
};

// gtest finds this by argument-dependent lookup when it prints a Snapshot in a failure; the error
// comes first, when there is one.
void PrintTo(const Snapshot& snapshot, std::ostream* out) {
  // Indexed by the ColumnType's integer value, so the names must follow the order of ColumnType's
  // values.
  constexpr const char* kTypeNames[] = {"integer", "real", "boolean", "text"};
  if (!snapshot.error.empty()) *out << "error \"" << snapshot.error << "\" ";
  *out << snapshot.rows << " rows";
  for (std::size_t j = 0; j < snapshot.names.size(); ++j) {
    *out << "; " << snapshot.names[j] << " (" << kTypeNames[static_cast<int>(snapshot.types[j])]
         << "):";
    for (const std::string& form : snapshot.forms[j]) *out << " [" << form << "]";
  }
}

// Any Error thrown by read becomes the message, leaving rows 0 and no columns; that is why the
// error cases below expect an empty type list.
Snapshot snapshot_of(const std::function<Table()>& read) {
  Snapshot out;
  try {
    const Table table = read();
    out.rows = table.row_count();
    for (const Column& column : table.columns()) {
      out.names.push_back(column.name());
      out.types.push_back(column.type());
      out.forms.push_back(text_forms(column));
    }
  } catch (const Error& e) {
    out.error = e.what();
  }
  return out;
}

// One parse of text from memory with the given thread count and column choice, as a Snapshot.
Snapshot parsed(const std::string& text, std::size_t threads,
                const std::optional<std::vector<std::string>>& only_columns = std::nullopt) {
  return snapshot_of(
      [&] { return Table::parse_csv(text, {.only_columns = only_columns, .threads = threads}); });
}

// An input whose columns settle their types differently in different pieces of it.
struct ThreadsCase {
  const char* name;
  std::string text;
  std::optional<std::vector<std::string>> only_columns;
  std::vector<ColumnType> types;  // as one thread reads them
  std::string error;              // the error one thread gives, if any
};

void PrintTo(const ThreadsCase& c, std::ostream* out) { *out << c.name; }

class ReadingThreadsTest : public ::testing::TestWithParam<ThreadsCase> {};

// The one-thread reading is the reference; each count from 2 to 8 must match it as a whole, types,
// text forms and error alike.
TEST_P(ReadingThreadsTest, EveryThreadCountReadsTheSameTable) {
  const ThreadsCase& c = GetParam();
  const Snapshot one = parsed(c.text, 1, c.only_columns);
  EXPECT_EQ(one.types, c.types);
  EXPECT_EQ(one.error, c.error);
  for (std::size_t threads = 2; threads <= 8; ++threads) {
    EXPECT_EQ(parsed(c.text, threads, c.only_columns), one) << threads << " threads";
  }
}

// Short names for the expected types in the cases below.
constexpr ColumnType kInt = ColumnType::kInteger;
constexpr ColumnType kReal = ColumnType::kReal;
constexpr ColumnType kBool = ColumnType::kBoolean;
constexpr ColumnType kText = ColumnType::kText;

INSTANTIATE_TEST_SUITE_P(
    TypesAcrossPieces, ReadingThreadsTest,
    ::testing::Values(
        ThreadsCase{"integers_then_a_real",
                    "a,b\n1,x\n2,x\n3,x\n4,x\n5,x\n6.5,x\n",
                    std::nullopt,
                    {kReal, kText},
                    ""},
        ThreadsCase{"a_real_then_integers", "a\n0.5\n1\n2\n3\n4\n5\n", std::nullopt, {kReal}, ""},
        ThreadsCase{"integers_then_a_missing_cell",
                    "a,b\n1,x\n2,x\n3,x\n4,x\n,x\n",
                    std::nullopt,
                    {kReal, kText},
                    ""},
        ThreadsCase{"missing_cells_then_integers",
                    "a,b\n,x\n,x\n,x\n1,x\n2,x\n3,x\n",
                    std::nullopt,
                    {kReal, kText},
                    ""},
        ThreadsCase{
            "all_missing", "a,b\n,1\n,2\n,3\n,4\n,5\n,6\n", std::nullopt, {kReal, kInt}, ""},
        ThreadsCase{"missing_pieces_around_booleans",
                    "a,b\n,1\n,2\nTrue,3\n,4\n,5\nFalse,6\n,7\n",
                    std::nullopt,
                    {kBool, kInt},
                    ""},
        ThreadsCase{"missing_pieces_around_text",
                    "a,b\n,1\n,2\nx,3\n,4\n,5\n,6\n",
                    std::nullopt,
                    {kText, kInt},
                    ""},
        ThreadsCase{"text_then_numbers", "a\nx\n1\n2\n3\n4\n5\n", std::nullopt, {kText}, ""},
        ThreadsCase{"numbers_then_text_keep_their_texts",
                    "a,b\n1.50,1\n+7,2\n,3\n007,4\n8,5\n1e3,6\nT9,7\n",
                    std::nullopt,
                    {kText, kInt},
                    ""},
        ThreadsCase{"numbers_then_text_in_some_pieces_text_alone_in_others",
                    "a\n1\nx\n22\ny\nzz\nw\nvv\nu\n",
                    std::nullopt,
                    {kText},
                    ""},
        ThreadsCase{"text_amid_numbers", "a\n1\n2\n3\nx\n4\n5\n6\n", std::nullopt, {kText}, ""},
        ThreadsCase{"booleans_then_text",
                    "a\nTrue\nFalse\nTrue\nFalse\nmaybe\n",
                    std::nullopt,
                    {kText},
                    ""},
        ThreadsCase{"text_then_booleans", "a\nno\nTrue\nFalse\nTrue\n", std::nullopt, {kText}, ""},
        ThreadsCase{
            "booleans_then_numbers", "a\nTrue\nFalse\n\nTrue\n0\n1\n", std::nullopt, {kText}, ""},
        ThreadsCase{"numbers_then_booleans",
                    "a,b\n0,1\n1,2\n0,3\n1,4\n,5\nTrue,6\n",
                    std::nullopt,
                    {kText, kInt},
                    ""},
        ThreadsCase{"a_huge_integer_in_one_piece",
                    "a\n1\n2\n3\n99999999999999999999\n4\n5\n",
                    std::nullopt,
                    {kReal},
                    ""},
        ThreadsCase{"integer_limits",
                    "a\n9223372036854775807\n1\n2\n-9223372036854775808\n",
                    std::nullopt,
                    {kInt},
                    ""},
        ThreadsCase{"header_only", "a,b\n", std::nullopt, {kInt, kInt}, ""},
        ThreadsCase{"header_without_line_break", "a,b", std::nullopt, {kInt, kInt}, ""},
        ThreadsCase{
            "header_then_blank_lines", "a,b\n\n  \r\n\t\n\n", std::nullopt, {kInt, kInt}, ""},
        ThreadsCase{"blank_lines_between_rows",
                    "a,b\n\n1,2\n\n\n3,4\n \n\t\n5,6\n\n",
                    std::nullopt,
                    {kInt, kInt},
                    ""},
        ThreadsCase{"short_rows",
                    "a,b,c\n1\n2,x\n3,y,True\n4\n5,z\n6\n",
                    std::nullopt,
                    {kInt, kText, kBool},
                    ""},
        ThreadsCase{"quoted_cells_over_lines",
                    "a,b\n\"x\ny\",1\n\"2\",\"3\"\n\"z\"\"\",4\n\"\r\n\",5\n",
                    std::nullopt,
                    {kText, kInt},
                    ""},
        ThreadsCase{
            "cr_and_cr_lf", "a,b\r\n1,2\r\n3,4\r5,6\r\n7,8\r", std::nullopt, {kInt, kInt}, ""},
        ThreadsCase{"only_columns",
                    "a,b,a,c\n1,x,3,True\n2,y,4,False\n3,z,5,\n",
                    std::vector<std::string>{"c", "a"},
                    {kInt, kBool},
                    ""},
        ThreadsCase{"only_columns_that_turn_to_text",
                    "a,b,c\n1,1,1\n2,2,2\n3,3,3\nx,4,y\n",
                    std::vector<std::string>{"c", "b"},
                    {kInt, kText},
                    ""},
        ThreadsCase{"a_row_too_long",
                    "a,b\n1,2\n3,4\n5,6,7\n8,9\n",
                    std::nullopt,
                    {},
                    "Expected 2 fields in line 4, saw 3"},
        ThreadsCase{"two_rows_too_long",
                    "a\n1\n2\n3,4\n5\n6\n7\n8,9\n",
                    std::nullopt,
                    {},
                    "Expected 1 fields in line 4, saw 2"},
        ThreadsCase{"a_row_too_long_before_a_quote_that_never_closes",
                    "a\n1\n2,3\n4\n5\n6\n\"7\n",
                    std::nullopt,
                    {},
                    "Expected 1 fields in line 3, saw 2"},
        ThreadsCase{"a_quote_that_never_closes",
                    "a,b\n1,2\n3,\"4\n5,6\n7,8\n",
                    std::nullopt,
                    {},
                    "unterminated quoted field starting on line 3"}),
    [](const ::testing::TestParamInfo<ThreadsCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Rows whose columns change type at different points, with quoted cells over several lines.
std::string mixed_rows(std::size_t rows) {
  std::string csv = "id,late_text,early_text,late_real,late_missing,late_true,never,note\r\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    const bool last = i + 1 == rows;
    csv += n + "," + (last ? "x" : n) + "," + (i == 0 ? "x" : n) + "," +
           (i == rows / 2 ? "0.25" : n) + "," + (last ? "" : n) + "," +
           (i == rows * 3 / 4 ? "no" : (i % 2 == 0 ? "True" : "False")) + ",," +
           (i % 7 == 0 ? "\"line\n" + n + ", \"\"quoted\"\"\"" : "plain " + n) + "\r\n";
    // An extra blank CR LF line after rows 0, 11, 22 and so on, which reading must skip without
    // shifting the rows.
    if (i % 11 == 0) csv += "\r\n";
  }
  return csv;
}

TEST(ReadingThreadsTest, ManyRowsFromAFile) {
  const std::string csv = mixed_rows(300);
  testing::TempDir dir;
  const std::filesystem::path path = dir.write("results.csv", csv);
  const Snapshot one = parsed(csv, 1);
  // The blank lines add no rows, so there are exactly 300.
  ASSERT_EQ(one.rows, 300u);
  // Expected types: id is integer, the late_real and the blank columns real, and the three columns
  // with a text cell text.
  EXPECT_EQ(one.types,
            (std::vector<ColumnType>{kInt, kText, kText, kReal, kReal, kText, kReal, kText}));
  EXPECT_EQ(one.forms[1].back(), "x");
  // Row 150 is rows / 2, the one late_real cell holding 0.25.
  EXPECT_EQ(one.forms[3][150], "0.25");
  // Row 7 is a multiple of 7, so its quoted note decodes to a line break and single quotes.
  EXPECT_EQ(one.forms[7][7], "line\n7, \"quoted\"");
  for (const std::size_t threads : {1u, 2u, 3u, 5u, 8u}) {
    EXPECT_EQ(snapshot_of([&] { return Table::read_csv(path, {.threads = threads}); }), one)
        << threads << " threads";
    EXPECT_EQ(parsed(csv, threads), one) << threads << " threads";
  }
  const std::vector<std::string> some = {"note", "late_text", "late_true"};
  const Snapshot one_some = parsed(csv, 1, some);
  // The chosen columns come back in file order, not in the order the list gives them.
  EXPECT_EQ(one_some.names, (std::vector<std::string>{"late_text", "late_true", "note"}));
  for (const std::size_t threads : {2u, 4u, 7u}) {
    EXPECT_EQ(snapshot_of([&] {
                return Table::read_csv(path, {.only_columns = some, .threads = threads});
              }),
              one_some)
        << threads << " threads";
  }
}

}  // namespace
}  // namespace veltrix_tester::scorecard
