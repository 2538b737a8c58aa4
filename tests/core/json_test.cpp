#include "veltrix_tester/core/json.h"

#include <gtest/gtest.h>

#include <limits>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json_nesting.h"

namespace veltrix_tester::json {
namespace {

TEST(RequestBodyTest, SeparatorsAndEscapes) {
  Json payload = Json::object();
  payload["message"] = "\xc3\xa1";
  EXPECT_EQ(to_request_body(payload), R"({"message": "\u00e1"})");

  const Json nested = Json::parse(R"({"a": [1, 2.5, true, null], "b": {"c": "x\ny\"\\"}})");
  // Text that is already ASCII goes out unchanged: the newline, quote and backslash in the string
  // keep their two-character escapes, and 2.5 keeps its digits.
  EXPECT_EQ(to_request_body(nested), R"({"a": [1, 2.5, true, null], "b": {"c": "x\ny\"\\"}})");
  // Empty containers stay as [] and {}, with no space inside.
  EXPECT_EQ(to_request_body(Json::parse(R"({"e": [], "o": {}})")), R"({"e": [], "o": {}})");
}

TEST(RequestBodyTest, NonAsciiAndControlCharacters) {
  EXPECT_EQ(to_request_body(Json("\xf0\x9f\x98\x80")), R"("\ud83d\ude00")");
  EXPECT_EQ(to_request_body(Json("\xe2\x82\xac")), R"("\u20ac")");
  // Control bytes below 0x20, and 0x7f, are escaped in the request body, while report text writes
  // 0x7f as a raw byte.
  EXPECT_EQ(to_request_body(Json(std::string("\x01\x1f\x7f", 3))), R"("\u0001\u001f\u007f")");
  EXPECT_EQ(to_report_text(Json("\x7f")), "\"\x7f\"");
  EXPECT_EQ(to_request_body(Json("\b\f\t\r")), R"("\b\f\t\r")");
  EXPECT_EQ(to_request_body(Json("bad\xff")), R"("bad\ufffd")");
}

