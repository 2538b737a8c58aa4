/*
 * Answers each recorded chat request as the ACME example's model would, choosing the script by the
 * tools offered and the system message. Billing Agent requests are checked first, then Triage
 * Agent requests, and everything else goes to FakeChatService::judge_answer. The JSON helpers
 * treat missing or mistyped members as empty strings or empty arrays, so an odd request falls
 * through to a default reply rather than failing a type check. Billing answers from the last
 * message when it is a lookup_invoice result, otherwise from an invoice number in the latest user
 * text, and Triage answers from a keyword scan. No state is kept between calls.
 */
#include "fakes/example_chat_script.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acme_support/acme_support.h"
#include "agents/agent.h"

namespace veltrix_tester::testing {
namespace {

// Each word is matched as a substring of the lower-cased user text, and "inv-" makes any invoice
// number count as billing. Since only ASCII letters are lowered, the non-ASCII letters in these
// words match only when the user already wrote them in lower case.
constexpr std::array<std::string_view, 9> kBillingWords{
    "invoice", "bill", "payment", "charge", "refund", "inv-", "fatura", "pagamento", "cobrança"};

// The cast to unsigned char keeps UTF-8 bytes from reaching tolower as negative values. Bytes that
// tolower leaves alone pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns an empty string for a non-object, a missing member or a non-string member, so callers
// can compare the result without checking types.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The names of the function tools a request offers.
std::set<std::string> offered_tools(const Json& body) {
  // Only functions with a non-empty name are kept, and the set drops duplicates, so callers can
  // simply test membership.
  std::set<std::string> names;
  const auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return names;
  for (const Json& tool : *tools) {
    if (tool.is_object() && tool.contains("function")) {
      const std::string name = text_member(tool["function"], "name");
      if (!name.empty()) names.insert(name);
    }
  }
  return names;
}

const Json& messages_of(const Json& body) {
  // The static empty array lets the function return a reference when the messages are missing or
  // are not an array.
  static const Json kNone = Json::array();
  const auto messages = body.find("messages");
  return messages != body.end() && messages->is_array() ? *messages : kNone;
}

std::string system_text(const Json& messages) {
  // Only a system message in the first position counts. Anywhere else it yields an empty string,
  // which matches neither agent's instructions.
  if (messages.empty() || text_member(messages.front(), "role") != "system") return "";
  return text_member(messages.front(), "content");
}

std::string latest_user_text(const Json& messages) {
  // Scans from the newest message, so earlier user turns are ignored. Returns an empty string when
  // there is no user message.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (text_member(*it, "role") == "user") return text_member(*it, "content");
  }
  return "";
}

// The first invoice number (INV-<digits>, any case) in `text`, in upper case.
std::optional<std::string> invoice_number(const std::string& text) {
  const std::string lowered = ascii_lower(text);
  // When an "inv-" has no digits after it, the search resumes one character later. For example,
  // "inv-x and inv-7" skips the first match and returns "INV-7", and "It is inv-1002" gives
  // "INV-1002".
  for (std::size_t at = lowered.find("inv-"); at != std::string::npos;
       at = lowered.find("inv-", at + 1)) {
    std::size_t end = at + 4;
    while (end < lowered.size() && std::isdigit(static_cast<unsigned char>(lowered[end]))) ++end;
    if (end > at + 4) return "INV-" + lowered.substr(at + 4, end - at - 4);
  }
  return std::nullopt;
}

// When the last message answers a call of `tool`, its content.
std::optional<std::string> tool_answer(const Json& messages, const std::string& tool) {
  // The last message must be a tool result. Its tool_call_id is matched against the calls in
  // earlier messages, newest first, and the content is returned only if the matching call names
  // `tool`.
  if (messages.empty() || text_member(messages.back(), "role") != "tool") return std::nullopt;
  const std::string call_id = text_member(messages.back(), "tool_call_id");
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || !it->contains("tool_calls") || !(*it)["tool_calls"].is_array()) {
      continue;
    }
    for (const Json& call : (*it)["tool_calls"]) {
      if (text_member(call, "id") == call_id && call.contains("function") &&
          text_member(call["function"], "name") == tool) {
        return text_member(messages.back(), "content");
      }
    }
  }
  return std::nullopt;
}

