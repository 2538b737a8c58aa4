// JSON values and the two ways the system writes them.
//
// `Json` is an insertion-ordered JSON value: a replaced member keeps its place, an added member
// goes last. The writers produce exactly the bytes the system's peers and files expect, which
// nlohmann's own `dump()` does not; use them wherever bytes matter. All functions are pure and
// safe to call from any thread.
#ifndef VELTRIX_TESTER_CORE_JSON_H_
#define VELTRIX_TESTER_CORE_JSON_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace veltrix_tester {

using Json = nlohmann::ordered_json;

namespace json {

// The request-body form: members and elements separated by ", ", key and value by ": ", every
// character outside ASCII as a lower-case \uXXXX escape (a surrogate pair beyond the basic
// plane), reals in plain text form. Invalid UTF-8 is written as \ufffd. NaN and infinities,
// which JSON cannot hold, are written as null. A value nesting deeper than json::kMaxNesting
// (core/json_nesting.h) throws ValueError; so do the other two writers.
std::string to_request_body(const Json& value);

// The compact text form: as the request-body form, but with UTF-8 kept as it is (only '"', '\\'
// and control characters escaped).
std::string to_compact_text(const Json& value);

// The report form: indented by `indent` spaces per level, elements on their own lines ending
// in ",", key and value separated by ": ", UTF-8 kept as it is (only '"', '\\' and control
// characters escaped), reals in plain text form, NaN and infinities as null, empty arrays and
// objects as [] and {}. No final line break.
std::string to_report_text(const Json& value, int indent = 2);

// Parses one JSON text. Throws DecodingError with a one-line message (position included) when
// the text is not JSON or not valid UTF-8, and "JSON value nests deeper than 1000 levels" when
// arrays and objects nest deeper than json::kMaxNesting. Duplicate keys keep the first position
// and the last value.
Json parse(std::string_view text);

// True when arrays and objects inside `value` nest deeper than `limit` levels. Walks with a
// stack of its own, so any depth is safe to check.
bool nests_deeper_than(const Json& value, std::size_t limit);

// True when the value counts as empty: null, false, zero, empty text, empty array or object.
bool is_empty_value(const Json& value);

}  // namespace json
}  // namespace veltrix_tester

#endif  // VELTRIX_TESTER_CORE_JSON_H_
