/*
 * Turns Json values into text in two layouts and parses text back into values, with one nesting
 * bound enforced both ways. The compact and indented writers recurse once per array or object
 * level, passing the depth down so that a value too deep throws ValueError before the stack grows
 * further. Both writers hand strings and scalars to shared helpers, so escaping and number forms
 * match in every layout. Parsing first counts bracket depth in the raw text and only then calls
 * the library parser, whose errors are reworded as DecodingError.
 */
#include "veltrix_tester/core/json.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json_nesting.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::json {
namespace {

void append_u_escape(std::string& out, unsigned value) {
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "\\u%04x", value);
  out += buffer.data();
}

// Writes a JSON string. With `ascii_only`, every character outside ASCII is escaped.
void append_string(std::string& out, std::string_view value, bool ascii_only) {
  out += '"';
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    bool valid = true;
    // `start` keeps where this code point's bytes began, so that a well-formed sequence can be
    // copied as it came rather than re-encoded.
    const char32_t cp = text::next_code_point(value, pos, &valid);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp == 0x7F && ascii_only)) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (!ascii_only) {
      // A malformed sequence is not copied; the code point reported for it is encoded afresh, so
      // the output stays valid UTF-8.
      if (valid) {
        out.append(value, start, pos - start);
      } else {
        text::append_utf8(out, cp);
      }
    } else if (cp > 0xFFFF) {
      // Beyond the basic plane the character becomes a surrogate pair. For example, U+1F600 gives
      // v = 0xF600, so the high half is 0xD800 + 0x3D = 0xD83D and the low half is 0xDC00 + 0x200
      // = 0xDE00.
      const char32_t v = cp - 0x10000;
      append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

void append_scalar(std::string& out, const Json& value, bool ascii_only) {
  switch (value.type()) {
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), ascii_only);
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // JSON has no form for NaN or the infinities, so they are written as null.
      out += std::isfinite(d) ? text::plain_text(d) : "null";
      break;
    }
    default:
      out += "null";
      break;
  }
}

std::string too_deep_message() {
  return "JSON value nests deeper than " + std::to_string(kMaxNesting) + " levels";
}

[[noreturn]] void too_deep() { throw ValueError(too_deep_message()); }

void append_compact(std::string& out, const Json& value, bool ascii_only, std::size_t depth) {
  // Depth counts the containers above this value, and the root is at depth 0. So "[[1]]" checks
  // depths 0 and 1, and the container that would be level 1001 throws. Scalars are never refused.
  if ((value.is_array() || value.is_object()) && depth >= kMaxNesting) too_deep();
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_compact(out, item, ascii_only, depth + 1);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      append_string(out, key, ascii_only);
      out += ": ";
      append_compact(out, item, ascii_only, depth + 1);
    }
    out += '}';
  } else {
    append_scalar(out, value, ascii_only);
  }
}

// With indent 2 at depth 3, this writes a line break followed by 6 spaces.
void append_newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void append_indented(std::string& out, const Json& value, int indent, int depth) {
  if ((value.is_array() || value.is_object()) && static_cast<std::size_t>(depth) >= kMaxNesting) {
    too_deep();
  }
  // Only non-empty containers are broken over lines; empty ones fall through to "[]" or "{}"
  // below.
  if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append_newline(out, indent, depth + 1);
      append_indented(out, item, indent, depth + 1);
    }
    append_newline(out, indent, depth);
    out += ']';
  } else if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ',';
      first = false;
      append_newline(out, indent, depth + 1);
      // Keys in the report form keep their UTF-8, just as string values do.
      append_string(out, key, false);
      out += ": ";
      append_indented(out, item, indent, depth + 1);
    }
    append_newline(out, indent, depth);
    out += '}';
  } else if (value.is_array()) {
    out += "[]";
  } else if (value.is_object()) {
    out += "{}";
  } else {
    append_scalar(out, value, false);
  }
}

// True when arrays and objects in the JSON text nest deeper than `limit`. Brackets inside
// texts do not count; for valid JSON the count is exact, and text that is not JSON is refused
// by the parser anyway.
bool text_nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string
      // early.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 1000, the 1001st opening bracket still open returns true at once, without
      // scanning the rest.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string to_request_body(const Json& value) {
  std::string out;
  append_compact(out, value, true, 0);
  return out;
}

std::string to_compact_text(const Json& value) {
  std::string out;
  append_compact(out, value, false, 0);
  return out;
}

std::string to_report_text(const Json& value, int indent) {
  std::string out;
  append_indented(out, value, indent, 0);
  return out;
}

Json parse(std::string_view text) {
  // Checking the raw text first means a value too deep is never built, and so never walked by
  // later code.
  if (text_nests_deeper_than(text, kMaxNesting)) {
    throw DecodingError(too_deep_message());
  }
  return parse_at_any_depth(text);
}

Json parse_at_any_depth(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    // A syntax error, or a number too large for a double (out_of_range). nlohmann prefixes
    // its messages with "[json.exception.<kind>.N] "; keep the rest.
    std::string message = error.what();
    // The prefix is cut only when the message starts with '[', so a message in any other shape is
    // passed on whole.
    if (const auto pos = message.find("] "); pos != std::string::npos && message[0] == '[') {
      message.erase(0, pos + 2);
    }
    throw DecodingError(message);
  }
}

bool nests_deeper_than(const Json& value, std::size_t limit) {
  // An explicit stack replaces recursion. Each entry pairs a value with the number of containers
  // above it.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_array() && !current->is_object()) continue;
    // A container at depth d is level d + 1. For example, with a limit of 1 and the value [[1]],
    // the inner array is at depth 1, so level 2 exceeds the limit and the result is true.
    if (depth + 1 > limit) return true;
    for (const auto& child : *current) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    // Any type not listed above counts as not empty.
    default:
      return false;
  }
}

}  // namespace veltrix_tester::json
