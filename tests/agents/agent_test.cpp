// Agents, run items, the process-wide defaults and the runtime's model clients.
#include "agents/agent.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/api_error.h"
#include "agents/defaults.h"
#include "agents/items.h"
#include "agents/openai_client.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"

namespace agents {
namespace {

// Each case checks both the free snake-case helper and the handoff tool name built from an agent
// with that name, which must be "transfer_to_" plus the snake-case form; for example "FAQ-Bot v2"
// is lowercased and its hyphen and space each become an underscore, giving "faq_bot_v2".
TEST(AgentTest, HandoffToolNamesUseTheSnakeCaseOfTheAgentName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Billing Agent", "billing_agent"},
      {"triage", "triage"},
      {"FAQ-Bot v2", "faq_bot_v2"},
      {"agente_crédito", "agente_cr_dito"},  // one "_" per character, not per byte
      {"a.b/c", "a_b_c"}};
  for (const auto& [name, snake] : cases) {
    EXPECT_EQ(to_snake_case(name), snake) << name;
    EXPECT_EQ(handoff_tool_name(*Agent::create({.name = name})), "transfer_to_" + snake);
  }
}

TEST(AgentTest, CreationRefusesIncompleteSettings) {
  // The handler only returns an empty string, so in each case below the missing setting under test
  // is the only fault.
  const ToolHandler handler = [](const RunContextWrapper&, const Json&) { return ""; };
  EXPECT_THROW(Agent::create({.name = ""}), veltrix_tester::ValueError);
  EXPECT_THROW(Agent::create({.name = "A", .tools = {{.name = "", .handler = handler}}}),
               veltrix_tester::ValueError);
  // A tool that has a name but no handler is refused, just like one with an empty name.
  EXPECT_THROW(Agent::create({.name = "A", .tools = {{.name = "t"}}}), veltrix_tester::ValueError);
  // A null handoff is rejected at creation and also when handoffs are replaced later through
  // set_handoffs.
  EXPECT_THROW(Agent::create({.name = "A", .handoffs = {nullptr}}), veltrix_tester::ValueError);
  EXPECT_THROW(Agent::create({.name = "A", .input_guardrails = {{.name = "g"}}}),
               veltrix_tester::ValueError);
  EXPECT_THROW(Agent::create({.name = "A"})->set_handoffs({nullptr}), veltrix_tester::ValueError);
}

TEST(AgentTest, InstructionsAndHandoffsCanBeReplacedWhileOtherThreadsRead) {
  const auto helper = Agent::create({.name = "Helper"});
  const auto agent = Agent::create({.name = "A", .instructions = "one"});
  // The reader checks that it only ever sees whole values: instructions absent or exactly one of
  // the two strings, and at most one handoff; a torn read would break these assertions.
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      const auto text = agent->instructions();
      const auto handoffs = agent->handoffs();
      ASSERT_TRUE(!text || *text == "one" || *text == "two");
      ASSERT_LE(handoffs.size(), 1u);
    }
  });
  // The writer alternates both fields on every pass, so the reader runs into as many replacements
  // as possible.
  for (int i = 0; i < 2000; ++i) {
    agent->set_instructions(i % 2 == 0 ? "two" : "one");
    agent->set_handoffs(i % 2 == 0 ? std::vector<std::shared_ptr<Agent>>{helper}
                                   : std::vector<std::shared_ptr<Agent>>{});
  }
  reader.join();
  // Passing nullopt clears the instructions instead of storing an empty string.
  agent->set_instructions(std::nullopt);
  EXPECT_FALSE(agent->instructions().has_value());
}

