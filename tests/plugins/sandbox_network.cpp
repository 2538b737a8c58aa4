// Test plug-in: a sandbox network module whose state a fresh load must reset.
//
//   load_network()  a new halvorn::AgentNetwork {"triage": agent "Triage <n>"}, n counting the
//                   loader's calls since this copy was registered
//   load_alt()      a new network {"alt": agent "Alt"}
//   load_failing()  throws ValueError("network refused")
//   counts()        [registrations, loader calls (plain static), loader calls (inline variable)]
//   nothing         none
//   not_callable    the text "not a loader"
#include <agents/agent.h>
#include <halvorn/agent_network.h>
#include <veltrix_tester/plugin.h>

#include <memory>
#include <string>

namespace vm = veltrix_tester::modules;

namespace {
int registrations = 0;
int loader_calls = 0;

vm::Value network_of(const std::string& member, const std::string& agent_name) {
  auto agent = agents::Agent::create({.name = agent_name, .instructions = "You are " + agent_name});
  return vm::Value::object(std::make_shared<halvorn::AgentNetwork>(
      std::vector<halvorn::AgentNetwork::Member>{{member, agent}}));
}
}  // namespace

inline int veltrix_test_sandbox_inline_calls = 0;

VELTRIX_TESTER_MODULE(module) {
  ++registrations;
  module.set("load_network", vm::Value::function(
                                 [](const vm::Arguments&) -> vm::Value {
                                   ++loader_calls;
                                   ++veltrix_test_sandbox_inline_calls;
                                   return network_of("triage",
                                                     "Triage " + std::to_string(loader_calls));
                                 },
                                 "load_network"));
  module.set(
      "load_alt",
      vm::Value::function(
          [](const vm::Arguments&) -> vm::Value { return network_of("alt", "Alt"); }, "load_alt"));
  module.set("load_failing", vm::Value::function([](const vm::Arguments&) -> vm::Value {
               throw veltrix_tester::ValueError("network refused");
             }));
  module.set("counts", vm::Value::function([](const vm::Arguments&) -> vm::Value {
               return vm::List{registrations, loader_calls, veltrix_test_sandbox_inline_calls};
             }));
  module.set("nothing", vm::Value());
  module.set("not_callable", "not a loader");
}
