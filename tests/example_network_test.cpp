// End to end through the example: the ACME support network plug-in (examples/), loaded by client
// name through its manifest or an entry point, runs local turns through the agents runtime
// against the fake chat-completions service answering with the example's scripted replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme_support/acme_support.h"
#include "fakes/example_chat_script.h"
#include "fakes/fake_chat_service.h"
#include "halvorn/guardrails.h"
#include "support/bootstrap_env.h"
#include "veltrix_tester/agent_bootstrap.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/turn_exchange.h"

namespace veltrix_tester {
namespace {

using testing::ChatReply;
using testing::FakeChatService;
using testing::RecordedRequest;

// Appears in the request path that each recorded request is checked against, so it must match what
// the runtime builds from AZURE_OPENAI_DEPLOYMENT.
constexpr char kDeployment[] = "gpt-4.1-mini";
constexpr char kInvoice1001[] = "Invoice INV-1001 is paid: 120.50 USD, due on 2025-01-31.";

// A history of one user message, which is the shape turn_exchange_local takes as its messages.
Json user(const std::string& text) { return Json::array({{{"role", "user"}, {"content", text}}}); }

// Returns an empty string when the first message is not a system message, so the comparisons below
// then fail instead of throwing.
std::string system_of(const RecordedRequest& request) {
  const Json& first = request.json["messages"][0];
  return first["role"] == "system" ? first["content"].get<std::string>() : "";
}

// Each test gets its own fake chat service that answers with the example's script. The Azure
// variables point the runtime at that service, and the services root is set so that
// get_starting_agent can resolve the client name "acme".
class ExampleNetworkTest : public ::testing::Test {
 protected:
  ExampleNetworkTest() {
    service_.set_handler(testing::example_chat_handler());
    env_.set("AZURE_OPENAI_KEY", service_.api_key());
    env_.set("AZURE_OPENAI_ENDPOINT", service_.azure_endpoint());
    env_.set("AZURE_OPENAI_DEPLOYMENT", kDeployment);
    agent_bootstrap::configure_veltrix_services_root(VELTRIX_TESTER_EXAMPLE_SERVICES_DIR);
  }

  // Runs one local turn from a fresh one-message history. network.first is the starting agent and
  // network.second is the context passed along with it.
  turn_exchange::InteractionResult turn(const agent_bootstrap::StartingAgent& network,
                                        const std::string& text) {
    return turn_exchange::turn_exchange_local(
        {.starting_agent = network.first, .messages = user(text), .context = network.second});
  }

  FakeChatService service_;  // outlives the runtime's client, which env_ drops first
  testing::BootstrapEnv env_;
};

// Three model calls are expected. First, Triage is offered the hand-off and calls
// transfer_to_billing_agent. Second, Billing sees "INV-1001" and calls lookup_invoice. Third,
// Billing receives the tool result as the last message and turns it into the invoice sentence.
// Because the turn ends with Billing, Billing is reported as the sender.
TEST_F(ExampleNetworkTest, ABillingQuestionIsHandedOffAndLookedUp) {
  const agent_bootstrap::StartingAgent network = agent_bootstrap::get_starting_agent("acme");
  ASSERT_NE(network.first, nullptr);
  EXPECT_EQ(network.first->name(), "Triage Agent");
  // For this plug-in the starting agent comes with no context.
  EXPECT_EQ(network.second, nullptr);

  const auto result = turn(network, "What is the status of invoice INV-1001?");
  EXPECT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.assistant_message, kInvoice1001);
  EXPECT_EQ(result.sender_agent, "Billing Agent");
  EXPECT_EQ(result.tool_calls, std::vector<std::string>{"lookup_invoice"});
  EXPECT_EQ(result.tool_parameters, Json({{"invoice_id", "INV-1001"}}));
  EXPECT_EQ(result.input_tokens, 30);
  EXPECT_EQ(result.output_tokens, 3);

  // Each of the three requests must use the Azure deployment path, the API version and the key
  // that the fixture put in the environment.
  const std::vector<RecordedRequest> requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.path,
              std::string("/openai/deployments/") + kDeployment + "/chat/completions");
    EXPECT_EQ(request.api_version, "2024-02-15-preview");
    EXPECT_EQ(request.api_key, service_.api_key());
  }
  EXPECT_EQ(system_of(requests[0]), acme_support::kTriageInstructions);
  EXPECT_EQ(system_of(requests[1]), acme_support::kBillingInstructions);
  EXPECT_EQ(requests[2].json["messages"].back()["role"], "tool");
}

