/*
 * Checks the CSV reader and writer. Reader pulls one Record at a time from a stream through next,
 * FileReader and for_each_record do the same for a file, and Writer with format_field quotes only
 * the fields that need it. The caller reuses one Record across calls, and read_all turns records
 * into plain rows. A lenient Reader accepts stray text after quotes and any bytes, while a strict
 * one refuses both with messages naming the physical line. The writer tests read their output
 * back, so both sides must keep the same quoting rules.
 */
#include "veltrix_tester/core/csv.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// One Record is refilled by every next call and copied out with strings.
Rows read_all(const std::string& text, char delimiter = ',') {
  std::istringstream input(text);
  Reader reader(input, delimiter);
  Record record;
  Rows rows;
  while (reader.next(record)) rows.push_back(record.strings());
  return rows;
}

struct ReadCase {
  const char* name;
  std::string input;
  char delimiter;
  Rows expected;
};

class CsvReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvReadTest, ReadsRecords) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(read_all(c.input, c.delimiter), c.expected);
}

// A lone CR ends a record, like LF or CR LF. A BOM is dropped only at the very start. Lines
// holding only blanks or tabs are skipped, but a quoted empty field is kept as a record. Text
// after a closing quote is joined to the field, and a quote inside an unquoted field is kept as it
// is.
INSTANTIATE_TEST_SUITE_P(
    Rules, CsvReadTest,
    ::testing::Values(
        ReadCase{"plain", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
        ReadCase{"no_final_line_end", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}},
        ReadCase{"crlf_and_cr",
                 "a,b\r\n1,2\r3,4\n5,6",
                 ',',
                 {{"a", "b"}, {"1", "2"}, {"3", "4"}, {"5", "6"}}},
        ReadCase{"bom_dropped", "\xEF\xBB\xBFid,x\n1,2\n", ',', {{"id", "x"}, {"1", "2"}}},
        ReadCase{"bom_only", "\xEF\xBB\xBF", ',', {}},
        ReadCase{"bom_not_dropped_later",
                 "a\n\xEF\xBB\xBF"
                 "b\n",
                 ',',
                 {{"a"},
                  {"\xEF\xBB\xBF"
                   "b"}}},
        ReadCase{"quoted_delimiter_and_quotes",
                 "\"a,b\",\"say \"\"hi\"\"\",c\n",
                 ',',
                 {{"a,b", "say \"hi\"", "c"}}},
        ReadCase{"quoted_line_breaks_kept",
                 "\"l1\nl2\r\nl3\rl4\",x\n",
                 ',',
                 {{"l1\nl2\r\nl3\rl4", "x"}}},
        ReadCase{
            "blank_lines_skipped", "\na,b\n\n  \n\t\r\n1,2\r\n\r\n", ',', {{"a", "b"}, {"1", "2"}}},
        ReadCase{"quoted_empty_line_is_a_record", "a\n\"\"\n", ',', {{"a"}, {""}}},
        ReadCase{"white_space_kept", " a , b \n", ',', {{" a ", " b "}}},
        ReadCase{"empty_fields", ",,\na,,\n", ',', {{"", "", ""}, {"a", "", ""}}},
        ReadCase{"text_after_closing_quote", "\"ab\"cd,e\n", ',', {{"abcd", "e"}}},
        ReadCase{"quote_inside_unquoted", "ab\"c,d\n", ',', {{"ab\"c", "d"}}},
        ReadCase{"quoted_empty_field", "\"\",x\n", ',', {{"", "x"}}},
        ReadCase{"semicolon",
                 "ID;User_message\n1;\"a;b\"\n2;c,d\n",
                 ';',
                 {{"ID", "User_message"}, {"1", "a;b"}, {"2", "c,d"}}},
        ReadCase{"utf8_passes_through", "Atenção;Ágil\n", ';', {{"Atenção", "Ágil"}}}),
    [](const ::testing::TestParamInfo<ReadCase>& param_info) {
      // Test names come from the case names, so each must be unique and a valid identifier.
      return std::string(param_info.param.name);
    });

TEST(CsvReaderTest, RecordLinesCountPhysicalLines) {
  std::istringstream input("h\n\n\"a\nb\"\nc\r\nd\re\n");
  Reader reader(input);
  Record record;
  std::vector<std::size_t> lines;
  while (reader.next(record)) lines.push_back(record.line());
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 3, 5, 6, 7}));
}

TEST(CsvReaderTest, UnterminatedQuoteIsAnErrorNamingItsLine) {
  std::istringstream input("a,b\n1,\"open\nstill open");
  Reader reader(input);
  Record record;
  ASSERT_TRUE(reader.next(record));
  try {
    reader.next(record);
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unterminated quoted field starting on line 2");
  }
}

