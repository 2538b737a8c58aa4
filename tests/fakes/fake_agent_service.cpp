/*
 * Runs a plain HTTP or HTTPS server on the loopback address that records each incoming request and
 * answers it from a handler that tests can replace. The constructor builds the server, routes
 * every POST and GET to one callback and starts a ServerThread. That callback turns the httplib
 * request into a ReceivedRequest and passes it to handle. handle records it under the mutex,
 * copies the current handler and signature rule, may wait, checks the signature, then calls the
 * handler without the lock. The reply setters, set_delay and require_signature replace shared
 * state under that same mutex, and the query methods read copies of the recorded list.
 */
#include "fakes/fake_agent_service.h"

#include <httplib.h>

#include <stdexcept>

#include "fakes/self_signed_certificate.h"
#include "fakes/server_thread.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/digest.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/http.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::testing {
namespace {

const char* const kHost = "127.0.0.1";

// The query is the raw target after the first '?', so "/api/messages?a=1&b=2" gives "a=1&b=2", and
// a target without '?' gives an empty query. Repeated headers are all kept, which header_count
// depends on.
ReceivedRequest record_of(const httplib::Request& request) {
  ReceivedRequest received;
  received.method = request.method;
  received.path = request.path;
  const auto question = request.target.find('?');
  if (question != std::string::npos) received.query = request.target.substr(question + 1);
  for (const auto& [name, value] : request.headers) received.headers.emplace_back(name, value);
  received.body = request.body;
  return received;
}

}  // namespace

// Each call builds a new object. tool_parameters is left out when empty in the three styles that
// carry it, and the content style drops the agent, the tool calls and the token counts.
Json styled_reply_body(ReplyStyle style, const StyledReply& reply) {
  Json body = Json::object();
  switch (style) {
    case ReplyStyle::kAgentResponse: {
      Json agent_response = Json::object();
      // The placeholder user message always comes first, so the reply text sits at index 1 of the
      // messages array.
      agent_response["messages"] =
          Json::array({Json{{"role", "user"}, {"content", "(user message)"}},
                       Json{{"role", "assistant"}, {"content", reply.text}}});
      agent_response["agent"] = reply.agent;
      agent_response["tool_calls"] = reply.tool_calls;
      if (!reply.tool_parameters.empty()) agent_response["tool_parameters"] = reply.tool_parameters;
      body["agent_response"] = std::move(agent_response);
      body["input_tokens"] = reply.input_tokens;
      body["output_tokens"] = reply.output_tokens;
      break;
    }
    case ReplyStyle::kMessage:
      body["message"] = reply.text;
      body["current_agent_name"] = reply.agent;
      body["tool_calls"] = reply.tool_calls;
      if (!reply.tool_parameters.empty()) body["tool_parameters"] = reply.tool_parameters;
      break;
    case ReplyStyle::kResponse:
      body["response"] = reply.text;
      body["agent_name"] = reply.agent;
      body["tool_calls"] = reply.tool_calls;
      if (!reply.tool_parameters.empty()) body["tool_parameters"] = reply.tool_parameters;
      break;
    case ReplyStyle::kContent:
      body["content"] = reply.text;
      break;
  }
  return body;
}

// The first string found wins, and a non-string at an earlier place falls through to the next. For
// example, {"data":{"text":"hi"},"message":"yo"} gives "hi", while
// {"attachments":[{"content":5}],"message":"yo"} gives "yo". A non-object payload, including the
// null of an unparseable body, gives "".
std::string user_message_of(const Json& payload) {
  if (!payload.is_object()) return "";
  const auto attachments = payload.find("attachments");
  // Only the first attachment is looked at; later attachments are ignored even when the first has
  // no usable content.
  if (attachments != payload.end() && attachments->is_array() && !attachments->empty() &&
      (*attachments)[0].is_object()) {
    const auto content = (*attachments)[0].find("content");
    if (content != (*attachments)[0].end() && content->is_string())
      return content->get<std::string>();
  }
  const auto data = payload.find("data");
  if (data != payload.end() && data->is_object()) {
    const auto text = data->find("text");
    if (text != data->end() && text->is_string()) return text->get<std::string>();
  }
  const auto message = payload.find("message");
  if (message != payload.end() && message->is_string()) return message->get<std::string>();
  return "";
}

