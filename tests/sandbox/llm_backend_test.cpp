// The sandbox's model back-end: where the client's settings come from, what it registers in
// the agents runtime, the run configuration, and a real run against the fake chat-completions
// service on 127.0.0.1.
#include "veltrix_tester/sandbox/llm_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "fakes/fake_chat_service.h"
#include "support/bootstrap_env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/hooks.h"

namespace veltrix_tester::sandbox::llm_backend {
namespace {

using testing::FakeChatService;

// The exact text that configure_default_openai_client raises when the key or the endpoint resolves
// to nothing. It is compared with EXPECT_STREQ, so any change in wording fails the failure cases.
constexpr char kMissing[] =
    "Missing AZURE_OPENAI_KEY and/or AZURE_OPENAI_ENDPOINT. Set them in the environment or pass "
    "them explicitly.";

// Records the options of every client built, and builds the real client.
class BuiltClients {
 public:
  // For the object's lifetime, the async_azure_openai hook records each option set in order and
  // then still builds a real client. Registration and later runs therefore get a working client.
  BuiltClients()
      : hook_(hooks::table().async_azure_openai, [this](const agents::AzureOpenAIOptions& options) {
          // Recording comes before construction, so a client that is built shows up here even if a
          // later step fails.
          built.push_back(options);
          return std::make_shared<agents::AsyncAzureOpenAI>(options);
        }) {}

  // The tests use its size to show that exactly one client was built per successful call, or none
  // when configuration fails.
  std::vector<agents::AzureOpenAIOptions> built;

 private:
  // The hook's lambda captures this. Keeping the hook as a member ties its life to the vector it
  // writes into.
  hooks::ScopedHook<std::shared_ptr<agents::AsyncAzureOpenAI>(const agents::AzureOpenAIOptions&)>
      hook_;
};

class LlmBackendTest : public ::testing::Test {
 protected:
  // These defaults are the opposite of what configuration sets: the client is used for tracing,
  // the API is "responses" and tracing is on. Any write to the runtime therefore shows up in
  // expect_runtime_untouched.
  LlmBackendTest() {
    // A recognisable runtime state, which failures and build_run_config must leave alone.
    agents::set_default_openai_client(sentinel_, true);
    agents::set_default_openai_api(agents::kResponsesApi);
    agents::set_tracing_disabled(false);
  }

  // Checks all four fields against the values set in the constructor, so one call covers client,
  // tracing use, API and the tracing switch.
  void expect_runtime_untouched() const {
    const agents::Defaults now = agents::current_defaults();
    EXPECT_EQ(now.client, sentinel_);
    EXPECT_TRUE(now.client_used_for_tracing);
    EXPECT_EQ(now.api, agents::kResponsesApi);
    EXPECT_FALSE(now.tracing_disabled);
  }

