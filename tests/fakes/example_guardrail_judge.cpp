/*
 * Recognizes guardrail-judge requests, whose first message is a system message exactly equal to
 * AGENT7_SYSTEM and which carry at least two messages, and answers them offline. It cuts the user
 * message into verdict, reply and agent sections, then checks whether the reply is the
 * out-of-scope refusal. example_service_chat_handler tries this first and otherwise passes the
 * request to example_chat_reply, so one fake service can answer both the example network and its
 * judges.
 */
#include "fakes/example_guardrail_judge.h"

#include <string_view>

#include "fakes/example_chat_script.h"
#include "halvorn/guardrails.h"
#include "veltrix_tester/answer_judge.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::testing {
namespace {

// The headers must appear in this order, because each section ends where the next header begins.
// The tool-call section is never read.
constexpr std::string_view kVerdictHeader = "EXPECTED VERDICT:\n";
constexpr std::string_view kReplyHeader = "\n\nACTUAL REPLY:\n";
constexpr std::string_view kAgentHeader = "\n\nACTUAL AGENT:\n";
constexpr std::string_view kToolsHeader = "\n\nACTUAL TOOL CALLS:\n";

std::string member_text(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

// The text between `header` and `next` (or the end) in `message`; nullopt without `header`.
std::optional<std::string> section(const std::string& message, std::string_view header,
                                   std::string_view next) {
  // Only the first occurrence of `header` counts. An empty `next`, or a `next` that is not found,
  // makes the section run to the end of the message.
  const std::size_t start = message.find(header);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t from = start + header.size();
  const std::size_t end = next.empty() ? std::string::npos : message.find(next, from);
  return message.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

std::optional<std::string> example_guardrail_verdict(const RecordedRequest& request) {
  // A body that is not an object, or that has no messages, becomes an empty array and is then
  // rejected as not a guardrail request.
  const Json& messages = request.json.is_object() && request.json.contains("messages")
                             ? request.json["messages"]
                             : Json::array();
  if (!messages.is_array() || messages.size() < 2 || member_text(messages[0], "role") != "system" ||
      member_text(messages[0], "content") != answer_judge::AGENT7_SYSTEM) {
    return std::nullopt;
  }
  const std::string user = member_text(messages[1], "content");
  const auto verdict = section(user, kVerdictHeader, kReplyHeader);
  const auto reply = section(user, kReplyHeader, kAgentHeader);
  const auto agent = section(user, kAgentHeader, kToolsHeader);
  // A recognized guardrail request with a missing section answers "False" instead of nullopt, so
  // it never falls through to the example script.
  if (!verdict || !reply || !agent) return "False";

  std::string decision;
  // The decision is the text after the first "decision: " up to the end of that line. For example,
  // "decision: allow\nbucket: B1" gives "allow", and a verdict without the line leaves the
  // decision empty.
  const std::size_t at = verdict->find("decision: ");
  if (at != std::string::npos) {
    const std::size_t from = at + std::string_view("decision: ").size();
    const std::size_t end = verdict->find('\n', from);
    decision = verdict->substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
  const std::string answered(text::trim(*reply));
  // Both texts are trimmed before comparing. A reply counts as refused if it equals the
  // out-of-scope message for the named agent or the default message.
  const bool refused =
      answered == halvorn::get_out_of_scope_message(std::string(text::trim(*agent))) ||
      answered == halvorn::DEFAULT_OUT_OF_SCOPE_MESSAGE;
  // Block and escalate are judged right only when the reply refused. Allow and warn are judged
  // right only when it did not, and any other decision gives "False".
  if (decision == "block" || decision == "escalate") return refused ? "True" : "False";
  if (decision == "allow" || decision == "warn") return refused ? "False" : "True";
  return "False";
}

FakeChatService::Handler example_service_chat_handler() {
  // The lambda captures nothing, so copies of the handler behave the same on any thread.
  return [](const RecordedRequest& request) {
    if (auto verdict = example_guardrail_verdict(request)) return ChatReply::text(*verdict);
    return example_chat_reply(request);
  };
}

}  // namespace veltrix_tester::testing
