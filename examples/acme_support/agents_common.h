// The parts of the ACME support agents shared by the local-mode network (acme_support.network)
// and the sandbox network (acme_support.sandbox): the invoice table, the lookup tool, the input
// guardrail and the agents themselves. Compiled into each plug-in; keeps no state.
#ifndef VELTRIX_TESTER_EXAMPLES_ACME_SUPPORT_AGENTS_COMMON_H_
#define VELTRIX_TESTER_EXAMPLES_ACME_SUPPORT_AGENTS_COMMON_H_

#include <agents/agent.h>

#include <memory>
#include <string>
#include <vector>

namespace acme_support {

// The details of an invoice as the lookup tool answers them (JSON text): {"invoice_id",
// "status", "amount", "currency", "due_date"}, or {"invoice_id", "error": "not found"} for a
// number it does not know. The number is compared in upper case.
std::string invoice_details(const std::string& invoice_id);

// The text of the "invoice_id" argument of a tool call, or empty text.
std::string invoice_id_argument(const agents::Json& arguments);

// The tool "lookup_invoice", answered by `handler`.
agents::FunctionTool lookup_invoice_tool(agents::ToolHandler handler);

// The input guardrail "off_topic_guardrail": trips when the latest user message is plainly
// about something else (the weather, a recipe, football, ...).
agents::InputGuardrail off_topic_guardrail();

// New agents, each with the guardrail.
std::shared_ptr<agents::Agent> make_billing_agent(agents::FunctionTool lookup);
std::shared_ptr<agents::Agent> make_triage_agent(
    std::vector<std::shared_ptr<agents::Agent>> handoffs);
std::shared_ptr<agents::Agent> make_disputes_agent();

}  // namespace acme_support

#endif  // VELTRIX_TESTER_EXAMPLES_ACME_SUPPORT_AGENTS_COMMON_H_
