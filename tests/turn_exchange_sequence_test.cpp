// The sequencing of a test group's turns, in local mode against the fake chat-completions
// service and in service mode against the fake agent service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/agents.h"
#include "fakes/fake_agent_service.h"
#include "fakes/fake_chat_service.h"
#include "support/runtime_env.h"
#include "veltrix_tester/core/digest.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/hooks.h"
#include "veltrix_tester/turn_exchange.h"

namespace veltrix_tester::turn_exchange {
namespace {

using logging::Level;
using logging::LogCapture;
using testing::ChatReply;
using testing::FakeAgentService;
using testing::FakeChatService;
using testing::RecordedRequest;
using testing::ReplyStyle;

// Parses fixture text into a Json value, so expected inputs are compared as values and the
// literal's spacing and line breaks do not matter.
Json J(std::string_view text) { return json::parse(text); }

// Builds one interaction object. The "first_message" key is added only when an opening is given,
// so turn("a") yields {"user_message": "a"} and turn("b", "hi") also carries "first_message":
// "hi".
Json turn(const std::string& user_message, std::optional<std::string> first_message = {}) {
  Json interaction = {{"user_message", user_message}};
  if (first_message) interaction["first_message"] = *first_message;
  return interaction;
}

// Keeps only records from the turn-exchange logger at info level or above. Tests can then require
// no lines at all, or exactly the session-reset line, whatever other loggers or debug records
// write.
std::vector<std::string> info_lines(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.logger == LOGGER_NAME && record.level >= Level::kInfo) out.push_back(record.message);
  }
  return out;
}

// The conversation a chat request carried, without its system message.
Json conversation_of(const RecordedRequest& request) {
  // Drops every system message and keeps the rest in order, so the list compares directly with the
  // input handed to the runtime.
  Json out = Json::array();
  for (const auto& message : request.json["messages"]) {
    if (message["role"] != "system") out.push_back(message);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Local mode
// ---------------------------------------------------------------------------------------------

class LocalSequenceTest : public ::testing::Test {
 protected:
  // Every run's starting agent and input, as handed to the runtime.
  struct Run {
    // Name of the starting agent, or "(none)" when the runtime was handed a null agent.
    std::string agent;
    Json input;
  };

  // Installs a hook over runner_run for the fixture's lifetime. The hook records each call and
  // then delegates to the real Runner::run, which still talks to the fake chat service. recording_
  // is declared last, so it is built after mutex_ and runs_ and removed before they are destroyed.
  LocalSequenceTest()
      : recording_(hooks::table().runner_run, [this](const std::shared_ptr<agents::Agent>& agent,
                                                     const agents::RunOptions& options) {
          {
            // The lock is needed because the concurrent test runs several sequences at once, and
            // every one of them goes through this hook.
            std::lock_guard<std::mutex> lock(mutex_);
            runs_.push_back({agent ? agent->name() : "(none)", options.input});
          }
          return agents::Runner::run(agent, options);
        }) {}

  // Returns a copy taken under the lock, so callers can inspect it while another thread may still
  // be appending.
  std::vector<Run> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

  // Declared before runtime_, which is constructed from it; member order is construction order.
  FakeChatService chat_;
  testing::RuntimeEnv runtime_{chat_};
  std::shared_ptr<agents::Agent> billing_ =
      agents::Agent::create({.name = "Billing", .instructions = "You are billing."});
  // Triage lists Billing as a handoff, so a reply calling transfer_to_billing moves the run to
  // Billing. billing_ is declared first, so it is set before this initializer reads it.
  std::shared_ptr<agents::Agent> triage_ = agents::Agent::create(
      {.name = "Triage", .instructions = "You are triage.", .handoffs = {billing_}});
  std::mutex mutex_;
  std::vector<Run> runs_;
  hooks::ScopedHook<agents::RunResult(const std::shared_ptr<agents::Agent>&,
                                      const agents::RunOptions&)>
      recording_;
};

TEST_F(LocalSequenceTest, EachTurnGetsTheConversationSoFar) {
  // Two replies, served in order, one per turn.
  chat_.push_all({ChatReply::text("Resposta 1"), ChatReply::text("Resposta 2")});
  LogCapture capture;
  const auto results = turn_exchange_sequence(
      {.mode = "local",
       .interactions = {turn("pergunta 1", "Olá"), turn("pergunta 2", "ignored")},
       .starting_agent = triage_});
  // The second interaction's opening "ignored" never appears in the inputs below. Only the first
  // interaction's first_message enters the history.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].assistant_message, "Resposta 1");
  EXPECT_EQ(results[1].assistant_message, "Resposta 2");
  // sender_agent names the agent that produced the reply; here no handoff happened, so it is still
  // Triage.
  EXPECT_EQ(results[1].sender_agent, "Triage");

  const auto seen = runs();
  ASSERT_EQ(seen.size(), 2u);
  // The opening message is a history entry only: two user entries, no reply between them.
  EXPECT_EQ(seen[0].input, J(R"([{"role": "user", "content": "Olá"},
                                 {"role": "user", "content": "pergunta 1"}])"));
  EXPECT_EQ(seen[1].input, J(R"([{"role": "user", "content": "Olá"},
                                 {"role": "user", "content": "pergunta 1"},
                                 {"role": "assistant", "content": "Resposta 1"},
                                 {"role": "user", "content": "pergunta 2"}])"));
  // The second chat request carries exactly the runtime input once its system message is removed.
  EXPECT_EQ(conversation_of(chat_.requests()[1]), seen[1].input);
  // Local mode logs nothing at info level, unlike the session-reset line of service mode.
  EXPECT_TRUE(info_lines(capture).empty());
}

TEST_F(LocalSequenceTest, AHandoffIsCarriedToTheNextTurn) {
  // The first turn consumes two replies: the tool call that hands off, then Billing's answer. The
  // second turn consumes one, which gives the three requests checked below.
  chat_.push_all({ChatReply::tool_calls({{"transfer_to_billing", Json::object()}}),
                  ChatReply::text("Billing here."), ChatReply::text("Still billing.")});
  const auto results = turn_exchange_sequence({.mode = "local",
                                               .interactions = {turn("fatura"), turn("e o prazo?")},
                                               .starting_agent = triage_});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].sender_agent, "Billing");
  // _last_agent_obj is the agent object that ended the turn. The next turn starts from it, as
  // seen[1].agent shows.
  EXPECT_EQ(results[0]._last_agent_obj, billing_);
  const auto seen = runs();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].agent, "Triage");
  EXPECT_EQ(seen[1].agent, "Billing");
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The third request's system prompt is Billing's instructions, so the second turn really ran as
  // Billing and did not just report that name.
  EXPECT_EQ(requests[2].json["messages"][0]["content"], "You are billing.");
}

