// The sandbox's model back-end: points the agents runtime at Azure OpenAI for sandbox runs.
//
// Azure OpenAI serves chat completions only, so the runtime's default API is switched to chat
// completions and the run configuration's provider asks for them explicitly. The runtime, its
// default setters and the client library are reached through the hook table
// (veltrix_tester/hooks.h): when any of them is missing, both operations fail with LoadError
// before they read or change anything.
//
// Threads: no lock of its own. `configure_default_openai_client` replaces the runtime's
// process-wide default client and default API; call it from the run driver's thread before
// runs start. `build_run_config` touches no shared state.
#ifndef VELTRIX_TESTER_SANDBOX_LLM_BACKEND_H_
#define VELTRIX_TESTER_SANDBOX_LLM_BACKEND_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/chat_client.h"
#include "agents/openai_client.h"
#include "agents/run_config.h"

namespace veltrix_tester::sandbox::llm_backend {

// The Azure OpenAI API version when neither the settings nor the environment give one.
inline constexpr std::string_view DEFAULT_API_VERSION = "2024-10-01-preview";

// The settings of configure_default_openai_client, each optional; pass them by name:
//   configure_default_openai_client({.endpoint = "https://acme.openai.azure.com"});
// An empty text counts as not given.
struct OpenAIClientSettings {
  std::optional<std::string> api_key;      // else AZURE_OPENAI_KEY
  std::optional<std::string> endpoint;     // else AZURE_OPENAI_ENDPOINT
  std::optional<std::string> api_version;  // else AZURE_OPENAI_API_VERSION, else
                                           // AZURE_API_VERSION, else DEFAULT_API_VERSION
};

// Builds an Azure OpenAI client, makes it the runtime's default client (not used for tracing)
// and sets the runtime's default API to "chat_completions"; returns the client.
// Empty environment values count as unset; AZURE_OPENAI_API_KEY is not read, and no model or
// deployment is read or set. Values are used as found (no blanks trimmed), except that every
// trailing "/" of the endpoint is removed once the endpoint has been found non-empty.
// RuntimeError "Missing AZURE_OPENAI_KEY and/or AZURE_OPENAI_ENDPOINT. Set them in the
// environment or pass them explicitly." when no key or no endpoint is found; nothing is then
// built or changed. The client constructor's and the setters' errors pass through (when setting
// the API fails, the default client has already been replaced).
std::shared_ptr<agents::AsyncAzureOpenAI> configure_default_openai_client(
    const OpenAIClientSettings& settings = {});

// A run configuration whose model provider serves every model through `client` over chat
// completions (whatever the runtime's default API) and whose runs are not traced. `client` is
// not checked. Changes no process-wide state; several configurations may share one client.
agents::RunConfig build_run_config(std::shared_ptr<agents::ChatCompletionsClient> client);

}  // namespace veltrix_tester::sandbox::llm_backend

#endif  // VELTRIX_TESTER_SANDBOX_LLM_BACKEND_H_
