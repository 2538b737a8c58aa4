/*
 * Sets up the runtime for one fake-service test. The initializers set OPENAI_DEFAULT_MODEL and
 * build an Azure client from the service's key and endpoint. The body then installs that client
 * and API as defaults.
 */
#include "support/runtime_env.h"

namespace veltrix_tester::testing {

RuntimeEnv::RuntimeEnv(const FakeChatService& service,
                       const std::optional<std::string>& default_model)
    : env_("OPENAI_DEFAULT_MODEL", default_model),
      client_(std::make_shared<agents::AsyncAzureOpenAI>(
          agents::AzureOpenAIOptions{.api_key = service.api_key(),
                                     .azure_endpoint = service.azure_endpoint(),
                                     .api_version = kFakeApiVersion,
                                     .timeout_seconds = 10.0})) {
  // defaults_ is declared first, so it already exists when these defaults are changed.
  agents::set_default_openai_client(client_);
  agents::set_default_openai_api(agents::kChatCompletionsApi);
}

}  // namespace veltrix_tester::testing