TEST_F(LocalSequenceTest, ATurnWithoutALastAgentKeepsTheCurrentAgent) {
  // The guardrail trips only when the newest input entry is "off topic". The first turn is
  // therefore blocked before any chat request, which is why a single reply is queued.
  const auto guarded = agents::Agent::create(
      {.name = "Guarded",
       .input_guardrails = {
           {.name = "once", .guardrail_function = [](auto&, auto&, const Json& input) {
              return input.back()["content"] == "off topic";
            }}}});
  chat_.push(ChatReply::text("on topic answer"));
  const auto results =
      turn_exchange_sequence({.mode = "local",
                              .interactions = {turn("off topic"), turn("on topic")},
                              .starting_agent = guarded});
  ASSERT_EQ(results.size(), 2u);
  // A blocked turn gets the default out-of-scope text and no last agent.
  EXPECT_EQ(results[0].assistant_message, std::string(default_oos));
  EXPECT_EQ(results[0]._last_agent_obj, nullptr);
  EXPECT_EQ(results[1].assistant_message, "on topic answer");
  const auto seen = runs();
  // With a null last agent, the sequence keeps the agent it already had rather than handing null
  // to the runtime.
  EXPECT_EQ(seen[1].agent, "Guarded");
  // The out-of-scope reply is part of the conversation.
  EXPECT_EQ(seen[1].input[1],
            J(R"({"role": "assistant", "content": ")" + std::string(default_oos) + R"("})"));
}

