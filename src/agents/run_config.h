// The run configuration an agent run may take in place of the process-wide defaults, and the
// model provider in it that supplies the model client.
//
// `OpenAIProvider` serves every model through one chat-completions client. `RunConfig` holds a
// provider and the run's tracing switch. Both are immutable after construction and may be shared
// by any number of runs on any threads; several configurations may share one client.
#ifndef VELTRIX_AGENTS_RUN_CONFIG_H_
#define VELTRIX_AGENTS_RUN_CONFIG_H_

#include <memory>
#include <optional>

#include "agents/chat_client.h"

namespace agents {

struct OpenAIProviderOptions {
  // The client of every model; nullptr: the process-wide default client at run time.
  std::shared_ptr<ChatCompletionsClient> openai_client;
  // false: chat completions; true: the Responses API, which this runtime does not speak (runs
  // through such a provider fail with UserError); none: the process-wide default API.
  std::optional<bool> use_responses;
};

class OpenAIProvider {
 public:
  explicit OpenAIProvider(OpenAIProviderOptions options) : options_(std::move(options)) {}

  const std::shared_ptr<ChatCompletionsClient>& openai_client() const {
    return options_.openai_client;
  }
  const std::optional<bool>& use_responses() const { return options_.use_responses; }

  // The client a run's model requests go through. Throws UserError when the provider (or, where
  // it defers to them, the defaults) asks for an API other than chat completions, or when there
  // is no client.
  std::shared_ptr<ChatCompletionsClient> chat_client() const;

 private:
  OpenAIProviderOptions options_;
};

struct RunConfig {
  // Supplies the run's model client; nullptr: the process-wide defaults.
  std::shared_ptr<const OpenAIProvider> model_provider;
  // The run exports no trace (none ever does; recorded for callers that read it).
  bool tracing_disabled = false;
};

// The client a run uses: the run configuration's provider's, else the process-wide default
// client when the default API is "chat_completions". Throws UserError when there is none, or when
// the API in force is not chat completions.
std::shared_ptr<ChatCompletionsClient> resolve_chat_client(const std::optional<RunConfig>& config);

}  // namespace agents

#endif  // VELTRIX_AGENTS_RUN_CONFIG_H_
