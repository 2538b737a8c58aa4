// Agent runs over real HTTP against the fake chat-completions service, scripted reply by reply.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/api_error.h"
#include "agents/defaults.h"
#include "agents/exceptions.h"
#include "agents/openai_client.h"
#include "agents/run.h"
#include "fakes/fake_chat_service.h"
#include "support/runtime_env.h"
#include "veltrix_tester/core/env.h"

namespace agents {
namespace {

using veltrix_tester::testing::ChatReply;
using veltrix_tester::testing::FakeChatService;
using veltrix_tester::testing::RecordedRequest;
using veltrix_tester::testing::RuntimeEnv;

// Wraps text as the one-message array that Runner::run takes as input and that RunResult::input is
// compared with.
Json user(const std::string& text) {
  return Json::array({Json{{"role", "user"}, {"content", text}}});
}

// Lists the type of each new item in run order, with '?' for an item without a type, so a test can
// compare a whole sequence.
std::vector<std::string> item_types(const RunResult& result) {
  std::vector<std::string> types;
  for (const auto& item : result.new_items) types.push_back(item.type.value_or("?"));
  return types;
}

// std::get throws if the final output is not JSON, and get throws if that JSON is not a string,
// either way failing the test.
std::string text_of(const FinalOutput& output) { return std::get<Json>(output).get<std::string>(); }

// Run context for weather_tool: the handler appends each arguments object here, so tests can check
// the calls and their order.
struct Weather {
  std::vector<Json> calls;
};

// Each test gets a fresh fake service. runtime_ is declared after service_ so it is built from a
// live service, and runs that use the defaults reach that service.
class RunnerTest : public ::testing::Test {
 protected:
  // A tool that records its arguments in the run context and answers from them.
  static FunctionTool weather_tool() {
    return {.name = "get_weather",
            .description = "Weather of a city",
            .params_json_schema = {{"type", "object"},
                                   {"properties", {{"city", {{"type", "string"}}}}},
                                   {"required", {"city"}}},
            .handler = [](const RunContextWrapper& run, const Json& arguments) {
              // Writes through the context cast to Weather, so every run using this tool passes a
              // Weather context.
              context_as<Weather>(run.context)->calls.push_back(arguments);
              // Answers with '?' when the arguments have no city.
              return "Sunny in " + arguments.value("city", std::string("?"));
            }};
  }

  std::vector<RecordedRequest> requests() const { return service_.requests(); }