TEST_F(LocalSequenceTest, AFailedTurnIsRecordedAndTheGroupGoesOn) {
  // The 500 is served to turn "b"; "a" and "c" get text replies.
  chat_.push_all({ChatReply::text("one"), ChatReply::error(500), ChatReply::text("three")});
  LogCapture capture;
  const auto results = turn_exchange_sequence({.mode = "local",
                                               .interactions = {turn("a"), turn("b"), turn("c")},
                                               .starting_agent = triage_});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].success);
  EXPECT_FALSE(results[1].success);
  EXPECT_TRUE(results[1].error.has_value());
  EXPECT_TRUE(results[2].success);
  EXPECT_EQ(results[2].assistant_message, "three");
  // The failed turn adds no reply, and the next one starts from the same agent.
  EXPECT_EQ(runs()[2].input, J(R"([{"role": "user", "content": "a"},
                                   {"role": "assistant", "content": "one"},
                                   {"role": "user", "content": "b"},
                                   {"role": "user", "content": "c"}])"));
  EXPECT_EQ(runs()[2].agent, "Triage");
}

TEST_F(LocalSequenceTest, WithoutAStartingAgentNoTurnRuns) {
  // Without a starting agent, every interaction still yields one record, each failed with the same
  // error. Neither the runtime nor the chat service is called.
  const auto results =
      turn_exchange_sequence({.mode = "local", .interactions = {turn("a"), turn("b"), turn("c")}});
  ASSERT_EQ(results.size(), 3u);
  for (const auto& record : results) {
    EXPECT_FALSE(record.success);
    EXPECT_EQ(record.error, "No starting_agent for local mode");
    EXPECT_EQ(record.assistant_message, "");
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(chat_.request_count(), 0u);
}

TEST_F(LocalSequenceTest, MissingOrOddUserMessagesReadAsText) {
  // The handler echoes the newest message content in brackets, so each reply shows the exact text
  // an interaction became.
  chat_.set_handler([](const RecordedRequest& request) {
    return ChatReply::text("got [" + request.json["messages"].back()["content"].get<std::string>() +
                           "]");
  });
  const auto results =
      turn_exchange_sequence({.mode = "local",
                              .interactions = {J(R"({"other": 1})"), J(R"({"user_message": null})"),
                                               J(R"({"user_message": 42})")},
                              .starting_agent = triage_});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].assistant_message, "got []");
  EXPECT_EQ(results[1].assistant_message, "got []");
  EXPECT_EQ(results[2].assistant_message, "got [42]");
  // An interaction that is not an object raises TypeError out of the sequence instead of becoming
  // a failed record.
  EXPECT_THROW(turn_exchange_sequence(
                   {.mode = "local", .interactions = {Json("x")}, .starting_agent = triage_}),
               TypeError);
}

TEST_F(LocalSequenceTest, AnAbsentRuntimeLeavesTheSequence) {
  // A ScopedHook built without a function replaces runner_run for this scope. With no runtime to
  // call, the sequence throws LoadError rather than recording failures.
  hooks::ScopedHook absent(hooks::table().runner_run);
  EXPECT_THROW(turn_exchange_sequence(
                   {.mode = "local", .interactions = {turn("a")}, .starting_agent = triage_}),
               LoadError);
}

TEST_F(LocalSequenceTest, GroupsRunConcurrentlyOnTheirOwnThreads) {
  // The reply includes the message count, so each group's answers reveal its history length.
  // History leaking between groups would change the counts.
  chat_.set_handler([](const RecordedRequest& request) {
    const Json& messages = request.json["messages"];
    return ChatReply::text("re: " + messages.back()["content"].get<std::string>() + " (" +
                           std::to_string(messages.size()) + ")");
  });
  constexpr int kGroups = 6;
  std::vector<std::vector<InteractionResult>> results(kGroups);
  std::vector<std::thread> workers;
  for (int g = 0; g < kGroups; ++g) {
    workers.emplace_back([&, g] {
      const std::string id = std::to_string(g);
      // Each thread writes only its own preallocated slot, so results needs no lock. It is read
      // only after every join.
      results[static_cast<std::size_t>(g)] =
          turn_exchange_sequence({.mode = "local",
                                  .interactions = {turn(id + "a"), turn(id + "b"), turn(id + "c")},
                                  .starting_agent = triage_,
                                  .context = std::make_shared<int>(g)});
    });
  }
  for (auto& worker : workers) worker.join();
  for (int g = 0; g < kGroups; ++g) {
    const std::string id = std::to_string(g);
    const auto& group = results[static_cast<std::size_t>(g)];
    ASSERT_EQ(group.size(), 3u);
    // system + 1, 3 and 5 history entries.
    EXPECT_EQ(group[0].assistant_message, "re: " + id + "a (2)");
    EXPECT_EQ(group[1].assistant_message, "re: " + id + "b (4)");
    EXPECT_EQ(group[2].assistant_message, "re: " + id + "c (6)");
  }
}

