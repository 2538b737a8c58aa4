/*
 * Turns a request into its JSON body and reads the reply, throwing APIError with a fixed message
 * whenever the reply does not have the expected shape.
 */
#include "agents/chat_completion.h"

#include <cmath>
#include <cstdint>

#include "agents/api_error.h"

namespace agents {
namespace {

// Largest magnitude written as an integer; beyond it a double no longer holds every integer.
constexpr double kLargestWholeTemperature = 9007199254740992.0;

// Sends whole values as integers: 1.0 becomes 1, while 0.7 stays a double. NaN, infinities and
// whole values beyond 2^53 also stay doubles, which keeps the int64 cast in range.
Json temperature_json(double value) {
  if (std::isfinite(value) && std::floor(value) == value &&
      std::fabs(value) <= kLargestWholeTemperature) {
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

}  // namespace

Json request_body(const ChatCompletionRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = request.messages;
  if (request.temperature) body["temperature"] = temperature_json(*request.temperature);
  if (request.tools) body["tools"] = *request.tools;
  if (request.tool_choice) body["tool_choice"] = *request.tool_choice;
  return body;
}

// Returns a reference into `reply`, so the reply must outlive the returned message.
const Json& first_message(const Json& reply) {
  if (!reply.is_object()) throw APIError("Unreadable chat completion reply: not a JSON object");
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    throw APIError("Chat completion reply has no choices");
  }
  const Json& first = choices->front();
  if (!first.is_object())
    throw APIError("Chat completion reply has no message in its first choice");
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) {
    throw APIError("Chat completion reply has no message in its first choice");
  }
  return *message;
}

// A missing or null content is nullopt. A number, array or object is an error rather than an empty
// text.
std::optional<std::string> message_content(const Json& message) {
  const auto content = message.find("content");
  if (content == message.end() || content->is_null()) return std::nullopt;
  if (!content->is_string()) {
    throw APIError("Chat completion reply has a message content that is not text");
  }
  return content->get<std::string>();
}

}  // namespace agents
