// Points the agent runtime at a fake chat-completions service for one test: an Azure OpenAI
// client of the service becomes the default client, the default API "chat_completions", and
// OPENAI_DEFAULT_MODEL is set as asked (unset by default). Everything is put back on exit.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_RUNTIME_ENV_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_RUNTIME_ENV_H_

#include <memory>
#include <optional>
#include <string>

#include "agents/defaults.h"
#include "agents/openai_client.h"
#include "fakes/fake_chat_service.h"
#include "veltrix_tester/core/env.h"

namespace veltrix_tester::testing {

inline constexpr const char* kFakeApiVersion = "2024-02-15-preview";

class RuntimeEnv {
 public:
  explicit RuntimeEnv(const FakeChatService& service,
                      const std::optional<std::string>& default_model = std::nullopt);
  RuntimeEnv(const RuntimeEnv&) = delete;
  RuntimeEnv& operator=(const RuntimeEnv&) = delete;

  const std::shared_ptr<agents::AsyncAzureOpenAI>& client() const { return client_; }

 private:
  agents::ScopedDefaults defaults_;
  env::ScopedOverride env_;
  std::shared_ptr<agents::AsyncAzureOpenAI> client_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_RUNTIME_ENV_H_