// A strict reader refuses text after a closing quote and bytes that are not UTF-8, naming the
// physical line; what it accepts reads as a lenient reader reads it, and a lenient reader keeps
// both.
TEST(CsvReaderTest, AStrictReaderRefusesStrayTextAfterQuotesAndInvalidUtf8) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: read as the lenient reader reads it
  };
  const std::string after_quote =
      ": a closing quote is followed by other text (a quote inside a quoted cell is written as "
      "two quotes)";
  const std::vector<Case> cases = {
      {"clean", "a;b\n\"x;y\";\"z\"\"\"\r\n\"m\nn\";\"\"\n", ""},
      {"quote at the line end", "a;b\n1;\"x\"\n", ""},
      {"quote at the input end", "a;b\n1;\"x\"", ""},
      {"valid UTF-8 of every length", "h\nol\xC3\xA1;\xE2\x82\xAC;\xF0\x9F\x98\x80\n", ""},
      {"a quote left open inside a row",
       "ID;Msg;Tpl;Url\nG;\"Hi;Hello;\"{\"\"data\"\": 1}\";http://x\n",
       "malformed CSV on line 2" + after_quote},
      {"a blank after the quote", "a\n\"x\" \n", "malformed CSV on line 2" + after_quote},
      {"after a multi-line cell", "a\n\"x\ny\"z\n", "malformed CSV on line 3" + after_quote},
      {"latin-1 byte", "a;b\n1;ol\xE1\n",
       "line 2 is not valid UTF-8 (byte 0xE1); save the file as UTF-8"},
      {"in the header",
       "I\xFF"
       "D\n",
       "line 1 is not valid UTF-8 (byte 0xFF); save the file as UTF-8"},
      {"overlong form", "a\n\xC0\xAF\n",
       "line 2 is not valid UTF-8 (byte 0xC0); save the file as UTF-8"},
      {"surrogate", "a\n\xED\xA0\x80\n",
       "line 2 is not valid UTF-8 (byte 0xED); save the file as UTF-8"},
      {"truncated at a cell end", "a;b\n\xE2\x82;x\n",
       "line 2 is not valid UTF-8 (byte 0xE2); save the file as UTF-8"},
      {"on a later line of a cell", "a;b\n1;\"x\r\ny\rz\xE9\"\n",
       "line 4 is not valid UTF-8 (byte 0xE9); save the file as UTF-8"},
  };
  for (const Case& c : cases) {
    std::istringstream input(c.input);
    Reader reader(input, ';', Strictness::kStrict);
    Record record;
    Rows rows;
    try {
      while (reader.next(record)) rows.push_back(record.strings());
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_EQ(rows, read_all(c.input, ';')) << c.name;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.error) << c.name;
    }
    // The lenient reader must accept every case, whatever the strict one did.
    EXPECT_NO_THROW(read_all(c.input, ';')) << c.name;
  }
}

// Fields and line ends that straddle the reader's 64 KiB chunks must read the same as anywhere
// else: a doubled quote, a CR LF pair and a long unquoted field across the boundary.
TEST(CsvReaderTest, ChunkBoundariesDoNotSplitTokens) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t shift = 0; shift < 6; ++shift) {
    // The first row's second field starts at byte kChunk - 4 + shift. Shifts 0 to 5 therefore
    // slide the comma, the doubled quote and the CR LF pair one by one across the 64 KiB mark.
    const std::string pad(kChunk - 4 + shift, 'p');
    const std::string text = pad + ",\"x\"\"y\"\r\nlast\r\n";
    const Rows rows = read_all(text);
    ASSERT_EQ(rows.size(), 2u) << shift;
    EXPECT_EQ(rows[0], (std::vector<std::string>{pad, "x\"y"})) << shift;
    EXPECT_EQ(rows[1], (std::vector<std::string>{"last"})) << shift;
  }
  // Fields three chunks long, one quoted and one bare, check that a field is gathered across
  // several refills.
  const std::string big(3 * kChunk + 17, 'q');
  EXPECT_EQ(read_all("\"" + big + "\"," + big + "\n"), (Rows{{big, big}}));
}

TEST(CsvReaderTest, RecordBufferIsReusedAcrossRecords) {
  std::istringstream input("first,row\nsecond\n");
  Reader reader(input);
  Record record;
  ASSERT_TRUE(reader.next(record));
  EXPECT_EQ(record.size(), 2u);
  ASSERT_TRUE(reader.next(record));
  // The reused record shrinks to the new field count instead of keeping stale fields, and next
  // keeps returning false after the end.
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0], "second");
  EXPECT_FALSE(reader.next(record));
  EXPECT_FALSE(reader.next(record));
}

