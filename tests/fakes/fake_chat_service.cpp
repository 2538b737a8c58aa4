/*
 * Runs a loopback HTTP server that imitates two chat-completion routes, a deployment-style path
 * and a /v1 path. It records every request and answers from a queue of scripted replies, then a
 * handler, then a built-in judge. FakeChatService forwards to Impl, which owns the server and,
 * under one mutex, the script, the handler, the recorded requests and the set of client ports.
 * Each route fills a RecordedRequest's model and key its own way before answer checks the key and
 * body and picks a reply. stop wakes both delayed replies and wait.
 */
#include "fakes/fake_chat_service.h"

#include <httplib.h>

#include <chrono>
#include <set>
#include <utility>

#include "fakes/server_thread.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::testing {
namespace {

// Worker threads of the server. Each kept-alive client connection holds one while it stays
// open, so there must be more than the clients a test runs at once.
constexpr std::size_t kServerThreads = 64;

// Only upper-case ASCII letters and spaces count, so a digit, lower-case letter or punctuation
// mark ends a header.
bool is_header_char(char c) { return (c >= 'A' && c <= 'Z') || c == ' '; }

// Length of a section header ("EXPECTED TOOL CALLS:\n") starting at `pos`, or 0.
std::size_t header_length(const std::string& message, std::size_t pos) {
  // "AB:\nx" at 0 stops at end 2, finds ':' then '\n' and returns 4. The end + 1 check rejects
  // text where the colon is the last character.
  std::size_t end = pos;
  while (end < message.size() && is_header_char(message[end])) ++end;
  if (end == pos || end + 1 >= message.size() || message[end] != ':' || message[end + 1] != '\n') {
    return 0;
  }
  return end + 2 - pos;
}

// The bodies of the sections of a judge's user message: "HEADER:\n" text, then
// "\n\nHEADER:\n" text, and so on.
std::vector<std::string> sections_of(const std::string& message) {
  std::vector<std::string> sections;
  // A message that does not open with a header yields no sections at all.
  const std::size_t first = header_length(message, 0);
  if (first == 0) return sections;
  std::size_t start = first;
  std::size_t search = first;
  for (;;) {
    const std::size_t gap = message.find("\n\n", search);
    if (gap == std::string::npos) break;
    const std::size_t length = header_length(message, gap + 2);
    if (length == 0) {
      // Stepping one past the gap handles runs of newlines. In "x\n\n\nB:\n", the first gap is
      // followed by '\n' and fails, but the next gap, one character later, is followed by a
      // header. One newline then stays at the end of the earlier body.
      search = gap + 1;
      continue;
    }
    // For "EXPECTED:\nfoo\n\nACTUAL:\nbar", start is 10, the gap is at 13 and the header length is
    // 8. The pieces are "foo" and then "bar".
    sections.push_back(message.substr(start, gap - start));
    start = gap + 2 + length;
    search = start;
  }
  sections.push_back(message.substr(start));
  return sections;
}

// The code field is the status written as a string, for example "429".
Json error_body(int status, const std::string& message) {
  return {{"error", {{"code", std::to_string(status)}, {"message", message}}}};
}

}  // namespace

// total_tokens is the sum, so 10 prompt and 5 completion tokens give 15. The body always has
// exactly one choice, with index 0.
ChatReply ChatReply::message(Json message, int prompt_tokens, int completion_tokens) {
  ChatReply reply;
  reply.body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", "fake"},
      {"choices",
       Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}})},
      {"usage",
       {{"prompt_tokens", prompt_tokens},
        {"completion_tokens", completion_tokens},
        {"total_tokens", prompt_tokens + completion_tokens}}}};
  return reply;
}

// With no content, the message carries a JSON null content rather than omitting the key.
ChatReply ChatReply::text(const std::optional<std::string>& content, int prompt_tokens,
                          int completion_tokens) {
  Json message = {{"role", "assistant"}, {"content", nullptr}};
  if (content) message["content"] = *content;
  return ChatReply::message(std::move(message), prompt_tokens, completion_tokens);
}

