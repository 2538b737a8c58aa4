/*
 * Checks how ValidationResult turns its six optional match flags into named failure dimensions,
 * and how it serializes to JSON. The table test sets the flags directly and compares the returned
 * list. The second test covers the defaults, the exact JSON text, and how the output changes after
 * the fields are edited.
 */
#include "veltrix_tester/validation_result.h"

#include <gtest/gtest.h>

namespace veltrix_tester::case_verifier {
namespace {

using V = std::optional<bool>;

// An empty optional means the dimension was not checked. The expected list is in the order
// failure_dimensions returns it.
struct DimensionCase {
  V parameters, tool_calls, sender, content, guardrail, groundedness;
  std::vector<std::string> expected;
};

TEST(ValidationResultTest, FailureDimensionsTable) {
  // A false parameters or tool_calls flag gives a single tool_failure between them. Flags that are
  // true or empty add nothing.
  const DimensionCase cases[] = {
      {{}, {}, {}, {}, {}, {}, {}},
      {false, false, {}, {}, {}, {}, {"tool_failure"}},
      {true, false, {}, {}, {}, {}, {"tool_failure"}},
      {false, {}, {}, {}, {}, {}, {"tool_failure"}},
      {true, true, true, true, true, true, {}},
      {{}, {}, false, {}, {}, {}, {"handoff_failure"}},
      {{}, {}, {}, false, false, {}, {"context_failure", "guardrail_failure"}},
      {false,
       false,
       false,
       false,
       false,
       false,
       {"tool_failure", "handoff_failure", "context_failure", "guardrail_failure",
        "groundedness_failure"}},
  };
  for (const auto& c : cases) {
    const ValidationResult result{.parameters_match = c.parameters,
                                  .tool_calls_match = c.tool_calls,
                                  .sender_match = c.sender,
                                  .content_match = c.content,
                                  .guardrail_match = c.guardrail,
                                  .groundedness_match = c.groundedness};
    EXPECT_EQ(result.failure_dimensions(), c.expected);
  }
}

TEST(ValidationResultTest, DefaultsAndDictionaryForm) {
  ValidationResult result;
  EXPECT_FALSE(result.overall_pass);
  EXPECT_TRUE(result.failure_dimensions().empty());
  // The comparison is against exact dump text, so field order and null output must stay as shown.
  EXPECT_EQ(result.to_dict().dump(),
            R"({"parameters_match":null,"tool_calls_match":null,"sender_match":null,)"
            R"("content_match":null,"guardrail_match":null,"groundedness_match":null,)"
            R"("overall_pass":false,"failure_dimensions":[],"errors":[]})");
  result.sender_match = false;
  result.errors.push_back("Sender mismatch");
  // The dimensions in to_dict follow the fields as they are now.
  EXPECT_EQ(result.to_dict()["failure_dimensions"], Json::array({"handoff_failure"}));
  ValidationResult other;
  // A new instance starts with no errors, so pushes made to another result do not carry over.
  EXPECT_TRUE(other.errors.empty());
}

}  // namespace
}  // namespace veltrix_tester::case_verifier
