// The ACME support sandbox network, module acme_support.sandbox.
//
//   load_network()  a new halvorn::AgentNetwork at every call, with the members
//                     triage    Triage Agent, hands off to billing
//                     billing   Billing Agent, tool "lookup_invoice"
//                     disputes  Disputes Agent, reached by no handoff
//   fetch_invoice(invoice_id, simulate_outage=False)
//                   the invoice's details as JSON text (the lookup tool's answer); with
//                   simulate_outage true, {"invoice_id", "error": "billing system unavailable"}
//
// The Billing Agent's tool calls fetch_invoice through this module, at every call, so that a
// sandbox variant that replaces the member (an injected keyword argument) reaches the tool.
#include <agents/agents.h>
#include <halvorn/agent_network.h>
#include <veltrix_tester/plugin.h>

#include <memory>
#include <string>
#include <vector>

#include "acme_support.h"
#include "agents_common.h"

namespace vm = veltrix_tester::modules;

namespace {

// fetch_invoice(invoice_id, simulate_outage=False); the invoice number by position or name.
vm::Value fetch_invoice(const vm::Arguments& arguments) {
  const vm::Value* id = arguments.named.find(acme_support::kInvoiceIdArgument);
  if (id == nullptr && !arguments.positional.empty()) id = &arguments.positional[0];
  if (id == nullptr) {
    throw veltrix_tester::TypeError("fetch_invoice() missing 1 required argument: 'invoice_id'");
  }
  const vm::Value* outage = arguments.named.find(acme_support::kSimulateOutageArgument);
  if (outage != nullptr && outage->truthy()) {
    return agents::Json{{"invoice_id", id->as_text()}, {"error", acme_support::kOutageError}}
        .dump();
  }
  return acme_support::invoice_details(id->as_text());
}

std::shared_ptr<halvorn::AgentNetwork> build_network(const vm::Value& fetch) {
  auto billing = acme_support::make_billing_agent(acme_support::lookup_invoice_tool(
      [fetch](const agents::RunContextWrapper&, const agents::Json& arguments) {
        const vm::Value details =
            fetch({}, vm::Map{{acme_support::kInvoiceIdArgument,
                               acme_support::invoice_id_argument(arguments)}});
        return details.as_text();
      }));
  auto disputes = acme_support::make_disputes_agent();
  auto triage = acme_support::make_triage_agent({billing});
  return std::make_shared<halvorn::AgentNetwork>(
      std::vector<halvorn::AgentNetwork::Member>{{acme_support::kTriageMember, triage},
                                                 {acme_support::kBillingMember, billing},
                                                 {acme_support::kDisputesMember, disputes}});
}

}  // namespace

VELTRIX_TESTER_MODULE(module) {
  module.set(acme_support::kFetchInvoiceFunction,
             vm::Value::function(&fetch_invoice, acme_support::kFetchInvoiceFunction));
  const vm::Value fetch = module.late_bound(acme_support::kFetchInvoiceFunction);
  module.set("load_network", vm::Value::function(
                                 [fetch](const vm::Arguments&) -> vm::Value {
                                   return vm::Value::object(build_network(fetch));
                                 },
                                 "load_network"));
}