TEST(ItemHelpersTest, TextMessageOutputsJoinTheAssistantMessagesOnly) {
  // Only message output items with the assistant role count; content may be a plain string or an
  // array of parts whose "text" fields are joined whatever their "type", while the tool call item
  // and the item with no raw item add nothing.
  std::vector<RunItem> items(4);
  items[0].type = kMessageOutputItem;
  items[0].raw_item = {{"role", "assistant"}, {"content", "Hello "}};
  items[1].type = kToolCallItem;
  items[1].raw_item = {{"content", "not a message"}};
  items[2].type = kMessageOutputItem;
  items[2].raw_item = Json::parse(
      R"({"role": "assistant", "content": [{"type": "output_text", "text": "wor"}, {"text": "ld"}]})");
  items[3].type = kMessageOutputItem;  // no raw item
  EXPECT_EQ(ItemHelpers::text_message_outputs(items), "Hello world");
  // An empty list yields an empty string rather than throwing.
  EXPECT_EQ(ItemHelpers::text_message_outputs({}), "");
}

TEST(DefaultsTest, SettersAreReadBackAndAScopePutsThemBack) {
  // The snapshot taken before the scope lets the test confirm that all four fields are restored
  // when the scope ends.
  const Defaults before = current_defaults();
  {
    ScopedDefaults scope;
    const auto client = std::make_shared<AsyncAzureOpenAI>(AzureOpenAIOptions{
        .api_key = "k", .azure_endpoint = "https://x.example/", .api_version = "v"});
    // False here turns off tracing use; the one-argument call further down shows that the default
    // is true.
    set_default_openai_client(client, false);
    set_default_openai_api(kChatCompletionsApi);
    set_tracing_disabled(true);
    const Defaults now = current_defaults();
    EXPECT_EQ(now.client, client);
    EXPECT_FALSE(now.client_used_for_tracing);
    EXPECT_EQ(now.api, "chat_completions");
    EXPECT_TRUE(now.tracing_disabled);
    EXPECT_EQ(default_openai_client(), client);
    set_default_openai_client(client);
    EXPECT_TRUE(current_defaults().client_used_for_tracing);
  }
  const Defaults after = current_defaults();
  EXPECT_EQ(after.client, before.client);
  EXPECT_EQ(after.api, before.api);
  EXPECT_EQ(after.tracing_disabled, before.tracing_disabled);
  EXPECT_EQ(after.client_used_for_tracing, before.client_used_for_tracing);
}

TEST(ClientsTest, AsyncClientsKeepTheirSettings) {
  const AsyncAzureOpenAI azure(
      {.api_key = "key-1", .azure_endpoint = "https://res.example.com//", .api_version = ""});
  EXPECT_EQ(azure.azure_endpoint(), "https://res.example.com");
  EXPECT_EQ(azure.api_version(), "");
  EXPECT_EQ(azure.api_key(), "key-1");

  // With no key passed, the environment variable supplies it and the base URL falls back to the
  // public endpoint.
  veltrix_tester::env::ScopedOverride key("OPENAI_API_KEY", "env-key");
  const AsyncOpenAI from_environment({});
  EXPECT_EQ(from_environment.api_key(), "env-key");
  EXPECT_EQ(from_environment.base_url(), "https://api.openai.com/v1");
  // An explicit empty key is kept rather than replaced by the environment value.
  const AsyncOpenAI given({.api_key = "", .base_url = "http://127.0.0.1:9/v1/"});
  EXPECT_EQ(given.api_key(), "");
  EXPECT_EQ(given.base_url(), "http://127.0.0.1:9/v1");
}

TEST(ClientsTest, AnOpenAIClientWithoutAnyKeyCannotBeBuilt) {
  // An unset variable with no key throws, but an empty variable yields an empty key, so only a
  // missing key counts as absent.
  veltrix_tester::env::ScopedOverride key("OPENAI_API_KEY", std::nullopt);
  EXPECT_THROW(AsyncOpenAI({.base_url = "http://127.0.0.1:9/v1"}), OpenAIError);
  veltrix_tester::env::ScopedOverride empty("OPENAI_API_KEY", "");
  EXPECT_EQ(AsyncOpenAI({}).api_key(), "");
}

}  // namespace
}  // namespace agents