std::string invoice_sentence(const std::string& tool_output) {
  // Parsing without exceptions turns text that is not JSON into a value that is not an object.
  // Every member then reads as empty, which leads to the last sentence below.
  const Json details = Json::parse(tool_output, nullptr, false);
  const std::string id = text_member(details, "invoice_id");
  // A status gives the full sentence. For example, status "paid", amount "120.50" and currency
  // "USD" for INV-1001 give "Invoice INV-1001 is paid: 120.50 USD, due on " followed by the due
  // date. Only string members are used.
  if (!text_member(details, "status").empty()) {
    return "Invoice " + id + " is " + text_member(details, "status") + ": " +
           text_member(details, "amount") + " " + text_member(details, "currency") + ", due on " +
           text_member(details, "due_date") + ".";
  }
  // An error member gives the not-found sentence. The id is still taken from invoice_id, so the
  // tool output must carry it.
  if (!text_member(details, "error").empty()) {
    return "I could not find invoice " + id + ". Please check the number.";
  }
  return "I could not read the invoice details.";
}

ChatReply billing_reply(const Json& messages) {
  // The tool result is checked before the user text. The latest user message still holds the
  // number after the lookup, so checking it first would request the same lookup again instead of
  // answering.
  if (auto output = tool_answer(messages, acme_support::kLookupToolName)) {
    return ChatReply::text(invoice_sentence(*output));
  }
  if (auto number = invoice_number(latest_user_text(messages))) {
    return ChatReply::tool_calls(
        {{acme_support::kLookupToolName, {{acme_support::kInvoiceIdArgument, *number}}}});
  }
  return ChatReply::text(kBillingAskForNumber);
}

ChatReply triage_reply(const Json& messages, const std::set<std::string>& tools) {
  const std::string text = ascii_lower(latest_user_text(messages));
  const bool about_billing =
      std::any_of(kBillingWords.begin(), kBillingWords.end(),
                  [&](std::string_view word) { return text.find(word) != std::string::npos; });
  if (!about_billing) return ChatReply::text(kTriageGreeting);
  // The hand-off name is built from the Billing Agent's name exactly as the routing check in
  // example_chat_reply builds it, and both must agree with the tool name the runtime offers.
  const std::string transfer =
      "transfer_to_" + agents::to_snake_case(acme_support::kBillingAgentName);
  if (tools.count(transfer) == 0) return ChatReply::text(kTriageBillingUnreachable);
  return ChatReply::tool_calls({{transfer, Json::object()}});
}

}  // namespace

ChatReply example_chat_reply(const RecordedRequest& request) {
  // A body that is not an object cannot be searched for messages, so the judge answers for a null
  // body.
  if (!request.json.is_object()) return ChatReply::text(FakeChatService::judge_answer(nullptr));
  const Json& messages = messages_of(request.json);
  const std::set<std::string> tools = offered_tools(request.json);
  const std::string system = system_text(messages);
  // Billing is tested first, so a request that offers both the lookup and the transfer tool is
  // answered by the Billing script.
  if (tools.count(acme_support::kLookupToolName) > 0 ||
      system == acme_support::kBillingInstructions) {
    return billing_reply(messages);
  }
  if (tools.count("transfer_to_" + agents::to_snake_case(acme_support::kBillingAgentName)) > 0 ||
      system == acme_support::kTriageInstructions) {
    return triage_reply(messages, tools);
  }
  return ChatReply::text(FakeChatService::judge_answer(request.json));
}

// The plain function pointer converts to the Handler type, and the script keeps no state.
FakeChatService::Handler example_chat_handler() { return &example_chat_reply; }

}  // namespace veltrix_tester::testing
