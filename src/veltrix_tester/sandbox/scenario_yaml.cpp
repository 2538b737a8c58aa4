/*
 * Turns YAML text into modules::Value trees, resolving scalars as YAML 1.1 does and enforcing the
 * limits kMaxDepth, kMaxNodes and kMaxKeys. parse_yaml first runs yaml-cpp's event parser with a
 * DocumentCounter so that a stream of more than one document is rejected before anything is
 * loaded. It then loads the single document and hands it to a Converter, which walks the node tree
 * recursively. Untagged plain scalars go through resolve_plain, which tries null, bool, int, float
 * and timestamp in that order before keeping the text; explicitly tagged scalars go through
 * construct_scalar. yaml_plain_text gives the text form used for mapping keys and messages.
 */
#include "veltrix_tester/sandbox/scenario_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::sandbox::scenarios {
namespace {

using modules::List;
using modules::Map;
using modules::Value;

// The root is converted at depth 0 and each nested item, key or value adds one, so nesting of 1000
// levels is still accepted.
constexpr int kMaxDepth = 1000;
// Compared with a count of convert calls. An aliased node is walked again wherever the alias
// appears, so each repeat counts.
constexpr std::size_t kMaxNodes = 100'000;
// Keys of one mapping (a map looks its keys up one by one, so more would take quadratic time).
constexpr std::size_t kMaxKeys = 2'000;
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text without its "_" characters.
std::string without_underscores(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// True when every character passes `accept`; an empty text passes, so callers check emptiness
// themselves.
bool all_of(std::string_view text, bool (*accept)(char)) {
  for (const char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool has_digit(std::string_view text) {
  for (const char c : text) {
    if (is_digit(c)) return true;
  }
  return false;
}

// The text after an optional sign; `negative` tells which sign it was.
std::string_view strip_sign(std::string_view text, bool& negative) {
  negative = false;
  // "+5" and "-5" both leave "5"; a lone "-" leaves an empty body, which the callers reject.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  return text;
}

// "[0-5]?[0-9]": one base-60 digit group after a ":".
bool is_base60_group(std::string_view group) {
  // A group is one digit, or two digits whose first is at most 5: "7" and "59" pass, while "60"
  // and "075" fail.
  if (group.empty() || group.size() > 2 || !all_of(group, is_digit)) return false;
  return group.size() == 1 || group[0] <= '5';
}

// "[1-9][0-9_]*(:[0-5]?[0-9])+" (the part before the first ":" in `head`).
bool is_base60(std::string_view text, std::string_view& head) {
  // With no ":" the text is not base 60, so "1_000" is left to the decimal rules instead.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  head = text.substr(0, colon);
  if (head.empty() || head[0] < '1' || head[0] > '9') return false;
  if (!all_of(head, [](char c) { return is_digit(c) || c == '_'; })) return false;
  std::string_view rest = text.substr(colon + 1);
  while (true) {
    const std::size_t next = rest.find(':');
    // rest.substr(0, npos) takes the last group whole; an empty group, as in "1::2" or a trailing
    // ":", fails.
    if (!is_base60_group(rest.substr(0, next))) return false;
    if (next == std::string_view::npos) return true;
    rest = rest.substr(next + 1);
  }
}

[[noreturn]] void out_of_range(std::string_view text) {
  throw YamlSyntaxError("integer out of range: " + std::string(text));
}

// Reads all of `digits` in `base` and then applies the sign. A leftover character, or a magnitude
// outside the int64 range, is reported against `original`, the text as written.
std::int64_t parse_digits(std::string_view digits, int base, bool negative,
                          std::string_view original) {
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size()) out_of_range(original);
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one: magnitude 9223372036854775808
    // becomes INT64_MIN, and anything larger is out of range.
    if (magnitude > limit + 1) out_of_range(original);
    return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) out_of_range(original);
  return static_cast<std::int64_t>(magnitude);
}

// A YAML 1.1 integer: binary 0b, octal 0, decimal, hexadecimal 0x, base 60; "_" ignored.
std::optional<std::int64_t> parse_int(std::string_view text) {
  // Returns nullopt for text that is not shaped as an integer, so the caller can go on to other
  // types. It throws only when a well-formed integer does not fit in int64.
  bool negative = false;
  const std::string_view body = strip_sign(text, negative);
  if (body.empty()) return std::nullopt;
  // Checks the characters of one part and drops its underscores; a part made only of underscores,
  // like the one in "0x__", is no integer.
  auto digits_of = [](std::string_view part, bool (*accept)(char)) -> std::optional<std::string> {
    if (part.empty() || !all_of(part, accept)) return std::nullopt;
    std::string digits = without_underscores(part);
    if (digits.empty()) return std::nullopt;
    return digits;
  };
  if (body.starts_with("0b")) {
    const auto digits =
        digits_of(body.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (!digits) return std::nullopt;
    return parse_digits(*digits, 2, negative, text);
  }
  if (body.starts_with("0x")) {
    const auto digits = digits_of(body.substr(2), [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
    });
    if (!digits) return std::nullopt;
    return parse_digits(*digits, 16, negative, text);
  }
  // A bare "0" is caught here, because the octal branch below would see an empty part and reject
  // it.
  if (body == "0") return 0;
  // A leading 0 means octal: "012" is 10, while "08" fails the octal check and later resolves as
  // text.
  if (body[0] == '0') {
    const auto digits =
        digits_of(body.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    if (!digits) return std::nullopt;
    return parse_digits(*digits, 8, negative, text);
  }
  if (body[0] >= '1' && body[0] <= '9' &&
      all_of(body, [](char c) { return is_digit(c) || c == '_'; })) {
    return parse_digits(without_underscores(body), 10, negative, text);
  }
  std::string_view head;
  if (is_base60(body, head)) {
    // Each group multiplies the running total by 60: "1:30" gives 1*60+30 = 90, and "1:00:00"
    // gives 3600.
    std::int64_t total = 0;
    std::string_view rest = body;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string part = without_underscores(rest.substr(0, colon));
      const std::int64_t digit = parse_digits(part, 10, false, text);
      // The check comes before the multiplication, so total*60+digit can never pass INT64_MAX.
      if (total > (std::numeric_limits<std::int64_t>::max() - digit) / 60) out_of_range(text);
      total = total * 60 + digit;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return negative ? -total : total;
  }
  return std::nullopt;
}

// Reads the whole string as a double. An out-of-range result becomes infinity or zero; any other
// failure, or a trailing character, throws.
double parse_decimal(const std::string& digits) {
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too large: infinity; too small: zero (as a reader of decimal reals rounds).
    const bool large =
        digits.find_first_of("eE") == std::string::npos || digits.find("e-") == std::string::npos;
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throw YamlSyntaxError("invalid real: " + digits);
  }
  return value;
}

// A YAML 1.1 real: digits with a ".", an optional exponent with a sign, base 60 with a ".",
// .inf and .nan in three spellings; "_" ignored.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  const std::string_view body = strip_sign(text, negative);
  const double sign = negative ? -1.0 : 1.0;
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (body == ".nan" || body == ".NaN" || body == ".NAN") {
    // A sign is accepted on .inf but not on .nan, so "-.nan" resolves as text.
    if (text.size() != body.size()) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  const std::size_t dot = body.find('.');
  // Every real except .inf and .nan needs a ".": "1e+5" is not a real here and resolves as text.
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view head;
  // A base 60 real adds its groups first and then the fraction: "1:30.5" gives 1*60+30 = 90, plus
  // 0.5, which is 90.5.
  if (is_base60(body.substr(0, dot), head)) {
    const std::string_view fraction = body.substr(dot + 1);
    if (!all_of(fraction, [](char c) { return is_digit(c) || c == '_'; })) return std::nullopt;
    double total = 0;
    std::string_view rest = body.substr(0, dot);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      total = total * 60 + parse_decimal(without_underscores(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    const std::string fraction_digits = without_underscores(fraction);
    if (!fraction_digits.empty()) total += parse_decimal("0." + fraction_digits);
    return sign * total;
  }
  // [0-9][0-9_]*\.[0-9_]*  or  \.[0-9_]+ , then ([eE][-+][0-9]+)?
  std::string_view mantissa = body;
  std::string_view exponent;
  const std::size_t e = body.find_first_of("eE");
  if (e != std::string_view::npos) {
    mantissa = body.substr(0, e);
    exponent = body.substr(e + 1);
    // The exponent needs an explicit sign and at least one digit: "1.0e+5" passes, while "1.0e5"
    // does not.
    if (exponent.size() < 2 || (exponent[0] != '-' && exponent[0] != '+') ||
        !all_of(exponent.substr(1), is_digit)) {
      return std::nullopt;
    }
  }
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  auto digits_or_underscore = [](char c) { return is_digit(c) || c == '_'; };
  if (!all_of(whole, digits_or_underscore) || !all_of(fraction, digits_or_underscore)) {
    return std::nullopt;
  }
  // A whole part must start with a digit rather than "_". With no whole part, the fraction needs a
  // digit, so "." alone is not a real but ".5" is.
  if (whole.empty() ? !has_digit(fraction) : !is_digit(whole[0])) return std::nullopt;
  std::string digits = without_underscores(mantissa);
  // A leading "." gets a "0" in front so from_chars reads it: ".5" becomes "0.5".
  if (digits.front() == '.') digits.insert(0, "0");
  if (!exponent.empty()) digits += "e" + std::string(exponent);
  return sign * parse_decimal(digits);
}

// Matches the eleven true and eleven false spellings exactly; other capitalizations, such as
// "tRUE", are not booleans.
std::optional<bool> parse_bool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (const std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (const std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Uses the Gregorian leap rule: 2000 and 2024 have a 29-day February, while 1900 does not. `month`
// must be 1 to 12, which valid_date checks before calling.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads 1 to `max` digits at `pos`.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t min,
                               std::size_t max) {
  // Stops at the first non-digit or after `max` digits, and fails when fewer than `min` were read.
  // `pos` stays advanced even on failure.
  std::size_t count = 0;
  int value = 0;
  while (pos < text.size() && count < max && is_digit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < min) return std::nullopt;
  return value;
}

// Advances `pos` past `c` only when `c` is the next character.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// A YAML 1.1 timestamp: YYYY-MM-DD, or a date with one- or two-digit month and day, then "T",
// "t" or blanks, hh:mm:ss, an optional fraction and an optional zone (Z or +-hh[:mm]).
bool is_timestamp(std::string_view text) {
  // Returns false for text that is not shaped like a timestamp. When the shape matches but the
  // date does not exist, it throws instead, so "2023-02-30" is an error rather than text.
  std::size_t pos = 0;
  const auto year = read_number(text, pos, 4, 4);
  if (!year || !expect(text, pos, '-')) return false;
  const std::size_t month_start = pos;
  const auto month = read_number(text, pos, 1, 2);
  if (!month || !expect(text, pos, '-')) return false;
  // The date-only form needs a two-digit month and day, so "2024-1-5" is not a timestamp while
  // "2024-1-5 10:00:00" is.
  const std::size_t month_digits = pos - month_start - 1;
  const std::size_t day_start = pos;
  const auto day = read_number(text, pos, 1, 2);
  if (!day) return false;
  const std::size_t day_digits = pos - day_start;
  // Called only after the whole text has matched, so an impossible date inside text that is no
  // timestamp never throws.
  auto valid_date = [&] {
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
      throw YamlSyntaxError("invalid date: " + std::string(text));
    }
    return true;
  };
  if (pos == text.size()) return month_digits == 2 && day_digits == 2 && valid_date();
  if (text[pos] == 'T' || text[pos] == 't') {
    ++pos;
  } else {
    const std::size_t blanks = pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos == blanks) return false;
  }
  // The hour takes one or two digits; minutes and seconds take exactly two each.
  if (!read_number(text, pos, 1, 2) || !expect(text, pos, ':') || !read_number(text, pos, 2, 2) ||
      !expect(text, pos, ':') || !read_number(text, pos, 2, 2)) {
    return false;
  }
  // The fractional seconds may have any number of digits, including none.
  if (expect(text, pos, '.')) {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos == text.size()) return valid_date();
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    ++pos;
    if (!read_number(text, pos, 1, 2)) return false;
    // Zone hours may be followed by ":mm", so "+05", "+5" and "+05:30" all pass.
    if (expect(text, pos, ':') && !read_number(text, pos, 2, 2)) return false;
  } else {
    return false;
  }
  return pos == text.size() && valid_date();
}

// Wrapped as an object so that it does not read as text; yaml_plain_text gives back the text
// exactly as written.
Value timestamp(std::string_view text) {
  return Value::object(std::make_shared<YamlTimestamp>(YamlTimestamp{std::string(text)}));
}

// Decodes base64 by adding 6 bits per character to `buffer` and emitting the top 8 bits as a byte
// whenever 8 or more are held, so "TWE=" gives two bytes. Leftover bits are dropped. Whitespace is
// skipped. After an "=", only further "=" and whitespace may follow, and a character outside the
// alphabet throws.
std::string decode_base64(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (const char c : text) {
    int digit = -1;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    if (c >= '0' && c <= '9') digit = c - '0' + 52;
    if (c == '+') digit = 62;
    if (c == '/') digit = 63;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (digit < 0 || padding) throw YamlSyntaxError("failed to decode base64 data");
    buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFFu);
    }
  }
  return out;
}

// A plain scalar resolved as YAML 1.1 resolves it.
Value resolve_plain(std::string_view text) {
  // The order decides overlaps: "yes" becomes a boolean, "0x1F" becomes an integer before any real
  // is tried, and only text that no earlier rule takes can become a timestamp or stay text.
  if (is_null_word(text)) return Value();
  if (const auto flag = parse_bool(text)) return *flag;
  if (const auto integer = parse_int(text)) return *integer;
  if (const auto real = parse_float(text)) return *real;
  if (is_timestamp(text)) return timestamp(text);
  return std::string(text);
}

// Never returns, which lets callers place it where a value would otherwise be returned.
[[noreturn]] void bad_tag(const std::string& tag, std::string_view what) {
  throw YamlSyntaxError("could not determine a constructor for the tag " +
                        text::quoted_literal(tag) + " on a " + std::string(what));
}

// A scalar with an explicit standard tag (the part after the prefix).
Value construct_scalar(const std::string& tag, std::string_view type, std::string_view text) {
  // !!str and !!null ignore the content. For other known tags, content that does not parse falls
  // through to the error at the end.
  if (type == "str") return std::string(text);
  if (type == "null") return Value();
  if (type == "bool") {
    if (const auto flag = parse_bool(text)) return *flag;
  } else if (type == "int") {
    if (const auto integer = parse_int(text)) return *integer;
  } else if (type == "float") {
    if (const auto real = parse_float(text)) return *real;
    // !!float also accepts an integer spelling: "!!float 3" gives 3.0.
    if (const auto integer = parse_int(text)) return static_cast<double>(*integer);
  } else if (type == "timestamp") {
    if (is_timestamp(text)) return timestamp(text);
  } else if (type == "binary") {
    // !!binary never reaches the final error, because decode_base64 throws on bad data itself.
    return Value::object(std::make_shared<YamlBinary>(YamlBinary{decode_base64(text)}));
  } else {
    bad_tag(tag, "scalar");
  }
  throw YamlSyntaxError("invalid value for the tag " + text::quoted_literal(tag) + ": " +
                        text::quoted_literal(text));
}

// Walks one loaded node tree. nodes_ accumulates across the whole walk, so a fresh Converter is
// used for each document.
class Converter {
 public:
  // `depth` is the nesting level of `node`; recursion into items, keys and values passes depth +
  // 1.
  Value convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) {
      throw YamlSyntaxError("document nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (++nodes_ > kMaxNodes) {
      throw YamlSyntaxError("document larger than " + std::to_string(kMaxNodes) + " nodes");
    }
    const std::string& tag = node.Tag();
    // yaml-cpp marks plain untagged nodes "?" and quoted ones "!", and an empty tag is treated the
    // same way. Any other tag must start with kTagPrefix, and `type` is the rest of it, such as
    // "int".
    const bool implicit = tag.empty() || tag == "?" || tag == "!";
    std::string_view type;
    if (!implicit) {
      if (!std::string_view(tag).starts_with(kTagPrefix)) bad_tag(tag, "node");
      type = std::string_view(tag).substr(kTagPrefix.size());
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
        // An explicitly tagged empty node is built from empty text: "!!str" gives "", while
        // "!!int" throws.
        return implicit ? Value() : construct_scalar(tag, type, "");
      case YAML::NodeType::Scalar:
        // A quoted scalar keeps its text, so "123" in quotes stays text rather than becoming 123.
        if (tag == "!") return node.Scalar();
        if (implicit) return resolve_plain(node.Scalar());
        return construct_scalar(tag, type, node.Scalar());
      case YAML::NodeType::Sequence:
        if (implicit || type == "seq") return convert_sequence(node, depth);
        if (type == "omap" || type == "pairs") return convert_pairs(node, depth);
        // bad_tag does not return, so control never falls into the Map case.
        bad_tag(tag, "sequence");
      case YAML::NodeType::Map:
        // !!set is read as an ordinary mapping, so its null values are kept as none.
        if (implicit || type == "map" || type == "set") return convert_map(node, depth);
        bad_tag(tag, "mapping");
      case YAML::NodeType::Undefined:
        break;
    }
    return Value();
  }

