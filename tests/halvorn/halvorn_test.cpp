// The agent framework stand-in: live settings, the out-of-scope reply, the client cache,
// instructions and agent networks.
#include "halvorn/halvorn.h"

#include <gtest/gtest.h>

#include "agents/defaults.h"
#include "agents/openai_client.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"

namespace halvorn {
namespace {

// Starts and ends each test with settings not yet read.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { reset_config(); }
  ~SettingsTest() override { reset_config(); }
};

TEST_F(SettingsTest, TheEnvironmentIsReadOnFirstUseAndKept) {
  // dialect is the variable's value, or nullopt for unset. expected is the parsed flag, or nullopt
  // when the text is not recognised.
  struct Case {
    std::optional<std::string> dialect;
    std::optional<bool> expected;
  };
  // Words match case-insensitively ("TRUE", "No") but are not trimmed, so " true" gives no value,
  // as do "maybe", the empty string and an unset variable.
  const Case cases[] = {
      {"true", true},          {"TRUE", true},         {"1", true},
      {"yes", true},           {"false", false},       {"0", false},
      {"No", false},           {"", std::nullopt},     {std::nullopt, std::nullopt},
      {"maybe", std::nullopt}, {" true", std::nullopt}};
  for (const auto& c : cases) {
    // Needed for every case because settings are read once and cached. Without it, every case
    // would see the first case's value.
    reset_config();
    veltrix_tester::env::ScopedOverride env(kPromptDialectEnabledVariable, c.dialect);
    EXPECT_EQ(get_config()->prompt_dialect_enabled(), c.expected) << c.dialect.value_or("(unset)");
  }

  reset_config();
  veltrix_tester::env::ScopedOverride env(kPromptDialectEnabledVariable, "true");
  // with adds a second variable to the same override object, so both are set before the first
  // read.
  env.with(kPromptOptimModeVariable, "cached");
  const auto settings = get_config();
  EXPECT_EQ(settings->prompt_optim_mode(), "cached");
  // Changing the variable after the first get_config has no effect. get_config keeps returning the
  // same shared object, and the flag keeps the value read earlier.
  veltrix_tester::env::set(kPromptDialectEnabledVariable, "false");
  EXPECT_EQ(get_config(), settings);
  EXPECT_EQ(get_config()->prompt_dialect_enabled(), true);  // the environment is not read again
}

TEST_F(SettingsTest, TheOptimisationModeIsOffUnlessSet) {
  // An empty mode variable counts as unset and gives the default "off".
  veltrix_tester::env::ScopedOverride env(kPromptOptimModeVariable, "");
  EXPECT_EQ(get_config()->prompt_optim_mode(), "off");
}

TEST_F(SettingsTest, ConfigureChangesOnlyTheSettingsGiven) {
  veltrix_tester::env::ScopedOverride env(kPromptDialectEnabledVariable, std::nullopt);
  env.with(kPromptOptimModeVariable, "on");
  // configure overrides only the fields passed. prompt_optim_mode still comes from the environment
  // ("on"), and a later configure({}) leaves the earlier false in place.
  configure({.prompt_dialect_enabled = false});
  EXPECT_EQ(get_config()->prompt_dialect_enabled(), false);
  EXPECT_EQ(get_config()->prompt_optim_mode(), "on");
  configure({});
  EXPECT_EQ(get_config()->prompt_dialect_enabled(), false);
  configure({.prompt_dialect_enabled = true, .prompt_optim_mode = "off"});
  // attribute returns settings as Json looked up by their field names.
  EXPECT_EQ(get_config()->attribute("prompt_dialect_enabled"), Json(true));
  EXPECT_EQ(get_config()->attribute("prompt_optim_mode"), Json("off"));
}

TEST_F(SettingsTest, SettingsAreLookedUpByName) {
  const Settings settings(std::nullopt, "off");
  // An unset flag reads back as Json null, whereas an unknown name gives an empty optional, so
  // "unset" and "no such setting" stay distinguishable.
  EXPECT_EQ(settings.attribute("prompt_dialect_enabled"), Json(nullptr));
  EXPECT_EQ(settings.attribute("prompt_optim_mode"), Json("off"));
  EXPECT_FALSE(settings.attribute("no_such_setting").has_value());
}

TEST(GuardrailsTest, EachAgentMayHaveItsOwnOutOfScopeReply) {
  EXPECT_EQ(get_out_of_scope_message("Triage"),
            "Desculpe, mas a pergunta que você fez está fora do escopo dos tópicos que posso "
            "abordar.");
  // Overrides are stored per agent name. Setting one for Triage leaves Other on the default, and
  // passing nullopt removes the override again.
  set_out_of_scope_message("Triage", "Só falo de faturas.");
  EXPECT_EQ(get_out_of_scope_message("Triage"), "Só falo de faturas.");
  EXPECT_EQ(get_out_of_scope_message("Other"), DEFAULT_OUT_OF_SCOPE_MESSAGE);
  set_out_of_scope_message("Triage", std::nullopt);
  EXPECT_EQ(get_out_of_scope_message("Triage"), DEFAULT_OUT_OF_SCOPE_MESSAGE);
}

TEST(ClientCacheTest, ClearingTheCacheTakesUpTheCurrentDefaultClient) {
  agents::ScopedDefaults defaults;
  const auto client = [](const std::string& key) {
    return std::make_shared<agents::AsyncAzureOpenAI>(agents::AzureOpenAIOptions{
        .api_key = key, .azure_endpoint = "https://x.example", .api_version = "v"});
  };
  // Cleared first so the cache does not hold a client from an earlier test.
  clear_client_cache();
  const auto first = client("first");
  agents::set_default_openai_client(first);
  EXPECT_EQ(get_openai_client(), first);
  agents::set_default_openai_client(client("second"));
  // get_openai_client keeps the first client it returned. A later set_default_openai_client is
  // picked up only after clear_client_cache, which is why the next call yields the "second"
  // client.
  EXPECT_EQ(get_openai_client(), first);  // cached
  clear_client_cache();
  EXPECT_EQ(get_openai_client()->api_key(), "second");
  // Cleared again so the cached client does not reach later tests.
  clear_client_cache();
}

TEST(AgentFactoryTest, InstructionsAreReplaced) {
  const auto agent = agents::Agent::create({.name = "A", .instructions = "old"});
  set_agent_instructions(agent, "new");
  EXPECT_EQ(agent->instructions(), "new");
  // A null agent is rejected with TypeError rather than dereferenced.
  EXPECT_THROW(set_agent_instructions(nullptr, "x"), veltrix_tester::TypeError);
}

TEST(AgentNetworkTest, MembersAreFoundByNameInOrder) {
  const auto triage = agents::Agent::create({.name = "Triage"});
  const auto billing = agents::Agent::create({.name = "Billing"});
  // Members are keyed by the string given here, not by the agent's own name. Keys are
  // case-sensitive, so "triage" is found but "Triage" is not, and member_names keeps construction
  // order.
  AgentNetwork network({{"triage", triage}, {"billing", billing}});
  EXPECT_EQ(network.member("billing"), billing);
  EXPECT_TRUE(network.has_member("triage"));
  EXPECT_FALSE(network.has_member("Triage"));
  EXPECT_EQ(network.member_names(), (std::vector<std::string>{"triage", "billing"}));
  try {
    network.member("faq");
    FAIL() << "expected an AttributeError";
  } catch (const veltrix_tester::AttributeError& error) {
    // A missing key throws AttributeError, with a message naming the type and the key.
    EXPECT_STREQ(error.what(), "'AgentNetwork' object has no attribute 'faq'");
  }
  const auto other = agents::Agent::create({.name = "Triage 2"});
  // Replacing an existing key swaps the agent but keeps the key's original position in
  // member_names.
  network.set_member("triage", other);
  EXPECT_EQ(network.member("triage"), other);
  EXPECT_EQ(network.member_names(), (std::vector<std::string>{"triage", "billing"}));
  // An empty key or a null agent is rejected with ValueError.
  EXPECT_THROW(network.set_member("", other), veltrix_tester::ValueError);
  EXPECT_THROW(network.set_member("x", nullptr), veltrix_tester::ValueError);
}

}  // namespace
}  // namespace halvorn
