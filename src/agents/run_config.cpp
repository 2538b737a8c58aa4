/*
 * Chooses the model client of a run: a run configuration's provider when there is one, otherwise
 * the process-wide defaults. Either way the API in force must be chat completions and a client
 * must exist, else UserError is raised.
 */
#include "agents/run_config.h"

#include "agents/defaults.h"
#include "agents/exceptions.h"

namespace agents {
namespace {

std::shared_ptr<ChatCompletionsClient> required(std::shared_ptr<ChatCompletionsClient> client) {
  if (!client) {
    throw UserError(
        "No model client: set a default OpenAI client (set_default_openai_client) or run with a "
        "run configuration whose model provider has one");
  }
  return client;
}

void require_chat_completions(bool use_responses) {
  if (use_responses) {
    throw UserError(
        "The model API in force is the Responses API; this runtime speaks only chat completions "
        "(set_default_openai_api(\"chat_completions\"))");
  }
}

}  // namespace

std::shared_ptr<ChatCompletionsClient> OpenAIProvider::chat_client() const {
  const Defaults defaults = current_defaults();
  // An explicit use_responses overrides the default API. When it is unset, any default API other
  // than "chat_completions" counts as the Responses API.
  require_chat_completions(options_.use_responses.value_or(defaults.api != kChatCompletionsApi));
  // The provider's own client takes precedence over the default client.
  return required(options_.openai_client ? options_.openai_client : defaults.client);
}

std::shared_ptr<ChatCompletionsClient> resolve_chat_client(const std::optional<RunConfig>& config) {
  // A configuration without a model provider falls back to the defaults, exactly as no
  // configuration does.
  if (config && config->model_provider) return config->model_provider->chat_client();
  const Defaults defaults = current_defaults();
  require_chat_completions(defaults.api != kChatCompletionsApi);
  return required(defaults.client);
}

}  // namespace agents
