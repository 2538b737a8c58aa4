// Outside text made safe for where it goes: a terminal or a log line (the visible form), or a
// file that must be valid UTF-8. Replies, test cells and error bodies are written by others and
// may hold escape sequences that take over a terminal, or bytes that are not UTF-8.
//
// Pure functions, safe to call from any thread.
#ifndef VELTRIX_TESTER_CORE_VISIBLE_TEXT_H_
#define VELTRIX_TESTER_CORE_VISIBLE_TEXT_H_

#include <string>
#include <string_view>

namespace veltrix_tester::text {

// The text as it may be shown on a terminal or in a log line: C0 control characters other than
// line feed and tab, and DEL, as \xNN; C1 control characters (U+0080 to U+009F) as \uNNNN
// (lower-case hex); bytes that are not valid UTF-8 as U+FFFD. Everything else is kept.
std::string visible_form(std::string_view value);

// The text as valid UTF-8: each byte that does not start a valid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view value);

}  // namespace veltrix_tester::text

#endif  // VELTRIX_TESTER_CORE_VISIBLE_TEXT_H_
