#include "veltrix_tester/results_csv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::scorecard {
namespace {

struct Record {
  std::size_t line;
  std::vector<std::string> fields;
  bool operator==(const Record&) const = default;
};

// The input with its line breaks, tabs and non-ASCII bytes spelled out, for failure messages.
std::string visible(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

void PrintTo(const Record& record, std::ostream* out) {
  *out << "line " << record.line << ":";
  for (const std::string& field : record.fields) *out << " [" << visible(field) << "]";
}

// What reading gives: the records in order, then the message of the error that ended the
// reading (empty when it reached the end).
struct Outcome {
  std::vector<Record> records;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Reads the records of [begin, stop) onto `out`; returns how many, or nullopt after an error
// (kept in `out.error`).
std::optional<std::size_t> read_into(const ByteSource& source, std::uint64_t begin,
                                     std::uint64_t stop, std::size_t line, Outcome& out) {
  RecordReader reader(source, begin, stop, line);
  std::size_t count = 0;
  try {
    std::size_t at = 0;
    while (reader.next(at)) {
      Record record{at, {}};
      for (std::size_t i = 0; i < reader.size(); ++i) record.fields.emplace_back(reader[i]);
      out.records.push_back(std::move(record));
      ++count;
    }
  } catch (const ValueError& e) {
    out.error = e.what();
    return std::nullopt;
  }
  return count;
}

// Where the records after the header start, found as the table reader finds it.
struct Body {
  std::uint64_t begin;
  std::size_t line;
};

std::optional<Body> after_header(const ByteSource& source) {
  RecordReader header(source, 0, source.size(), 1);
  std::size_t line = 0;
  if (!header.next(line)) return std::nullopt;
  return Body{header.offset(), header.line()};
}

// The line `offset` is on: one plus the line ends before it (CR LF counting once).
std::size_t line_at(std::string_view text, std::uint64_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
    }
  }
  return line;
}

Outcome read_sequentially(const ByteSource& source, const Body& body) {
  Outcome out;
  read_into(source, body.begin, source.size(), body.line, out);
  return out;
}

// Splits the input after `body` into `parts` and checks the ranges: in order, non-empty and
// not overlapping, the first at `body`, each on its true line and with room for its records
// (a single range is not scanned and counts none), and together reading what a single reader
// does (`expected`). Reading stops at the first error, as the sequential reading does.
::testing::AssertionResult splits_alike(std::string_view text, const ByteSource& source,
                                        const Body& body, std::size_t parts,
                                        const Outcome& expected) {
  auto failure = [&]() {
    return ::testing::AssertionFailure() << "input \"" << visible(text.substr(0, 300)) << "\" from "
                                         << body.begin << ", " << parts << " parts: ";
  };
  const std::vector<RecordRange> ranges = split_records(source, body.begin, body.line, parts);
  if (body.begin >= text.size()) {
    if (!ranges.empty()) return failure() << "ranges after the end";
    return expected.records.empty() ? ::testing::AssertionSuccess()
                                    : failure() << "records without ranges";
  }
  if (ranges.empty() || ranges.size() > parts) return failure() << ranges.size() << " ranges";
  // From the start of the input, a byte-order mark is skipped.
  const std::uint64_t first_begin =
      body.begin == 0 && text.starts_with("\xEF\xBB\xBF") ? 3 : body.begin;
  if (ranges.front().begin != first_begin || ranges.front().line != body.line) {
    return failure() << "the first range starts at " << ranges.front().begin << ", line "
                     << ranges.front().line;
  }
  if (ranges.back().stop > text.size()) return failure() << "the last range stops late";
  const bool scanned = parts > 1 && text.size() - body.begin > 1;  // else one unread range
  Outcome got;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const RecordRange& range = ranges[k];
    if (range.begin >= range.stop) return failure() << "range " << k << " is empty";
    if (k + 1 < ranges.size() && range.stop > ranges[k + 1].begin) {
      return failure() << "range " << k << " overlaps the next";
    }
    if (range.line != line_at(text, range.begin)) {
      return failure() << "range " << k << " at " << range.begin << " says line " << range.line
                       << ", is on line " << line_at(text, range.begin);
    }
    const std::optional<std::size_t> count =
        read_into(source, range.begin, range.stop, range.line, got);
    if (!count) break;
    if (scanned && range.records < *count) {
      return failure() << "range " << k << " counts " << range.records << " records, holds "
                       << *count;
    }
  }
  if (got != expected) {
    return failure() << "read " << ::testing::PrintToString(got.records) << " then \"" << got.error
                     << "\"; expected " << ::testing::PrintToString(expected.records) << " then \""
                     << expected.error << "\"";
  }
  return ::testing::AssertionSuccess();
}

