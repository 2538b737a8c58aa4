// End to end: a sandbox run driver, as a tester writes it, runs the example scenario
// (examples/scenarios/acme_billing.yaml) on the example's sandbox network against the fake
// chat-completions service on 127.0.0.1, with the model back-end configured from the
// environment. The variant's changes must reach the model requests while the variant is
// entered, and nothing of them may be left afterwards. The README's driver snippet is the same
// text as examples/sandbox_driver/sandbox_driver.h, which the last tests compile and run.
#include "sandbox_driver/sandbox_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acme_support/acme_support.h"
#include "agents/agents.h"
#include "fakes/example_chat_script.h"
#include "fakes/fake_chat_service.h"
#include "halvorn/agent_network.h"
#include "support/bootstrap_env.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/sandbox/llm_backend.h"
#include "veltrix_tester/sandbox/network_locator.h"
#include "veltrix_tester/sandbox/scenarios.h"
#include "veltrix_tester/sandbox/variants.h"

namespace veltrix_tester::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ChatReply;
using ::testing::ElementsAre;
using testing::FakeChatService;
using ::testing::HasSubstr;
using testing::RecordedRequest;

// The examples root and the services root come from build macros, and kScenario is the one
// scenario file that both run tests load.
const fs::path kExamples = VELTRIX_TESTER_EXAMPLES_DIR;
const fs::path kScenario = kExamples / "scenarios" / "acme_billing.yaml";
const fs::path kServicesRoot = VELTRIX_TESTER_EXAMPLE_SERVICES_DIR;
// These are the variant names as the scenario file gives them: the first test changes its checks
// on kOutage, and the README test expects baseline first, then outage.
constexpr char kBaseline[] = "baseline";
constexpr char kOutage[] = "billing-outage";

// Keeps the agents' order, so a handoff list can be matched with ElementsAre.
std::vector<std::string> names_of(const std::vector<std::shared_ptr<agents::Agent>>& agents) {
  std::vector<std::string> names;
  for (const auto& agent : agents) names.push_back(agent->name());
  return names;
}

// What the fake received from the agents of one variant's run.
struct Requests {
  // Holds the system message (messages[0]) of each request that offered the lookup tool, one entry
  // per request.
  std::vector<std::string> billing_system_messages;
  std::vector<std::string> tool_outputs;  // of lookup_invoice
  // Collects the union of tool names from all requests whose system message is exactly the triage
  // instructions.
  std::set<std::string> triage_tools;
  // Starts true and is only ever and-ed, so a single request to another path or API version turns
  // it false for good.
  bool all_to_the_configured_deployment = true;
};

// Walks the recorded requests once. Each request can add to the billing messages or to the triage
// tools, and can separately add to the tool outputs.
Requests classify(const std::vector<RecordedRequest>& recorded) {
  Requests out;
  for (const RecordedRequest& request : recorded) {
    // A request counts as configured only when both its path names DEFAULT_MODEL's deployment and
    // its api_version equals DEFAULT_API_VERSION.
    out.all_to_the_configured_deployment = out.all_to_the_configured_deployment &&
                                           request.path == "/openai/deployments/" +
                                                               std::string(agents::DEFAULT_MODEL) +
                                                               "/chat/completions" &&
                                           request.api_version == llm_backend::DEFAULT_API_VERSION;
    // Expects every request to have a system message first, since messages[0] is read without a
    // check.
    const Json& messages = request.json["messages"];
    std::set<std::string> tools;
    // A request without a "tools" key yields an empty set, so it can only be classified through
    // its system text.
    for (const Json& tool : request.json.value("tools", Json::array())) {
      tools.insert(tool["function"]["name"].get<std::string>());
    }
    const std::string system = messages[0]["content"].get<std::string>();
    // The billing agent is recognised by the lookup tool it offers, not by its instructions,
    // because the outage variant changes those instructions.
    if (tools.count(acme_support::kLookupToolName) > 0) {
      out.billing_system_messages.push_back(system);
    } else if (system == acme_support::kTriageInstructions) {
      out.triage_tools.insert(tools.begin(), tools.end());
    }
    // A request that answers a lookup_invoice call carries the tool's output last.
    const Json& last = messages.back();
    // Only a request whose last message is a tool result can carry an output. All others are done
    // here.
    if (last["role"] != "tool") continue;
    // Finds the call that the result answers by id, searching every message. Outputs of other
    // tools, such as transfer calls, are not collected.
    for (const Json& message : messages) {
      for (const Json& call : message.value("tool_calls", Json::array())) {
        if (call["id"] == last["tool_call_id"] &&
            call["function"]["name"] == acme_support::kLookupToolName) {
          out.tool_outputs.push_back(last["content"].get<std::string>());
        }
      }
    }
  }
  return out;
}