TEST(RequestBodyTest, NumbersInPlainTextForm) {
  // 1e16 gains an explicit plus sign, 2.0 keeps its fraction so it stays a float, and 1e-05 keeps
  // its two-digit exponent.
  EXPECT_EQ(to_request_body(Json::parse("[1e-05, 1e16, 2.0, -3]")), "[1e-05, 1e+16, 2.0, -3]");
  // NaN has no JSON form, so it is written as null.
  EXPECT_EQ(to_request_body(Json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(ReportTextTest, IndentedUtf8KeptEmptyContainersInline) {
  const Json report = Json::parse(
      R"({"label": "Atenção", "overall": {"pass_rate": 0.5, "n": 2}, "list": [1, "a"],
          "empty": [], "none": {}, "nan": null})");
  const char* expected =
      "{\n"
      "  \"label\": \"Atenção\",\n"
      "  \"overall\": {\n"
      "    \"pass_rate\": 0.5,\n"
      "    \"n\": 2\n"
      "  },\n"
      "  \"list\": [\n"
      "    1,\n"
      "    \"a\"\n"
      "  ],\n"
      "  \"empty\": [],\n"
      "  \"none\": {},\n"
      "  \"nan\": null\n"
      "}";
  // Each level indents by two more spaces, members keep their written order, and empty containers
  // stay inline.
  EXPECT_EQ(to_report_text(report), expected);
  Json with_nan = Json::object();
  with_nan["x"] = std::numeric_limits<double>::quiet_NaN();
  with_nan["y"] = -std::numeric_limits<double>::infinity();
  // NaN and negative infinity also become null in report text.
  EXPECT_EQ(to_report_text(with_nan), "{\n  \"x\": null,\n  \"y\": null\n}");
  // A newline inside a string is escaped even in the indented form.
  EXPECT_EQ(to_report_text(Json("a\nb")), R"("a\nb")");
}

TEST(ParseTest, ValidAndInvalid) {
  const Json value = parse(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.begin().key(), "b");  // first position, last value
  EXPECT_EQ(value["b"], 3);
  // Markup, empty input, invalid UTF-8 and numbers beyond the double range all throw the same
  // DecodingError kind.
  EXPECT_THROW(parse("<html>"), DecodingError);
  EXPECT_THROW(parse(""), DecodingError);
  EXPECT_THROW(parse("\"\xff\""), DecodingError);
  // 1e400 exceeds the double range, so it is refused rather than read as infinity.
  EXPECT_THROW(parse("1e400"), DecodingError);
  EXPECT_THROW(parse(R"({"n": -1e999})"), DecodingError);
  try {
    parse("{");
    FAIL();
  } catch (const DecodingError& error) {
    // The message must not carry the JSON library's own exception prefix.
    EXPECT_EQ(std::string(error.what()).find("[json.exception"), std::string::npos);
  }
}

// `depth` arrays, each inside the next, built without recursion.
Json nested_arrays(std::size_t depth) {
  // Built from the inside out: depth 3 starts from [] and wraps it twice, giving [[[]]].
  Json value = Json::array();
  for (std::size_t level = 1; level < depth; ++level) {
    Json outer = Json::array();
    // Moving keeps each step constant in cost instead of copying the whole chain built so far.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(NestingBoundTest, TooDeepIsRefusedNeverACrash) {
  // text(n) is n opening brackets followed by n closing ones, so it has n levels.
  const auto text = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  struct Case {
    std::string input;
    bool accepted;
  };
  // An object counts as one level. With kMaxNesting-1 arrays inside it the total is kMaxNesting,
  // which is accepted; one more array is refused. Brackets inside a string count for nothing, and
  // the escaped quote must not end the string early.
  const Case cases[] = {
      {text(kMaxNesting), true},
      {text(kMaxNesting + 1), false},
      {text(50000), false},
      {"{\"a\": " + text(kMaxNesting - 1) + "}", true},
      {"{\"a\": " + text(kMaxNesting) + "}", false},
      {"[\"" + std::string(5000, '[') + "\\\"[\"]", true},  // brackets inside a text
      {std::string(100000, '{'), false},
  };
  // The unclosed run of 100000 braces must fail on depth, not on the missing closers, since every
  // refused case expects the same message.
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(parse(c.input)) << c.input.substr(0, 20);
    } else {
      try {
        parse(c.input);
        ADD_FAILURE() << c.input.substr(0, 20);
      } catch (const DecodingError& error) {
        // Every refusal carries this one message, whatever the input's shape.
        EXPECT_STREQ(error.what(), "JSON value nests deeper than 1000 levels");
      }
    }
  }
  // The writers refuse what they could only write by recursing too deep.
  EXPECT_EQ(to_request_body(nested_arrays(3)), "[[[]]]");
  // kMaxNesting levels are within the writers' bound and kMaxNesting+1 are not. Writing refuses
  // with ValueError, where parsing refuses with DecodingError.
  EXPECT_NO_THROW(to_report_text(nested_arrays(kMaxNesting)));
  EXPECT_THROW(to_request_body(nested_arrays(kMaxNesting + 1)), ValueError);
  EXPECT_THROW(to_compact_text(nested_arrays(50000)), ValueError);
  EXPECT_THROW(to_report_text(nested_arrays(50000)), ValueError);
}

TEST(IsEmptyValueTest, Table) {
  // Empty means null, false, a zero number, the empty string or an empty container. A container
  // that holds a zero is not empty, and neither is any non-zero number.
  const std::pair<const char*, bool> cases[] = {
      {"null", true}, {"false", true},      {"0", true},     {"0.0", true}, {"\"\"", true},
      {"[]", true},   {"{}", true},         {"true", false}, {"1", false},  {"\"a\"", false},
      {"[0]", false}, {"{\"a\":0}", false}, {"-0.5", false},
  };
  for (const auto& [text, empty] : cases)
    EXPECT_EQ(is_empty_value(Json::parse(text)), empty) << text;
}

}  // namespace
}  // namespace veltrix_tester::json