// Ids count from 1 in call order (call_1, call_2, ...). The arguments are serialised to a JSON
// string with dump, and finish_reason is switched to "tool_calls" after the common body is built.
ChatReply ChatReply::tool_calls(const std::vector<ToolCall>& calls,
                                const std::optional<std::string>& content, int prompt_tokens,
                                int completion_tokens) {
  Json message = {{"role", "assistant"}, {"content", nullptr}};
  if (content) message["content"] = *content;
  Json list = Json::array();
  int index = 0;
  for (const auto& call : calls) {
    list.push_back({{"id", "call_" + std::to_string(++index)},
                    {"type", "function"},
                    {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
  }
  message["tool_calls"] = std::move(list);
  ChatReply reply = ChatReply::message(std::move(message), prompt_tokens, completion_tokens);
  reply.body["choices"][0]["finish_reason"] = "tool_calls";
  return reply;
}

ChatReply ChatReply::error(int status, const std::string& message) {
  ChatReply reply;
  reply.status = status;
  reply.body = error_body(status, message);
  return reply;
}

// Starting from a normal text reply keeps id, model and usage; only the choices become empty.
ChatReply ChatReply::empty_choices() {
  ChatReply reply = ChatReply::text("unused");
  reply.body["choices"] = Json::array();
  return reply;
}

// raw_body takes the place of body when answer writes the response; the content type stays
// application/json.
ChatReply ChatReply::raw(const std::string& body, int status) {
  ChatReply reply;
  reply.status = status;
  reply.raw_body = body;
  return reply;
}

// Returns a copy, so the original reply can still be reused without the delay.
ChatReply ChatReply::after(double seconds) const {
  ChatReply delayed = *this;
  delayed.delay_seconds = seconds;
  return delayed;
}

class FakeChatService::Impl {
 public:
  explicit Impl(const FakeChatServiceOptions& options) : options_(options) {
    // Each kept-alive connection holds a worker, so the pool is sized by kServerThreads.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_.set_keep_alive_max_count(100000);
    // Stopping waits for idle kept-alive connections to time out; keep that wait short.
    server_.set_keep_alive_timeout(1);
    // The deployment name from the path becomes the model, and the key comes from the api-key
    // header.
    server_.Post(R"(/openai/deployments/([^/]+)/chat/completions)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   RecordedRequest recorded = record(req);
                   recorded.model = req.matches[1];
                   recorded.api_version = req.get_param_value("api-version");
                   recorded.api_key = req.get_header_value("api-key");
                   answer(std::move(recorded), res);
                 });
    server_.Post(
        "/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
          RecordedRequest recorded = record(req);
          // The model is taken only when the body has a string "model"; otherwise it stays empty.
          if (recorded.json.is_object() && recorded.json.contains("model") &&
              recorded.json["model"].is_string()) {
            recorded.model = recorded.json["model"].get<std::string>();
          }
          const std::string authorization = req.get_header_value("Authorization");
          const std::string bearer = "Bearer ";
          // rfind at position 0 is a prefix test. A missing or non-Bearer Authorization gives an
          // empty key, which answer then compares like any other.
          recorded.api_key =
              authorization.rfind(bearer, 0) == 0 ? authorization.substr(bearer.size()) : "";
          answer(std::move(recorded), res);
        });
  }

  // Returns the port the thread actually listens on, which matters when options_.port is 0.
  int start() {
    server_thread_ = std::make_unique<ServerThread>(server_, options_.port);
    return server_thread_->port();
  }

  // The flag is set under the lock before notifying, so a waiter cannot miss it between its check
  // and its wait.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (server_thread_) server_thread_->stop();
  }

  // Blocks until stop is called, and returns at once if it already was.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopping_; });
  }

  void push(ChatReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(reply));
  }

  void set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Counts distinct client ports since the last clear, so ten requests on one kept-alive
  // connection count as 1.
  std::size_t connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    ports_.clear();
  }

 private:
  RecordedRequest record(const httplib::Request& req) {
    RecordedRequest recorded;
    recorded.path = req.path;
    recorded.body = req.body;
    recorded.remote_port = req.remote_port;
    // Parsing without exceptions: invalid JSON becomes null, which answer rejects with 400.
    recorded.json = Json::parse(req.body, nullptr, false);
    if (recorded.json.is_discarded()) recorded.json = nullptr;
    return recorded;
  }

  // The checks run in order: key, then JSON object, then script, then handler or judge. A 401 or
  // 400 answer does not use up a scripted reply, and the handler runs outside the lock.
  void answer(RecordedRequest recorded, httplib::Response& res) {
    ChatReply reply;
    Handler handler;
    bool scripted = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(recorded);
      ports_.insert(recorded.remote_port);
      if (recorded.api_key != options_.api_key) {
        reply = ChatReply::error(401,
                                 "Access denied due to invalid subscription key or wrong API "
                                 "endpoint.");
        scripted = true;
      } else if (!recorded.json.is_object()) {
        reply = ChatReply::error(400, "The request body is not a JSON object.");
        scripted = true;
      } else if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
        scripted = true;
      } else {
        handler = handler_;
      }
    }
    if (!scripted) {
      // With no handler, the judge's "True" or "False" becomes the assistant text.
      reply = handler ? handler(recorded)
                      : ChatReply::text(FakeChatService::judge_answer(recorded.json));
    }
    if (reply.delay_seconds > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait ends early once stopping_ is set, so stop never waits out a long delay.
      wake_.wait_for(lock, std::chrono::duration<double>(reply.delay_seconds),
                     [this] { return stopping_; });
    }
    res.status = reply.status;
    res.set_content(reply.raw_body ? *reply.raw_body : reply.body.dump(), "application/json");
  }

  FakeChatServiceOptions options_;
  httplib::Server server_;
  std::unique_ptr<ServerThread> server_thread_;  // after server_: stops before it goes
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<ChatReply> script_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::set<int> ports_;
};

