/*
 * Turns values into the text forms used in messages, and handles UTF-8. Every walk over bytes goes
 * through decode_at, which reads one code point or flags one bad byte so that the caller can step
 * one byte on. plain_text for a double rearranges the shortest scientific output of std::to_chars.
 * quoted_literal and the mutually recursive append_literal pair build literal forms, with a depth
 * counter bounded by json::kMaxNesting. Lower-casing takes an ASCII-only path, or a round trip
 * through UTF-16 and ICU.
 */
#include "veltrix_tester/core/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "veltrix_tester/core/json_nesting.h"

namespace veltrix_tester::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One decoding step: the code point, how many bytes it used, and whether they formed a valid
// sequence; an invalid step always has length 1.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the code point that starts at `pos`. An invalid sequence yields one byte, marked
// invalid, so that callers can show or replace that byte alone.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the length and keeps its payload bits, and min is the smallest code point
  // that needs that length. Example: C3 A9 gives length 2 and cp 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return {kReplacement, 1, false};
  }
  // A sequence cut off by the end of the view is rejected, and only its lead byte is consumed.
  if (pos + length > s.size()) return {kReplacement, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and the
  // UTF-16 surrogate range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacement, 1, false};
  }
  return {cp, length, true};
}

// Appends an escape such as \x0a: the prefix letter, then the value in lower-case hex padded with
// zeros to `digits` places. The longest, \U with 8 digits, fits the buffer.
void append_hex(std::string& out, char prefix, std::uint32_t value, int digits) {
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "\\%c%0*x", prefix, digits, value);
  out += buffer.data();
}

// Declared ahead so that append_literal and append_literal_container can call each other.
void append_literal(std::string& out, const Json& value, std::size_t depth);

// Containers deeper than json::kMaxNesting are shown as "[...]" or "{...}", so that showing a
// value never recurses without bound.
void append_literal_container(std::string& out, const Json& value, std::size_t depth) {
  if (depth >= json::kMaxNesting) {
    out += value.is_array() ? "[...]" : "{...}";
    return;
  }
  if (value.is_array()) {
    out += '[';
    bool first = true;
    // Each element is one level deeper, and the ", " separator goes before every element but the
    // first.
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_literal(out, item, depth + 1);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, item] : value.items()) {
    if (!first) out += ", ";
    first = false;
    out += quoted_literal(key);
    out += ": ";
    append_literal(out, item, depth + 1);
  }
  out += '}';
}

void append_literal(std::string& out, const Json& value, std::size_t depth) {
  // Only texts are quoted here; scalars reuse plain_text, so null shows as None and true as True.
  if (value.is_string()) {
    out += quoted_literal(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    append_literal_container(out, value, depth);
  } else {
    out += plain_text(value);
  }
}

}  // namespace

std::string plain_text(double value) {
  // NaN and infinities have no digits to rearrange, so they get fixed words first.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  // Scientific format without a precision gives the shortest digits that read back as the same
  // double, e.g. 123.45 as 1.2345e+02.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  // sci looks like "-d.dddde+XX": split it into sign, digits and decimal exponent.
  std::string out;
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  // digits keeps the mantissa without its point: 12345 from the example, with exponent 2.
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  // Skips the e and a plus sign; from_chars reads a leading minus itself.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  const int decimal_point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // decimal_point <= -4 means exponent <= -5, that is values below 1e-4, and above 16 means
  // exponent >= 16. Example: 1.5e16 gives digits 15, exponent 16 and the text 1.5e+16.
  if (decimal_point <= -4 || decimal_point > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_text;
  } else if (decimal_point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decimal_point), '0');
    out += digits;
  } else if (decimal_point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(decimal_point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decimal_point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decimal_point));
  }
  return out;
}

std::string plain_text(std::int64_t value) { return std::to_string(value); }
std::string plain_text(std::uint64_t value) { return std::to_string(value); }
std::string plain_text(bool value) { return value ? "True" : "False"; }

std::string plain_text(const Json& value) {
  // Dispatching on the stored kind keeps integers in their exact int64 or uint64 form; only floats
  // take the double path.
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return plain_text(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return plain_text(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return plain_text(value.get<double>());
    case Json::value_t::boolean:
      return plain_text(value.get<bool>());
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string out;
      append_literal_container(out, value, 0);
      return out;
    }
    // Null and any kind not listed above show as None.
    default:
      return "None";
  }
}