  FakeChatService service_;
  RuntimeEnv runtime_{service_};
};

// With no tools, the request carries neither tools nor tool_choice, and the instructions become a
// leading system message. Without an agent model the built-in gpt-4.1 names the deployment path.
// Usage comes from the single reply's 12 and 7 tokens.
TEST_F(RunnerTest, APlainAnswerEndsTheRunInOneRequest) {
  service_.push(ChatReply::text("Olá! Como posso ajudar?", 12, 7));
  const auto agent = Agent::create({.name = "Triage", .instructions = "Be brief."});
  const RunResult result = Runner::run(agent, {.input = user("oi")});

  EXPECT_EQ(text_of(result.final_output), "Olá! Como posso ajudar?");
  EXPECT_EQ(result.last_agent, agent);
  EXPECT_EQ(item_types(result), std::vector<std::string>{kMessageOutputItem});
  EXPECT_EQ(ItemHelpers::text_message_outputs(result.new_items), "Olá! Como posso ajudar?");
  ASSERT_TRUE(result.usage.has_value());
  EXPECT_EQ(result.usage->requests, 1);
  EXPECT_EQ(result.usage->input_tokens, 12);
  EXPECT_EQ(result.usage->output_tokens, 7);
  ASSERT_EQ(result.raw_responses.size(), 1u);
  EXPECT_EQ(result.input, user("oi"));

  ASSERT_EQ(service_.request_count(), 1u);
  const RecordedRequest request = requests()[0];
  EXPECT_EQ(request.path, "/openai/deployments/gpt-4.1/chat/completions");
  EXPECT_EQ(request.api_version, veltrix_tester::testing::kFakeApiVersion);
  EXPECT_EQ(request.json["messages"], Json::parse(R"([{"role": "system", "content": "Be brief."},
                            {"role": "user", "content": "oi"}])"));
  EXPECT_FALSE(request.json.contains("tools"));
  EXPECT_FALSE(request.json.contains("tool_choice"));
}

// A non-empty agent model wins. An unset or empty one falls back to the environment variable, and
// an unset or empty variable falls back to gpt-4.1.
TEST_F(RunnerTest, TheModelIsTheAgentsElseTheConfiguredDefaultElseTheBuiltInOne) {
  struct Case {
    std::optional<std::string> agent_model;
    std::optional<std::string> environment;
    std::string deployment;
  };
  const Case cases[] = {{"own-deployment", "configured", "own-deployment"},
                        {std::nullopt, "configured", "configured"},
                        {"", "configured", "configured"},
                        {std::nullopt, "", "gpt-4.1"},
                        {std::nullopt, std::nullopt, "gpt-4.1"}};
  for (const auto& c : cases) {
    // The override lasts for this iteration only, so one case's variable does not leak into the
    // next.
    veltrix_tester::env::ScopedOverride model(kDefaultModelVariable, c.environment);
    // Clearing the recorded requests lets each iteration expect exactly one.
    service_.clear_requests();
    service_.push(ChatReply::text("ok"));
    Runner::run(Agent::create({.name = "A", .model = c.agent_model}), {.input = user("x")});
    ASSERT_EQ(service_.request_count(), 1u);
    EXPECT_EQ(requests()[0].model, c.deployment) << c.agent_model.value_or("(none)");
  }
}

// The first reply asks for the tool, and the second answers once the tool output has been sent.
// The first request offers the tool with tool_choice 'auto'. The second carries the user message,
// the assistant tool call and the tool result.
TEST_F(RunnerTest, AToolCallRunsTheHandlerAndSendsItsOutputBack) {
  service_.push_all({ChatReply::tool_calls({{"get_weather", {{"city", "Lisboa"}}}}),
                     ChatReply::text("Faz sol em Lisboa.")});
  const auto agent = Agent::create({.name = "Weather", .tools = {weather_tool()}});
  const auto weather = std::make_shared<Weather>();
  const RunResult result = Runner::run(agent, {.input = user("tempo?"), .context = weather});

  ASSERT_EQ(weather->calls.size(), 1u);
  EXPECT_EQ(weather->calls[0], Json({{"city", "Lisboa"}}));
  EXPECT_EQ(text_of(result.final_output), "Faz sol em Lisboa.");
  EXPECT_EQ(item_types(result),
            (std::vector<std::string>{kToolCallItem, kToolCallOutputItem, kMessageOutputItem}));
  // raw_item keeps the assistant's tool call as the model sent it, with the arguments as a compact
  // string.
  const RunItem& call = result.new_items[0];
  EXPECT_EQ(call.raw_item["function"]["name"], "get_weather");
  EXPECT_EQ(call.raw_item["function"]["arguments"], R"({"city":"Lisboa"})");
  EXPECT_EQ(result.new_items[1].output, "Sunny in Lisboa");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json["tool_choice"], "auto");
  EXPECT_EQ(sent[0].json["tools"],
            Json::array({{{"type", "function"},
                          {"function",
                           {{"name", "get_weather"},
                            {"description", "Weather of a city"},
                            {"parameters", weather_tool().params_json_schema}}}}}));
  const Json& history = sent[1].json["messages"];
  ASSERT_EQ(history.size(), 3u);  // no instructions: no system message
  EXPECT_EQ(history[1]["role"], "assistant");
  EXPECT_EQ(history[1]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(history[2], Json::parse(R"({"role": "tool", "tool_call_id": "call_1",
                                        "content": "Sunny in Lisboa"})"));
}

// Both calls run in reply order before the next request. The items put both calls before both
// outputs, and each output is matched to its call by the ids call_1 and call_2.
TEST_F(RunnerTest, TwoToolCallsInOneReplyRunInOrder) {
  service_.push_all({ChatReply::tool_calls({{"get_weather", {{"city", "Porto"}}},
                                            {"get_weather", {{"city", "Faro"}}}}),
                     ChatReply::text("done")});
  const auto weather = std::make_shared<Weather>();
  const RunResult result = Runner::run(Agent::create({.name = "W", .tools = {weather_tool()}}),
                                       {.input = user("x"), .context = weather});

  ASSERT_EQ(weather->calls.size(), 2u);
  EXPECT_EQ(weather->calls[0]["city"], "Porto");
  EXPECT_EQ(weather->calls[1]["city"], "Faro");
  EXPECT_EQ(item_types(result),
            (std::vector<std::string>{kToolCallItem, kToolCallItem, kToolCallOutputItem,
                                      kToolCallOutputItem, kMessageOutputItem}));
  const Json history = requests()[1].json["messages"];
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[2]["tool_call_id"], "call_1");
  EXPECT_EQ(history[2]["content"], "Sunny in Porto");
  EXPECT_EQ(history[3]["tool_call_id"], "call_2");
  EXPECT_EQ(history[3]["content"], "Sunny in Faro");
}

// The handoff tool is named transfer_to_ plus the target name in snake case, so 'Billing Agent'
// becomes transfer_to_billing_agent. Its description joins a fixed sentence with
// handoff_description. The next request uses the target's instructions and ends with a result
// naming it, and it offers no tools because billing has none.
TEST_F(RunnerTest, AHandoffSwitchesTheAgentThatAnswers) {
  const auto billing = Agent::create({.name = "Billing Agent",
                                      .instructions = "You handle invoices.",
                                      .handoff_description = "Invoices and payments."});
  const auto triage =
      Agent::create({.name = "Triage", .instructions = "Route the user.", .handoffs = {billing}});
  service_.push_all({ChatReply::tool_calls({{"transfer_to_billing_agent", Json::object()}}),
                     ChatReply::text("Billing here.")});
  const RunResult result = Runner::run(triage, {.input = user("my invoice")});

  EXPECT_EQ(result.last_agent, billing);
  EXPECT_EQ(text_of(result.final_output), "Billing here.");
  EXPECT_EQ(item_types(result),
            (std::vector<std::string>{kHandoffCallItem, kHandoffOutputItem, kMessageOutputItem}));
  EXPECT_EQ(result.new_items[1].source_agent, triage);
  EXPECT_EQ(result.new_items[1].target_agent, billing);
  EXPECT_EQ(result.new_items[2].agent, billing);

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json["tools"][0]["function"]["name"], "transfer_to_billing_agent");
  EXPECT_EQ(sent[0].json["tools"][0]["function"]["description"],
            "Handoff to the Billing Agent agent to handle the request. Invoices and payments.");
  const Json& history = sent[1].json["messages"];
  EXPECT_EQ(history[0], Json({{"role", "system"}, {"content", "You handle invoices."}}));
  EXPECT_EQ(history.back()["content"], R"({"assistant": "Billing Agent"})");
  EXPECT_FALSE(sent[1].json.contains("tools"));
}