// ---------------------------------------------------------------------------------------------
// Service mode and other modes
// ---------------------------------------------------------------------------------------------

class ServiceSequenceTest : public ::testing::Test {
 protected:
  // Service-mode options pointing at the fake agent service, with a template whose empty "message"
  // slot each turn fills and a 5-second timeout.
  SequenceOptions service(std::vector<Json> interactions) const {
    return {.mode = "service",
            .interactions = std::move(interactions),
            .api_url = agent_service_.url(),
            .data_template = J(R"({"message": ""})"),
            .timeout = 5.0};
  }

  // Overrides VELTRIX_TESTER_FROM_EMAIL to no value for each test, so the machine's environment
  // cannot change what is sent.
  env::ScopedOverride no_from_email_{"VELTRIX_TESTER_FROM_EMAIL", std::nullopt};
  FakeAgentService agent_service_;
};

TEST_F(ServiceSequenceTest, AnOpeningMessageIsSentOnceAsASessionReset) {
  // In this style the fake echoes each user message back as the reply, so every answer shows which
  // message it answered.
  agent_service_.echo_in_style(ReplyStyle::kMessage);
  LogCapture capture;
  const auto results = turn_exchange_sequence(
      service({turn("primeira", "Olá, sou o cliente"), turn("segunda", "de novo")}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].assistant_message, "primeira");
  EXPECT_EQ(results[1].assistant_message, "segunda");
  // The opening goes out first, then one request per interaction, three in all. The second
  // interaction's "de novo" is never sent.
  EXPECT_EQ(agent_service_.user_messages(),
            (std::vector<std::string>{"Olá, sou o cliente", "primeira", "segunda"}));
  // Exactly one info line, naming the opening that was sent.
  EXPECT_EQ(info_lines(capture),
            std::vector<std::string>{"Sending session reset (first_message): Olá, sou o cliente"});
}

TEST_F(ServiceSequenceTest, AnOpeningMessageAfterTheFirstInteractionIsIgnored) {
  agent_service_.echo_in_style(ReplyStyle::kMessage);
  LogCapture capture;
  // An opening on any interaction other than the first is dropped silently: no extra request and
  // no log line.
  const auto results = turn_exchange_sequence(service({turn("a"), turn("b", "late opening")}));
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(agent_service_.user_messages(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(info_lines(capture).empty());
}

TEST_F(ServiceSequenceTest, TheSessionResetIsSignedLikeTheTurns) {
  // The fake rejects requests without a valid signature. The loop below checks both the reset
  // request and the turn request.
  agent_service_.require_signature("X-Signature", "s3cret");
  auto options = service({turn("a", "opening")});
  options.hmac_config = HmacConfig{"X-Signature", "s3cret"};
  const auto results = turn_exchange_sequence(options);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success) << to_string(results[0]);
  const auto requests = agent_service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("X-Signature"), digest::hmac_sha256_hex("s3cret", request.body));
  }
}

TEST_F(ServiceSequenceTest, AFailedResetIsPassedOverAndTheFirstTurnFollows) {
  // Only the reset request gets a 500 with an HTML body. The turn still succeeds, and two requests
  // in all show the reset was tried once and not retried.
  agent_service_.reply_with([](const testing::ReceivedRequest& request) {
    if (testing::user_message_of(request.payload()) == "opening") {
      return testing::FakeReply{500, "<html>down</html>", "text/html"};
    }
    return testing::FakeReply::json(J(R"({"message": "fine", "current_agent_name": "x"})"));
  });
  const auto results = turn_exchange_sequence(service({turn("a", "opening")}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].assistant_message, "fine");
  EXPECT_EQ(agent_service_.request_count(), 2u);
}

TEST_F(ServiceSequenceTest, AFailedMiddleTurnDoesNotStopTheGroup) {
  agent_service_.reply_with([](const testing::ReceivedRequest& request) {
    const std::string message = testing::user_message_of(request.payload());
    // Only turn "b" gets a 503; the groups's other turns must still succeed.
    if (message == "b") return testing::FakeReply{503, "busy", "text/plain"};
    return testing::FakeReply::json(Json{{"message", "ok " + message}});
  });
  const auto results = turn_exchange_sequence(service({turn("a"), turn("b"), turn("c")}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].success);
  EXPECT_FALSE(results[1].success);
  EXPECT_TRUE(results[2].success);
  EXPECT_EQ(results[2].assistant_message, "ok c");
}

