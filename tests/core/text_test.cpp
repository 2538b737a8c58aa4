/*
 * Checks the text helpers that render values as readable strings, quote and escape text, and
 * process UTF-8 by code point. Every expected result is an exact string, so any change to a
 * formatting or escaping rule shows up here as a byte-level mismatch. Invalid UTF-8 is expected to
 * be repaired with U+FFFD or escaped byte by byte, depending on the helper.
 */
#include "veltrix_tester/core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "veltrix_tester/core/json_nesting.h"
#include "veltrix_tester/core/visible_text.h"

namespace veltrix_tester::text {
namespace {

struct RealCase {
  double value;
  const char* expected;
};

// Reals print as the shortest digits that read back to the same double, always with a point or an
// exponent: fixed notation holds from 1e-4 to 1e15, and exponent form starts at 1e-5 and at 1e16,
// with a signed exponent of at least two digits.
TEST(PlainTextTest, RealsUseShortestRoundTripWithExponentRules) {
  const RealCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {-1.25e-10, "-1.25e-10"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {2.675, "2.675"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_text(c.value), c.expected) << c.expected;
  }
}

// JSON values print like repr: text is bare at top level but quoted inside containers, the full
// unsigned 64-bit range is exact, and null and bools print as None, True and False.
TEST(PlainTextTest, JsonValues) {
  EXPECT_EQ(plain_text(Json("text")), "text");
  EXPECT_EQ(plain_text(Json(-42)), "-42");
  EXPECT_EQ(plain_text(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(plain_text(Json(2.0)), "2.0");
  EXPECT_EQ(plain_text(Json(true)), "True");
  EXPECT_EQ(plain_text(Json(false)), "False");
  EXPECT_EQ(plain_text(Json(nullptr)), "None");
  EXPECT_EQ(plain_text(Json::parse(R"(["a", 1, null, [true]])")), "['a', 1, None, [True]]");
  EXPECT_EQ(plain_text(Json::parse(R"({"k": "it's", "n": 1.5})")), R"({'k': "it's", 'n': 1.5})");
  EXPECT_EQ(plain_text(Json::array()), "[]");
  EXPECT_EQ(plain_text(Json::object()), "{}");
}

struct QuoteCase {
  const char* input;
  const char* expected;
};

TEST(QuotedLiteralTest, QuotesAndEscapes) {
  const QuoteCase cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\there", "'tab\\there'"},
      {"nl\nx\r", "'nl\\nx\\r'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\xc3\xa1 \xc3\xa9", "'\xc3\xa1 \xc3\xa9'"},  // accents stand as they are
      {"\x7f\xc2\x85", "'\\x7f\\x85'"},              // DEL and NEL
      {"\xc2\xa0", "'\\xa0'"},                       // no-break space
      {"\xe2\x80\x8b", "'\\u200b'"},                 // zero-width space (format)
      {"\xee\x80\x80", "'\\ue000'"},                 // private use
      {"\xe2\x80\xa8", "'\\u2028'"},                 // line separator
      {"x\xcd\xb8", "'x\\u0378'"},                   // unassigned
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},    // emoji is printable
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},         // language tag (format)
      {"bad\xff", "'bad\\xff'"},                     // invalid UTF-8 byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_literal(c.input), c.expected) << c.input;
  }
  // A string_view with an explicit length is needed to pass an embedded NUL, which escapes as
  // \x00.
  EXPECT_EQ(quoted_literal(std::string_view("\0", 1)), "'\\x00'");
}

// literal_form quotes top-level text, unlike plain_text, and otherwise prints the same form.
TEST(LiteralFormTest, TextsAreQuotedOthersPlain) {
  EXPECT_EQ(literal_form(Json("x")), "'x'");
  EXPECT_EQ(literal_form(Json(3)), "3");
  EXPECT_EQ(literal_form(Json(nullptr)), "None");
  EXPECT_EQ(literal_form(Json::parse(R"(["from.email", "from.id"])")), "['from.email', 'from.id']");
}

// Each level is moved into a new outer array, so building 50000 levels copies nothing; output
// stops after json::kMaxNesting levels with [...] in place of the rest, and plain_text cuts at the
// same depth.
TEST(LiteralFormTest, TooDeepContainersAreShownCut) {
  Json deep = Json::array({"leaf"});
  for (int level = 1; level < 50000; ++level) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const std::string shown = literal_form(deep);
  EXPECT_EQ(shown,
            std::string(json::kMaxNesting, '[') + "[...]" + std::string(json::kMaxNesting, ']'));
  EXPECT_EQ(plain_text(deep), shown);
  EXPECT_EQ(literal_form(Json::parse(R"({"a": {"b": []}})")), "{'a': {'b': []}}");
}

TEST(VisibleFormTest, ControlCharactersAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, ação", "plain text, ação"},
      {"line\nfeed and\ttab kept", "line\nfeed and\ttab kept"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"cr\rbell\x07nul" + std::string(1, '\0'), "cr\\x0dbell\\x07nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"c1 csi \xc2\x9b"
       "2J next \xc2\x85",
       "c1 csi \\u009b2J next \\u0085"},
      {"lone \x9b byte", "lone \xef\xbf\xbd byte"},
      {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(visible_form(input), expected) << input;
}

// Each invalid byte becomes one U+FFFD, including a truncated sequence at the end and every byte
// of an encoded surrogate, while control characters are left alone.
TEST(ValidUtf8Test, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(valid_utf8("ok ação \xf0\x9f\x98\x80"), "ok ação \xf0\x9f\x98\x80");
  EXPECT_EQ(valid_utf8("a\xff"
                       "b\xc3"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(valid_utf8("\x1b kept"), "\x1b kept");
}

// trim strips Unicode white space at both ends, not only ASCII, but keeps format characters such
// as zero-width space; all-space input trims to empty, and is_blank tests for that.
TEST(TrimTest, UnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x\xe2\x80\x83"), "x");  // NBSP, em space
  EXPECT_EQ(trim("\x1c\x1f\xc2\x85y\xe2\x80\xa8\xe3\x80\x80"), "y");
  EXPECT_EQ(trim("\xe2\x80\x8bz"), "\xe2\x80\x8bz");  // zero-width space is not space
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_TRUE(is_blank("\v\f\r"));
  EXPECT_FALSE(is_blank(" . "));
}

// Full case mappings can lower one code point to two, and a capital sigma at the end of a word
// lowers to the final form.
TEST(LowerTest, FullMappings) {
  EXPECT_EQ(lower("ABC def"), "abc def");
  EXPECT_EQ(lower("\xc3\x80\xc3\x89"), "\xc3\xa0\xc3\xa9");  // ÀÉ -> àé
  EXPECT_EQ(lower("\xc4\xb0"), "i\xcc\x87");                 // İ -> i + combining dot
  EXPECT_EQ(lower("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");  // final sigma
  EXPECT_EQ(lower("YES"), "yes");
}

// Counts and prefixes work in code points: a prefix longer than the text returns all of it, each
// invalid byte counts as one code point, and an overlong encoding decodes to one U+FFFD per byte.
TEST(CodePointTest, CountAndPrefix) {
  const std::string s = "a\xc3\xa1\xf0\x9f\x98\x80z";  // a á 😀 z
  EXPECT_EQ(code_point_count(s), 4u);
  EXPECT_EQ(code_point_prefix(s, 2), "a\xc3\xa1");
  EXPECT_EQ(code_point_prefix(s, 3), "a\xc3\xa1\xf0\x9f\x98\x80");
  EXPECT_EQ(code_point_prefix(s, 10), s);
  EXPECT_EQ(code_point_count("\xff\xfe"), 2u);
  EXPECT_EQ(decode_utf8("\xe0\x80\x80"), std::u32string(3, U'\xFFFD'));  // overlong
}

}  // namespace
}  // namespace veltrix_tester::text