// Only the first handoff is followed. The second call still gets a tool result, the fixed
// 'Multiple handoffs detected' text, after the first one's result. With no instructions, history
// is user, assistant, then the two results.
TEST_F(RunnerTest, OnlyTheFirstOfTwoHandoffsInOneReplyIsFollowed) {
  const auto first = Agent::create({.name = "First"});
  const auto second = Agent::create({.name = "Second"});
  const auto triage = Agent::create({.name = "Triage", .handoffs = {first, second}});
  service_.push_all({ChatReply::tool_calls({{"transfer_to_first", Json::object()},
                                            {"transfer_to_second", Json::object()}}),
                     ChatReply::text("First here.")});
  const RunResult result = Runner::run(triage, {.input = user("x")});
  EXPECT_EQ(result.last_agent, first);
  const Json history = requests()[1].json["messages"];
  EXPECT_EQ(history[2]["content"], R"({"assistant": "First"})");
  EXPECT_EQ(history[3]["content"], "Multiple handoffs detected, ignoring this one.");
}

// Usage adds across requests: 2 requests, input 100 + 150 = 250, output 20 + 3 = 23.
TEST_F(RunnerTest, UsageIsSummedOverTheRequests) {
  service_.push_all(
      {ChatReply::tool_calls({{"get_weather", {{"city", "Braga"}}}}, "Let me see.", 100, 20),
       ChatReply::text("Rain.", 150, 3)});
  const RunResult result =
      Runner::run(Agent::create({.name = "W", .tools = {weather_tool()}}),
                  {.input = user("x"), .context = std::make_shared<Weather>()});
  ASSERT_TRUE(result.usage.has_value());
  EXPECT_EQ(result.usage->requests, 2);
  EXPECT_EQ(result.usage->input_tokens, 250);
  EXPECT_EQ(result.usage->output_tokens, 23);
  EXPECT_EQ(result.raw_responses.size(), 2u);
  // The text given alongside the tool call is a message output of its own.
  EXPECT_EQ(ItemHelpers::text_message_outputs(result.new_items), "Let me see.Rain.");
}

