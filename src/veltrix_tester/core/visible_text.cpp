/*
 * Cleans outside text in one pass over the code points read by next_code_point. visible_form
 * escapes C0 controls other than line feed and tab, DEL, and C1 controls; valid_utf8 only replaces
 * bad bytes. Both copy valid code points as their own bytes and turn each invalid byte into the
 * UTF-8 of U+FFFD.
 */
#include "veltrix_tester/core/visible_text.h"

#include <array>
#include <cstdio>

#include "veltrix_tester/core/text.h"

namespace veltrix_tester::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_escape(std::string& out, char kind, char32_t code_point, int digits) {
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "\\%c%0*x", kind, digits,
                static_cast<unsigned>(code_point));
  out += buffer.data();
}

}  // namespace

std::string visible_form(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    bool valid = true;
    const char32_t cp = next_code_point(value, pos, &valid);
    if (!valid) {
      append_utf8(out, kReplacement);
    } else if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7F) {
      append_escape(out, 'x', cp, 2);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      append_escape(out, 'u', cp, 4);
    } else {
      out.append(value, start, pos - start);
    }
  }
  return out;
}

std::string valid_utf8(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    bool valid = true;
    next_code_point(value, pos, &valid);
    if (valid) {
      out.append(value, start, pos - start);
    } else {
      // Replacement is per byte: a three-byte sequence cut off after two bytes yields two U+FFFD.
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

}  // namespace veltrix_tester::text
