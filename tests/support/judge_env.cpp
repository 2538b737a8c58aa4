/*
 * Clears the Azure variables through an env::ScopedOverride and resets the judge client both on
 * entry and on exit.
 */
#include "support/judge_env.h"

#include "veltrix_tester/answer_judge.h"

namespace veltrix_tester::testing {

JudgeEnv::JudgeEnv() {
  for (const char* name : kAzureVariables) scope_.with(name, std::nullopt);
  answer_judge::_reset_client_for_testing();
}

JudgeEnv::JudgeEnv(const FakeChatService& service) : JudgeEnv() {
  scope_.with("AZURE_OPENAI_KEY", service.api_key())
      .with("AZURE_OPENAI_ENDPOINT", service.azure_endpoint());
}

// The client is reset in the body; scope_ then restores the variables when the members are
// destroyed.
JudgeEnv::~JudgeEnv() { answer_judge::_reset_client_for_testing(); }

void JudgeEnv::set(const std::string& name, const std::optional<std::string>& value) {
  scope_.with(name, value);
}

}  // namespace veltrix_tester::testing