TEST(CsvFileTest, ReadsAFileAndReportsMissingOnes) {
  testing::TempDir dir;
  const auto path = dir.write("data.csv", "\xEF\xBB\xBFID;x\n1;\"a\nb\"\n");
  Rows rows;
  // for_each_record drops the BOM and keeps the quoted line break.
  for_each_record(path, ';', [&rows](const Record& r) { rows.push_back(r.strings()); });
  EXPECT_EQ(rows, (Rows{{"ID", "x"}, {"1", "a\nb"}}));

  const auto missing = dir.path() / "nope.csv";
  try {
    FileReader reader(missing);
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + missing.string() + "'");
  }
  // A missing file raises FileNotFoundError with errno 2, while a folder given as the file raises
  // the broader FileSystemError.
  EXPECT_THROW(FileReader reader(dir.path()), FileSystemError);
}

TEST(CsvWriterTest, QuotesOnlyWhenNeeded) {
  // Quotes are added only for the delimiter, a quote, CR or LF. Surrounding blanks and non-ASCII
  // text go out bare. The default delimiter is a comma, so a semicolon needs no quotes unless it
  // is the delimiter.
  EXPECT_EQ(format_field("plain text"), "plain text");
  EXPECT_EQ(format_field(""), "");
  EXPECT_EQ(format_field(" padded "), " padded ");
  EXPECT_EQ(format_field("a,b"), "\"a,b\"");
  EXPECT_EQ(format_field("a;b"), "a;b");
  EXPECT_EQ(format_field("a;b", ';'), "\"a;b\"");
  EXPECT_EQ(format_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(format_field("l1\nl2"), "\"l1\nl2\"");
  EXPECT_EQ(format_field("cr\r"), "\"cr\r\"");
  EXPECT_EQ(format_field("Atenção"), "Atenção");
}

TEST(CsvWriterTest, WritesRowsWithTheChosenLineEnd) {
  std::ostringstream out;
  // The line end defaults to LF and is passed as text, so CR LF can be chosen.
  Writer writer(out);
  writer.write_row({"a", "b,c", ""});
  writer.write_row(std::vector<std::string>{"1", "2", "3"});
  EXPECT_EQ(out.str(), "a,\"b,c\",\n1,2,3\n");

  std::ostringstream crlf;
  Writer semicolons(crlf, ';', "\r\n");
  semicolons.write_row({"x;y", "z"});
  EXPECT_EQ(crlf.str(), "\"x;y\";z\r\n");
}

TEST(CsvWriterTest, WritesOnlyValidUtf8) {
  std::ostringstream out;
  Writer writer(out);
  // Each byte outside a valid UTF-8 sequence becomes one replacement sequence, so the cut two-byte
  // start gives two of them. The comma still gets the last field quoted.
  writer.write_row({"ok ação", "bad \xff\xfe", "cut \xe2\x82", "lone \x80,x"});
  EXPECT_EQ(out.str(),
            "ok ação,bad \xef\xbf\xbd\xef\xbf\xbd,cut \xef\xbf\xbd\xef\xbf\xbd,"
            "\"lone \xef\xbf\xbd,x\"\n");
}

// A field of only blanks would read back as a skipped blank line, so a row with one empty or blank
// field is quoted, and the read-back keeps both rows.
TEST(CsvWriterTest, ALoneBlankFieldIsQuotedSoItIsNotSkipped) {
  std::ostringstream out;
  Writer writer(out);
  writer.write_row({"h"});
  writer.write_row({""});
  writer.write_row({"  "});
  writer.write_row({"x"});
  EXPECT_EQ(out.str(), "h\n\"\"\n\"  \"\nx\n");
  EXPECT_EQ(read_all(out.str()), (Rows{{"h"}, {""}, {"  "}, {"x"}}));
}

// Every awkward field, including lone and doubled quotes and mixed line breaks, must come back
// unchanged under both delimiters.
TEST(CsvWriterTest, RoundTripsAwkwardFields) {
  const Rows rows = {{"id", "text", "other"},
                     {"1", "comma, inside", "\"quoted\""},
                     {"2", "multi\nline\r\ntext", ""},
                     {"3", " spaced ", "semi;colon"},
                     {"", "", ""},
                     {"\"", "\"\"", "a\"b"}};
  for (const char delimiter : {',', ';'}) {
    std::ostringstream out;
    Writer writer(out, delimiter);
    for (const auto& row : rows) writer.write_row(row);
    EXPECT_EQ(read_all(out.str(), delimiter), rows) << delimiter;
  }
}

}  // namespace
}  // namespace veltrix_tester::csv
