// Test plug-in: an agent-network module whose loaders return results of several shapes.
//
// VELTRIX_TEST_NETWORK_ITEMS (default 2) is the number of items `load_network` returns: 2 gives
// [starting agent, context], 3 adds a third item, 1 returns the agent alone (not in a list).
// VELTRIX_TEST_NETWORK_NO_LOADER leaves `load_network` out.
//
// Members of the two-item form:
//   load_network   [agent "<module name>", {"registrations": r, "loader_calls": c}]
//   load_alt       [agent "Alt <module name>", object handle on std::string "alt context"]
//   make           as load_network
//   load_failing   throws ValueError("network refused")
//   load_foreign   throws the int 42 (an exception not derived from std::exception)
//   load_text      returns the text "not a network"
// The agent is made once per registration, so a module reused from the table hands out the
// same agent, and a module loaded afresh a new one. `registrations` and `loader_calls` are
// plain static counters: they start over only when the module's code is loaded afresh.
#include <agents/agent.h>
#include <veltrix_tester/plugin.h>

#include <memory>
#include <string>

namespace vm = veltrix_tester::modules;

#ifndef VELTRIX_TEST_NETWORK_ITEMS
#define VELTRIX_TEST_NETWORK_ITEMS 2
#endif

namespace {
int registrations = 0;
int loader_calls = 0;

std::shared_ptr<agents::Agent> make_agent(const std::string& name) {
  return agents::Agent::create({.name = name, .instructions = "You are " + name + "."});
}
}  // namespace

VELTRIX_TESTER_MODULE(module) {
  ++registrations;
  const std::shared_ptr<agents::Agent> agent = make_agent(VELTRIX_TEST_MODULE_NAME);
  const vm::Value load = vm::Value::function(
      [agent](const vm::Arguments&) -> vm::Value {
        ++loader_calls;
        const vm::Value context =
            vm::Map{{"registrations", registrations}, {"loader_calls", loader_calls}};
        if constexpr (VELTRIX_TEST_NETWORK_ITEMS == 1) {
          return vm::Value::object(agent);
        } else if constexpr (VELTRIX_TEST_NETWORK_ITEMS == 3) {
          return vm::List{vm::Value::object(agent), context, "extra"};
        } else {
          return vm::List{vm::Value::object(agent), context};
        }
      },
      "load_network");
#ifndef VELTRIX_TEST_NETWORK_NO_LOADER
  module.set("load_network", load);
#endif
  module.set("make", load);

  const std::shared_ptr<agents::Agent> alt =
      make_agent(std::string("Alt ") + VELTRIX_TEST_MODULE_NAME);
  module.set("load_alt", vm::Value::function([alt](const vm::Arguments&) -> vm::Value {
               return vm::List{vm::Value::object(alt),
                               vm::Value::object(std::make_shared<std::string>("alt context"))};
             }));
  module.set("load_failing", vm::Value::function([](const vm::Arguments&) -> vm::Value {
               throw veltrix_tester::ValueError("network refused");
             }));
  module.set(
      "load_foreign",
      vm::Value::function([](const vm::Arguments&) -> vm::Value { throw 42; }, "load_foreign"));
  module.set("load_text", vm::Value::function(
                              [](const vm::Arguments&) -> vm::Value { return "not a network"; }));
}
