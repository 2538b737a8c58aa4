// The table through which the system reaches its outside components: the agent framework
// (`halvorn`), the agent runtime (`agents`) and the model client library (`openai`).
//
// Each entry stands for one name of one module ("Runner" of "agents.run") and holds the function
// that the system calls in its place. A call site loads the entry right before it uses it, every
// time: `hooks::table().runner_run.load()` returns the function, or throws LoadError
// ("cannot import name 'Runner' from 'agents.run'") when the entry is empty, which is how a
// component that cannot be loaded looks to the system. The table starts empty; the program's
// `main` fills it with the bundled implementations (`install_bundled`). A test empties or
// replaces an entry for its own scope with `ScopedHook`.
//
// Thread safety: every entry is guarded by its own mutex; loading copies the function, so a call
// in progress is unaffected by a later change of the entry.
#ifndef VELTRIX_TESTER_HOOKS_H_
#define VELTRIX_TESTER_HOOKS_H_

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "agents/chat_client.h"
#include "agents/items.h"
#include "agents/openai_client.h"
#include "agents/run.h"
#include "agents/run_config.h"
#include "halvorn/settings.h"
#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::hooks {

template <typename Signature>
class Hook;

template <typename R, typename... Args>
class Hook<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  Hook(std::string module, std::string name) : module_(std::move(module)), name_(std::move(name)) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  const std::string& module() const { return module_; }
  const std::string& name() const { return name_; }

  // The function in the entry. Throws LoadError when the entry is empty.
  Function load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!function_) {
      throw LoadError("cannot import name '" + name_ + "' from '" + module_ + "'");
    }
    return function_;
  }
  bool is_loadable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(function_);
  }
  // Sets the entry (nullptr empties it) and returns the function it held.
  Function exchange(Function function) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(function_, function);
    return function;
  }

 private:
  const std::string module_;
  const std::string name_;
  mutable std::mutex mutex_;
  Function function_;
};

// Sets an entry for its lifetime (nullptr: the component "cannot be loaded") and puts the old
// function back on destruction.
template <typename Signature>
class ScopedHook {
 public:
  explicit ScopedHook(Hook<Signature>& hook, typename Hook<Signature>::Function function = nullptr)
      : hook_(hook), saved_(hook.exchange(std::move(function))) {}
  ~ScopedHook() { hook_.exchange(std::move(saved_)); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Hook<Signature>& hook_;
  typename Hook<Signature>::Function saved_;
};

template <typename Signature>
ScopedHook(Hook<Signature>&) -> ScopedHook<Signature>;

using ClientHandle = std::shared_ptr<agents::ChatCompletionsClient>;

struct Table {
  // --- the agent framework ---
  // halvorn.configure(prompt_dialect_enabled=...)
  Hook<void(const halvorn::ConfigureOptions&)> halvorn_configure{"halvorn", "configure"};
  // halvorn.config.settings.get_config(): the settings object
  Hook<std::shared_ptr<const halvorn::Settings>()> halvorn_get_config{"halvorn.config.settings",
                                                                      "get_config"};
  // halvorn.guardrails.get_out_of_scope_message(agent_name)
  Hook<std::string(const std::string&)> halvorn_get_out_of_scope_message{
      "halvorn.guardrails", "get_out_of_scope_message"};
  // halvorn.utils.openai_client.clear_client_cache()
  Hook<void()> halvorn_clear_client_cache{"halvorn.utils.openai_client", "clear_client_cache"};
  // halvorn.agents._factory.set_agent_instructions(agent, text)
  Hook<void(const std::shared_ptr<agents::Agent>&, const std::string&)>
      halvorn_set_agent_instructions{"halvorn.agents._factory", "set_agent_instructions"};

  // --- the agent runtime ---
  // The exception class InputGuardrailTripwireTriggered of agents.exceptions, as the test
  // "is this error one of it or of a subclass".
  Hook<bool(const std::exception&)> input_guardrail_tripwire_triggered{
      "agents.exceptions", "InputGuardrailTripwireTriggered"};
  // Runner.run(starting_agent, input=..., context=..., max_turns=...) of agents.run
  Hook<agents::RunResult(const std::shared_ptr<agents::Agent>&, const agents::RunOptions&)>
      runner_run{"agents.run", "Runner"};
  // ItemHelpers.text_message_outputs(items) of agents.items
  Hook<std::string(const std::vector<agents::RunItem>&)> item_helpers_text_message_outputs{
      "agents.items", "ItemHelpers"};
  // set_default_openai_client(client, use_for_tracing) of agents; a call with the client alone
  // passes true, the runtime's default
  Hook<void(const ClientHandle&, bool)> set_default_openai_client{"agents",
                                                                  "set_default_openai_client"};
  // set_default_openai_api(name) of agents
  Hook<void(const std::string&)> set_default_openai_api{"agents", "set_default_openai_api"};
  // set_tracing_disabled(flag) of agents
  Hook<void(bool)> set_tracing_disabled{"agents", "set_tracing_disabled"};
  // OpenAIProvider(openai_client=..., use_responses=...) of agents
  Hook<std::shared_ptr<agents::OpenAIProvider>(const agents::OpenAIProviderOptions&)>
      openai_provider{"agents", "OpenAIProvider"};
  // RunConfig(model_provider=..., tracing_disabled=...) of agents: builds a configuration from
  // its settings.
  Hook<agents::RunConfig(const agents::RunConfig&)> run_config{"agents", "RunConfig"};

  // --- the model client library ---
  // AsyncAzureOpenAI(api_key=..., azure_endpoint=..., api_version=...)
  Hook<std::shared_ptr<agents::AsyncAzureOpenAI>(const agents::AzureOpenAIOptions&)>
      async_azure_openai{"openai", "AsyncAzureOpenAI"};
  // AsyncOpenAI(api_key=..., base_url=...)
  Hook<std::shared_ptr<agents::AsyncOpenAI>(const agents::AsyncOpenAIOptions&)> async_openai{
      "openai", "AsyncOpenAI"};
  // AzureOpenAI(api_key=..., azure_endpoint=..., api_version=...)
  Hook<std::shared_ptr<agents::AzureOpenAI>(const agents::AzureOpenAIOptions&)> azure_openai{
      "openai", "AzureOpenAI"};
};

// The process-wide table.
Table& table();

// Fills every entry with the bundled implementation (src/agents, src/halvorn). Idempotent.
void install_bundled();

// Empties every entry.
void clear();

}  // namespace veltrix_tester::hooks

#endif  // VELTRIX_TESTER_HOOKS_H_
