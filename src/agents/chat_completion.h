// One chat-completions request, its wire form, and the reading of a reply.
//
// The request carries what every caller of the chat-completions API sends: the model (an Azure
// deployment name or a model name), an optional temperature, the messages, and optionally the
// tools offered and the tool choice. The reply is read as it comes, a JSON object whose
// `choices[0].message` holds the answer (its `content`, text or null, and any `tool_calls`).
// Everything here is a pure function of its arguments and safe to call from any thread.
#ifndef VELTRIX_AGENTS_CHAT_COMPLETION_H_
#define VELTRIX_AGENTS_CHAT_COMPLETION_H_

#include <optional>
#include <string>

#include "veltrix_tester/core/json.h"

namespace agents {

using veltrix_tester::Json;

struct ChatCompletionRequest {
  std::string model;
  // Sent only when set. A whole value is sent as a JSON integer (0, not 0.0).
  std::optional<double> temperature;
  // The conversation: a JSON array of message objects ({"role": ..., "content": ...}).
  Json messages = Json::array();
  // Sent only when set: the tool definitions and the tool choice, as the caller built them.
  std::optional<Json> tools;
  std::optional<Json> tool_choice;
};

// The request body: an object with "model", "messages", then "temperature", "tools" and
// "tool_choice" when they are set, in that order.
Json request_body(const ChatCompletionRequest& request);

// The message object of the reply's first choice. Throws APIError when the reply is not an
// object, has no non-empty "choices" array, or its first choice holds no "message" object.
const Json& first_message(const Json& reply);

// The content of a reply message: its text, or nullopt when "content" is null or absent.
// Throws APIError when the content is something else.
std::optional<std::string> message_content(const Json& message);

}  // namespace agents

#endif  // VELTRIX_AGENTS_CHAT_COMPLETION_H_
