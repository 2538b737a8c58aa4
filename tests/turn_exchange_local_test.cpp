// Local turns: the extraction of a run result, the local turn's records and log lines, and the
// event-loop contract (main-thread loop, fresh loops, worker thread with a bounded wait).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agents/agents.h"
#include "fakes/fake_chat_service.h"
#include "halvorn/guardrails.h"
#include "support/runtime_env.h"
#include "veltrix_tester/core/event_loop.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/hooks.h"
#include "veltrix_tester/turn_exchange.h"

namespace veltrix_tester::turn_exchange {
namespace {

using agents::RunItem;
using agents::RunResult;
using logging::Level;
using logging::LogCapture;
using testing::ChatReply;
using testing::FakeChatService;

// Parses JSON text; the tables below use it for both raw items and expected values.
Json J(std::string_view text) { return json::parse(text); }

// Builds a message-output item (assistant role, text as content), the first source the extraction
// reads for the reply.
RunItem message_item(const std::string& text) {
  RunItem item;
  item.type = agents::kMessageOutputItem;
  item.raw_item = {{"role", "assistant"}, {"content", text}};
  return item;
}

// A tool call item whose raw item is `raw`.
RunItem call_item(const Json& raw, std::optional<std::string> type = agents::kToolCallItem) {
  RunItem item;
  // The type is optional so that the untyped-item case can pass nullopt and check that such items
  // are ignored.
  item.type = std::move(type);
  item.raw_item = raw;
  return item;
}

// A tool call item without a raw item, carrying `attributes` itself.
RunItem bare_call_item(const Json& attributes) {
  // raw_item is left unset, so the extraction must fall back to these attributes, as the "no raw
  // item" case checks.
  RunItem item;
  item.type = agents::kToolCallItem;
  item.attributes = attributes;
  return item;
}

// The name is Json so that a non-text name such as 7 can be tested; nullopt arguments leave the
// "arguments" key out instead of setting it to null.
Json function_call(const Json& name, const std::optional<std::string>& arguments) {
  Json function = {{"name", name}};
  if (arguments) function["arguments"] = *arguments;
  return {{"id", "c"}, {"type", "function"}, {"function", function}};
}

// A structured final output whose model_dump returns a fixed value or throws ValueError; calls
// counts dumps, so a test can prove the output was never read.
class Dumped : public agents::OutputModel {
 public:
  explicit Dumped(Json value, bool fail = false) : value_(std::move(value)), fail_(fail) {}
  Json model_dump() const override {
    ++calls;
    if (fail_) throw ValueError("cannot dump");
    return value_;
  }
  // This is mutable because model_dump is const yet must count.
  mutable int calls = 0;

