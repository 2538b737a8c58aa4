#include "agents/openai_client.h"

namespace agents {
namespace {

std::string without_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

AzureOpenAI::AzureOpenAI(const AzureOpenAIOptions& options)
    : ChatCompletionsClient(options.api_key, "api-key", options.api_key, options.timeout_seconds),
      azure_endpoint_(without_trailing_slashes(options.azure_endpoint)),
      api_version_(options.api_version) {}

std::string AzureOpenAI::completions_url(const std::string& model) const {
  return azure_endpoint_ + "/openai/deployments/" + percent_encode(model) +
         "/chat/completions?api-version=" + percent_encode(api_version_);
}

OpenAI::OpenAI(const OpenAIOptions& options)
    : ChatCompletionsClient(options.api_key, "Authorization", "Bearer " + options.api_key,
                            options.timeout_seconds),
      base_url_(without_trailing_slashes(options.base_url)) {}

std::string OpenAI::completions_url(const std::string&) const {
  return base_url_ + "/chat/completions";
}

}  // namespace agents