// The part counts to try for a body of `length` bytes: up to 12, and for a short body up to
// one byte a piece (and beyond, which must be the same).
std::vector<std::size_t> part_counts(std::uint64_t length) {
  std::vector<std::size_t> counts;
  const auto most = static_cast<std::size_t>(
      std::max<std::uint64_t>(12, std::min<std::uint64_t>(length + 2, 48)));
  for (std::size_t parts = 1; parts <= most; ++parts) counts.push_back(parts);
  if (length > 48) {
    for (const std::size_t parts : {16u, 31u, 64u}) counts.push_back(parts);
  }
  return counts;
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<Record> records;  // what a single reader gives after the header
  std::string error;            // the error that ends the reading, if any
};

std::string huge_quoted_field() {
  std::string field;
  for (int i = 0; i < 400; ++i) field += "ab,\"\"\r\n\n\rc ";
  return field;
}

std::string huge_quoted_text() {
  std::string decoded;
  for (int i = 0; i < 400; ++i) decoded += "ab,\"\r\n\n\rc ";
  return decoded;
}

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class SplitRecordsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRecordsTest, EveryPartCountReadsWhatOneReaderReads) {
  const SplitCase& c = GetParam();
  const auto memory = memory_bytes(c.text);
  const std::optional<Body> body = after_header(*memory);
  ASSERT_TRUE(body.has_value());
  const Outcome sequential = read_sequentially(*memory, *body);
  EXPECT_EQ(sequential.records, c.records);
  EXPECT_EQ(sequential.error, c.error);

  testing::TempDir dir;
  const auto file = open_file_bytes(dir.write("r.csv", c.text));
  EXPECT_EQ(read_sequentially(*file, *body), sequential);
  for (const std::size_t parts : part_counts(c.text.size() - body->begin)) {
    EXPECT_TRUE(splits_alike(c.text, *memory, *body, parts, sequential));
    if (parts <= 8) {
      EXPECT_TRUE(splits_alike(c.text, *file, *body, parts, sequential));
    }
  }
  // The start of the input is a start too, the header then being a record like the others.
  const Body start{0, 1};
  const Outcome from_start = read_sequentially(*memory, start);
  for (std::size_t parts = 1; parts <= 12; ++parts) {
    EXPECT_TRUE(splits_alike(c.text, *memory, start, parts, from_start));
  }
}