// The suffix that the variant's append transform carries, as the scenario file gives it.
std::string appended_suffix(const modules::Value& variant) {
  // Takes the first entry, in apply order, that transform_of turns into an append transform.
  // dynamic_pointer_cast gives null for every other transform type.
  for (const modules::Value& entry : variant.as_map().at("apply").as_list()) {
    const auto append = std::dynamic_pointer_cast<variants::AppendAgentInstructionsTransform>(
        variants::transform_of(entry));
    if (append) return append->suffix.as_text();
  }
  // Records a non-fatal failure. The empty return then also makes the caller's instruction
  // comparison fail.
  ADD_FAILURE() << "no append_agent_instructions transform";
  return "";
}

class SandboxDriverTest : public ::testing::Test {
 protected:
  // Points the back-end configuration at the fake: the key and endpoint set here are what
  // configure_default_openai_client reads. The endpoint is given a trailing slash.
  SandboxDriverTest() {
    service_.set_handler(testing::example_chat_handler());
    env_.set("AZURE_OPENAI_KEY", service_.api_key());
    env_.set("AZURE_OPENAI_ENDPOINT", service_.azure_endpoint() + "/");
  }
  // Clears the process-wide default client, so a later test does not reuse a client bound to this
  // fixture's service.
  ~SandboxDriverTest() override { agents::set_default_openai_client(nullptr); }

  FakeChatService service_;
  testing::BootstrapEnv env_;
};

// Runs each variant by hand inside build_variant_context. It checks the state during the variant,
// the state after it, and the requests the fake recorded.
TEST_F(SandboxDriverTest, EveryVariantRunsAndLeavesNothingBehind) {
  // The driver's preparation: scenario, network, back-end.
  const scenarios::Scenario scenario = scenarios::load_scenario(kScenario);
  // The later checks rely on exactly two turns and two variants. Stopping here keeps a different
  // scenario from producing misleading failures.
  ASSERT_EQ(scenario.client, modules::Value("acme"));
  ASSERT_EQ(scenario.turns.size(), 2u);
  ASSERT_EQ(scenario.variants.size(), 2u);
  const modules::Value network_value =
      network_locator::resolve_sandbox_network(scenario.client.as_text(), kServicesRoot);
  const auto client = llm_backend::configure_default_openai_client();
  const agents::RunConfig run_config = llm_backend::build_run_config(client);

  // The state that the variant changes, as loaded.
  const auto network = network_value.as_object<halvorn::AgentNetwork>();
  // The triage handoffs and the fetch_invoice value are captured before any variant is entered, so
  // they can serve as the reference for "nothing left behind".
  const auto triage = network->member(acme_support::kTriageMember);
  const auto billing = network->member(acme_support::kBillingMember);
  const auto triage_handoffs = triage->handoffs();
  const modules::ModulePtr module = modules::loaded("acme_support.sandbox");
  ASSERT_NE(module, nullptr);
  // Compared by identity with is(), not by value. A variant that wraps the function must show a
  // different object while it is entered.
  const modules::Value fetch_invoice = module->get(acme_support::kFetchInvoiceFunction);
  // The variant context fills this set while it is entered. The set must be empty again after each
  // variant.
  variants::SessionlessSet sessionless;

  for (const modules::Value& variant : scenario.variants) {
    const std::string name = variant.as_map().at("name").as_text();
    SCOPED_TRACE(name);
    const bool outage = name == kOutage;
    // Cleared per variant, so classify sees only the requests made by this variant's run.
    service_.clear_requests();
    std::vector<std::string> senders;

    // The lambda runs while the variant is applied. The in-variant checks hold only for the outage
    // variant, because baseline applies nothing.
    variants::build_variant_context(variant, network_value, &sessionless, [&] {
      if (outage) {
        EXPECT_EQ(billing->instructions(), std::string(acme_support::kBillingInstructions) + "\n" +
                                               appended_suffix(variant));
        EXPECT_THAT(names_of(triage->handoffs()),
                    ElementsAre(acme_support::kBillingAgentName, acme_support::kDisputesAgentName));
        EXPECT_FALSE(module->get(acme_support::kFetchInvoiceFunction).is(fetch_invoice));
        EXPECT_THAT(sessionless, ElementsAre(acme_support::kDisputesAgentName));
      }
      Json history = Json::array();
      // Each turn starts from the agent that answered the previous turn and resends the whole
      // history, as a chat client would.
      std::shared_ptr<agents::Agent> agent = triage;
      for (const scenarios::Turn& turn : scenario.turns) {
        history.push_back({{"role", "user"}, {"content", turn.user.as_text()}});
        const agents::RunResult result =
            agents::Runner::run(agent, {.input = history, .run_config = run_config});
        agent = result.last_agent;
        history.push_back(
            {{"role", "assistant"}, {"content", std::get<Json>(result.final_output)}});
        EXPECT_EQ(agent->name(), turn.expected_sender.as_text()) << turn.user.as_text();
        senders.push_back(agent->name());
      }
    });

    // In both variants, both turns are expected to end at the billing agent.
    EXPECT_THAT(senders,
                ElementsAre(acme_support::kBillingAgentName, acme_support::kBillingAgentName));
    // Nothing of the variant is left.
    EXPECT_EQ(billing->instructions(), acme_support::kBillingInstructions);
    EXPECT_EQ(triage->handoffs(), triage_handoffs);
    EXPECT_TRUE(module->get(acme_support::kFetchInvoiceFunction).is(fetch_invoice));
    EXPECT_TRUE(sessionless.empty());

    // What the model service saw while the variant was entered.
    const Requests seen = classify(service_.requests());
    EXPECT_TRUE(seen.all_to_the_configured_deployment);
    ASSERT_FALSE(seen.billing_system_messages.empty());
    // Each variant is expected to make exactly one lookup_invoice call.
    ASSERT_EQ(seen.tool_outputs.size(), 1u);
    // Builds the handoff tool name from the disputes agent's name. This is how the triage requests
    // reveal whether the extra handoff was offered.
    const std::string transfer_to_disputes =
        "transfer_to_" + agents::to_snake_case(acme_support::kDisputesAgentName);
    if (outage) {
      for (const std::string& system : seen.billing_system_messages) {
        EXPECT_EQ(system, std::string(acme_support::kBillingInstructions) + "\n" +
                              appended_suffix(variant));
      }
      // The injected simulate_outage=true reached the tool's call of fetch_invoice: its output,
      // sent back to the model, is the outage error.
      EXPECT_THAT(seen.tool_outputs[0], HasSubstr(acme_support::kOutageError));
      // The disputes handoff is offered only inside the outage variant; baseline must never offer
      // it.
      EXPECT_EQ(seen.triage_tools.count(transfer_to_disputes), 1u);
    } else {
      for (const std::string& system : seen.billing_system_messages) {
        EXPECT_EQ(system, acme_support::kBillingInstructions);
      }
      EXPECT_THAT(seen.tool_outputs[0], HasSubstr("\"status\":\"paid\""));
      EXPECT_EQ(seen.triage_tools.count(transfer_to_disputes), 0u);
    }
  }
}