std::string quoted_literal(std::string_view value) {
  // A text holding a single quote but no double quote is wrapped in double quotes, so its single
  // quote needs no escape. With both or with neither, single quotes are used, and any single quote
  // is escaped.
  const bool has_single = value.find('\'') != std::string_view::npos;
  const bool has_double = value.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(value.size() + 2);
  out += quote;
  // The loop walks code points, so a valid multi-byte character is either copied whole or escaped
  // by its code point.
  for (std::size_t pos = 0; pos < value.size();) {
    const Decoded d = decode_at(value, pos);
    if (!d.valid) {
      // An invalid byte is shown by its own value rather than as U+FFFD.
      append_hex(out, 'x', static_cast<unsigned char>(value[pos]), 2);
    } else if (d.code_point == '\\') {
      out += "\\\\";
    } else if (d.code_point == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (d.code_point == '\t') {
      out += "\\t";
    } else if (d.code_point == '\n') {
      out += "\\n";
    } else if (d.code_point == '\r') {
      out += "\\r";
    } else if (!is_printable(d.code_point)) {
      if (d.code_point <= 0xFF) {
        append_hex(out, 'x', d.code_point, 2);
      } else if (d.code_point <= 0xFFFF) {
        append_hex(out, 'u', d.code_point, 4);
      } else {
        append_hex(out, 'U', d.code_point, 8);
      }
    } else {
      out.append(value, pos, d.length);
    }
    pos += d.length;
  }
  out += quote;
  return out;
}

std::string literal_form(const Json& value) {
  std::string out;
  append_literal(out, value, 0);
  return out;
}

bool is_printable(char32_t code_point) {
  // The ordinary space is a space separator, so without this line the switch below would reject
  // it.
  if (code_point == ' ') return true;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view value) {
  std::size_t begin = 0;
  while (begin < value.size()) {
    const Decoded d = decode_at(value, begin);
    // An invalid byte counts as content: it ends the leading white space.
    if (!d.valid || !is_space(d.code_point)) break;
    begin += d.length;
  }
  // end starts at begin, so an all-white-space text gives an empty view. It then moves past each
  // code point that is not white space, so a space, a, space, b, space keeps a, space, b.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < value.size();) {
    const Decoded d = decode_at(value, pos);
    pos += d.length;
    if (!d.valid || !is_space(d.code_point)) end = pos;
  }
  return value.substr(begin, end - begin);
}

bool is_blank(std::string_view value) { return trim(value).empty(); }

std::string lower(std::string_view value) {
  // Looks for any byte from 0x80 up; pure ASCII only needs A to Z shifted, with no ICU call.
  bool ascii = true;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(value);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Full mappings (one character may become several), final sigma included.
  std::u16string wide;
  for (const char32_t cp : decode_utf8(value)) {
    // ICU works on UTF-16, so code points above U+FFFF become surrogate pairs: U+1F600 becomes
    // D83D DE00.
    if (cp > 0xFFFF) {
      wide += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<char16_t>(cp);
    }
  }
  // Allows three units per input unit plus slack, since full mappings can lengthen the text. When
  // ICU reports a failure, a too-small buffer among them, the input is returned unchanged.
  std::u16string lowered(wide.size() * 3 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                      wide.data(), static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(value);
  lowered.resize(static_cast<std::size_t>(length));
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    char32_t cp = lowered[i];
    // A high surrogate followed by another unit is joined back into one code point before
    // re-encoding.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < lowered.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lowered[i + 1]) - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);
  }
  return out;
}

char32_t next_code_point(std::string_view value, std::size_t& pos, bool* valid) {
  const Decoded d = decode_at(value, pos);
  // pos advances by the decoded length, which is at least one byte, so a caller's loop always
  // makes progress.
  pos += d.length;
  if (valid != nullptr) *valid = d.valid;
  return d.code_point;
}

std::u32string decode_utf8(std::string_view value) {
  std::u32string out;
  out.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size();) {
    const Decoded d = decode_at(value, pos);
    out += d.code_point;
    pos += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // UTF-8 by range: under 0x80 one byte, under 0x800 two, under 0x10000 three, otherwise four;
  // e.g. 0xE9 becomes C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t code_point_count(std::string_view value) {
  std::size_t count = 0;
  // The count rises once per decoding step, whatever length that step consumed.
  for (std::size_t pos = 0; pos < value.size(); ++count) pos += decode_at(value, pos).length;
  return count;
}

std::string_view code_point_prefix(std::string_view value, std::size_t count) {
  std::size_t pos = 0;
  // Stops after `count` code points or at the end, so the prefix never splits a valid sequence.
  for (std::size_t i = 0; i < count && pos < value.size(); ++i) {
    pos += decode_at(value, pos).length;
  }
  return value.substr(0, pos);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace veltrix_tester::text