 private:
  Value convert_sequence(const YAML::Node& node, int depth) {
    List items;
    for (const YAML::Node& item : node) items.push_back(convert(item, depth + 1));
    return items;
  }

  // !!omap and !!pairs: a sequence of one-entry mappings, as a list of [key, value] lists.
  Value convert_pairs(const YAML::Node& node, int depth) {
    List pairs;
    for (const YAML::Node& item : node) {
      // Each item must be a mapping of exactly one entry. Keys go through key_text, so each pair
      // is [text, value], and repeated keys are all kept in order, unlike in a map.
      if (!item.IsMap() || item.size() != 1) {
        throw YamlSyntaxError("expected a single mapping item in an ordered map or pairs");
      }
      for (const auto& entry : item) {
        pairs.push_back(List{key_text(entry.first, depth + 1), convert(entry.second, depth + 1)});
      }
    }
    return pairs;
  }

  std::string key_text(const YAML::Node& key, int depth) {
    // Only scalar or null keys are allowed. A key is converted like any node and then turned into
    // its plain text, so a key 1 and a key "1" become the same key.
    if (key.IsSequence() || key.IsMap()) {
      throw YamlSyntaxError("found unhashable key while constructing a mapping");
    }
    return yaml_plain_text(convert(key, depth));
  }