INSTANTIATE_TEST_SUITE_P(
    TrickyInputs, SplitRecordsTest,
    ::testing::Values(
        SplitCase{"quoted_commas",
                  "h\n\"a,b\",c\n\"x,,y\",\",\"\n",
                  {{2, {"a,b", "c"}}, {3, {"x,,y", ","}}},
                  ""},
        SplitCase{"doubled_quotes",
                  "h\n\"say \"\"hi\"\"\",2\n\"\"\"\"\n\"\",\"\"\"\"\"\"\n",
                  {{2, {"say \"hi\"", "2"}}, {3, {"\""}}, {4, {"", "\"\""}}},
                  ""},
        SplitCase{"line_breaks_inside_quotes",
                  "h\n\"a\nb\",1\n\"c\rd\",2\r\"e\r\nf\",3\r\n4\n",
                  {{2, {"a\nb", "1"}}, {4, {"c\rd", "2"}}, {6, {"e\r\nf", "3"}}, {8, {"4"}}},
                  ""},
        SplitCase{"mixed_line_ends",
                  "h\r\n1,2\r3,4\n5,6\r\n\r\n7\r\r8\n",
                  {{2, {"1", "2"}}, {3, {"3", "4"}}, {4, {"5", "6"}}, {6, {"7"}}, {8, {"8"}}},
                  ""},
        SplitCase{"quoted_fields_after_commas_span_lines",
                  "h\n1,\"a\nb\",\"\r\nc\"\n2,\"\n\"\n",
                  {{2, {"1", "a\nb", "\r\nc"}}, {5, {"2", "\n"}}},
                  ""},
        SplitCase{"text_after_the_closing_quote",
                  "h\n\"ab\"cd,e\n\"x\"y\"z\",w\n\"\"\"q\"r\"\r\n",
                  {{2, {"abcd", "e"}}, {3, {"xy\"z\"", "w"}}, {4, {"\"qr\""}}},
                  ""},
        SplitCase{"quotes_inside_unquoted_fields",
                  "h\n5\" screen,\"7\"\" pad\"\nab\"c,d\"\n  \"a,b\"\n",
                  {{2, {"5\" screen", "7\" pad"}}, {3, {"ab\"c", "d\""}}, {4, {"  \"a", "b\""}}},
                  ""},
        SplitCase{"a_quote_inside_an_unquoted_field_does_not_open_a_quoted_one",
                  "h\nx\"\n\"y\n\",z\n",
                  {{2, {"x\""}}, {3, {"y\n", "z"}}},
                  ""},
        SplitCase{"blank_and_whitespace_lines",
                  "h\n\n  \n\t\n1,2\n \t \r\n\r\n3\n   ",
                  {{5, {"1", "2"}}, {8, {"3"}}},
                  ""},
        SplitCase{"fields_that_are_not_blank_lines",
                  "h\n,\n\"\"\n\" \"\n \t,\n",
                  {{2, {"", ""}}, {3, {""}}, {4, {" "}}, {5, {" \t", ""}}},
                  ""},
        SplitCase{"cr_at_the_very_end", "h\n1,2\r", {{2, {"1", "2"}}}, ""},
        SplitCase{"no_final_line_break", "h\n1,2\n\"3\"4", {{2, {"1", "2"}}, {3, {"34"}}}, ""},
        SplitCase{"byte_order_mark_before_a_quoted_header",
                  "\xEF\xBB\xBF\"h\n1\",h2\n\xEF\xBB\xBF\"x\n",
                  {{3, {"\xEF\xBB\xBF\"x"}}},
                  ""},
        SplitCase{"header_ends_with_cr_lf", "h\r\n\r\n\"1\r\n\"\r\n", {{3, {"1\r\n"}}}, ""},
        SplitCase{"header_only", "h\n", {}, ""},
        SplitCase{"header_without_line_break", "h,i", {}, ""},
        SplitCase{"one_byte_bodies_lf", "h\n\n", {}, ""},
        SplitCase{"one_byte_bodies_cr", "h\r\r", {}, ""},
        SplitCase{"one_byte_bodies_text", "h\nx", {{2, {"x"}}}, ""},
        SplitCase{"one_byte_bodies_comma", "h\n,", {{2, {"", ""}}}, ""},
        SplitCase{"empty_quoted_field", "h\n\"\"", {{2, {""}}}, ""},
        SplitCase{"huge_quoted_field_over_many_pieces",
                  "h\n1\n\"" + huge_quoted_field() + "\"tail,x\r\n2\r\n",
                  {{2, {"1"}}, {3, {huge_quoted_text() + "tail", "x"}}, {1204, {"2"}}},
                  ""},
        SplitCase{"unterminated_quote",
                  "h\n1,\"abc\n2,3\n",
                  {},
                  "unterminated quoted field starting on line 2"},
        SplitCase{"unterminated_quote_after_records",
                  "h\n1\r\n\"2\r\n\"\n3,\"x\r\"\"\r\n",
                  {{2, {"1"}}, {3, {"2\r\n"}}},
                  "unterminated quoted field starting on line 5"},
        SplitCase{"unterminated_quote_alone",
                  "h\n\"",
                  {},
                  "unterminated quoted field starting on line 2"},
        SplitCase{"unterminated_quote_after_a_huge_field",
                  "h\n\"" + huge_quoted_field() + "\"\n\"" + huge_quoted_field(),
                  {{2, {huge_quoted_text()}}},
                  "unterminated quoted field starting on line 1203"}),
    [](const ::testing::TestParamInfo<SplitCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Random small inputs over the bytes that matter to the quoting, split from after the header
// (and from the start of the input) into halves, pieces of a few bytes and pieces of one byte,
// so that every byte boundary is a piece boundary and pieces hold several bytes that matter.
// (Each piece costs a thread, hence the few splits per input.)
TEST(SplitRecordsTest, RandomInputsReadAlikeForEveryPartCount) {
  constexpr char kAlphabet[] = {'a', ',', '"', '\n', '\r', ' '};
  std::mt19937 random(20240611);
  std::size_t checked = 0;
  for (int round = 0; round < 250; ++round) {
    std::string text;
    const std::size_t length = random() % 21;
    for (std::size_t i = 0; i < length; ++i) text += kAlphabet[random() % sizeof kAlphabet];
    const auto source = memory_bytes(text);
    std::vector<Body> starts;
    if (round % 2 == 1) starts.push_back(Body{0, 1});
    try {
      if (const std::optional<Body> body = after_header(*source)) starts.push_back(*body);
    } catch (const ValueError&) {
      // The header itself never closes its quote.
    }
    for (const Body& body : starts) {
      const Outcome sequential = read_sequentially(*source, body);
      const std::size_t rest = text.size() - std::min<std::size_t>(body.begin, text.size());
      const std::size_t few = 2 + random() % 3;
      for (const std::size_t parts : {std::size_t{2}, (rest + few - 1) / few, rest}) {
        ASSERT_TRUE(splits_alike(text, *source, body, std::max<std::size_t>(parts, 1), sequential));
        ++checked;
      }
    }
  }
}

// Bodies of CR LF pairs at odd offsets from the body's start, in a quoted field and out of one:
// the middle of the body, and any power-of-two read block inside a piece or a record, falls
// between a CR and its LF.
TEST(SplitRecordsTest, CrLfAcrossPieceAndBlockBoundaries) {
  struct Case {
    bool quoted;        // the pairs are a quoted field's text, or blank lines after "y"
    std::string after;  // the body after the pairs
    std::size_t last_line_after_pairs;
  };
  const std::vector<Case> cases = {{false, "z,1\r\n", 0}, {true, "\",z\r\n1\r\n", 1}};
  for (const Case& c : cases) {
    const std::string before = c.quoted ? "\"" : "y";
    std::size_t pairs = (std::size_t{1} << 20) + (std::size_t{1} << 19);
    if ((before.size() + 2 * pairs + c.after.size()) / 2 % 2 == 1) ++pairs;
    std::string crlf;
    for (std::size_t i = 0; i < pairs; ++i) crlf += "\r\n";
    const std::string text = "h\n" + before + crlf + c.after;
    const auto source = memory_bytes(text);
    const Body body{2, 2};
    const Outcome sequential = read_sequentially(*source, body);
    ASSERT_EQ(sequential.records.size(), 2u);
    const std::vector<std::string> first =
        c.quoted ? std::vector<std::string>{crlf, "z"} : std::vector<std::string>{"y"};
    EXPECT_EQ(sequential.records[0].fields, first);
    EXPECT_EQ(sequential.records[1].line, 2 + pairs + c.last_line_after_pairs);
    for (std::size_t parts = 2; parts <= 4; ++parts) {
      EXPECT_TRUE(splits_alike(text, *source, body, parts, sequential));
    }
  }
}

// A quoted field of several megabytes, with line breaks and doubled quotes throughout, spans
// whole pieces and read blocks.
TEST(SplitRecordsTest, QuotedFieldLongerThanPiecesAndBlocks) {
  std::string raw;
  std::string decoded;
  for (std::size_t i = 0; raw.size() < (std::size_t{5} << 19); ++i) {
    const std::string chunk = "x,y " + std::to_string(i) + (i % 3 == 0 ? "\r" : "\n");
    raw += chunk + "\"\"";
    decoded += chunk + "\"";
  }
  const std::string text = "h\n1\n\"" + raw + "\"after\r\n2\r\n";
  const auto source = memory_bytes(text);
  const std::optional<Body> body = after_header(*source);
  ASSERT_TRUE(body.has_value());
  const Outcome sequential = read_sequentially(*source, *body);
  ASSERT_EQ(sequential.records.size(), 3u);
  EXPECT_EQ(sequential.records[1].fields, (std::vector<std::string>{decoded + "after"}));
  for (std::size_t parts = 2; parts <= 7; ++parts) {
    EXPECT_TRUE(splits_alike(text, *source, *body, parts, sequential));
  }
}

TEST(ByteSourceTest, FileErrorsAndAFileThatShrinks) {
  testing::TempDir dir;
  EXPECT_THROW(open_file_bytes(dir.path() / "missing.csv"), FileNotFoundError);
  try {
    open_file_bytes(dir.path());
    FAIL() << "expected FileSystemError";
  } catch (const FileNotFoundError&) {
    FAIL() << "a folder is not a missing file";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + dir.path().string() + "'");
  }

  const std::filesystem::path path = dir.write("r.csv", "h\n1\n2\n3\n");
  const auto source = open_file_bytes(path);
  EXPECT_EQ(source->size(), 8u);
  std::filesystem::resize_file(path, 4);
  RecordReader reader(*source, 2, source->size(), 2);
  std::size_t line = 0;
  try {
    reader.next(line);
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "the results CSV changed while it was read");
  }
}

}  // namespace
}  // namespace veltrix_tester::scorecard
