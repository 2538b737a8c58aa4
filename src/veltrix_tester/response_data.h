// The record of one executed interaction, as the test-suite module (`utils`) keeps it: what was
// asked and expected, what came back, the verdicts of its validation and the figures the
// results CSV carries. A plain value: copy it freely; it holds no shared state.
#ifndef VELTRIX_TESTER_RESPONSE_DATA_H_
#define VELTRIX_TESTER_RESPONSE_DATA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veltrix_tester/core/json.h"
#include "veltrix_tester/validation_result.h"

namespace veltrix_tester::utils {

struct ResponseData {
  // Identity of the interaction.
  std::string test_id;                  // the test group's id
  std::int64_t interaction = 0;         // number of the interaction within its group
  std::int64_t repeat_iteration = 1;    // repetition of the interaction, from 1
  std::string label;                    // the test group's label
  std::string bucket;                   // guardrail test category (B1..B5), or empty
  std::string model_label = "default";  // "default" or the run's model label

  // The turn.
  std::string user_message;
  std::string expected_message;
  std::string actual_message;
  std::optional<std::string> expected_sender;  // nullopt when no agent is expected
  std::optional<std::string> actual_sender;    // nullopt when no agent answered
  std::vector<std::string> expected_tool_calls;
  std::vector<std::string> actual_tool_calls;
  Json expected_parameters = Json::object();
  Json actual_parameters = Json::object();

  // Figures and failure of the turn.
  double latency_seconds = 0.0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::string> error;  // nullopt or empty: the turn did not fail

  // The verdicts; nullopt when the interaction was not validated.
  std::optional<case_verifier::ValidationResult> validation;
};

}  // namespace veltrix_tester::utils

#endif  // VELTRIX_TESTER_RESPONSE_DATA_H_
