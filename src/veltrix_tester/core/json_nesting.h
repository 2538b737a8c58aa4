// How deep outside data may nest. Every walk over a JSON value (showing it, writing it, copying
// it) recurses once per level of arrays and objects, so a value from outside (a reply, a cell,
// a log line) that nested without bound could exhaust the stack. `json::parse` refuses values
// deeper than this, the writers refuse to write them, and the value forms of core/text show the
// levels below it as "[...]" or "{...}".
#ifndef VELTRIX_TESTER_CORE_JSON_NESTING_H_
#define VELTRIX_TESTER_CORE_JSON_NESTING_H_

#include <cstddef>
#include <string_view>

#include "veltrix_tester/core/json.h"

namespace veltrix_tester::json {

// Deepest nesting of arrays and objects accepted ("[[1]]" nests 2 levels).
inline constexpr std::size_t kMaxNesting = 1000;

// Parses as `parse` does, but at any depth (building and destroying a value never recurse). Only
// for readers that take scalar members out of the value and never show, write, copy or compare
// it whole.
Json parse_at_any_depth(std::string_view text);

}  // namespace veltrix_tester::json

#endif  // VELTRIX_TESTER_CORE_JSON_NESTING_H_