 private:
  Json value_;
  bool fail_;
};

// Keeps only this module's logger at exactly the given level, so records from other loggers or
// levels cannot affect the assertions.
std::vector<std::string> lines(const LogCapture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.logger == LOGGER_NAME && record.level == level) out.push_back(record.message);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Extraction of a run result
// ---------------------------------------------------------------------------------------------

TEST(ExtractLocalResultTest, TheReplyComesFromMessageOutputsElseTheFinalOutput) {
  struct Case {
    const char* what;
    std::vector<RunItem> items;
    agents::FinalOutput final_output;
    std::string reply;
  };
  // Message outputs are joined with no separator and then trimmed: "  Olá" + " mundo\n" gives "Olá
  // mundo". If they are blank, the final output is used as is (" texto " keeps its spaces). Falsy
  // outputs (null, 0, false, "") give "". Others use the text form: true becomes "True", a list
  // becomes "['a', 1]", and a structured output is dumped with its non-ASCII text kept.
  const Case cases[] = {
      {"trimmed outputs",
       {message_item("  Olá"), message_item(" mundo\n")},
       Json("unused"),
       "Olá mundo"},
      {"blank outputs, text output kept as is", {message_item(" \n")}, Json(" texto "), " texto "},
      {"empty text output", {}, Json(""), ""},
      {"none", {}, Json(nullptr), ""},
      {"zero", {}, Json(0), ""},
      {"false", {}, Json(false), ""},
      {"whole number", {}, Json(42), "42"},
      {"real", {}, Json(1.5), "1.5"},
      {"true", {}, Json(true), "True"},
      {"list", {}, J(R"(["a", 1])"), "['a', 1]"},
      {"structured output",
       {},
       std::make_shared<const Dumped>(J(R"({"a": "é", "b": [1, 2]})")),
       R"({"a": "é", "b": [1, 2]})"},
      {"null structured output", {}, std::shared_ptr<const agents::OutputModel>(), ""},
  };
  // Each case starts from a fresh RunResult; success stays true even when the reply comes out
  // empty.
  for (const auto& c : cases) {
    RunResult run;
    run.new_items = c.items;
    run.final_output = c.final_output;
    const InteractionResult record = _extract_local_result(run);
    EXPECT_EQ(record.assistant_message, c.reply) << c.what;
    EXPECT_TRUE(record.success) << c.what;
  }
}

// Reading this output would throw, so zero dump calls and no warning prove that message outputs
// stop the fallback before the final output is touched.
TEST(ExtractLocalResultTest, MessageOutputsLeaveTheFinalOutputUnread) {
  const auto output = std::make_shared<const Dumped>(Json("x"), /*fail=*/true);
  RunResult run;
  run.new_items = {message_item("answer")};
  run.final_output = output;
  LogCapture capture;
  EXPECT_EQ(_extract_local_result(run).assistant_message, "answer");
  EXPECT_EQ(output->calls, 0);
  EXPECT_TRUE(lines(capture, Level::kWarning).empty());
}

// The sender name and the kept agent object both come from last_agent; a null agent gives an empty
// name and a null object, with no failure.
TEST(ExtractLocalResultTest, TheLastAgentAnswersAndIsKept) {
  const auto agent = agents::Agent::create({.name = "Billing"});
  RunResult run;
  run.last_agent = agent;
  InteractionResult record = _extract_local_result(run);
  EXPECT_EQ(record.sender_agent, "Billing");
  EXPECT_EQ(record._last_agent_obj, agent);

  // The same run is reused with only last_agent changed, so the null case is the only difference.
  run.last_agent = nullptr;
  record = _extract_local_result(run);
  EXPECT_EQ(record.sender_agent, "");
  EXPECT_EQ(record._last_agent_obj, nullptr);
}

TEST(ExtractLocalResultTest, ToolCallsAreRecordedAndTheirArgumentsMerged) {
  struct Case {
    const char* what;
    std::vector<RunItem> items;
    std::vector<std::string> tool_calls;
    Json parameters;
  };
  // Names are recorded in order. Arguments must be a JSON object held in text, and their keys are
  // merged, with later calls overwriting: x=1 then x=2 ends as x=2. Bad text, null, true, numbers,
  // strings, arrays and non-text arguments add nothing, but the name is still kept. An empty or
  // absent name drops the whole call. Only tool-call items count.
  const Case cases[] = {
      {"two calls, later arguments win in place",
       {call_item(function_call("a", R"({"x": 1})")),
        call_item(function_call("b", R"({"x": 2, "y": 3})"))},
       {"a", "b"},
       J(R"({"x": 2, "y": 3})")},
      {"function object, or name and arguments on the raw item",
       {call_item(function_call("f", R"({"p": 1})")),
        call_item(J(R"({"name": "g", "arguments": "{\"q\": 2}"})"))},
       {"f", "g"},
       J(R"({"p": 1, "q": 2})")},
      {"no raw item: the item itself",
       {bare_call_item(J(R"({"name": "h", "arguments": "{\"r\": 3}"})"))},
       {"h"},
       J(R"({"r": 3})")},
      {"an empty raw item counts as none",
       {[] {
         // The attributes carry the name, but raw_item is set to an empty object; that must be
         // treated as no raw item, so the name "i" comes from the attributes.
         RunItem item = bare_call_item(J(R"({"function": {"name": "i"}})"));
         item.raw_item = Json::object();
         return item;
       }()},
       {"i"},
       Json::object()},
      {"arguments not JSON", {call_item(function_call("bad", "{nope"))}, {"bad"}, Json::object()},
      {"arguments absent",
       {call_item(function_call("none", std::nullopt))},
       {"none"},
       Json::object()},
      {"arguments null, true, a number",
       {call_item(function_call("n", "null")), call_item(function_call("t", "true")),
        call_item(function_call("k", "7"))},
       {"n", "t", "k"},
       Json::object()},
      {"arguments a text or an array",
       {call_item(function_call("s", R"("x")")), call_item(function_call("l", R"([["a", 1]])"))},
       {"s", "l"},
       Json::object()},
      {"arguments that are not text",
       {call_item(J(R"({"function": {"name": "o", "arguments": {"z": 1}}})"))},
       {"o"},
       Json::object()},
      {"name empty or absent: nothing, even with arguments",
       {call_item(function_call("", R"({"x": 1})")),
        call_item(J(R"({"function": {"arguments": "{\"x\": 1}"}})")),
        bare_call_item(J(R"({"arguments": "{\"x\": 1}"})"))},
       {},
       Json::object()},
      {"a name that is not text is written in its text form",
       {call_item(function_call(7, "{}"))},
       {"7"},
       Json::object()},
      {"other item types and untyped items are ignored",
       {call_item(function_call("m", R"({"x": 1})"), agents::kToolCallOutputItem),
        call_item(function_call("h", R"({"x": 1})"), agents::kHandoffCallItem),
        call_item(function_call("u", R"({"x": 1})"), std::nullopt)},
       {},
       Json::object()},
      {"a raw item that is no object gives no name",
       {call_item(Json("get_weather"))},
       {},
       Json::object()},
  };
  // Each case gets its own capture, because none of these malformed inputs may produce a warning.
  for (const auto& c : cases) {
    RunResult run;
    run.new_items = c.items;
    LogCapture capture;
    const InteractionResult record = _extract_local_result(run);
    EXPECT_EQ(record.tool_calls, c.tool_calls) << c.what;
    // The serialized text is compared, not the Json values, so key order counts too, as "later
    // arguments win in place" requires.
    EXPECT_EQ(json::to_request_body(record.tool_parameters), json::to_request_body(c.parameters))
        << c.what;
    EXPECT_TRUE(lines(capture, Level::kWarning).empty()) << c.what;
  }
}

// The response's own usage of 5 prompt tokens is ignored: with run.usage unset, both counts stay
// 0.
TEST(ExtractLocalResultTest, TokensComeFromTheUsageOnly) {
  RunResult run;
  run.raw_responses = {agents::ModelResponse{J(R"({"usage": {"prompt_tokens": 5}})"),
                                             agents::Usage{.input_tokens = 5}}};
  InteractionResult record = _extract_local_result(run);
  EXPECT_EQ(record.input_tokens, 0);
  EXPECT_EQ(record.output_tokens, 0);

  // With usage set, its counts are copied. Latency stays 0 and no raw response is kept, since
  // extraction alone times nothing.
  run.usage = agents::Usage{.requests = 2, .input_tokens = 12, .output_tokens = 30};
  record = _extract_local_result(run);
  EXPECT_EQ(record.input_tokens, 12);
  EXPECT_EQ(record.output_tokens, 30);
  EXPECT_TRUE(record.success);
  EXPECT_FALSE(record.error.has_value());
  EXPECT_FALSE(record.raw_response.has_value());
  EXPECT_EQ(record.latency_seconds, 0.0);
}

// The run carries a tool call, an agent and usage, so a default-valued field after a failure shows
// the extraction stopped early rather than finding nothing.
TEST(ExtractLocalResultTest, FailuresAreLoggedAndLeaveTheRestAtItsDefaults) {
  RunResult run;
  run.new_items = {call_item(function_call("a", R"({"x": 1})"))};
  run.last_agent = agents::Agent::create({.name = "A"});
  run.usage = agents::Usage{.input_tokens = 3, .output_tokens = 4};
  {
    // A hook built without a function makes the message-output helper unavailable. The whole
    // record then equals a default one, and the warning carries the lookup error's text.
    hooks::ScopedHook absent(hooks::table().item_helpers_text_message_outputs);
    LogCapture capture;
    const InteractionResult record = _extract_local_result(run);
    EXPECT_EQ(record, InteractionResult{});
    EXPECT_EQ(lines(capture, Level::kWarning),
              std::vector<std::string>{"Error extracting local result: cannot import name "
                                       "'ItemHelpers' from 'agents.items'"});
  }
  {
    // The run's only item is a tool call, so the reply falls back to this throwing output. Sender,
    // tool calls and tokens stay at their defaults, which shows the reply step comes before them
    // and its failure ends the extraction.
    run.final_output = std::make_shared<const Dumped>(Json::object(), /*fail=*/true);
    LogCapture capture;
    const InteractionResult record = _extract_local_result(run);
    EXPECT_EQ(record.assistant_message, "");
    EXPECT_EQ(record.sender_agent, "");
    EXPECT_TRUE(record.tool_calls.empty());
    EXPECT_EQ(record.input_tokens, 0);
    EXPECT_TRUE(record.success);
    EXPECT_EQ(lines(capture, Level::kWarning),
              std::vector<std::string>{"Error extracting local result: cannot dump"});
  }
}

// ---------------------------------------------------------------------------------------------
// One local turn
// ---------------------------------------------------------------------------------------------

// A clock moved by hand.
class ManualClock : public Clock {
 public:
  // Starts at 100 s and moves only through advance; the value is atomic because a run may read it
  // from a worker thread.
  double monotonic_seconds() const override { return now_.load(); }
  // The wall-clock time is never advanced; these tests only measure latency on the monotonic
  // clock.
  std::chrono::system_clock::time_point now() const override { return {}; }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_{100.0};
};

// A single user message, the shape turn() passes as the turn's messages.
Json conversation(const std::string& text) {
  return Json::array({Json{{"role", "user"}, {"content", text}}});
}

class LocalTurnTest : public ::testing::Test {
 protected:
  LocalTurnOptions turn(const std::string& text = "oi") const {
    return {.starting_agent = agent_, .messages = conversation(text)};
  }

  // service_ is declared before runtime_, which takes it by reference, so each test gets a fresh
  // fake service that the runtime points to.
  FakeChatService service_;
  testing::RuntimeEnv runtime_{service_};
  std::shared_ptr<agents::Agent> agent_ =
      agents::Agent::create({.name = "Triage", .instructions = "Help."});
};

TEST_F(LocalTurnTest, ACompletedRunGivesItsRecord) {
  const agents::FunctionTool lookup{
      .name = "lookup_order",
      .handler = [](const agents::RunContextWrapper&, const Json&) { return "shipped"; }};
  const auto agent = agents::Agent::create({.name = "Orders", .tools = {lookup}});
  // There are two model calls: a tool call using 20 prompt and 2 completion tokens, then the text
  // using 30 and 8. The record sums them to 50 input and 10 output tokens, and the reply is
  // trimmed.
  service_.push_all({ChatReply::tool_calls({{"lookup_order", {{"order_id", "A-1"}}}}, "", 20, 2),
                     ChatReply::text("  Seu pedido foi enviado.\n", 30, 8)});
  LogCapture capture;
  const InteractionResult record =
      turn_exchange_local({.starting_agent = agent, .messages = conversation("pedido A-1?")});

  EXPECT_TRUE(record.success) << to_string(record);
  EXPECT_EQ(record.assistant_message, "Seu pedido foi enviado.");
  EXPECT_EQ(record.sender_agent, "Orders");
  EXPECT_EQ(record._last_agent_obj, agent);
  EXPECT_EQ(record.tool_calls, std::vector<std::string>{"lookup_order"});
  EXPECT_EQ(record.tool_parameters, J(R"({"order_id": "A-1"})"));
  EXPECT_EQ(record.input_tokens, 50);
  EXPECT_EQ(record.output_tokens, 10);
  // No hook replaces the clock here, so real time passes while the fake service answers.
  EXPECT_GT(record.latency_seconds, 0.0);
  EXPECT_FALSE(record.raw_response.has_value());
  // A successful turn writes nothing at info or error level.
  EXPECT_TRUE(lines(capture, Level::kInfo).empty());
  EXPECT_TRUE(lines(capture, Level::kError).empty());
}

TEST_F(LocalTurnTest, TheRunGetsTheTurnsArgumentsAndFifteenTurnsByDefault) {
  std::vector<agents::RunOptions> seen;
  std::vector<std::shared_ptr<agents::Agent>> agents_seen;
  // The runner hook records the agent and options it receives and returns an empty result, so no
  // model is called.
  hooks::ScopedHook runner(
      hooks::table().runner_run,
      [&](const std::shared_ptr<agents::Agent>& agent, const agents::RunOptions& options) {
        agents_seen.push_back(agent);
        seen.push_back(options);
        return agents::RunResult{};
      });
  const auto context = std::make_shared<int>(7);
  const Json messages = J(R"([{"role": "user", "content": "a"},
                              {"role": "assistant", "content": "b"},
                              {"role": "user", "content": "c"}])");
  turn_exchange_local({.starting_agent = agent_, .messages = messages, .context = context});
  turn_exchange_local({.starting_agent = agent_, .messages = messages, .max_turns = 2});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(agents_seen[0], agent_);
  EXPECT_EQ(seen[0].input, messages);
  EXPECT_EQ(seen[0].context, context);
  // With no max_turns given, the run gets 15. The context pointer is passed through unchanged, and
  // no run_config is set.
  EXPECT_EQ(seen[0].max_turns, 15);
  EXPECT_FALSE(seen[0].run_config.has_value());
  EXPECT_EQ(seen[1].max_turns, 2);
  // The second turn passed no context, so the run sees a null one.
  EXPECT_EQ(seen[1].context, nullptr);
}

// The clock starts at 100. The run moves it to 102 and extraction to 109. A latency of 2.0, not
// 9.0, proves the end time is read before extraction.
TEST_F(LocalTurnTest, TheLatencyCoversTheRunButNotTheExtraction) {
  ManualClock clock;
  hooks::ScopedHook runner(hooks::table().runner_run,
                           [&](const std::shared_ptr<agents::Agent>&, const agents::RunOptions&) {
                             clock.advance(2.0);
                             return agents::RunResult{};
                           });
  hooks::ScopedHook helpers(hooks::table().item_helpers_text_message_outputs,
                            [&](const std::vector<RunItem>&) {
                              clock.advance(7.0);
                              return std::string("done");
                            });
  auto options = turn();
  options.clock = &clock;
  const InteractionResult record = turn_exchange_local(options);
  EXPECT_EQ(record.assistant_message, "done");
  EXPECT_DOUBLE_EQ(record.latency_seconds, 2.0);
}

// An input guardrail of the starting agent that always trips.
std::shared_ptr<agents::Agent> guarded_agent(const std::string& name) {
  return agents::Agent::create(
      {.name = name,
       .input_guardrails = {
           {.name = "topic", .guardrail_function = [](auto&, auto&, auto&) { return true; }}}});
}

TEST_F(LocalTurnTest, AGuardrailTripGivesTheFrameworksOutOfScopeReply) {
  // A framework message is registered under the agent's name. It is cleared right after the call
  // so it cannot leak into later tests.
  halvorn::set_out_of_scope_message("Guarded", "Só posso falar de faturas.");
  LogCapture capture;
  const InteractionResult record = turn_exchange_local(
      {.starting_agent = guarded_agent("Guarded"), .messages = conversation("x")});
  halvorn::set_out_of_scope_message("Guarded", std::nullopt);

  EXPECT_EQ(record.assistant_message, "Só posso falar de faturas.");
  EXPECT_EQ(record.sender_agent, "Guarded");
  EXPECT_TRUE(record.success);
  EXPECT_TRUE(record.tool_calls.empty());
  EXPECT_EQ(record.input_tokens, 0);
  EXPECT_EQ(record.output_tokens, 0);
  EXPECT_FALSE(record.error.has_value());
  // A trip gives a successful record with no tokens, no tool calls, no kept agent object and no
  // request to the fake service (request_count 0), plus one info line.
  EXPECT_EQ(record._last_agent_obj, nullptr);
  EXPECT_GE(record.latency_seconds, 0.0);
  EXPECT_EQ(lines(capture, Level::kInfo),
            std::vector<std::string>{
                "Input guardrail tripwire triggered; returning out-of-scope message"});
  EXPECT_TRUE(lines(capture, Level::kError).empty());
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(LocalTurnTest, AGuardrailTripWithoutTheFrameworkGivesTheFixedReply) {
  // With the framework's message lookup absent, the fixed reply is used. This is not an error, so
  // no error line is written.
  hooks::ScopedHook absent(hooks::table().halvorn_get_out_of_scope_message);
  LogCapture capture;
  const InteractionResult record =
      turn_exchange_local({.starting_agent = guarded_agent("G"), .messages = conversation("x")});
  EXPECT_EQ(record.assistant_message,
            "Desculpe, mas a pergunta que você fez está fora do escopo dos tópicos que posso "
            "abordar.");
  EXPECT_EQ(record.sender_agent, "G");
  EXPECT_TRUE(record.success);
  EXPECT_EQ(lines(capture, Level::kInfo).size(), 1u);
  EXPECT_TRUE(lines(capture, Level::kError).empty());
}

TEST_F(LocalTurnTest, AFailingFrameworkReplyIsLoggedAndReplacedByTheFixedOne) {
  // A lookup that throws is logged at error level, with the exception type and message on a second
  // line, and default_oos becomes the reply.
  hooks::ScopedHook failing(
      hooks::table().halvorn_get_out_of_scope_message,
      [](const std::string&) -> std::string { throw RuntimeError("no message table"); });
  LogCapture capture;
  const InteractionResult record =
      turn_exchange_local({.starting_agent = guarded_agent("G"), .messages = conversation("x")});
  EXPECT_EQ(record.assistant_message, std::string(default_oos));
  EXPECT_TRUE(record.success);
  EXPECT_EQ(lines(capture, Level::kInfo).size(), 1u);
  EXPECT_EQ(lines(capture, Level::kError),
            std::vector<std::string>{"get_out_of_scope_message failed; using default message\n"
                                     "RuntimeError: no message table"});
}

TEST_F(LocalTurnTest, ASubclassOfTheTripwireIsATripToo) {
  // The run throws a subclass of the tripwire exception, and it must still be handled as a trip
  // rather than as a failed run.
  struct TopicTrip : agents::InputGuardrailTripwireTriggered {
    TopicTrip() : InputGuardrailTripwireTriggered("topic") {}
  };
  hooks::ScopedHook runner(
      hooks::table().runner_run,
      [](const std::shared_ptr<agents::Agent>&, const agents::RunOptions&) -> agents::RunResult {
        throw TopicTrip();
      });
  const InteractionResult record = turn_exchange_local(turn());
  EXPECT_TRUE(record.success);
  // No message is registered for "Triage", so the reply is the framework's default.
  EXPECT_EQ(record.assistant_message, halvorn::DEFAULT_OUT_OF_SCOPE_MESSAGE);
  EXPECT_EQ(record.sender_agent, "Triage");
}

TEST_F(LocalTurnTest, AFailedRunGivesAFailedRecordAndAnErrorLine) {
  // The fake service answers with HTTP 500, so the run raises a status error instead of returning
  // a result.
  service_.push(ChatReply::error(500, "model down"));
  LogCapture capture;
  const InteractionResult record = turn_exchange_local(turn());
  EXPECT_FALSE(record.success);
  ASSERT_TRUE(record.error.has_value());
  EXPECT_EQ(record.error->rfind("Error code: 500 - ", 0), 0u) << *record.error;
  EXPECT_EQ(record.assistant_message, "");
  EXPECT_EQ(record.sender_agent, "");
  // Latency is still measured on failure; reply and sender stay empty.
  EXPECT_GT(record.latency_seconds, 0.0);
  const auto errors = lines(capture, Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  // The error line holds the message, then the exception type and the same text stored in
  // record.error.
  EXPECT_EQ(errors[0], "Local agent run failed\nAPIStatusError: " + *record.error);
}

TEST_F(LocalTurnTest, ARuntimeThatCannotBeLoadedFailsTheCallWithoutARecord) {
  // runs must stay 0: a missing tripwire class or runner fails before any run starts, and the call
  // throws LoadError instead of returning a failed record.
  int runs = 0;
  hooks::ScopedHook runner(hooks::table().runner_run,
                           [&](const std::shared_ptr<agents::Agent>&, const agents::RunOptions&) {
                             ++runs;
                             return agents::RunResult{};
                           });
  {
    hooks::ScopedHook absent(hooks::table().input_guardrail_tripwire_triggered);
    EXPECT_THROW(turn_exchange_local(turn()), LoadError);
  }
  {
    hooks::ScopedHook absent(hooks::table().runner_run);
    EXPECT_THROW(turn_exchange_local(turn()), LoadError);
    // From inside a running loop the error comes from the worker's outcome.
    EXPECT_THROW(event_loop::get_event_loop()->run_until_complete(
                     [&] { return turn_exchange_local(turn()); }),
                 LoadError);
  }
  EXPECT_EQ(runs, 0);
}

// ---------------------------------------------------------------------------------------------
// The event-loop contract
// ---------------------------------------------------------------------------------------------

// Where a run happened: its thread and the loop current there.
struct Seen {
  std::thread::id thread;
  // The loop current on that thread during the run; null would mean none was current.
  std::shared_ptr<event_loop::EventLoop> loop;
};

class LoopTest : public LocalTurnTest {
 protected:
  // The runner replaces the agent runtime for every LoopTest. It records where each run happened
  // and returns "ok" and the starting agent. Recording is locked because runs may happen on worker
  // threads.
  LoopTest()
      : runner_(hooks::table().runner_run,
                [this](const std::shared_ptr<agents::Agent>& agent, const agents::RunOptions&) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  seen_.push_back({std::this_thread::get_id(), event_loop::get_event_loop()});
                  agents::RunResult result;
                  result.final_output = Json("ok");
                  result.last_agent = agent;
                  return result;
                }) {}

  // Returns a copy taken under the lock, so callers read a stable list after worker threads
  // finish.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  std::mutex mutex_;
  std::vector<Seen> seen_;
  hooks::ScopedHook<agents::RunResult(const std::shared_ptr<agents::Agent>&,
                                      const agents::RunOptions&)>
      runner_;
};

// Main-thread turns run on the calling thread and reuse one loop. That loop stays current, open
// and not running between turns.
TEST_F(LoopTest, TurnsOnTheMainThreadShareOneLoopThatStaysOpen) {
  ASSERT_TRUE(event_loop::is_main_thread());
  EXPECT_EQ(turn_exchange_local(turn()).assistant_message, "ok");
  EXPECT_EQ(turn_exchange_local(turn()).assistant_message, "ok");
  const auto runs = seen();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].thread, std::this_thread::get_id());
  EXPECT_EQ(runs[0].loop, runs[1].loop);
  EXPECT_EQ(runs[0].loop, event_loop::get_event_loop());
  EXPECT_FALSE(runs[0].loop->is_closed());
  EXPECT_FALSE(runs[0].loop->is_running());
}

// A thread with no loop gets a new loop for each turn, closed afterwards and unset again, so
// get_event_loop throws once the turns are over.
TEST_F(LoopTest, AThreadWithoutALoopGetsAFreshOneForEveryTurn) {
  bool no_loop_afterwards = false;
  std::thread worker([&] {
    turn_exchange_local(turn());
    turn_exchange_local(turn());
    try {
      event_loop::get_event_loop();
    } catch (const RuntimeError&) {
      no_loop_afterwards = true;
    }
  });
  const auto worker_id = worker.get_id();
  worker.join();
  const auto runs = seen();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].thread, worker_id);
  EXPECT_NE(runs[0].loop, runs[1].loop);
  EXPECT_TRUE(runs[0].loop->is_closed());
  EXPECT_TRUE(runs[1].loop->is_closed());
  EXPECT_TRUE(no_loop_afterwards);
}

TEST_F(LoopTest, AThreadWhoseLoopIsClosedRunsEveryTurnOnAFreshLoop) {
  // The closed loop is installed inside the worker, because the current loop is kept per thread;
  // each turn must swap in a fresh loop rather than reuse it.
  auto closed = event_loop::new_event_loop();
  closed->close();
  std::thread worker([&] {
    event_loop::set_event_loop(closed);
    EXPECT_EQ(turn_exchange_local(turn()).assistant_message, "ok");
    EXPECT_EQ(turn_exchange_local(turn()).assistant_message, "ok");
  });
  worker.join();
  const auto runs = seen();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].loop, closed);
  EXPECT_NE(runs[1].loop, closed);
  EXPECT_NE(runs[0].loop, runs[1].loop);
}

// From inside a running loop, the turn runs on another thread with its own loop, closed when done,
// while the caller's loop stays open.
TEST_F(LoopTest, ATurnFromInsideARunningLoopRunsOnAWorkerThread) {
  const auto loop = event_loop::get_event_loop();
  const InteractionResult record =
      loop->run_until_complete([&] { return turn_exchange_local(turn()); });
  EXPECT_EQ(record.assistant_message, "ok");
  EXPECT_EQ(record.sender_agent, "Triage");
  const auto runs = seen();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].thread, std::this_thread::get_id());
  EXPECT_NE(runs[0].loop, loop);
  EXPECT_TRUE(runs[0].loop->is_closed());
  EXPECT_FALSE(loop->is_closed());
}