// Every request gets another tool call, so the run never finishes by itself. With max_turns 3 it
// makes three requests and then throws.
TEST_F(RunnerTest, ExceedingTheTurnLimitFailsTheRun) {
  service_.set_handler([](const RecordedRequest&) {
    return ChatReply::tool_calls({{"get_weather", {{"city", "Évora"}}}});
  });
  const auto agent = Agent::create({.name = "W", .tools = {weather_tool()}});
  try {
    Runner::run(agent,
                {.input = user("x"), .context = std::make_shared<Weather>(), .max_turns = 3});
    FAIL() << "expected MaxTurnsExceeded";
  } catch (const MaxTurnsExceeded& error) {
    EXPECT_STREQ(error.what(), "Max turns (3) exceeded");
  }
  EXPECT_EQ(service_.request_count(), 3u);
}

// Guardrails run before any model request. The first returns false and the second trips, so its
// name is in the error. The captured agent name and input show what a guardrail function receives.
TEST_F(RunnerTest, ATrippedGuardrailStopsTheRunBeforeAnyModelRequest) {
  Json seen_input;
  std::string seen_agent;
  const auto agent = Agent::create(
      {.name = "Triage",
       .input_guardrails = {
           {.name = "harmless", .guardrail_function = [](auto&, auto&, auto&) { return false; }},
           {.name = "topic",
            .guardrail_function = [&](const RunContextWrapper&, const Agent& a, const Json& input) {
              seen_agent = a.name();
              seen_input = input;
              return true;
            }}}});
  try {
    Runner::run(agent, {.input = user("receita de bolo")});
    FAIL() << "expected a tripwire";
  } catch (const InputGuardrailTripwireTriggered& error) {
    EXPECT_EQ(error.guardrail_name(), "topic");
    EXPECT_STREQ(error.what(), "Guardrail topic triggered tripwire");
  }
  EXPECT_EQ(seen_agent, "Triage");
  EXPECT_EQ(seen_input, user("receita de bolo"));
  EXPECT_EQ(service_.request_count(), 0u);
}

// A 500 from the service reaches the caller of Runner::run as APIStatusError with its status and
// text.
TEST_F(RunnerTest, AnErrorStatusOfTheModelServiceFailsTheRun) {
  service_.push(ChatReply::error(500, "boom"));
  try {
    Runner::run(Agent::create({.name = "A"}), {.input = user("x")});
    FAIL() << "expected APIStatusError";
  } catch (const APIStatusError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_NE(std::string(error.what()).find("Error code: 500"), std::string::npos);
  }
}

// A handler exception and arguments that are not JSON both become tool result text sent to the
// model, and the run goes on to the third reply. The KeyError is shown as 'order' in quotes.
TEST_F(RunnerTest, ToolFailuresGoBackToTheModelAndTheRunGoesOn) {
  const FunctionTool failing{.name = "lookup",
                             .handler = [](const RunContextWrapper&, const Json&) -> std::string {
                               throw veltrix_tester::KeyError("order");
                             }};
  service_.push_all({ChatReply::tool_calls({{"lookup", Json::object()}}),
                     ChatReply::raw(R"({"choices": [{"message": {"role": "assistant",
                       "tool_calls": [{"id": "c2", "type": "function",
                       "function": {"name": "lookup", "arguments": "{not json"}}]}}]})"),
                     ChatReply::text("Sorry.")});
  const RunResult result =
      Runner::run(Agent::create({.name = "A", .tools = {failing}}), {.input = user("x")});
  EXPECT_EQ(text_of(result.final_output), "Sorry.");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].json["messages"].back()["content"],
            "An error occurred while running the tool. Please try again. Error: 'order'");
  const std::string invalid = sent[2].json["messages"].back()["content"];
  EXPECT_EQ(invalid.rfind("An error occurred while running the tool. Please try again. Error: "
                          "Invalid JSON input for tool lookup",
                          0),
            0u)
      << invalid;
}

// Each of these replies throws ModelBehaviorError: an unknown tool, no choices, tool_calls that is
// not an array, and a call whose function has no name. One reply is pushed per iteration, so each
// run sees only its own.
TEST_F(RunnerTest, RepliesTheRunCannotFollowAreModelBehaviorErrors) {
  const std::vector<ChatReply> replies = {
      ChatReply::tool_calls({{"no_such_tool", Json::object()}}), ChatReply::empty_choices(),
      ChatReply::raw(R"({"choices": [{"message": {"role": "assistant", "tool_calls": "x"}}]})"),
      ChatReply::raw(R"({"choices": [{"message": {"role": "assistant",
                         "tool_calls": [{"id": "c", "function": {}}]}}]})")};
  for (const auto& reply : replies) {
    service_.push(reply);
    EXPECT_THROW(Runner::run(Agent::create({.name = "A"}), {.input = user("x")}),
                 ModelBehaviorError)
        << reply.body.dump() << reply.raw_body.value_or("");
  }
}

