/*
 * Turns the text of a test row's guardrail cell into a GuardrailExpectation and back into text.
 * `from_text` trims the cell, returns an empty expectation for blank text, sends text that starts
 * with '{' through the JSON parser and `from_object`, and treats anything else as a bare decision
 * word. Both the JSON and the word paths end in `decision_of`, which checks the word against
 * GUARDRAIL_DECISIONS and stores it in lower case. `as_text` prints the set fields back as "name:
 * value" lines.
 */
#include "veltrix_tester/guardrail_schema.h"

#include <algorithm>
#include <vector>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::guardrail_schema {
namespace {

// Joins the known decisions in array order, "allow, warn, escalate, block", for use in error
// messages only.
std::string decisions_list() {
  std::vector<std::string> names(GUARDRAIL_DECISIONS.begin(), GUARDRAIL_DECISIONS.end());
  return text::join(names, ", ");
}

// The decision named by `word` (trimmed, any letter case), or a ValueError.
std::string decision_of(std::string_view word, std::string_view cell) {
  // Trims and then lowers, so " Block " becomes "block"; the error message still quotes the word
  // as given.
  const std::string lowered = text::lower(text::trim(word));
  const bool known = std::find(GUARDRAIL_DECISIONS.begin(), GUARDRAIL_DECISIONS.end(), lowered) !=
                     GUARDRAIL_DECISIONS.end();
  if (!known) {
    throw ValueError("Invalid guardrail decision " + text::quoted_literal(word) + " in " +
                     text::quoted_literal(cell) + "; expected one of " + decisions_list());
  }
  return lowered;
}

GuardrailExpectation from_object(const Json& object, std::string_view cell) {
  GuardrailExpectation expectation;
  for (const auto& [key, value] : object.items()) {
    // Each key matches at most one of the four names; any other key leaves the pointer null and is
    // rejected below.
    std::optional<std::string>* field = nullptr;
    if (key == "decision") field = &expectation.decision;
    if (key == "risk_level") field = &expectation.risk_level;
    if (key == "category") field = &expectation.category;
    if (key == "bucket") field = &expectation.bucket;
    if (field == nullptr) {
      throw ValueError("Unknown guardrail field " + text::quoted_literal(key) + " in " +
                       text::quoted_literal(cell) +
                       "; expected decision, risk_level, category, bucket");
    }
    // A JSON null leaves the field unset, so {"decision": "block", "bucket": null} equals
    // {"decision": "block"}; a null decision therefore fails the check below.
    if (value.is_null()) continue;
    if (!value.is_string()) {
      throw ValueError("Guardrail field " + text::quoted_literal(key) + " must be text in " +
                       text::quoted_literal(cell));
    }
    *field = value.get<std::string>();
  }
  // Checked after the loop because a field error inside the loop is reported first, and the
  // decision may appear anywhere in the object.
  if (!expectation.decision) {
    throw ValueError("Guardrail expectation without a decision: " + text::quoted_literal(cell));
  }
  // Replaces the raw text with its checked, lower-case form.
  expectation.decision = decision_of(*expectation.decision, cell);
  return expectation;
}

}  // namespace

GuardrailExpectation GuardrailExpectation::from_text(std::string_view cell) {
  const std::string_view trimmed = text::trim(cell);
  // All four fields stay nullopt here, so `is_specified` is false.
  if (trimmed.empty()) return {};
  // Only a leading brace selects JSON; text such as "[1]" falls through to `decision_of` and fails
  // as an unknown decision.
  if (trimmed.front() == '{') {
    Json parsed;
    try {
      parsed = json::parse(trimmed);
    } catch (const DecodingError& error) {
      throw ValueError("Invalid guardrail expectation " + text::quoted_literal(cell) + ": " +
                       error.what());
    }
    if (!parsed.is_object()) {
      throw ValueError("Invalid guardrail expectation " + text::quoted_literal(cell));
    }
    return from_object(parsed, cell);
  }
  // Bare word path: only the decision is set, and the other three fields stay nullopt.
  return GuardrailExpectation{.decision = decision_of(trimmed, cell)};
}

bool GuardrailExpectation::is_specified() const { return decision.has_value(); }

std::string GuardrailExpectation::as_text() const {
  std::vector<std::string> lines;
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"decision", &decision},
      {"risk_level", &risk_level},
      {"category", &category},
      {"bucket", &bucket}};
  // The fixed array gives the output order, and unset fields are skipped, so {decision, bucket}
  // prints as "decision: block\nbucket: B3" with no trailing line feed.
  for (const auto& [name, value] : fields) {
    if (value->has_value()) lines.push_back(std::string(name) + ": " + **value);
  }
  return text::join(lines, "\n");
}

}  // namespace veltrix_tester::guardrail_schema
