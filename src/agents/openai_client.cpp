/*
 * Builds the two chat-completions clients. Each constructor normalises its settings once and
 * passes the key, an auth header and the timeout to ChatCompletionsClient. Each completions_url
 * override gives the address that requests post to.
 */
#include "agents/openai_client.h"

#include "agents/api_error.h"
#include "veltrix_tester/core/env.h"

namespace agents {
namespace {

std::string without_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// The key of an AsyncOpenAI client: the one given, else OPENAI_API_KEY.
std::string openai_key(const std::optional<std::string>& given) {
  // An explicit key wins even when it is empty; an environment value is taken as it is, an empty
  // one included.
  if (given) return *given;
  if (auto from_environment = veltrix_tester::env::get("OPENAI_API_KEY")) return *from_environment;
  throw OpenAIError(
      "The api_key client option must be set either by passing api_key to the client or by "
      "setting the OPENAI_API_KEY environment variable");
}

}  // namespace

AzureOpenAI::AzureOpenAI(const AzureOpenAIOptions& options)
    : ChatCompletionsClient(options.api_key, "api-key", options.api_key, options.timeout_seconds),
      azure_endpoint_(without_trailing_slashes(options.azure_endpoint)),
      api_version_(options.api_version) {}

// The model serves as the deployment name. Both it and the API version are percent-encoded into
// the path and the query.
std::string AzureOpenAI::completions_url(const std::string& model) const {
  return azure_endpoint_ + "/openai/deployments/" + percent_encode(model) +
         "/chat/completions?api-version=" + percent_encode(api_version_);
}

OpenAI::OpenAI(const OpenAIOptions& options)
    : ChatCompletionsClient(options.api_key, "Authorization", "Bearer " + options.api_key,
                            options.timeout_seconds),
      base_url_(without_trailing_slashes(options.base_url)) {}

// The model plays no part in the address.
std::string OpenAI::completions_url(const std::string&) const {
  return base_url_ + "/chat/completions";
}

// openai_key runs before the OpenAI base is built, so a missing key throws before any client
// object exists.
AsyncOpenAI::AsyncOpenAI(const AsyncOpenAIOptions& options)
    : OpenAI(OpenAIOptions{.api_key = openai_key(options.api_key),
                           .base_url = options.base_url.value_or(kDefaultOpenAIBaseUrl),
                           .timeout_seconds = options.timeout_seconds}) {}

}  // namespace agents
