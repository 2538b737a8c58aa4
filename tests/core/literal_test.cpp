/*
 * Checks literal::read, which turns text in a Python-like literal syntax into a Json value, or
 * gives nullopt when the text is not such a literal. Each table pairs an input with the JSON text
 * its result must equal. Integers beyond 64 bits come back as decimal text, and deep nesting is
 * refused.
 */
#include "veltrix_tester/core/literal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltrix_tester::literal {
namespace {

struct Case {
  std::string input;
  std::optional<std::string> expected_json;  // nullopt: not a literal
};

TEST(LiteralReadTest, Table) {
  // The Python spellings None, True and False map to JSON, while the JSON spellings are not
  // literals here. Parentheses around one value with no comma only group it, so (1) reads as 1,
  // while tuples become arrays. Adjacent strings join, raw strings keep their backslashes, and
  // byte and f-strings are refused. Integer keys become text keys, and for a duplicate key the
  // last value wins.
  const Case cases[] = {
      {"{'a': 'b'}", R"({"a":"b"})"},
      {R"({"a": 1})", R"({"a":1})"},
      {"None", "null"},
      {"True", "true"},
      {"False", "false"},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"abc", std::nullopt},
      {"42", "42"},
      {"[1,2]", "[1,2]"},
      {"  {'a':1}", R"({"a":1})"},
      {"{'a':1}  ", R"({"a":1})"},
      {"\n{'a':1}", R"({"a":1})"},
      {"('a',)", R"(["a"])"},
      {"()", "[]"},
      {"(1)", "1"},
      {"(1, 2, )", "[1,2]"},
      {"-1", "-1"},
      {"- 1", "-1"},
      {"+1", "1"},
      {"--1", std::nullopt},
      {"-True", std::nullopt},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"1_000", "1000"},
      {"1__0", std::nullopt},
      {"007", std::nullopt},
      {"00", "0"},
      {"1e5", "100000.0"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"1j", std::nullopt},
      {"'a' 'b'", R"("ab")"},
      {R"(r'\n')", R"("\\n")"},
      {R"(b'x')", std::nullopt},
      {R"(f'x')", std::nullopt},
      {"{'a': 1,}", R"({"a":1})"},
      {"[1,]", "[1]"},
      {"[,]", std::nullopt},
      {"{'a': (1, 2)}", R"({"a":[1,2]})"},
      {"{'a':1} # comment", R"({"a":1})"},
      {"{1: 'x'}", R"({"1":"x"})"},
      {"{'k': 'v', 'k': 'w'}", R"({"k":"w"})"},
      {"{'a' 1}", std::nullopt},
      {"{'a': 1", std::nullopt},
      {"{[1]: 2}", std::nullopt},
      {"{1, 2}", std::nullopt},
      {"print(1)", std::nullopt},
      {"__import__('os')", std::nullopt},
      {"1 + 1", std::nullopt},
      {"", std::nullopt},
      {"'unterminated", std::nullopt},
      {"'line\nbreak'", std::nullopt},
      {"'''multi\nline'''", R"("multi\nline")"},
      {R"('\x41\u00e1\U0001F600\101\t\'')",
       "\"A\xc3\xa1\xf0\x9f\x98\x80"
       "A\\t'\""},
      {R"("it's")", R"("it's")"},
      {R"('\q')", R"("\\q")"},
      {R"('\u12')", std::nullopt},
  };
  // The number rules in the table: 0x1F is 31, 0o17 is 15 and 0b101 is 5. A single underscore
  // between digits is dropped. A leading zero before other digits is refused, and an exponent or a
  // decimal point gives a float such as 100000.0.
  for (const auto& c : cases) {
    const auto result = read(c.input);
    if (!c.expected_json) {
      // gtest builds the streamed message only when the expectation fails, that is when result
      // holds a value, so result->dump() never touches an empty optional.
      EXPECT_FALSE(result.has_value()) << c.input << " gave " << result->dump();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.input;
    EXPECT_EQ(*result, Json::parse(*c.expected_json)) << c.input;
  }
}

