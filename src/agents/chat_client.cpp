#include "agents/chat_client.h"

#include <utility>

#include "agents/api_error.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace agents {
namespace {

namespace http = veltrix_tester::http;
namespace text = veltrix_tester::text;

// Longest part of an error reply quoted in an error message, in characters.
constexpr std::size_t kMaxQuotedBody = 500;

// The reply body as an error message shows it: a JSON body in its literal form, any other body
// as it is, shortened to kMaxQuotedBody characters.
std::string quoted_body(const std::string& body) {
  std::string shown;
  try {
    shown = text::literal_form(veltrix_tester::json::parse(body));
  } catch (const veltrix_tester::DecodingError&) {
    shown = std::string(text::trim(body));
  }
  if (text::code_point_count(shown) > kMaxQuotedBody) {
    shown = std::string(text::code_point_prefix(shown, kMaxQuotedBody)) + "...";
  }
  return shown;
}

}  // namespace

std::string percent_encode(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

ChatCompletionsClient::ChatCompletionsClient(std::string api_key, std::string auth_header,
                                             std::string auth_value, double timeout_seconds)
    : api_key_(std::move(api_key)),
      auth_header_(std::move(auth_header)),
      auth_value_(std::move(auth_value)),
      timeout_seconds_(timeout_seconds) {}

std::string ChatCompletionsClient::redact(std::string message) const {
  if (api_key_.empty()) return message;
  for (auto at = message.find(api_key_); at != std::string::npos;
       at = message.find(api_key_, at + 3)) {
    message.replace(at, api_key_.size(), "***");
  }
  return message;
}

Json ChatCompletionsClient::complete(const ChatCompletionRequest& request) const {
  http::Request http_request;
  http_request.method = "POST";
  http_request.url = completions_url(request.model);
  http_request.headers = {{"Content-Type", "application/json"},
                          {"Accept", "application/json"},
                          {auth_header_, auth_value_}};
  http_request.body = veltrix_tester::json::to_request_body(request_body(request));
  http_request.timeout_seconds = timeout_seconds_;

  http::Response response;
  try {
    response = pool_.send(http_request);
  } catch (const veltrix_tester::RequestFailure& failure) {
    throw APIConnectionError(redact(failure.what()));
  }
  if (response.status >= 400 && response.status < 600) {
    throw APIStatusError(response.status, redact("Error code: " + std::to_string(response.status) +
                                                 " - " + quoted_body(response.body)));
  }
  if (response.status < 200 || response.status >= 300) {
    throw APIError(
        redact("Unexpected status of chat completion reply: " + std::to_string(response.status)));
  }
  Json reply;
  try {
    reply = veltrix_tester::json::parse(response.body);
  } catch (const veltrix_tester::DecodingError& error) {
    throw APIError(redact(std::string("Unreadable chat completion reply: ") + error.what()));
  }
  if (!reply.is_object()) throw APIError("Unreadable chat completion reply: not a JSON object");
  return reply;
}

std::optional<std::string> ChatCompletionsClient::Completions::create(
    const ChatCompletionRequest& request) const {
  const Json reply = client_.complete(request);
  return message_content(first_message(reply));
}

}  // namespace agents
