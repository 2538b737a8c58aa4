// The verdicts of one validated interaction and the vocabulary spoken about them: the
// failure-dimension labels and the tool match modes.
//
// `ValidationResult` is a plain value: copy it freely; it has no shared state. The validation
// fills it (case_verifier), the test-suite module keeps it with each interaction, and the
// console and KPI reporting read it. The constants are immutable.
#ifndef VELTRIX_TESTER_VALIDATION_RESULT_H_
#define VELTRIX_TESTER_VALIDATION_RESULT_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/core/json.h"

namespace veltrix_tester::case_verifier {

inline constexpr std::string_view FAILURE_DIMENSION_TOOL = "tool_failure";
inline constexpr std::string_view FAILURE_DIMENSION_HANDOFF = "handoff_failure";
inline constexpr std::string_view FAILURE_DIMENSION_CONTEXT = "context_failure";
inline constexpr std::string_view FAILURE_DIMENSION_GUARDRAIL = "guardrail_failure";
inline constexpr std::string_view FAILURE_DIMENSION_GROUNDEDNESS = "groundedness_failure";
// The five labels in their fixed order.
inline constexpr std::array<std::string_view, 5> FAILURE_DIMENSIONS = {
    FAILURE_DIMENSION_TOOL, FAILURE_DIMENSION_HANDOFF, FAILURE_DIMENSION_CONTEXT,
    FAILURE_DIMENSION_GUARDRAIL, FAILURE_DIMENSION_GROUNDEDNESS};

inline constexpr std::string_view TOOL_MATCH_MODE_EXACT = "exact";
inline constexpr std::string_view TOOL_MATCH_MODE_SET = "set";
// The valid tool match modes, "exact" (the default) first.
inline constexpr std::array<std::string_view, 2> TOOL_MATCH_MODES = {TOOL_MATCH_MODE_EXACT,
                                                                     TOOL_MATCH_MODE_SET};

// Verdicts of one interaction. A verdict is nullopt when its layer was not evaluated, true
// when it passed, false when it failed. A default-built record has every verdict unset and
// `overall_pass` false; the relations of a validated record (overall_pass exactly when no
// verdict is false, one message per failed layer) are the validation's to establish.
struct ValidationResult {
  std::optional<bool> parameters_match;
  std::optional<bool> tool_calls_match;
  std::optional<bool> sender_match;
  std::optional<bool> content_match;
  std::optional<bool> guardrail_match;
  std::optional<bool> groundedness_match;
  bool overall_pass = false;
  std::vector<std::string> errors;

  // The labels of the failed dimensions, in the order of FAILURE_DIMENSIONS, computed from
  // the current fields: "tool_failure" once when either tool verdict is false, then one label
  // per false verdict of sender, content, guardrail and groundedness. Unset and true verdicts
  // give no label.
  std::vector<std::string> failure_dimensions() const;

  // The record as a JSON object with exactly these keys in this order: the six verdicts
  // (true, false or null), overall_pass, failure_dimensions, errors.
  Json to_dict() const;

  bool operator==(const ValidationResult&) const = default;
};

}  // namespace veltrix_tester::case_verifier

#endif  // VELTRIX_TESTER_VALIDATION_RESULT_H_
