// The hook table, and the test binary's global set-up: the bundled implementations are
// installed before any test runs, as the program's main does.
#include "veltrix_tester/hooks.h"

#include <gtest/gtest.h>

#include "agents/exceptions.h"
#include "halvorn/guardrails.h"

namespace veltrix_tester::hooks {
namespace {

class BundledHooks : public ::testing::Environment {
 public:
  // Runs once before any test, so every test starts with a fully installed table.
  void SetUp() override { install_bundled(); }
};

// Registration happens during static initialisation; googletest takes ownership of the
// environment. The pointer is kept only so the call is made.
[[maybe_unused]] ::testing::Environment* const kBundledHooks =
    ::testing::AddGlobalTestEnvironment(new BundledHooks);

// Every entry, by its module and name, and whether it is loadable now.
std::vector<std::tuple<std::string, std::string, bool>> entries() {
  Table& t = table();
  std::vector<std::tuple<std::string, std::string, bool>> out;
  // Takes any hook type, since every entry offers module(), name() and is_loadable().
  const auto add = [&out](const auto& hook) {
    out.emplace_back(hook.module(), hook.name(), hook.is_loadable());
  };
  add(t.halvorn_configure);
  add(t.halvorn_get_config);
  add(t.halvorn_get_out_of_scope_message);
  add(t.halvorn_clear_client_cache);
  add(t.halvorn_set_agent_instructions);
  add(t.input_guardrail_tripwire_triggered);
  add(t.runner_run);
  add(t.item_helpers_text_message_outputs);
  add(t.set_default_openai_client);
  add(t.set_default_openai_api);
  add(t.set_tracing_disabled);
  add(t.openai_provider);
  add(t.run_config);
  add(t.async_azure_openai);
  add(t.async_openai);
  add(t.azure_openai);
  return out;
}

// clear empties every entry and install_bundled refills every entry. The test ends reinstalled, so
// tests run after it still find the table loadable.
TEST(HooksTest, EveryEntryIsFilledAndClearedAsAWhole) {
  for (const auto& [module, name, loadable] : entries()) {
    EXPECT_TRUE(loadable) << module << "." << name;
  }
  clear();
  for (const auto& [module, name, loadable] : entries()) {
    EXPECT_FALSE(loadable) << module << "." << name;
  }
  install_bundled();
  for (const auto& [module, name, loadable] : entries()) {
    EXPECT_TRUE(loadable) << module << "." << name;
  }
}

TEST(HooksTest, AnEmptiedEntryFailsToLoadUntilTheScopeEnds) {
  {
    // Given only an entry, ScopedHook empties it for the scope. load then throws LoadError, whose
    // text and kind() read like a failed import, while other entries stay loadable.
    ScopedHook absent(table().runner_run);
    try {
      table().runner_run.load();
      FAIL() << "expected a LoadError";
    } catch (const LoadError& error) {
      EXPECT_STREQ(error.what(), "cannot import name 'Runner' from 'agents.run'");
      EXPECT_STREQ(error.kind(), "ImportError");
    }
    EXPECT_TRUE(table().item_helpers_text_message_outputs.is_loadable());
  }
  EXPECT_TRUE(table().runner_run.is_loadable());
}

TEST(HooksTest, AReplacedEntryIsCalledInsteadAndRestoredAfterwards) {
  {
    // Given a callable, ScopedHook makes load return it for the scope; when the scope ends, the
    // bundled function is back.
    ScopedHook replaced(table().halvorn_get_out_of_scope_message,
                        [](const std::string& name) { return "fora: " + name; });
    EXPECT_EQ(table().halvorn_get_out_of_scope_message.load()("Triage"), "fora: Triage");
  }
  EXPECT_EQ(table().halvorn_get_out_of_scope_message.load()("Triage"),
            halvorn::DEFAULT_OUT_OF_SCOPE_MESSAGE);
}

TEST(HooksTest, TheTripwireClassMatchesItsSubclassesOnly) {
  struct Stricter : agents::InputGuardrailTripwireTriggered {
    using InputGuardrailTripwireTriggered::InputGuardrailTripwireTriggered;
  };
  // The loaded entry is a predicate over exceptions. It is true for
  // InputGuardrailTripwireTriggered and any subclass, and false for other agents exceptions and
  // plain standard exceptions.
  const auto is_trip = table().input_guardrail_tripwire_triggered.load();
  EXPECT_TRUE(is_trip(agents::InputGuardrailTripwireTriggered("g")));
  EXPECT_TRUE(is_trip(Stricter("g")));
  EXPECT_FALSE(is_trip(agents::MaxTurnsExceeded(3)));
  EXPECT_FALSE(is_trip(std::runtime_error("x")));
}

}  // namespace
}  // namespace veltrix_tester::hooks