TEST_F(SandboxDriverTest, TheReadmeDriverRunsTheExampleScenario) {
  // With two variants of two turns each, the driver must return 4 outcomes, in variant order and
  // then turn order.
  const std::vector<TurnOutcome> outcomes = run_scenario(kScenario, kServicesRoot);
  ASSERT_EQ(outcomes.size(), 4u);
  std::vector<std::string> variants_run;
  for (const TurnOutcome& outcome : outcomes) {
    variants_run.push_back(outcome.variant);
    EXPECT_EQ(outcome.sender, outcome.expected_sender) << outcome.variant << ": " << outcome.user;
  }
  EXPECT_THAT(variants_run, ElementsAre(kBaseline, kBaseline, kOutage, kOutage));
}

TEST(SandboxReadmeTest, TheReadmeShowsTheDriverSnippetAsCompiled) {
  const std::string header =
      testing::TempDir::read(kExamples / "sandbox_driver" / "sandbox_driver.h");
  // The snippet is the text between the first two marker lines, with the markers themselves
  // excluded.
  const std::string marker = "// [sandbox-driver]\n";
  const std::size_t begin = header.find(marker);
  ASSERT_NE(begin, std::string::npos);
  const std::size_t end = header.find(marker, begin + marker.size());
  ASSERT_NE(end, std::string::npos);
  // The length is end minus (begin plus the marker length): everything after the first marker, up
  // to the second one.
  const std::string snippet = header.substr(begin + marker.size(), end - begin - marker.size());
  // README.md sits in the parent of the examples folder.
  const std::string readme = testing::TempDir::read(kExamples.parent_path() / "README.md");
  // The snippet must appear as a whole fenced cpp block, with the closing fence directly after it.
  // So the snippet's own last newline is what ends its last line.
  EXPECT_NE(readme.find("```cpp\n" + snippet + "```\n"), std::string::npos)
      << "README.md must show examples/sandbox_driver/sandbox_driver.h between its markers";
}

}  // namespace
}  // namespace veltrix_tester::sandbox
