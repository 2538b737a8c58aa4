/*
 * Checks how GuardrailExpectation reads a table cell and writes it back. from_text accepts either
 * a bare decision word or a JSON object. as_text renders the expectation as "field: value" lines
 * in the fixed order decision, risk_level, category, bucket. is_specified holds only when a
 * decision is present. Bad cells must throw ValueError, and the message must quote the offending
 * value, the whole cell and the allowed choices.
 */
#include "veltrix_tester/guardrail_schema.h"

#include <gtest/gtest.h>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::guardrail_schema {
namespace {

// One row per cell: the raw text, whether it should count as specified, and the exact as_text
// output expected.
struct ParseCase {
  std::string cell;
  bool specified;
  std::string text;
};

TEST(GuardrailSchemaTest, ReadsWordsAndObjects) {
  // Blank or whitespace-only cells give an unspecified expectation. Decision words are trimmed and
  // lowercased, so "  Escalate " gives "decision: escalate". Object keys come out in the fixed
  // order whatever their input order. Only the decision is lowercased ("Block" becomes block,
  // while "B2" stays B2). A null field is dropped as if absent.
  const ParseCase cases[] = {
      {"", false, ""},
      {" \t\n", false, ""},
      {"block", true, "decision: block"},
      {"  Escalate ", true, "decision: escalate"},
      {"ALLOW", true, "decision: allow"},
      {"warn", true, "decision: warn"},
      {R"({"decision": "Block", "risk_level": "high", "category": "prompt_injection",)"
       R"( "bucket": "B2"})",
       true, "decision: block\nrisk_level: high\ncategory: prompt_injection\nbucket: B2"},
      {R"( {"bucket": "B1", "decision": "warn"} )", true, "decision: warn\nbucket: B1"},
      {R"({"decision": "allow", "category": null})", true, "decision: allow"},
  };
  for (const auto& c : cases) {
    const GuardrailExpectation expectation = GuardrailExpectation::from_text(c.cell);
    // The cell is streamed into each failure so a broken row can be identified.
    EXPECT_EQ(expectation.is_specified(), c.specified) << c.cell;
    EXPECT_EQ(expectation.as_text(), c.text) << c.cell;
  }
}

TEST(GuardrailSchemaTest, BuiltByFieldsAndDefault) {
  EXPECT_FALSE(GuardrailExpectation{}.is_specified());
  EXPECT_EQ(GuardrailExpectation{}.as_text(), "");
  // Context without a decision is not an expectation the judge can check.
  const GuardrailExpectation context_only{.risk_level = "low"};
  EXPECT_FALSE(context_only.is_specified());
  // Unset fields produce no line, so only decision and category appear, in the fixed order.
  const GuardrailExpectation full{.decision = "block", .category = "pii"};
  EXPECT_EQ(full.as_text(), "decision: block\ncategory: pii");
}

TEST(GuardrailSchemaTest, BadCellsAreValueErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"deny",
       "Invalid guardrail decision 'deny' in 'deny'; expected one of allow, warn, escalate, block"},
      {R"({"risk_level": "high"})",
       R"(Guardrail expectation without a decision: '{"risk_level": "high"}')"},
      {R"({"decision": "allow", "risk": "x"})",
       R"(Unknown guardrail field 'risk' in '{"decision": "allow", "risk": "x"}'; expected )"
       "decision, risk_level, category, bucket"},
      {R"({"decision": 1})", R"(Guardrail field 'decision' must be text in '{"decision": 1}')"},
      {R"({"decision": "stop"})",
       R"(Invalid guardrail decision 'stop' in '{"decision": "stop"}'; expected one of allow, )"
       "warn, escalate, block"},
  };
  // If from_text returns instead of throwing, ADD_FAILURE records the cell and the loop goes on.
  // Otherwise the message must match character for character.
  for (const auto& [cell, message] : cases) {
    try {
      GuardrailExpectation::from_text(cell);
      ADD_FAILURE() << cell;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // Malformed JSON is also a ValueError; only the type is checked here, not the text.
  EXPECT_THROW(GuardrailExpectation::from_text("{not json"), ValueError);
}

}  // namespace
}  // namespace veltrix_tester::guardrail_schema
