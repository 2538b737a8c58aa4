/*
 * Connects the agents runtime to Azure OpenAI. `configure_default_openai_client` works out the
 * key, endpoint and API version from the settings or the environment, builds a client through the
 * hook table and installs it as the process-wide default on the chat-completions API.
 * `build_run_config` wraps a given client in a provider and an untraced run configuration. Both
 * begin with `bind_runtime`, which loads every hook at once, so an absent component fails before
 * any setting is read or any default changed.
 */
#include "veltrix_tester/sandbox/llm_backend.h"

#include <utility>

#include "agents/defaults.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/hooks.h"

namespace veltrix_tester::sandbox::llm_backend {
namespace {

constexpr char kMissingSettings[] =
    "Missing AZURE_OPENAI_KEY and/or AZURE_OPENAI_ENDPOINT. Set them in the environment or pass "
    "them explicitly.";

// The default client is registered without its use for exporting traces.
constexpr bool kClientUsedForTracing = false;

// What the back-end calls in the runtime and the client library. Both operations bind all of it
// first, so that a missing component fails them alike, before anything else happens.
struct Runtime {
  hooks::Hook<std::shared_ptr<agents::AsyncAzureOpenAI>(
      const agents::AzureOpenAIOptions&)>::Function async_azure_openai;
  hooks::Hook<void(const hooks::ClientHandle&, bool)>::Function set_default_openai_client;
  hooks::Hook<void(const std::string&)>::Function set_default_openai_api;
  hooks::Hook<std::shared_ptr<agents::OpenAIProvider>(
      const agents::OpenAIProviderOptions&)>::Function openai_provider;
  hooks::Hook<agents::RunConfig(const agents::RunConfig&)>::Function run_config;
};

// Loads all five hooks eagerly, even those the caller will not use, so both operations fail alike
// on any missing component.
Runtime bind_runtime() {
  hooks::Table& table = hooks::table();
  return {table.async_azure_openai.load(), table.set_default_openai_client.load(),
          table.set_default_openai_api.load(), table.openai_provider.load(),
          table.run_config.load()};
}

// The setting when it is non-empty, else the first non-empty of the variables.
std::optional<std::string> first_given(const std::optional<std::string>& setting,
                                       const std::vector<std::string>& variables) {
  // An empty explicit setting falls through to the environment, so `{.api_key = ""}` acts as if no
  // key were given; a non-empty setting is returned untrimmed.
  if (setting && !setting->empty()) return setting;
  return env::first_non_empty(variables);
}

// Takes a copy so the caller's text is untouched; "a//" becomes "a", and "/" alone becomes empty
// text.
std::string without_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::shared_ptr<agents::AsyncAzureOpenAI> configure_default_openai_client(
    const OpenAIClientSettings& settings) {
  // Bound before the settings are looked at, so a missing hook fails first even when the key is
  // also missing.
  const Runtime runtime = bind_runtime();
  const std::optional<std::string> key = first_given(settings.api_key, {"AZURE_OPENAI_KEY"});
  const std::optional<std::string> endpoint =
      first_given(settings.endpoint, {"AZURE_OPENAI_ENDPOINT"});
  const std::string api_version =
      first_given(settings.api_version, {"AZURE_OPENAI_API_VERSION", "AZURE_API_VERSION"})
          .value_or(std::string(DEFAULT_API_VERSION));
  // Checked only after all three lookups and before any hook runs, so nothing is built or changed;
  // the API version cannot fail here because it falls back to DEFAULT_API_VERSION.
  if (!key || !endpoint) throw RuntimeError(kMissingSettings);

  std::shared_ptr<agents::AsyncAzureOpenAI> client =
      runtime.async_azure_openai({.api_key = *key,
                                  .azure_endpoint = without_trailing_slashes(*endpoint),
                                  .api_version = api_version});
  // The default client is installed before the API is set, so an error from the API setter leaves
  // the new client in place.
  runtime.set_default_openai_client(client, kClientUsedForTracing);
  runtime.set_default_openai_api(agents::kChatCompletionsApi);
  return client;
}

agents::RunConfig build_run_config(std::shared_ptr<agents::ChatCompletionsClient> client) {
  const Runtime runtime = bind_runtime();
  const std::shared_ptr<agents::OpenAIProvider> provider =
      runtime.openai_provider({.openai_client = std::move(client), .use_responses = false});
  return runtime.run_config({.model_provider = provider, .tracing_disabled = true});
}

}  // namespace veltrix_tester::sandbox::llm_backend