// A linear scan that returns the first matching header, so a repeated header yields its earliest
// value.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http::same_header_name(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t ReceivedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& header : headers) {
    if (http::same_header_name(header.first, name)) ++count;
  }
  return count;
}

// Mapping a parse failure to null lets every caller treat a non-JSON body like a payload with no
// fields.
Json ReceivedRequest::payload() const {
  try {
    return json::parse(body);
  } catch (const DecodingError&) {
    return nullptr;
  }
}

// The object check runs once, at setup, not per request. An unmapped message uses an empty entry,
// so every field falls back: the text echoes the message, the agent keeps "fake_agent" and the
// tokens are 0. With {"hi":{"text":"hello"}}, a request saying "hi" gets "hello" from
// "fake_agent".
ReplyHandler scripted_replies(Json replies) {
  if (!replies.is_object()) throw std::invalid_argument("scripted replies must be a JSON object");
  return [replies = std::move(replies)](const ReceivedRequest& request) {
    const std::string message = user_message_of(request.payload());
    const auto found = replies.find(message);
    const Json entry = found != replies.end() ? *found : Json::object();
    StyledReply reply;
    reply.text = entry.value("text", message);
    reply.agent = entry.value("agent", reply.agent);
    if (entry.contains("tool_calls")) reply.tool_calls = entry["tool_calls"];
    if (entry.contains("tool_parameters")) reply.tool_parameters = entry["tool_parameters"];
    reply.input_tokens = entry.value("input_tokens", std::int64_t{0});
    reply.output_tokens = entry.value("output_tokens", std::int64_t{0});
    return FakeReply::json(styled_reply_body(ReplyStyle::kAgentResponse, reply));
  };
}

FakeReply FakeReply::json(const Json& body, int status) {
  return FakeReply{status, json::to_request_body(body), "application/json"};
}

FakeAgentService::FakeAgentService() : FakeAgentService(Options{}) {}

FakeAgentService::FakeAgentService(const Options& options) : https_(options.https) {
  // Installing a default before the server starts means handle never finds handler_ empty.
  echo_in_style(ReplyStyle::kAgentResponse);
  if (options.https) {
    // The directory is held as a member, so the certificate files live as long as the service.
    certificate_dir_ = std::make_unique<TempDir>();
    const CertificateFiles files = write_self_signed_certificate(certificate_dir_->path());
    server_ =
        std::make_unique<httplib::SSLServer>(files.certificate.c_str(), files.private_key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake agent service: invalid server set-up");

  // The callback captures this. The destructor stops the server thread before the members are
  // destroyed.
  const auto on_request = [this](const httplib::Request& request, httplib::Response& response) {
    const FakeReply reply = handle(record_of(request));
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    response.set_content(reply.body, reply.content_type);
  };
  // The pattern ".*" matches any path, so every POST and GET is recorded whatever its path.
  server_->Post(".*", on_request);
  server_->Get(".*", on_request);
  server_->set_keep_alive_max_count(1000);

  // With port 0 the thread chooses the port, so port_ must be read back from it.
  server_thread_ = std::make_unique<ServerThread>(*server_, options.port);
  port_ = server_thread_->port();
}

// stopping_ is set and announced before the server stops. A reply waiting in handle's delay then
// returns at once instead of holding up the stop for the full delay.
FakeAgentService::~FakeAgentService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_thread_->stop();
}

std::string FakeAgentService::base_url() const {
  return std::string(https_ ? "https://" : "http://") + kHost + ":" + std::to_string(port_);
}

std::string FakeAgentService::url(std::string_view path) const {
  return base_url() + std::string(path);
}

// The request is recorded before any check, so requests answered with 401 still count. A setter
// called while this runs affects only later requests.
FakeReply FakeAgentService::handle(const ReceivedRequest& request) {
  ReplyHandler handler;
  std::optional<std::pair<std::string, std::string>> signature;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    // Notifying right after the push lets wait_for_requests see the new count.
    arrival_cv_.notify_all();
    handler = handler_;
    signature = signature_;
    // The count already includes this request. With from_request 3, the first two answer at once
    // and the third and later ones wait. wait_for releases the mutex while waiting, so other
    // requests can still be recorded.
    if (delay_.count() > 0 && requests_.size() >= delay_from_) {
      stopping_cv_.wait_for(lock, delay_, [this] { return stopping_; });
    }
  }
  if (signature) {
    const auto& [header_name, secret] = *signature;
    const auto received = request.header(header_name);
    // The count check runs first, so *received is read only when exactly one such header exists.
    // The comparison is exact, so the header's hex must match hmac_sha256_hex's letter case.
    if (request.header_count(header_name) != 1 ||
        *received != digest::hmac_sha256_hex(secret, request.body)) {
      return FakeReply{401, R"({"error": "invalid signature"})", "application/json"};
    }
  }
  return handler(request);
}

