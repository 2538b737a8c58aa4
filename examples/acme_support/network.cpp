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

#include <memory>

#include "acme_support.h"
#include "agents_common.h"

namespace vm = veltrix_tester::modules;

namespace {

std::shared_ptr<agents::Agent> build_network() {
  auto billing = acme_support::make_billing_agent(acme_support::lookup_invoice_tool(
      [](const agents::RunContextWrapper&, const agents::Json& arguments) {
        return acme_support::invoice_details(acme_support::invoice_id_argument(arguments));
      }));
  return acme_support::make_triage_agent({billing});
}

}  // namespace

VELTRIX_TESTER_MODULE(module) {
  module.set("load_network", vm::Value::function(
                                 [](const vm::Arguments&) -> vm::Value {
                                   return vm::List{vm::Value::object(build_network()), vm::Value()};
                                 },
                                 "load_network"));
}
