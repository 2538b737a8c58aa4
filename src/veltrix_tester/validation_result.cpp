/*
 * Turns the six optional verdicts of a ValidationResult into its failure labels and its JSON form.
 * Both functions read only the record's current fields, and to_dict calls failure_dimensions
 * itself, so the label list inside the JSON always matches the verdicts written beside it.
 */
#include "veltrix_tester/validation_result.h"

namespace veltrix_tester::case_verifier {
namespace {

// Only a verdict that was evaluated and failed counts here; nullopt (not evaluated) and true both
// give false.
bool is_false(const std::optional<bool>& verdict) { return verdict.has_value() && !*verdict; }

Json verdict_json(const std::optional<bool>& verdict) {
  return verdict.has_value() ? Json(*verdict) : Json(nullptr);
}

}  // namespace

std::vector<std::string> ValidationResult::failure_dimensions() const {
  std::vector<std::string> labels;
  // The two tool verdicts share one label, so two false tool verdicts still add "tool_failure"
  // only once.
  if (is_false(parameters_match) || is_false(tool_calls_match)) {
    labels.emplace_back(FAILURE_DIMENSION_TOOL);
  }
  if (is_false(sender_match)) labels.emplace_back(FAILURE_DIMENSION_HANDOFF);
  if (is_false(content_match)) labels.emplace_back(FAILURE_DIMENSION_CONTEXT);
  if (is_false(guardrail_match)) labels.emplace_back(FAILURE_DIMENSION_GUARDRAIL);
  if (is_false(groundedness_match)) labels.emplace_back(FAILURE_DIMENSION_GROUNDEDNESS);
  return labels;
}

Json ValidationResult::to_dict() const {
  Json out = Json::object();
  out["parameters_match"] = verdict_json(parameters_match);
  out["tool_calls_match"] = verdict_json(tool_calls_match);
  out["sender_match"] = verdict_json(sender_match);
  out["content_match"] = verdict_json(content_match);
  out["guardrail_match"] = verdict_json(guardrail_match);
  out["groundedness_match"] = verdict_json(groundedness_match);
  out["overall_pass"] = overall_pass;
  out["failure_dimensions"] = failure_dimensions();
  out["errors"] = errors;
  return out;
}

}  // namespace veltrix_tester::case_verifier
