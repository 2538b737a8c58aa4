/*
 * Fills and empties the process-wide hook table. `install_bundled` stores in each entry a lambda
 * that forwards its arguments to the bundled halvorn or agents implementation, and `clear` stores
 * nullptr in every entry. The same sixteen entries are set in both functions. Each `exchange`
 * returns the previous function, and both functions discard it.
 */
#include "veltrix_tester/hooks.h"

#include "agents/defaults.h"
#include "agents/exceptions.h"
#include "halvorn/agent_factory.h"
#include "halvorn/guardrails.h"
#include "halvorn/openai_client.h"

namespace veltrix_tester::hooks {

// A function-local static is built once, on the first call, even when several threads call at the
// same time, and it lives until the program exits.
Table& table() {
  static Table instance;
  return instance;
}

void install_bundled() {
  Table& t = table();
  // While a ScopedHook holds an entry, its destructor puts back the function it saved. Any entry
  // set here during that scope is then overwritten when the scope ends.
  t.halvorn_configure.exchange(
      [](const halvorn::ConfigureOptions& options) { halvorn::configure(options); });
  t.halvorn_get_config.exchange(
      []() -> std::shared_ptr<const halvorn::Settings> { return halvorn::get_config(); });
  t.halvorn_get_out_of_scope_message.exchange(
      [](const std::string& agent_name) { return halvorn::get_out_of_scope_message(agent_name); });
  t.halvorn_clear_client_cache.exchange([] { halvorn::clear_client_cache(); });
  t.halvorn_set_agent_instructions.exchange(
      [](const std::shared_ptr<agents::Agent>& agent, const std::string& text) {
        halvorn::set_agent_instructions(agent, text);
      });

  // `dynamic_cast` also accepts subclasses of the tripwire exception; any other exception gives
  // false.
  t.input_guardrail_tripwire_triggered.exchange([](const std::exception& error) {
    return dynamic_cast<const agents::InputGuardrailTripwireTriggered*>(&error) != nullptr;
  });
  t.runner_run.exchange(
      [](const std::shared_ptr<agents::Agent>& agent, const agents::RunOptions& options) {
        return agents::Runner::run(agent, options);
      });
  t.item_helpers_text_message_outputs.exchange([](const std::vector<agents::RunItem>& items) {
    return agents::ItemHelpers::text_message_outputs(items);
  });
  // `use_for_tracing` is passed through exactly as the caller gives it.
  t.set_default_openai_client.exchange([](const ClientHandle& client, bool use_for_tracing) {
    agents::set_default_openai_client(client, use_for_tracing);
  });
  t.set_default_openai_api.exchange(
      [](const std::string& api) { agents::set_default_openai_api(api); });
  t.set_tracing_disabled.exchange([](bool disabled) { agents::set_tracing_disabled(disabled); });
  t.openai_provider.exchange([](const agents::OpenAIProviderOptions& options) {
    return std::make_shared<agents::OpenAIProvider>(options);
  });
  // Returns a copy of the given configuration unchanged.
  t.run_config.exchange([](const agents::RunConfig& config) { return config; });

  // Each call builds a new client object, so nothing is shared between callers.
  t.async_azure_openai.exchange([](const agents::AzureOpenAIOptions& options) {
    return std::make_shared<agents::AsyncAzureOpenAI>(options);
  });
  t.async_openai.exchange([](const agents::AsyncOpenAIOptions& options) {
    return std::make_shared<agents::AsyncOpenAI>(options);
  });
  t.azure_openai.exchange([](const agents::AzureOpenAIOptions& options) {
    return std::make_shared<agents::AzureOpenAI>(options);
  });
}

// After this call every `load` throws LoadError. A call already in progress keeps the copy it
// loaded.
void clear() {
  Table& t = table();
  t.halvorn_configure.exchange(nullptr);
  t.halvorn_get_config.exchange(nullptr);
  t.halvorn_get_out_of_scope_message.exchange(nullptr);
  t.halvorn_clear_client_cache.exchange(nullptr);
  t.halvorn_set_agent_instructions.exchange(nullptr);
  t.input_guardrail_tripwire_triggered.exchange(nullptr);
  t.runner_run.exchange(nullptr);
  t.item_helpers_text_message_outputs.exchange(nullptr);
  t.set_default_openai_client.exchange(nullptr);
  t.set_default_openai_api.exchange(nullptr);
  t.set_tracing_disabled.exchange(nullptr);
  t.openai_provider.exchange(nullptr);
  t.run_config.exchange(nullptr);
  t.async_azure_openai.exchange(nullptr);
  t.async_openai.exchange(nullptr);
  t.azure_openai.exchange(nullptr);
}

}  // namespace veltrix_tester::hooks
