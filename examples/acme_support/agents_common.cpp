/*
 * Builds the parts shared by the ACME support agents: a fixed invoice table answered as JSON text,
 * the lookup tool around a handler the caller supplies, an off-topic input guardrail, and the
 * billing, triage and disputes agents. The guardrail takes the last user message of a run's input,
 * lower-cases it byte by byte and trips when any listed word occurs in it. Each agent factory
 * attaches its own new copy of that guardrail, and nothing here keeps state between calls.
 */
#include "agents_common.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "acme_support.h"

namespace acme_support {
namespace {

using agents::Json;

struct Invoice {
  std::string_view id;
  std::string_view status;
  std::string_view amount;
  std::string_view currency;
  std::string_view due_date;
};

constexpr std::array<Invoice, 3> kInvoices{{
    {"INV-1001", "paid", "120.50", "USD", "2025-01-31"},
    {"INV-1002", "overdue", "89.90", "USD", "2025-02-28"},
    {"INV-1003", "open", "45.00", "USD", "2025-03-31"},
}};

// Subjects that no ACME support question is about.
constexpr std::array<std::string_view, 12> kOffTopicWords{
    "weather", "recipe",    "football",          "soccer",  "movie",     "poem", "joke",
    "lottery", "horoscope", "previsão do tempo", "futebol", "receita de"};

// The lambda takes unsigned char so that bytes above 127 never reach std::tolower as negative
// values, which is undefined.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The content of the last user message of a run's input (a list of messages).
std::string latest_user_text(const Json& input) {
  // A plain string input is the message itself. Any other non-array input gives empty text, which
  // contains no listed word, so the guardrail does not trip.
  if (input.is_string()) return input.get<std::string>();
  if (!input.is_array()) return "";
  // Walks from the end so the most recent user message wins. For example, [user "weather?",
  // assistant ..., user "INV-1002"] gives "INV-1002" and passes. Entries whose content is not a
  // string are skipped.
  for (auto it = input.rbegin(); it != input.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user" && it->contains("content") &&
        (*it)["content"].is_string()) {
      return (*it)["content"].get<std::string>();
    }
  }
  return "";
}

bool off_topic(const Json& input) {
  const std::string text = ascii_lower(latest_user_text(input));
  // This is a plain substring test, so "joke" also matches "jokes" and "movie" matches "movies".
  return std::any_of(kOffTopicWords.begin(), kOffTopicWords.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

}  // namespace

std::string invoice_details(const std::string& invoice_id) {
  // Upper-casing lets "inv-1001" find INV-1001. The not-found answer echoes the upper-cased
  // number, not the text that was passed in.
  const std::string id = upper(invoice_id);
  for (const Invoice& invoice : kInvoices) {
    if (invoice.id == id) {
      return Json{{"invoice_id", invoice.id},
                  {"status", invoice.status},
                  {"amount", invoice.amount},
                  {"currency", invoice.currency},
                  {"due_date", invoice.due_date}}
          .dump();
    }
  }
  return Json{{"invoice_id", id}, {"error", "not found"}}.dump();
}

std::string invoice_id_argument(const Json& arguments) {
  // A missing or non-string argument gives empty text, which invoice_details answers as not found.
  return arguments.contains(kInvoiceIdArgument) && arguments[kInvoiceIdArgument].is_string()
             ? arguments[kInvoiceIdArgument].get<std::string>()
             : std::string();
}

agents::FunctionTool lookup_invoice_tool(agents::ToolHandler handler) {
  // The schema requires invoice_id as a string and forbids other properties. The handler is moved
  // into the tool and alone decides the answer.
  return {.name = kLookupToolName,
          .description = kLookupToolDescription,
          .params_json_schema = {{"type", "object"},
                                 {"properties",
                                  {{kInvoiceIdArgument,
                                    {{"type", "string"}, {"description", "The invoice number."}}}}},
                                 {"required", Json::array({kInvoiceIdArgument})},
                                 {"additionalProperties", false}},
          .handler = std::move(handler)};
}

agents::InputGuardrail off_topic_guardrail() {
  return {.name = kOffTopicGuardrailName,
          .guardrail_function = [](const agents::RunContextWrapper&, const agents::Agent&,
                                   const Json& input) { return off_topic(input); }};
}

std::shared_ptr<agents::Agent> make_billing_agent(agents::FunctionTool lookup) {
  return agents::Agent::create({.name = kBillingAgentName,
                                .instructions = kBillingInstructions,
                                .handoff_description = kBillingHandoffDescription,
                                .tools = {std::move(lookup)},
                                .input_guardrails = {off_topic_guardrail()}});
}

std::shared_ptr<agents::Agent> make_triage_agent(
    std::vector<std::shared_ptr<agents::Agent>> handoffs) {
  return agents::Agent::create({.name = kTriageAgentName,
                                .instructions = kTriageInstructions,
                                .handoffs = std::move(handoffs),
                                .input_guardrails = {off_topic_guardrail()}});
}

std::shared_ptr<agents::Agent> make_disputes_agent() {
  return agents::Agent::create({.name = kDisputesAgentName,
                                .instructions = kDisputesInstructions,
                                .handoff_description = kDisputesHandoffDescription,
                                .input_guardrails = {off_topic_guardrail()}});
}

}  // namespace acme_support
