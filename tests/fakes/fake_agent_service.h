// A fake agent service on 127.0.0.1, for tests and the example's helper programs.
//
// It listens on a free port (or a chosen one) from construction until destruction, over plain
// HTTP or over HTTPS with a self-signed certificate made at start. Every request, whatever its
// method and path, is recorded (raw body bytes, headers, path and query) and answered by the
// current reply setting: one of the four reply styles of agent services, any JSON, any body
// with any status, or a function of the request; optionally after a delay, and optionally only
// when the request carries a valid HMAC-SHA256 signature header (else 401).
//
// The server answers on its own worker threads; every member function is safe to call from
// any thread while it runs. A delayed reply is cut short when the service shuts down.
#ifndef VELTRIX_TESTER_TESTS_FAKES_FAKE_AGENT_SERVICE_H_
#define VELTRIX_TESTER_TESTS_FAKES_FAKE_AGENT_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "veltrix_tester/core/json.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace veltrix_tester::testing {

class TempDir;
class ServerThread;

// The four reply styles of agent services.
enum class ReplyStyle {
  kAgentResponse,  // {"agent_response": {"messages": [...], "agent": ..., ...}, tokens at root}
  kMessage,        // {"message": ..., "current_agent_name": ..., "tool_calls": ...}
  kResponse,       // {"response": ..., "agent_name": ..., "tool_calls": ...}
  kContent,        // {"content": ...}
};

// What a styled reply says.
struct StyledReply {
  std::string text = "Hello from the fake agent";
  std::string agent = "fake_agent";
  Json tool_calls = Json::array();        // names, or objects with "name" and "arguments"
  Json tool_parameters = Json::object();  // sent only when non-empty
  std::int64_t input_tokens = 0;          // sent by the agent-response style only
  std::int64_t output_tokens = 0;
};

// The JSON body of `reply` in `style`. The agent-response style puts a user message before the
// assistant's; the content style carries the text only.
Json styled_reply_body(ReplyStyle style, const StyledReply& reply);

// The user message a request payload carries: the content of the first attachment, else
// data.text, else message; empty text when it has none of them.
std::string user_message_of(const Json& payload);

// One request as the service received it.
struct ReceivedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the raw body bytes

  // The value of the first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name (any letter case) arrived.
  std::size_t header_count(std::string_view name) const;
  // The body read as JSON; null when it is not JSON.
  Json payload() const;
};

// One answer of the service.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};  // more reply headers

  static FakeReply json(const Json& body, int status = 200);
};

using ReplyHandler = std::function<FakeReply(const ReceivedRequest&)>;

// Answers in the agent-response style from `replies`, a JSON object whose keys are user messages
// and whose values may hold "text", "agent", "tool_calls", "tool_parameters", "input_tokens" and
// "output_tokens"; a message it does not map is echoed back. Throws std::invalid_argument when
// `replies` is not an object.
ReplyHandler scripted_replies(Json replies);

class FakeAgentService {
 public:
  struct Options {
    bool https = false;  // serve TLS with a fresh self-signed certificate
    int port = 0;        // 0 picks a free port
  };

  // Starts listening; returns once the server accepts connections. Throws std::runtime_error
  // when it cannot listen. The default reply echoes the user message in the agent-response
  // style.
  FakeAgentService();
  explicit FakeAgentService(const Options& options);
  ~FakeAgentService();
  FakeAgentService(const FakeAgentService&) = delete;
  FakeAgentService& operator=(const FakeAgentService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https when serving TLS).
  std::string base_url() const;
  // The base address followed by `path`.
  std::string url(std::string_view path = "/api/messages") const;

  // Reply settings; each replaces the one before.
  // A fixed reply in `style`.
  void reply_in_style(ReplyStyle style, StyledReply reply = {}, int status = 200);
  // `reply` in `style`, its text replaced by the user message of each request.
  void echo_in_style(ReplyStyle style, StyledReply reply = {});
  void reply_json(Json body, int status = 200);
  // Any body, for error statuses and bodies that are not JSON.
  void reply_raw(int status, std::string body, std::string content_type = "text/html");
  void reply_with(ReplyHandler handler);

  // Waits this long before every reply (0 for none), from the `from_request`-th request on
  // (counted from 1 since the last clear_requests).
  void set_delay(std::chrono::milliseconds delay, std::size_t from_request = 1);
  // Answers 401 {"error": "invalid signature"} to every request whose header `header_name`
  // is missing, repeated, or not the HMAC-SHA256 of the body under `secret`.
  void require_signature(std::string header_name, std::string secret);
  void accept_unsigned();

  // Recorded requests, oldest first.
  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // The newest request; throws std::runtime_error when there is none.
  ReceivedRequest last_request() const;
  // The bodies read as JSON (null where not JSON), oldest first.
  std::vector<Json> payloads() const;
  // The user message of each request (see user_message_of), oldest first.
  std::vector<std::string> user_messages() const;
  // The `from.id` of each payload that has one, in its plain text form, oldest first.
  std::vector<std::string> from_ids() const;
  void clear_requests();

 private:
  FakeReply handle(const ReceivedRequest& request);

  std::unique_ptr<TempDir> certificate_dir_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<ServerThread> server_thread_;  // after server_: stops before it goes
  int port_ = 0;
  bool https_ = false;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  mutable std::condition_variable arrival_cv_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
  ReplyHandler handler_;
  std::chrono::milliseconds delay_{0};
  std::size_t delay_from_ = 1;
  std::optional<std::pair<std::string, std::string>> signature_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_FAKES_FAKE_AGENT_SERVICE_H_