TEST_F(ServiceSequenceTest, NoHeadersAndNoTemplateSendEmptyOnes) {
  agent_service_.reply_json(J(R"({"content": "x"})"));
  // No data_template is given, so the body sent is "{}" even though the turn has a user message. A
  // reply carrying only "content" still counts as success.
  const auto results = turn_exchange_sequence({.mode = "service",
                                               .interactions = {turn("a")},
                                               .api_url = agent_service_.url(),
                                               .headers = Json::object(),
                                               .timeout = 5.0});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success) << to_string(results[0]);
  const auto request = agent_service_.last_request();
  EXPECT_EQ(request.body, "{}");
}

// Every optional setting at once. Each of the three requests, the reset included, must carry all
// of them.
TEST_F(ServiceSequenceTest, TheSettingsReachEveryRequest) {
  agent_service_.echo_in_style(ReplyStyle::kMessage);
  auto options = service({turn("a", "opening"), turn("b")});
  options.headers = J(R"({"X-Team": "qa"})");
  options.data_template = J(R"({"message": "", "from": {"id": "u1"}})");
  options.model_override = "gpt-x";
  options.session_prefix = "run7";
  // The prefix joins the field's value with a hyphen: "run7" and "u1" give "run7-u1".
  options.session_prefix_fields = std::vector<std::string>{"from.id"};
  options.prompt_dialect_enabled = false;
  const Json template_before = *options.data_template;
  turn_exchange_sequence(options);
  // The caller's template is unchanged after the sequence, although each request filled in a
  // message and prefixed from.id.
  EXPECT_EQ(*options.data_template, template_before);
  const auto requests = agent_service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("X-Team"), "qa");
    const Json payload = request.payload();
    EXPECT_EQ(payload["model_override"], "gpt-x");
    EXPECT_EQ(payload["prompt_dialect_enabled"], false);
    EXPECT_EQ(payload["from"]["id"], "run7-u1");
  }
}

TEST_F(ServiceSequenceTest, AnUnknownModeFailsEveryTurnAndSendsNothing) {
  // Mode matching is exact and case-sensitive, so "Service" and "" fail like "auto". The opening
  // message is neither sent nor logged.
  for (const std::string mode : {"auto", "Service", ""}) {
    auto options = service({turn("a", "opening"), turn("b")});
    options.mode = mode;
    LogCapture capture;
    const auto results = turn_exchange_sequence(options);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& record : results) {
      EXPECT_FALSE(record.success);
      EXPECT_EQ(record.error, "Unknown mode: " + mode);
    }
    EXPECT_TRUE(info_lines(capture).empty());
  }
  // Checked after the loop, so it covers all three modes.
  EXPECT_EQ(agent_service_.request_count(), 0u);
}

TEST_F(ServiceSequenceTest, AnEmptyGroupDoesNothing) {
  LogCapture capture;
  // No interactions give no records, no requests and no log lines, not even a reset.
  EXPECT_TRUE(turn_exchange_sequence(service({})).empty());
  EXPECT_EQ(agent_service_.request_count(), 0u);
  EXPECT_TRUE(info_lines(capture).empty());
}

TEST_F(ServiceSequenceTest, GroupsRunConcurrentlyAgainstOneService) {
  // Every group in this test runs with an opening message, so each sends four requests: the reset
  // and three turns. Six groups make 24.
  agent_service_.echo_in_style(ReplyStyle::kAgentResponse);
  constexpr int kGroups = 6;
  std::atomic<int> right{0};
  std::vector<std::thread> workers;
  for (int g = 0; g < kGroups; ++g) {
    workers.emplace_back([&, g] {
      const std::string id = std::to_string(g);
      const auto results = turn_exchange_sequence(
          service({turn(id + "a", "open " + id), turn(id + "b"), turn(id + "c")}));
      // Threads only count matching groups in an atomic; the assertions run after join.
      if (results.size() == 3 && results[0].assistant_message == id + "a" &&
          results[2].assistant_message == id + "c") {
        ++right;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(right.load(), kGroups);
  EXPECT_EQ(agent_service_.request_count(), static_cast<std::size_t>(kGroups * 4));
}

}  // namespace
}  // namespace veltrix_tester::turn_exchange
