// The YAML reader of scenario files: safe, and resolving plain scalars as YAML 1.1 does.
//
// Only the standard tags (tag:yaml.org,2002: str, int, float, bool, null, timestamp, binary, seq,
// map, set, omap, pairs, merge) are accepted; any other tag is a YamlSyntaxError, and so is a
// stream of more than one document, nesting deeper than 1000 levels, a mapping of more than
// 2,000 keys, or a document that expands (through aliases) to more than 100,000 nodes. Plain
// scalars resolve to none (~, null, Null, NULL, empty), booleans (y, Y, yes, Yes, YES, n, N, no,
// No, NO, true, True, TRUE, false, False, FALSE, on, On, ON, off, Off, OFF), integers (decimal, 0b
// binary, 0 octal, 0x hexadecimal, base 60 with ":", "_" ignored), reals (with a ".", .inf, .nan)
// and timestamps; quoted and block scalars stay text.
//
// Values are `modules::Value`s: mappings are `modules::Map`s (a scalar key in its plain text
// form; later keys win), sequences `modules::List`s, timestamps handles on `YamlTimestamp`,
// binary scalars handles on `YamlBinary`, so that neither passes for text. A `<<` merge key
// merges as YAML 1.1 says (explicit keys win; of several merged maps, the earlier wins).
//
// Threads: pure; safe from any thread.
#ifndef VELTRIX_TESTER_SANDBOX_SCENARIO_YAML_H_
#define VELTRIX_TESTER_SANDBOX_SCENARIO_YAML_H_

#include <string>
#include <string_view>

#include "veltrix_tester/core/modules_value.h"

namespace veltrix_tester::sandbox::scenarios {

// A YAML timestamp (2024-01-31, 2024-01-31T10:00:00Z), kept as written.
struct YamlTimestamp {
  std::string text;
};

// The decoded bytes of a !!binary scalar.
struct YamlBinary {
  std::string bytes;
};

// The value of the one document in `text` (none for an empty stream). `text` must be valid
// UTF-8 (the caller checks). YamlSyntaxError for every syntax error and for the limits above.
modules::Value parse_yaml(std::string_view text);

// The plain text form of a loaded value (a timestamp as written), as messages and conversions
// to text show it.
std::string yaml_plain_text(const modules::Value& value);

}  // namespace veltrix_tester::sandbox::scenarios

#endif  // VELTRIX_TESTER_SANDBOX_SCENARIO_YAML_H_
