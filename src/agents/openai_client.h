// The model services the system talks to: Azure OpenAI and OpenAI-compatible services, both
// over the chat-completions API.
//
// `AzureOpenAI` posts to
//   {azure_endpoint}/openai/deployments/{model}/chat/completions?api-version={api_version}
// with the key in the "api-key" header; the model of a request is the deployment name.
// `OpenAI` posts to {base_url}/chat/completions with "Authorization: Bearer {api_key}".
//
// Both are ChatCompletionsClients (chat_client.h): one object serves every thread of the
// process, keeps its connections alive, and fails a request after `timeout_seconds` without
// data (120 seconds unless given). Their settings are fixed at construction; building one never
// contacts the service and never fails.
//
// The agent runtime's clients, `AsyncAzureOpenAI` and `AsyncOpenAI`, are the same clients under
// the names the runtime's callers use: a run makes its requests on its own thread, so the
// "asynchronous" client is the blocking one. `AsyncOpenAI` alone may fail to build: without a key
// of its own it reads OPENAI_API_KEY, and with neither it throws OpenAIError.
#ifndef VELTRIX_AGENTS_OPENAI_CLIENT_H_
#define VELTRIX_AGENTS_OPENAI_CLIENT_H_

#include <optional>
#include <string>

#include "agents/chat_client.h"

namespace agents {

struct AzureOpenAIOptions {
  std::string api_key;
  // The resource address, such as "https://name.openai.azure.com"; trailing "/" are dropped.
  std::string azure_endpoint;
  std::string api_version;
  double timeout_seconds = kDefaultTimeoutSeconds;
};

class AzureOpenAI : public ChatCompletionsClient {
 public:
  explicit AzureOpenAI(const AzureOpenAIOptions& options);

  // The endpoint as requests use it (without trailing "/") and the API version.
  const std::string& azure_endpoint() const { return azure_endpoint_; }
  const std::string& api_version() const { return api_version_; }

 protected:
  std::string completions_url(const std::string& model) const override;

 private:
  std::string azure_endpoint_;
  std::string api_version_;
};

inline constexpr const char* kDefaultOpenAIBaseUrl = "https://api.openai.com/v1";

struct OpenAIOptions {
  std::string api_key;
  // The service address up to the API root; trailing "/" are dropped.
  std::string base_url = kDefaultOpenAIBaseUrl;
  double timeout_seconds = kDefaultTimeoutSeconds;
};

class OpenAI : public ChatCompletionsClient {
 public:
  explicit OpenAI(const OpenAIOptions& options);

  const std::string& base_url() const { return base_url_; }

 protected:
  std::string completions_url(const std::string& model) const override;

 private:
  std::string base_url_;
};

// The Azure OpenAI client of agent runs.
class AsyncAzureOpenAI : public AzureOpenAI {
 public:
  using AzureOpenAI::AzureOpenAI;
};

struct AsyncOpenAIOptions {
  // Sent as the bearer token. nullopt: the value of OPENAI_API_KEY (an empty value included).
  std::optional<std::string> api_key;
  // nullopt: kDefaultOpenAIBaseUrl. Trailing "/" are dropped.
  std::optional<std::string> base_url;
  double timeout_seconds = kDefaultTimeoutSeconds;
};

// The OpenAI-compatible client of agent runs.
class AsyncOpenAI : public OpenAI {
 public:
  // Throws OpenAIError when no key is given and OPENAI_API_KEY is not set.
  explicit AsyncOpenAI(const AsyncOpenAIOptions& options);
};

}  // namespace agents

#endif  // VELTRIX_AGENTS_OPENAI_CLIENT_H_