  testing::BootstrapEnv env_;  // provider variables unset, runtime defaults restored
  const std::shared_ptr<agents::ChatCompletionsClient> sentinel_ =
      std::make_shared<agents::AsyncAzureOpenAI>(
          agents::AzureOpenAIOptions{.api_key = "sentinel", .azure_endpoint = "http://sentinel"});
};

// Precedence traced by the cases: a non-empty argument comes first, then the AZURE_OPENAI_*
// variable, then (for the version only) AZURE_API_VERSION, then "2024-10-01-preview". Only
// trailing slashes are stripped, and only from the endpoint.
TEST_F(LlmBackendTest, WhereEachSettingComesFrom) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    OpenAIClientSettings settings;
    Env environment;
    std::string key, endpoint, version;
  };
  // Both version variables are set, so the first case shows that AZURE_OPENAI_API_VERSION beats
  // AZURE_API_VERSION.
  const Env full = {{"AZURE_OPENAI_KEY", "env-key"},
                    {"AZURE_OPENAI_ENDPOINT", "https://env.example"},
                    {"AZURE_OPENAI_API_VERSION", "env-version"},
                    {"AZURE_API_VERSION", "old-version"}};
  const std::vector<Case> cases = {
      {"environment", {}, full, "env-key", "https://env.example", "env-version"},
      {"arguments win",
       {.api_key = "arg-key", .endpoint = "https://arg.example", .api_version = "arg-version"},
       full,
       "arg-key",
       "https://arg.example",
       "arg-version"},
      {"empty arguments count as not given",
       {.api_key = "", .endpoint = "", .api_version = ""},
       full,
       "env-key",
       "https://env.example",
       "env-version"},
      {"an empty version variable falls through",
       {},
       {{"AZURE_OPENAI_KEY", "k"},
        {"AZURE_OPENAI_ENDPOINT", "https://e"},
        {"AZURE_OPENAI_API_VERSION", ""},
        {"AZURE_API_VERSION", "old-version"}},
       "k",
       "https://e",
       "old-version"},
      {"the default version",
       {.api_key = "k", .endpoint = "https://e"},
       {},
       "k",
       "https://e",
       "2024-10-01-preview"},
      {"every trailing slash goes",
       {.api_key = "k", .endpoint = "https://e.example//"},
       {},
       "k",
       "https://e.example",
       "2024-10-01-preview"},
      {"an endpoint of slashes only passes and becomes empty",
       {.api_key = "k", .endpoint = "///"},
       {},
       "k",
       "",
       "2024-10-01-preview"},
      {"blanks are kept",
       {.api_key = " k ", .endpoint = " https://e/ ", .api_version = " v "},
       {},
       " k ",
       " https://e/ ",
       " v "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the environment override and the recorder are created anew for each case. Variables do
    // not leak between cases, and built starts empty each time.
    env::ScopedOverride variables;
    for (const auto& [name, value] : c.environment) variables.with(name, value);
    BuiltClients clients;
    const std::shared_ptr<agents::AsyncAzureOpenAI> client =
        configure_default_openai_client(c.settings);
    ASSERT_EQ(clients.built.size(), 1u);
    EXPECT_EQ(clients.built[0].api_key, c.key);
    EXPECT_EQ(clients.built[0].azure_endpoint, c.endpoint);
    EXPECT_EQ(clients.built[0].api_version, c.version);
    // The returned client is the very object registered as the runtime default.
    EXPECT_EQ(agents::default_openai_client(), client);
  }
}

// Case "no endpoint" shows that an empty AZURE_OPENAI_ENDPOINT counts as missing. The last case
// shows that only AZURE_OPENAI_KEY is read for the key.
TEST_F(LlmBackendTest, WithoutKeyOrEndpointNothingIsBuiltOrRegistered) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    OpenAIClientSettings settings;
    Env environment;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"no key", {.endpoint = "https://e"}, {}},
      {"no endpoint", {.api_key = "k"}, {{"AZURE_OPENAI_ENDPOINT", ""}}},
      {"the other key variable is not read",
       {},
       {{"AZURE_OPENAI_API_KEY", "k"}, {"AZURE_OPENAI_ENDPOINT", "https://e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env::ScopedOverride variables;
    for (const auto& [name, value] : c.environment) variables.with(name, value);
    BuiltClients clients;
    // Only RuntimeError is caught. Any other exception type escapes and fails the test, so the
    // error's type is checked as well as its text.
    try {
      configure_default_openai_client(c.settings);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), kMissing);
    }
    // No client built and defaults unchanged means the settings are checked before anything is
    // constructed or registered.
    EXPECT_TRUE(clients.built.empty());
    expect_runtime_untouched();
  }
}

TEST_F(LlmBackendTest, TheClientBecomesTheDefaultWithoutTracingUseAndChatCompletions) {
  // Tracing is enabled here explicitly, so the check below shows that configuring does not set the
  // process-wide switch.
  agents::set_tracing_disabled(false);
  const auto first = configure_default_openai_client({.api_key = "k1", .endpoint = "https://one"});
  agents::Defaults now = agents::current_defaults();
  EXPECT_EQ(now.client, first);
  EXPECT_FALSE(now.client_used_for_tracing);
  EXPECT_EQ(now.api, agents::kChatCompletionsApi);
  EXPECT_FALSE(now.tracing_disabled);  // the process-wide switch is not touched

  // A second call builds and registers a new client; it does not reuse the first one.
  const auto second = configure_default_openai_client({.api_key = "k2", .endpoint = "https://two"});
  EXPECT_NE(second, first);
  EXPECT_EQ(agents::default_openai_client(), second);
  EXPECT_EQ(second->azure_endpoint(), "https://two");
}

// Each call gives a provider bound to the passed client, with use_responses false and tracing
// disabled only on the config. The runtime defaults stay as the fixture set them.
TEST_F(LlmBackendTest, TheRunConfigurationUsesChatCompletionsWithoutTracingAndChangesNothing) {
  const std::shared_ptr<agents::ChatCompletionsClient> client =
      std::make_shared<agents::AsyncAzureOpenAI>(
          agents::AzureOpenAIOptions{.api_key = "k", .azure_endpoint = "https://e"});
  const agents::RunConfig config = build_run_config(client);
  ASSERT_NE(config.model_provider, nullptr);
  EXPECT_EQ(config.model_provider->openai_client(), client);
  EXPECT_EQ(config.model_provider->use_responses(), std::optional<bool>(false));
  EXPECT_TRUE(config.tracing_disabled);
  // The default API is "responses", yet the provider serves its client.
  EXPECT_EQ(config.model_provider->chat_client(), client);
  expect_runtime_untouched();

  // A second call makes a new provider that holds the same client.
  const agents::RunConfig other = build_run_config(client);
  EXPECT_NE(other.model_provider, config.model_provider);
  EXPECT_EQ(other.model_provider->openai_client(), client);
}

