// A client of a chat-completions service: sends ChatCompletionRequests over HTTP and hands back
// the replies.
//
// One client object serves every request of the process, from any number of threads at once:
// its settings never change after construction and its connection pool is thread-safe, so
// connections are kept alive and reused between requests. Each request blocks its calling
// thread until the reply has arrived or the time-out has fired. Nothing is retried.
//
// The time-out bounds the connection attempt and every wait for data: a service that accepts
// the request but then stays silent for `timeout_seconds` fails the request with an
// APIConnectionError. The default, 120 seconds, leaves room for a long model answer while a
// hung service cannot stall a run.
//
// The concrete services (Azure OpenAI, OpenAI-compatible) are in openai_client.h; they differ
// only in the address of the request and the header that carries the key. The key never
// appears in an error message, not even in part: where a reply body would show it, it is
// replaced by "***".
#ifndef VELTRIX_AGENTS_CHAT_CLIENT_H_
#define VELTRIX_AGENTS_CHAT_CLIENT_H_

#include <optional>
#include <string>

#include "agents/chat_completion.h"
#include "veltrix_tester/core/http.h"
#include "veltrix_tester/core/json.h"

namespace agents {

inline constexpr double kDefaultTimeoutSeconds = 120.0;

class ChatCompletionsClient {
 public:
  // The `chat.completions` part of the client: `client.chat.completions.create(request)`.
  class Completions {
   public:
    explicit Completions(const ChatCompletionsClient& client) : client_(client) {}
    // Sends one request and returns the content of the reply's first choice: its text, or
    // nullopt when the content is null. Throws as `complete` does, and APIError when the reply
    // has no choices, no message or a content that is not text.
    std::optional<std::string> create(const ChatCompletionRequest& request) const;

   private:
    const ChatCompletionsClient& client_;
  };
  struct Chat {
    Completions completions;
  };

  virtual ~ChatCompletionsClient() = default;
  ChatCompletionsClient(const ChatCompletionsClient&) = delete;
  ChatCompletionsClient& operator=(const ChatCompletionsClient&) = delete;

  // Sends one request and returns the whole reply, a JSON object. Throws APIConnectionError
  // when the service cannot be reached or times out, APIStatusError for a status from 400 to
  // 599 ("Error code: 404 - {'error': {...}}", the body shortened to 500 characters), APIError
  // for a redirect ("302 Redirect: Found for url: ...; redirects are not followed"), for any
  // other status outside 200 to 299 and for a body that is not a JSON object. The key is removed
  // from a quoted body before it is escaped or cut, and no 8 of its characters in a row appear
  // in any message.
  Json complete(const ChatCompletionRequest& request) const;

  double timeout_seconds() const { return timeout_seconds_; }
  // The key the client sends (for checks of how a client was built; never log it).
  const std::string& api_key() const { return api_key_; }

  const Chat chat{Completions(*this)};

 protected:
  // `auth_header` is the name of the header that carries the key and `auth_value` its value
  // (the key, with any scheme in front of it); `api_key` is remembered only to keep it out of
  // error messages.
  ChatCompletionsClient(std::string api_key, std::string auth_header, std::string auth_value,
                        double timeout_seconds);

  // The address of the chat-completions request for `model`.
  virtual std::string completions_url(const std::string& model) const = 0;

 private:
  std::string redact(std::string message) const;

  std::string api_key_;
  std::string auth_header_;
  std::string auth_value_;
  double timeout_seconds_;
  mutable veltrix_tester::http::PooledClient pool_;
};

// The text with every byte outside A-Z, a-z, 0-9 and "-._~" written as %XX, so that a value
// placed in an address (a deployment name, a version) stays one path segment or query value.
std::string percent_encode(const std::string& value);

}  // namespace agents

#endif  // VELTRIX_AGENTS_CHAT_CLIENT_H_