  static bool is_merge_key(const YAML::Node& key) {
    // Matches a plain "<<" or one tagged !!merge; a quoted "<<" carries the tag "!" and stays an
    // ordinary key.
    return key.IsScalar() && key.Scalar() == "<<" &&
           (key.Tag() == "?" || key.Tag() == std::string(kTagPrefix) + "merge");
  }

  // Collects merged entries and the mapping's own entries separately, then sets the merged ones
  // first and its own last. An explicit key therefore overrides a merged one wherever "<<" appears
  // in the mapping.
  Value convert_map(const YAML::Node& node, int depth) {
    std::vector<Map::Entry> merged;
    std::vector<Map::Entry> own;
    for (const auto& entry : node) {
      if (is_merge_key(entry.first)) {
        Value source = convert(entry.second, depth + 1);
        if (source.is_map()) {
          for (const auto& item : source.as_map()) merged.push_back(item);
        } else if (source.is_list()) {
          const List& maps = source.as_list();
          // Walking the list in reverse makes earlier maps set their keys later, so they win: with
          // "<<: [*a, *b]" and both defining x, x comes from *a.
          for (auto it = maps.rbegin(); it != maps.rend(); ++it) {
            if (!it->is_map()) {
              throw YamlSyntaxError("expected a mapping for merging, but found " +
                                    it->description());
            }
            for (const auto& item : it->as_map()) merged.push_back(item);
          }
        } else {
          throw YamlSyntaxError("expected a mapping or list of mappings for merging, but found " +
                                source.description());
        }
        continue;
      }
      // Checked while collecting, so an oversized mapping fails before its remaining values are
      // converted; merged entries are checked with the total below.
      if (own.size() >= kMaxKeys) {
        throw YamlSyntaxError("mapping with more than " + std::to_string(kMaxKeys) + " keys");
      }
      own.emplace_back(key_text(entry.first, depth + 1), convert(entry.second, depth + 1));
    }
    if (merged.size() + own.size() > kMaxKeys) {
      throw YamlSyntaxError("mapping with more than " + std::to_string(kMaxKeys) + " keys");
    }
    Map map;
    for (auto& [key, value] : merged) map.set(std::move(key), std::move(value));
    for (auto& [key, value] : own) map.set(std::move(key), std::move(value));
    return map;
  }