// With one component of the runtime or the client library missing, both operations fail with
// LoadError, although their settings would do.
void expect_load_errors() {
  // Valid settings are passed, so only the absent component can cause the failure.
  EXPECT_THROW(configure_default_openai_client({.api_key = "k", .endpoint = "https://e"}),
               LoadError);
  // With a null client the result is still LoadError, so the missing component is reported
  // regardless of the client argument.
  EXPECT_THROW(build_run_config(nullptr), LoadError);
}

// expect_load_errors while `hook` is absent.
template <typename Signature>
void expect_load_errors_without(hooks::Hook<Signature>& hook) {
  hooks::ScopedHook absent(hook);
  expect_load_errors();
}

// Each lambda removes one of five components for its own scope. After each, the sentinel defaults
// must remain. For example, with set_default_openai_api absent, the client must not already have
// been set as default.
TEST_F(LlmBackendTest, AMissingRuntimeIsALoadErrorBeforeAnythingHappens) {
  hooks::Table& table = hooks::table();
  const std::vector<std::function<void()>> absences = {
      [&] { expect_load_errors_without(table.async_azure_openai); },
      [&] { expect_load_errors_without(table.set_default_openai_client); },
      [&] { expect_load_errors_without(table.set_default_openai_api); },
      [&] { expect_load_errors_without(table.openai_provider); },
      [&] { expect_load_errors_without(table.run_config); },
  };
  for (std::size_t i = 0; i < absences.size(); ++i) {
    // The index into absences identifies which missing component a failure belongs to.
    SCOPED_TRACE(i);
    absences[i]();
    expect_runtime_untouched();
  }
}

TEST_F(LlmBackendTest, ARunWithTheConfigurationReachesTheConfiguredEndpoint) {
  // The fake answers with the pushed replies in order. The first reply goes to the run that uses
  // the config, the second to the run that relies on the defaults.
  FakeChatService service;
  service.push(testing::ChatReply::text("configured answer"));
  service.push(testing::ChatReply::text("default answer"));
  const auto client = configure_default_openai_client(
      {.api_key = service.api_key(), .endpoint = service.azure_endpoint() + "/"});
  const agents::RunConfig config = build_run_config(client);

  // Someone points the runtime's defaults elsewhere; the run configuration still holds.
  agents::set_default_openai_client(sentinel_);
  agents::set_default_openai_api(agents::kResponsesApi);
  const auto agent = agents::Agent::create({.name = "Probe", .instructions = "Answer briefly."});
  const agents::RunResult result =
      agents::Runner::run(agent, {.input = "hello", .run_config = config});
  EXPECT_EQ(std::get<Json>(result.final_output), "configured answer");
  EXPECT_EQ(result.last_agent, agent);

  // Without a run configuration, a run needs the defaults that the back-end sets.
  EXPECT_THROW(agents::Runner::run(agent, {.input = "hello"}), agents::UserError);
  configure_default_openai_client(
      {.api_key = service.api_key(), .endpoint = service.azure_endpoint()});
  EXPECT_EQ(std::get<Json>(agents::Runner::run(agent, {.input = "hello"}).final_output),
            "default answer");

  const std::vector<testing::RecordedRequest> requests = service.requests();
  // Only two requests arrived, which shows that the run ending in UserError sent nothing to the
  // fake service.
  ASSERT_EQ(requests.size(), 2u);
  for (const testing::RecordedRequest& request : requests) {
    // Each request uses the deployment path built from DEFAULT_MODEL, the default API version
    // (none was passed), the fake's key and the agent's instructions as the first, system message.
    EXPECT_EQ(request.path,
              "/openai/deployments/" + std::string(agents::DEFAULT_MODEL) + "/chat/completions");
    EXPECT_EQ(request.api_version, DEFAULT_API_VERSION);
    EXPECT_EQ(request.api_key, service.api_key());
    EXPECT_EQ(request.json["messages"][0],
              Json({{"role", "system"}, {"content", "Answer briefly."}}));
  }
}

}  // namespace
}  // namespace veltrix_tester::sandbox::llm_backend
