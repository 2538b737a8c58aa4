// The ACME support example network, module acme_support.network.
//
//   load_network()  [Triage Agent, none]: a fresh network at every call
//
// The Billing Agent's tool "lookup_invoice" answers from a small table of invoices with a JSON
// object: {"invoice_id", "status", "amount", "currency", "due_date"}, or {"invoice_id", "error"}
// for a number it does not know. The input guardrail of both agents trips when the latest user
// message mentions one of a few plainly unrelated subjects.
#include <agents/agents.h>
#include <veltrix_tester/plugin.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "acme_support.h"

namespace vm = veltrix_tester::modules;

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
  if (input.is_string()) return input.get<std::string>();
  if (!input.is_array()) return "";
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
  return std::any_of(kOffTopicWords.begin(), kOffTopicWords.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

std::string lookup_invoice(const Json& arguments) {
  const std::string id = arguments.contains(acme_support::kInvoiceIdArgument) &&
                                 arguments[acme_support::kInvoiceIdArgument].is_string()
                             ? upper(arguments[acme_support::kInvoiceIdArgument].get<std::string>())
                             : std::string();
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

agents::InputGuardrail off_topic_guardrail() {
  return {.name = acme_support::kOffTopicGuardrailName,
          .guardrail_function = [](const agents::RunContextWrapper&, const agents::Agent&,
                                   const Json& input) { return off_topic(input); }};
}

std::shared_ptr<agents::Agent> build_network() {
  agents::FunctionTool lookup{
      .name = acme_support::kLookupToolName,
      .description = acme_support::kLookupToolDescription,
      .params_json_schema = {{"type", "object"},
                             {"properties",
                              {{acme_support::kInvoiceIdArgument,
                                {{"type", "string"}, {"description", "The invoice number."}}}}},
                             {"required", Json::array({acme_support::kInvoiceIdArgument})},
                             {"additionalProperties", false}},
      .handler = [](const agents::RunContextWrapper&, const Json& arguments) {
        return lookup_invoice(arguments);
      }};
  auto billing =
      agents::Agent::create({.name = acme_support::kBillingAgentName,
                             .instructions = acme_support::kBillingInstructions,
                             .handoff_description = acme_support::kBillingHandoffDescription,
                             .tools = {lookup},
                             .input_guardrails = {off_topic_guardrail()}});
  return agents::Agent::create({.name = acme_support::kTriageAgentName,
                                .instructions = acme_support::kTriageInstructions,
                                .handoffs = {billing},
                                .input_guardrails = {off_topic_guardrail()}});
}

}  // namespace

VELTRIX_TESTER_MODULE(module) {
  module.set("load_network", vm::Value::function(
                                 [](const vm::Arguments&) -> vm::Value {
                                   return vm::List{vm::Value::object(build_network()), vm::Value()};
                                 },
                                 "load_network"));
}