TEST_F(LocalTurnTest, TheBoundedWaitFailsOnlyAfterTheWorkersRunHasEnded) {
  // The wait is cut to 0.05 s while the run sleeps 400 ms. TimeoutError must still be raised only
  // after the worker's run has ended, which run_ended checks at the catch.
  ScopedLocalRunWait short_wait(0.05);
  EXPECT_EQ(local_run_wait_seconds(), 0.05);
  std::atomic<bool> run_ended{false};
  hooks::ScopedHook runner(hooks::table().runner_run,
                           [&](const std::shared_ptr<agents::Agent>&, const agents::RunOptions&) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(400));
                             run_ended = true;
                             return agents::RunResult{};
                           });
  bool timed_out = false;
  event_loop::get_event_loop()->run_until_complete([&] {
    try {
      turn_exchange_local(turn());
    } catch (const TimeoutError&) {
      timed_out = true;
      EXPECT_TRUE(run_ended.load());
    }
    return 0;
  });
  EXPECT_TRUE(timed_out);
}

TEST(LocalRunWaitTest, TheBoundIsTwoMinutesUnlessShortened) {
  // 120 s is the default bound; a ScopedLocalRunWait changes it only until the end of its scope.
  EXPECT_EQ(LOCAL_RUN_WAIT_SECONDS, 120.0);
  EXPECT_EQ(local_run_wait_seconds(), 120.0);
  {
    ScopedLocalRunWait shorter(1.0);
    EXPECT_EQ(local_run_wait_seconds(), 1.0);
  }
  EXPECT_EQ(local_run_wait_seconds(), 120.0);
}

}  // namespace
}  // namespace veltrix_tester::turn_exchange
