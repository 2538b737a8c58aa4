// The network plug-in of the installed-tree check: load_network() returns [Triage, the network].
#include <agents/agents.h>
#include <halvorn/halvorn.h>
#include <veltrix_tester/plugin.h>

#include <memory>

namespace vm = veltrix_tester::modules;

// Registers load_network. It builds a Billing agent and a Triage agent that hands off to it, keys
// both in an AgentNetwork as triage and billing, and returns the Triage agent first and the
// network second, the order load_network.cpp reads them.
VELTRIX_TESTER_MODULE(module) {
  module.set(
      "load_network", vm::Value::function([](const vm::Arguments&) -> vm::Value {
        auto billing = agents::Agent::create({.name = "Billing Agent"});
        auto triage = agents::Agent::create({.name = "Triage Agent", .handoffs = {billing}});
        auto network = std::make_shared<halvorn::AgentNetwork>(
            std::vector<halvorn::AgentNetwork::Member>{{"triage", triage}, {"billing", billing}});
        return vm::List{vm::Value::object(triage), vm::Value::object(network)};
      }));
}
