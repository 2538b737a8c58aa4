// A minimal sandbox run driver: the program a tester writes around the sandbox library. The
// README's "Sandbox (library)" section shows the part between the two marker lines, and a test
// checks that it shows exactly this text and runs it against the fake chat-completions service.
#ifndef VELTRIX_TESTER_EXAMPLES_SANDBOX_DRIVER_H_
#define VELTRIX_TESTER_EXAMPLES_SANDBOX_DRIVER_H_

// [sandbox-driver]
#include <agents/run.h>
#include <halvorn/agent_network.h>
#include <veltrix_tester/hooks.h>
#include <veltrix_tester/sandbox/llm_backend.h>
#include <veltrix_tester/sandbox/network_locator.h>
#include <veltrix_tester/sandbox/scenarios.h>
#include <veltrix_tester/sandbox/variants.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sandbox = veltrix_tester::sandbox;
namespace vm = veltrix_tester::modules;

struct TurnOutcome {
  std::string variant, user, expected_sender, sender;
};

// Runs every turn of the scenario once per variant, on a fresh network of its client.
inline std::vector<TurnOutcome> run_scenario(const std::filesystem::path& scenario_file,
                                             const std::filesystem::path& services_root) {
  veltrix_tester::hooks::install_bundled();  // the bundled agents runtime and framework
  const sandbox::scenarios::Scenario scenario = sandbox::scenarios::load_scenario(scenario_file);
  const vm::Value network =
      sandbox::network_locator::resolve_sandbox_network(scenario.client.as_text(), services_root);
  const auto client = sandbox::llm_backend::configure_default_openai_client();  // AZURE_OPENAI_*
  const agents::RunConfig run_config = sandbox::llm_backend::build_run_config(client);
  const auto agents_of = network.as_object<halvorn::AgentNetwork>();
  const auto first_agent = agents_of->member(agents_of->member_names().front());

  std::vector<TurnOutcome> outcomes;
  sandbox::variants::SessionlessSet sessionless;  // agents that see only the latest message
  for (const vm::Value& variant : scenario.variants) {
    sandbox::variants::build_variant_context(variant, network, &sessionless, [&] {
      agents::Json history = agents::Json::array();
      auto agent = first_agent;  // each variant starts a new conversation
      for (const sandbox::scenarios::Turn& turn : scenario.turns) {
        history.push_back({{"role", "user"}, {"content", turn.user.as_text()}});
        const agents::Json input =
            sessionless.count(agent->name()) ? agents::Json::array({history.back()}) : history;
        const agents::RunResult result =
            agents::Runner::run(agent, {.input = input, .run_config = run_config});
        agent = result.last_agent;
        history.push_back(
            {{"role", "assistant"}, {"content", std::get<agents::Json>(result.final_output)}});
        outcomes.push_back({variant.as_map().at("name").as_text(), turn.user.as_text(),
                            turn.expected_sender.as_text(), agent->name()});
      }
    });
  }
  return outcomes;  // the driver compares sender with expected_sender and writes its report
}
// [sandbox-driver]

#endif  // VELTRIX_TESTER_EXAMPLES_SANDBOX_DRIVER_H_