FakeChatService::FakeChatService(FakeChatServiceOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
  // The server starts here, and port_ holds the port it actually bound.
  port_ = impl_->start();
}

FakeChatService::~FakeChatService() { impl_->stop(); }

std::string FakeChatService::azure_endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeChatService::openai_base_url() const { return azure_endpoint() + "/v1"; }

void FakeChatService::push(ChatReply reply) { impl_->push(std::move(reply)); }

// Each push takes the lock separately, so a request arriving in the middle can take the early
// replies first.
void FakeChatService::push_all(const std::vector<ChatReply>& replies) {
  for (const auto& reply : replies) impl_->push(reply);
}

void FakeChatService::set_handler(Handler handler) { impl_->set_handler(std::move(handler)); }

std::vector<RecordedRequest> FakeChatService::requests() const { return impl_->requests(); }

std::size_t FakeChatService::request_count() const { return impl_->requests().size(); }

std::size_t FakeChatService::connection_count() const { return impl_->connection_count(); }

void FakeChatService::clear_requests() { impl_->clear(); }

void FakeChatService::stop() { impl_->stop(); }

void FakeChatService::wait() { impl_->wait(); }

// The last user message with string content is used. Its second section must contain its first,
// after trimming and lowering case. With sections "Paris" and "The capital is paris.", the answer
// is "True". An empty first section always gives "True", because find of "" succeeds.
std::string FakeChatService::judge_answer(const Json& request_body) {
  if (!request_body.is_object() || !request_body.contains("messages")) return "False";
  const Json& messages = request_body["messages"];
  std::string user;
  if (messages.is_array()) {
    for (const auto& message : messages) {
      if (message.is_object() && message.value("role", "") == "user" &&
          message.contains("content") && message["content"].is_string()) {
        user = message["content"].get<std::string>();
      }
    }
  }
  const std::vector<std::string> sections = sections_of(user);
  // Fewer than two sections, including a message with no leading header, gives "False".
  if (sections.size() < 2) return "False";
  const std::string expected = text::lower(text::trim(sections[0]));
  const std::string actual = text::lower(text::trim(sections[1]));
  return actual.find(expected) != std::string::npos ? "True" : "False";
}

}  // namespace veltrix_tester::testing
