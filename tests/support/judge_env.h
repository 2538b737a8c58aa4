// Points the LLM judges at a fake chat-completions service for one test: sets the seven Azure
// OpenAI variables (key, endpoint, no API version, no deployment unless given) and forgets the
// cached judge client on entry and on exit, so that every test builds its own.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_JUDGE_ENV_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_JUDGE_ENV_H_

#include <optional>
#include <string>

#include "fakes/fake_chat_service.h"
#include "veltrix_tester/core/env.h"

namespace veltrix_tester::testing {

// The Azure OpenAI variables the judges read.
inline constexpr const char* kAzureVariables[] = {
    "AZURE_OPENAI_KEY",         "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT",
    "AZURE_OPENAI_API_VERSION", "AZURE_API_VERSION",    "AZURE_OPENAI_DEPLOYMENT",
    "AZURE_DEPLOYMENT_NAME"};

class JudgeEnv {
 public:
  // Every Azure variable unset: the judges are not configured.
  JudgeEnv();
  // Key and endpoint of `service`; the other variables unset.
  explicit JudgeEnv(const FakeChatService& service);
  ~JudgeEnv();
  JudgeEnv(const JudgeEnv&) = delete;
  JudgeEnv& operator=(const JudgeEnv&) = delete;

  // Sets (or, with nullopt, removes) one more variable until the end of the scope.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  env::ScopedOverride scope_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_JUDGE_ENV_H_
