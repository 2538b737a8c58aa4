// Text forms shared by every module: how values are shown in messages and logs, Unicode
// trimming and lower-casing, and UTF-8 helpers.
//
// All texts are UTF-8 `std::string`s. Bytes that are not valid UTF-8 never make a function
// fail: they are read as U+FFFD, except where a function says otherwise. Every function is
// pure and safe to call from any thread.
#ifndef VELTRIX_TESTER_CORE_TEXT_H_
#define VELTRIX_TESTER_CORE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/core/json.h"

namespace veltrix_tester::text {

// Plain text form of a real: the shortest decimal that reads back as the same double, whole
// values keeping ".0" (2.0), exponent notation for magnitudes below 1e-4 (other than zero) and
// from 1e16 upwards (1e-05, 1.5e+16), "nan", "inf" and "-inf".
std::string plain_text(double value);
// Plain text form of an integer: decimal, "-" when negative.
std::string plain_text(std::int64_t value);
std::string plain_text(std::uint64_t value);
// "True" or "False".
std::string plain_text(bool value);
// Plain text form of a JSON value: a text unchanged, numbers and booleans as above, null as
// "None"; arrays and objects in their literal form ("['a', 1]", "{'k': True}"). In both value
// forms, arrays and objects nested deeper than json::kMaxNesting show as "[...]" and "{...}".
// (Outside text for a terminal, a log line or a file: core/visible_text.h.)
std::string plain_text(const Json& value);

// Quoted literal form of a text: in single quotes, or in double quotes when it holds a single
// quote and no double quote; backslash, the enclosing quote, tab, line feed and carriage return
// escaped; other non-printable characters as \xNN, \uNNNN or \UNNNNNNNN (lower-case hex); the
// empty text is ''. Invalid UTF-8 bytes are shown as \xNN.
std::string quoted_literal(std::string_view value);
// Literal form of a JSON value: a text quoted as above; arrays and objects with each element
// in literal form ("['a', 1]"); every other value in its plain text form.
std::string literal_form(const Json& value);

// True when the code point is printable: not a control, format, surrogate, private-use or
// unassigned character and not a separator, the ordinary space excepted.
bool is_printable(char32_t code_point);
// True when the code point is Unicode white space (space, tab, LF, VT, FF, CR, U+001C-U+001F,
// U+0085, the space separators, U+2028 and U+2029).
bool is_space(char32_t code_point);

// The text without leading and trailing Unicode white space. Returns a view into `value`.
std::string_view trim(std::string_view value);
// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view value);
// The text with every character replaced by its full Unicode lower-case mapping.
std::string lower(std::string_view value);

// Reads the code point that starts at byte `pos` and moves `pos` past it. An invalid byte
// yields U+FFFD and moves one byte; `valid`, when given, tells which happened.
char32_t next_code_point(std::string_view value, std::size_t& pos, bool* valid = nullptr);
// Decodes UTF-8 into code points; each invalid byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view value);
// Encodes one code point as UTF-8 and appends it to `out`.
void append_utf8(std::string& out, char32_t code_point);
// Number of code points of a UTF-8 text (an invalid byte counts as one).
std::size_t code_point_count(std::string_view value);
// The first `count` code points of a UTF-8 text (the whole text when it is shorter).
std::string_view code_point_prefix(std::string_view value, std::size_t count);

// Joins texts with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace veltrix_tester::text

#endif  // VELTRIX_TESTER_CORE_TEXT_H_
