// Reader of the literal notation used by header settings: a JSON-like notation in which texts
// may be quoted with single or double quotes (with backslash escapes, prefixes r/u, adjacent
// texts joined), numbers include underscores, hexadecimal, octal and binary integers and
// signed reals, the constants are True, False and None, and lists [..], tuples (..) and maps
// {..} may nest and end with a trailing comma. Nothing is ever evaluated: names, calls,
// operators other than a leading sign, sets, bytes and complex numbers are not literals.
//
// Pure functions, safe on any thread.
#ifndef VELTRIX_TESTER_CORE_LITERAL_H_
#define VELTRIX_TESTER_CORE_LITERAL_H_

#include <optional>
#include <string_view>

#include "veltrix_tester/core/json.h"

namespace veltrix_tester::literal {

// Reads `text` as one literal (leading blanks and tabs, and surrounding white space, allowed).
// Returns the value, with tuples as arrays, None as null and map keys that are not texts in
// their plain text form; returns nullopt when the text is not one literal. Nesting deeper than
// 200 levels is not a literal. Integer arithmetic (the signs) is exact: an integer that fits 64
// bits (signed, else unsigned) is a JSON integer, a larger one is its exact decimal text
// ("-18446744073709551616"); an integer of more than 4300 digits is not a literal. No integer
// is ever rounded to a real.
std::optional<Json> read(std::string_view text);

}  // namespace veltrix_tester::literal

#endif  // VELTRIX_TESTER_CORE_LITERAL_H_
