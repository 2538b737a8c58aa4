// A fake chat-completions service on 127.0.0.1, for tests and the offline example.
//
// It serves the Azure OpenAI path
//   POST /openai/deployments/{deployment}/chat/completions?api-version=...   (header api-key)
// and the OpenAI-compatible path
//   POST /v1/chat/completions                                 (header Authorization: Bearer)
// checks the key (a wrong or missing key gets 401), records every request, and answers:
//   1. with the next reply of the script queue, when it is not empty;
//   2. else through the handler, when one is set;
//   3. else as a deterministic judge: "True" when the first section of the user message (the
//      EXPECTED text, the verdict or the grounding reference) appears in the second (the ACTUAL
//      text or reply), both trimmed and lower-cased, else "False".
// Replies carry usage counts; a reply may be an error status, an empty choices list, a raw body
// or come after a delay.
//
// Threads: the service answers on its own pool of threads (enough for many kept-alive client
// connections at once); every method may be called from any thread while it runs. Destruction
// stops it, cutting short any delayed reply; it also waits for the clients' idle kept-alive
// connections to close (at most one second), so destroy the clients first where you can.
//
// Smallest standalone use:
//   FakeChatService service({.port = 8089});
//   std::cout << service.azure_endpoint() << "\n";
//   service.wait();  // serves until stop() is called from another thread
#ifndef VELTRIX_TESTER_TESTS_FAKES_FAKE_CHAT_SERVICE_H_
#define VELTRIX_TESTER_TESTS_FAKES_FAKE_CHAT_SERVICE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltrix_tester/core/json.h"

namespace veltrix_tester::testing {

// One scripted answer of the service.
struct ChatReply {
  int status = 200;
  // The whole reply body. Built by the helpers below; `raw_body`, when set, is sent instead.
  Json body = Json::object();
  std::optional<std::string> raw_body;
  double delay_seconds = 0.0;

  // A reply whose first choice is `message` (an assistant message object) with usage counts.
  static ChatReply message(Json message, int prompt_tokens = 10, int completion_tokens = 1);
  // A reply whose message content is `content` (null when nullopt).
  static ChatReply text(const std::optional<std::string>& content, int prompt_tokens = 10,
                        int completion_tokens = 1);
  // A reply whose message asks for tool calls: each call is {"name": ..., "arguments": Json};
  // ids are "call_1", "call_2", ...; arguments are sent as JSON text, as the real API does.
  struct ToolCall {
    std::string name;
    Json arguments = Json::object();
  };
  static ChatReply tool_calls(const std::vector<ToolCall>& calls,
                              const std::optional<std::string>& content = std::nullopt,
                              int prompt_tokens = 10, int completion_tokens = 1);
  // An error status with an error object {"error": {"code": ..., "message": ...}}.
  static ChatReply error(int status, const std::string& message = "Internal server error");
  // A 200 reply whose choices list is empty.
  static ChatReply empty_choices();
  // A 200 reply with exactly this body.
  static ChatReply raw(const std::string& body, int status = 200);

  // The same reply, sent after `seconds`.
  ChatReply after(double seconds) const;
};

// One request as the service received it.
struct RecordedRequest {
  std::string path;         // as requested, without the query
  std::string api_version;  // the api-version query value (Azure path), else empty
  std::string model;        // the deployment (Azure path) or the body's "model" (OpenAI path)
  std::string body;         // the raw body
  Json json;                // the parsed body (null when it was not JSON)
  std::string api_key;      // the api-key header, or the bearer token
  int remote_port = 0;      // the client's port: one per connection
};

struct FakeChatServiceOptions {
  // The key the service expects, in "api-key" or "Authorization: Bearer".
  std::string api_key = "fake-chat-key-0123456789";
  // Port to listen on; 0 picks a free one.
  int port = 0;
};

class FakeChatService {
 public:
  using Handler = std::function<ChatReply(const RecordedRequest&)>;

  explicit FakeChatService(FakeChatServiceOptions options = {});
  ~FakeChatService();
  FakeChatService(const FakeChatService&) = delete;
  FakeChatService& operator=(const FakeChatService&) = delete;

  int port() const { return port_; }
  const std::string& api_key() const { return options_.api_key; }
  // "http://127.0.0.1:<port>": the Azure endpoint.
  std::string azure_endpoint() const;
  // "http://127.0.0.1:<port>/v1": the OpenAI-compatible base URL.
  std::string openai_base_url() const;

  // Appends replies to the script queue; each request takes the next one.
  void push(ChatReply reply);
  void push_all(const std::vector<ChatReply>& replies);
  // Answers every request that the queue does not serve (nullptr: the deterministic judge).
  void set_handler(Handler handler);

  // The requests so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The number of distinct client connections seen so far.
  std::size_t connection_count() const;
  void clear_requests();

  // Stops serving: delayed replies are cut short and waiting callers return. Idempotent; the
  // destructor calls it.
  void stop();
  // Blocks until stop() is called from another thread (for a standalone program).
  void wait();

  // The deterministic judge's answer to a request body: "True" or "False".
  static std::string judge_answer(const Json& request_body);

 private:
  class Impl;
  FakeChatServiceOptions options_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_FAKES_FAKE_CHAT_SERVICE_H_