void FakeAgentService::reply_in_style(ReplyStyle style, StyledReply reply, int status) {
  reply_json(styled_reply_body(style, reply), status);
}

// Only the text changes per request; every other field of `reply` is sent as given.
void FakeAgentService::echo_in_style(ReplyStyle style, StyledReply reply) {
  reply_with([style, reply](const ReceivedRequest& request) {
    StyledReply echoed = reply;
    echoed.text = user_message_of(request.payload());
    return FakeReply::json(styled_reply_body(style, echoed));
  });
}

// The body is serialised once here, and every request gets the identical reply.
void FakeAgentService::reply_json(Json body, int status) {
  const FakeReply reply = FakeReply::json(body, status);
  reply_with([reply](const ReceivedRequest&) { return reply; });
}

void FakeAgentService::reply_raw(int status, std::string body, std::string content_type) {
  const FakeReply reply{status, std::move(body), std::move(content_type)};
  reply_with([reply](const ReceivedRequest&) { return reply; });
}

void FakeAgentService::reply_with(ReplyHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void FakeAgentService::set_delay(std::chrono::milliseconds delay, std::size_t from_request) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
  delay_from_ = from_request;
}

void FakeAgentService::require_signature(std::string header_name, std::string secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  signature_.emplace(std::move(header_name), std::move(secret));
}

void FakeAgentService::accept_unsigned() {
  std::lock_guard<std::mutex> lock(mutex_);
  signature_.reset();
}

std::vector<ReceivedRequest> FakeAgentService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t FakeAgentService::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// The predicate is rechecked after each wake-up, and the call returns true at once when enough
// requests are already recorded.
bool FakeAgentService::wait_for_requests(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrival_cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

ReceivedRequest FakeAgentService::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requests_.empty()) throw std::runtime_error("fake agent service: no request received");
  return requests_.back();
}

// Works on the snapshot from requests(), so the JSON parsing runs outside the lock.
std::vector<Json> FakeAgentService::payloads() const {
  std::vector<Json> out;
  for (const auto& request : requests()) out.push_back(request.payload());
  return out;
}

std::vector<std::string> FakeAgentService::user_messages() const {
  std::vector<std::string> out;
  for (const auto& request : requests()) out.push_back(user_message_of(request.payload()));
  return out;
}

// Payloads without an object "from", or with a missing or null id, are skipped, so the result can
// be shorter than the request list. text::plain_text also renders ids that are not strings.
std::vector<std::string> FakeAgentService::from_ids() const {
  std::vector<std::string> out;
  for (const Json& payload : payloads()) {
    if (!payload.is_object()) continue;
    const auto from = payload.find("from");
    if (from == payload.end() || !from->is_object()) continue;
    const auto id = from->find("id");
    if (id != from->end() && !id->is_null()) out.push_back(text::plain_text(*id));
  }
  return out;
}

// This also restarts the count that set_delay's from_request is measured against.
void FakeAgentService::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

}  // namespace veltrix_tester::testing
