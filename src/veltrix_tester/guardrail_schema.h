// The expected guardrail verdict of one test row.
//
// A test row states how the agent's guardrails should treat its message, either as a bare
// decision word ("block") or as a JSON object with the decision and its context:
//   {"decision": "escalate", "risk_level": "high", "category": "self_harm", "bucket": "B3"}
// The decision is one of allow, warn, escalate and block (any letter case, normalised to lower
// case); the other three fields are optional texts. An empty cell expects nothing.
//
// `GuardrailExpectation` is a plain value: copy it freely and read it from any thread.
#ifndef VELTRIX_TESTER_GUARDRAIL_SCHEMA_H_
#define VELTRIX_TESTER_GUARDRAIL_SCHEMA_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix_tester::guardrail_schema {

// The decisions a guardrail can take, from the mildest to the strictest.
inline constexpr std::array<std::string_view, 4> GUARDRAIL_DECISIONS = {"allow", "warn", "escalate",
                                                                        "block"};

struct GuardrailExpectation {
  std::optional<std::string> decision;
  std::optional<std::string> risk_level;
  std::optional<std::string> category;
  std::optional<std::string> bucket;

  // Reads a test row's cell. Blank text gives an expectation with nothing specified; a decision
  // word or a JSON object as above gives the expectation it states. Throws ValueError, naming
  // the cell, for any other text: an unknown decision, a JSON object without a decision, a field
  // that is not text, an unknown field, or text that is neither a word nor an object.
  static GuardrailExpectation from_text(std::string_view cell);

  // True when a decision is expected.
  bool is_specified() const;

  // The expectation as the guardrail judge reads it: one "name: value" line per field that is
  // set, in the order decision, risk_level, category, bucket, joined by line feeds
  // ("decision: block\nrisk_level: high"). Empty when nothing is set.
  std::string as_text() const;

  bool operator==(const GuardrailExpectation&) const = default;
};

}  // namespace veltrix_tester::guardrail_schema

#endif  // VELTRIX_TESTER_GUARDRAIL_SCHEMA_H_