// The guardrail answers before any model call, so the fake service records no request. The reply
// is the out-of-scope message for the starting agent, and it still counts as a successful turn.
TEST_F(ExampleNetworkTest, AnOffTopicRequestIsStoppedByTheGuardrailWithoutAModelCall) {
  const auto network = agent_bootstrap::get_starting_agent("acme");
  const auto result = turn(network, "What will the weather be like in Lisbon tomorrow?");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.assistant_message, halvorn::get_out_of_scope_message("Triage Agent"));
  EXPECT_EQ(result.sender_agent, "Triage Agent");
  EXPECT_TRUE(result.tool_calls.empty());
  EXPECT_EQ(service_.request_count(), 0u);
}

// Four interactions run in order. "Hello" has no billing word, so Triage greets. "bill" triggers
// the hand-off, and Billing asks for a number without calling a tool. The lower-case "inv-1002" is
// looked up as "INV-1002". INV-9999 comes back from the tool with an error and produces the
// not-found sentence.
TEST_F(ExampleNetworkTest, AConversationOfThreeTurnsStaysWithTheAgentThatAnswered) {
  const auto network = agent_bootstrap::get_starting_agent("acme");
  const std::vector<turn_exchange::InteractionResult> results =
      turn_exchange::turn_exchange_sequence(
          {.mode = "local",
           .interactions = {{{"user_message", "Hello"}},
                            {{"user_message", "I have a question about my bill"}},
                            {{"user_message", "It is inv-1002"}},
                            {{"user_message", "And INV-9999?"}}},
           .starting_agent = network.first,
           .context = network.second});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].assistant_message, testing::kTriageGreeting);
  EXPECT_EQ(results[0].sender_agent, "Triage Agent");
  EXPECT_EQ(results[1].assistant_message, testing::kBillingAskForNumber);
  EXPECT_EQ(results[1].sender_agent, "Billing Agent");
  EXPECT_TRUE(results[1].tool_calls.empty());
  EXPECT_EQ(results[2].assistant_message,
            "Invoice INV-1002 is overdue: 89.90 USD, due on 2025-02-28.");
  EXPECT_EQ(results[2].sender_agent, "Billing Agent");
  EXPECT_EQ(results[2].tool_calls, std::vector<std::string>{"lookup_invoice"});
  EXPECT_EQ(results[3].assistant_message,
            "I could not find invoice INV-9999. Please check the number.");
  for (const auto& result : results) EXPECT_TRUE(result.success) << result.error.value_or("");
}

// The registry line maps "acme" to an entry point instead of the manifest. Passing true forces a
// reload, so a new starting agent object is built, and the reloaded network must still complete a
// lookup.
TEST_F(ExampleNetworkTest, LoadedThroughAnEntryPointWithAForcedReload) {
  env_.write_registry("acme = \"acme_support.network:load_network\"\n");
  const auto first = agent_bootstrap::get_starting_agent("acme");
  const auto reloaded = agent_bootstrap::get_starting_agent("acme", true);
  EXPECT_NE(first.first, reloaded.first);
  EXPECT_EQ(turn(reloaded, "Please look up invoice INV-1001").assistant_message, kInvoice1001);
}

// The script answers every request that is not the example network's as the judge.
TEST(ExampleChatScriptTest, OtherRequestsAreJudged) {
  // The system message matches neither agent and no tools are offered, so the script hands the
  // request to judge_answer. The script's reply and a direct call to judge_answer must therefore
  // agree: "paid" against the upper-case "PAID" gives "True", and "overdue" against "It is paid."
  // gives "False".
  for (const auto& [expected, actual, verdict] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"paid", "Invoice INV-1001 is PAID.", "True"}, {"overdue", "It is paid.", "False"}}) {
    RecordedRequest request;
    request.json = {
        {"model", "judge"},
        {"messages",
         Json::array({{{"role", "system"}, {"content", "You compare answers."}},
                      {{"role", "user"},
                       {"content", "EXPECTED:\n" + expected + "\n\nACTUAL:\n" + actual}}})}};
    const ChatReply reply = testing::example_chat_reply(request);
    EXPECT_EQ(reply.body["choices"][0]["message"]["content"], verdict);
    EXPECT_EQ(FakeChatService::judge_answer(request.json), verdict);
  }
}

// The Triage instructions alone select the Triage script, and "invoice" is a billing word. Because
// no transfer tool is offered, the reply is the unreachable message instead of a hand-off call.
TEST(ExampleChatScriptTest, ATriageAgentWithoutItsHandoffCannotReachBilling) {
  RecordedRequest request;
  request.json = {{"messages", Json::array({{{"role", "system"},
                                             {"content", acme_support::kTriageInstructions}},
                                            {{"role", "user"}, {"content", "My invoice?"}}})}};
  EXPECT_EQ(testing::example_chat_reply(request).body["choices"][0]["message"]["content"],
            testing::kTriageBillingUnreachable);
}

}  // namespace
}  // namespace veltrix_tester