  // Running count of convert calls over the whole document, compared against kMaxNodes.
  std::size_t nodes_ = 0;
};

// Takes a document's events and keeps nothing: used to count the documents of a stream.
class DocumentCounter : public YAML::EventHandler {
 public:
  // Every handler is empty; only the return value of HandleNextDocument is used.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

Value parse_yaml(std::string_view text) {
  // The documents of the stream are counted first, at most two: YAML::LoadAll can loop without
  // end on some malformed streams (its parser reports a further document without consuming
  // input), so the stream is never loaded whole.
  const std::string source(text);
  // Two documents already mean the stream will be rejected, so counting stops there.
  int documents = 0;
  try {
    std::istringstream stream(source);
    YAML::Parser parser(stream);
    DocumentCounter counter;
    while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
  } catch (const YAML::Exception& error) {
    throw YamlSyntaxError(error.what());
  }
  // A stream that holds no document yields none.
  if (documents == 0) return Value();
  if (documents > 1) {
    throw YamlSyntaxError("expected a single document in the stream, but found another document");
  }
  try {
    // The source is loaded again from the start, because the counting parser has consumed its own
    // stream. Any YAML::Exception thrown while loading or converting is rethrown as a
    // YamlSyntaxError.
    const YAML::Node document = YAML::Load(source);
    Converter converter;
    return converter.convert(document, 0);
  } catch (const YAML::Exception& error) {
    throw YamlSyntaxError(error.what());
  }
}

// Gives "None" for none and "b" followed by the quoted bytes for binary; any other object kind
// falls back to repr().
std::string yaml_plain_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNone:
      return "None";
    case Value::Kind::kBool:
      return text::plain_text(value.as_bool());
    case Value::Kind::kInteger:
      return text::plain_text(value.as_integer());
    case Value::Kind::kReal:
      return text::plain_text(value.as_real());
    case Value::Kind::kText:
      return value.as_text();
    case Value::Kind::kObject:
      if (value.holds<YamlTimestamp>()) return value.as_object<YamlTimestamp>()->text;
      if (value.holds<YamlBinary>()) {
        return "b" + text::quoted_literal(value.as_object<YamlBinary>()->bytes);
      }
      break;
    default:
      break;
  }
  return value.repr();
}

}  // namespace veltrix_tester::sandbox::scenarios