// A plain string becomes one user message. A number, an array holding a non-message, or a null
// agent is a UserError, and only the first run uses the pushed reply.
TEST_F(RunnerTest, ATextInputIsOneUserMessageAndOtherInputsAreRefused) {
  service_.push(ChatReply::text("ok"));
  const RunResult result = Runner::run(Agent::create({.name = "A"}), {.input = "olá"});
  EXPECT_EQ(result.input, user("olá"));
  EXPECT_THROW(Runner::run(Agent::create({.name = "A"}), {.input = 42}), UserError);
  EXPECT_THROW(Runner::run(Agent::create({.name = "A"}), {.input = Json::array({1})}), UserError);
  EXPECT_THROW(Runner::run(nullptr, {.input = user("x")}), UserError);
}

// A run throws UserError when the default client is removed or the default API is responses,
// unless its RunConfig supplies a provider that uses chat completions. Only that provider run
// reaches the service, hence one request in all.
TEST_F(RunnerTest, ARunNeedsAChatCompletionsClient) {
  const auto agent = Agent::create({.name = "A"});
  {
    ScopedDefaults scope;
    set_default_openai_client(nullptr);
    EXPECT_THROW(Runner::run(agent, {.input = user("x")}), UserError);
  }
  {
    ScopedDefaults scope;
    set_default_openai_api(kResponsesApi);
    EXPECT_THROW(Runner::run(agent, {.input = user("x")}), UserError);
    // A run configuration whose provider speaks chat completions needs no defaults.
    set_default_openai_client(nullptr);
    service_.push(ChatReply::text("via provider"));
    const auto provider = std::make_shared<const OpenAIProvider>(
        OpenAIProviderOptions{.openai_client = runtime_.client(), .use_responses = false});
    const RunResult result = Runner::run(
        agent, {.input = user("x"),
                .run_config = RunConfig{.model_provider = provider, .tracing_disabled = true}});
    EXPECT_EQ(text_of(result.final_output), "via provider");
    const auto responses = std::make_shared<const OpenAIProvider>(
        OpenAIProviderOptions{.openai_client = runtime_.client(), .use_responses = true});
    EXPECT_THROW(Runner::run(agent, {.input = user("x"),
                                     .run_config = RunConfig{.model_provider = responses}}),
                 UserError);
  }
  EXPECT_EQ(service_.request_count(), 1u);
}

// Set as the default client, AsyncOpenAI sends the agent's own model name to base_url's
// /v1/chat/completions with the service key. There is no deployment path.
TEST_F(RunnerTest, AnOpenAICompatibleClientSendsTheBearerKeyToItsBaseUrl) {
  const auto client = std::make_shared<AsyncOpenAI>(
      AsyncOpenAIOptions{.api_key = service_.api_key(), .base_url = service_.openai_base_url()});
  set_default_openai_client(client);
  service_.push(ChatReply::text("compatible"));
  const RunResult result =
      Runner::run(Agent::create({.name = "A", .model = "llama"}), {.input = user("x")});
  EXPECT_EQ(text_of(result.final_output), "compatible");
  const RecordedRequest request = requests().at(0);
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.model, "llama");
  EXPECT_EQ(request.api_key, service_.api_key());
}

// Eight threads make four echo runs each with one agent and the default client. Every result must
// echo its own thread-run message, so replies must not cross between runs going on at once.
TEST_F(RunnerTest, ManyRunsAtOnceShareTheDefaultClient) {
  service_.set_handler([](const RecordedRequest& request) {
    return ChatReply::text("echo: " +
                           request.json["messages"].back()["content"].get<std::string>());
  });
  const auto agent = Agent::create({.name = "Echo", .instructions = "Repeat."});
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 4;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, so each thread keeps its own index while the loop moves on.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRunsEach; ++r) {
        const std::string message = std::to_string(t) + "-" + std::to_string(r);
        const RunResult result = Runner::run(agent, {.input = user(message)});
        if (text_of(result.final_output) == "echo: " + message) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), kThreads * kRunsEach);
}

}  // namespace
}  // namespace agents