// Signs and integers at and beyond the 64-bit limits: the exact value (a JSON integer while it
// fits, else its decimal text), or no literal; never a rounded or wrapped number.
TEST(LiteralReadTest, IntegerArithmeticIsExact) {
  // 9223372036854775807 is 2^63-1 and 18446744073709551615 is 2^64-1. A value from 0 up to 2^64-1
  // stays an integer. A value below -2^63, or from 2^64 up, becomes a string of its digits.
  // Negation stays exact past the signed range, so -(-2^63) gives 2^63. A decimal literal of 4300
  // digits is kept as text, while 4301 digits are refused, as is a hexadecimal literal of 4301
  // digits.
  const Case cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-(-9223372036854775808)", "9223372036854775808"},
      {"-(-(-9223372036854775808))", "-9223372036854775808"},
      {"-(9223372036854775807)", "-9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"-18446744073709551615", R"("-18446744073709551615")"},
      {"18446744073709551616", R"("18446744073709551616")"},
      {"-(-18446744073709551616)", R"("18446744073709551616")"},
      {"99999999999999999999", R"("99999999999999999999")"},
      {"0x1_0000_0000_0000_0000", R"("18446744073709551616")"},
      {"-0o2000000000000000000000", R"("-18446744073709551616")"},
      {"[-(-9223372036854775808), {-18446744073709551616: 1}]",
       R"([9223372036854775808, {"-18446744073709551616": 1}])"},
      {"1" + std::string(4299, '0'), "\"1" + std::string(4299, '0') + "\""},
      {"1" + std::string(4300, '0'), std::nullopt},
      {"0x" + std::string(4301, 'f'), std::nullopt},
      {"-'1'", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = read(c.input);
    if (!c.expected_json) {
      EXPECT_FALSE(result.has_value()) << c.input.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.input.substr(0, 40);
    EXPECT_EQ(*result, Json::parse(*c.expected_json)) << c.input.substr(0, 40);
    // Comparing dump text as well as values catches an integer that compared equal only after
    // becoming a floating-point number.
    EXPECT_EQ(result->dump(), Json::parse(*c.expected_json).dump()) << c.input.substr(0, 40);
  }
}

// Inputs the fuzz programs' sanitizers reported: negating the most negative 64-bit integer
// once more. Each must read as its exact value (an integer or its decimal text) or be refused,
// never as another number.
TEST(LiteralReadTest, NegatedExtremeIntegersStayExact) {
  const struct {
    std::string input;
    std::string exact;
  } cases[] = {
      {"-(-9223372036854775808)", "9223372036854775808"},
      {"-(-0x8000000000000000)", "9223372036854775808"},
      {"{'k': -(-9_223_372_036_854_775_808)}", "9223372036854775808"},
  };
  for (const auto& c : cases) {
    // The third case wraps its number in an object, so the value is taken from key k first; a
    // refusal is allowed, and only a wrong number fails.
    std::optional<Json> result = read(c.input);
    if (result && result->is_object()) result = result->at("k");
    if (!result) continue;  // refused
    // Exact means an integer whose dump equals the digits, or a string that holds those digits.
    const bool exact = (result->is_number_integer() && result->dump() == c.exact) ||
                       (result->is_string() && result->get<std::string>() == c.exact);
    EXPECT_TRUE(exact) << c.input << " gave " << result->dump();
  }
}

TEST(LiteralReadTest, KeepsKeyOrderAndDeepNestingIsRefused) {
  const auto map = read("{'z': 1, 'a': 2}");
  ASSERT_TRUE(map.has_value());
  // z stays first, although a sorted map would put a before it.
  EXPECT_EQ(map->begin().key(), "z");
  // 5000 nested lists are refused, while 50 are read.
  EXPECT_FALSE(read(std::string(5000, '[') + std::string(5000, ']')).has_value());
  EXPECT_TRUE(read(std::string(50, '[') + std::string(50, ']')).has_value());
}

}  // namespace
}  // namespace veltrix_tester::literal
