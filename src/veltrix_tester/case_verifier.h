// Layered validation of one executed interaction against the expectations of its test row.
//
// Six layers run in a fixed order: tool-call parameters, tool calls, responding agent, reply
// content, guardrail verdict, groundedness. A layer runs only when the row gives an expectation
// for it; the first four compare exactly or ask an LLM judge (answer_judge), the tool-calls
// layer can also compare sets of normalised tool names, and the last two always ask their
// judges. The result is a ValidationResult (validation_result.h).
//
// Threads: `CaseVerifier` holds no state and `tool_name_set` is pure; both may be used from any
// number of threads at once. The judges they call share one model client.
#ifndef VELTRIX_TESTER_CASE_VERIFIER_H_
#define VELTRIX_TESTER_CASE_VERIFIER_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/guardrail_schema.h"
#include "veltrix_tester/validation_result.h"

namespace veltrix_tester::case_verifier {

// The distinct normalised tool names of a tool-call text: the text is split at every run of
// commas and line feeds; each piece is trimmed, lower-cased and stripped of every run of white
// space, underscores and hyphens; empty results are dropped. "Get_Weather", "get-weather",
// "getWeather" and "get weather" all give "getweather".
std::set<std::string> tool_name_set(std::string_view tools);

// The parameters of one validation, filled by name; each defaults as shown.
struct ValidateOptions {
  std::string expected_parameters;
  std::string actual_parameters;
  std::string expected_tool_calls;
  std::string actual_tool_calls;
  std::string expected_sender;
  std::string actual_sender;
  std::string expected_content;
  std::string actual_content;
  std::optional<guardrail_schema::GuardrailExpectation> expected_guardrail;
  std::string expected_groundedness;
  // Ask the judges instead of comparing exactly, in the first four layers.
  bool use_ai_validation = true;
  // "exact" or "set" (TOOL_MATCH_MODES).
  std::string tool_match_mode = std::string(TOOL_MATCH_MODE_EXACT);
};

class CaseVerifier {
 public:
  // Judges one interaction and returns a new record: each layer with an expectation (a
  // non-empty expected text, or a guardrail expectation that is specified) sets its verdict, and
  // appends "<Layer> mismatch: expected=..., actual=..." with every value in quoted literal form
  // when it fails; layers without one stay unset. `overall_pass` is true when no layer failed.
  // Throws ValueError "Invalid tool_match_mode 'X'; expected one of ('exact', 'set')" before any
  // other work; lets every judge error through (such as the RuntimeError of missing Azure
  // OpenAI settings).
  ValidationResult validate_test_case(const ValidateOptions& options) const;
};

// The logger "veltrix_tester.case_verifier". The validation writes nothing to it.
const logging::Logger& logger();

}  // namespace veltrix_tester::case_verifier

#endif  // VELTRIX_TESTER_CASE_VERIFIER_H_
