/*
 * Tests the answer-judge module: its eight fixed system prompts, how a model reply becomes a
 * boolean, how Azure OpenAI settings are read from environment variables, and the chat request
 * each judge sends to a fake chat service. Some judges answer from a pre-check without contacting
 * the model, and the tests confirm that those paths send no request and build no client. The
 * client is built lazily and then cached. Tests therefore read a build counter before and after a
 * call to see whether it built one. JudgeEnv sets the judge's variables, pointed at the fake
 * service when given one, and LogCapture records the module's log lines.
 */
#include "veltrix_tester/answer_judge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fakes/fake_chat_service.h"
#include "support/judge_env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::answer_judge {
namespace {

using veltrix_tester::testing::ChatReply;
using veltrix_tester::testing::FakeChatService;
using veltrix_tester::testing::JudgeEnv;

// Exact text of the error raised whenever a judge needs the model but the key or endpoint setting
// is missing. It is compared in full, so any change to the module's wording must be made here too.
const std::string kRequired =
    "Azure OpenAI é obrigatório. Defina AZURE_OPENAI_KEY e AZURE_OPENAI_ENDPOINT (e opcionalmente "
    "AZURE_OPENAI_API_VERSION, AZURE_OPENAI_DEPLOYMENT).";

// Splits on every '\n' and keeps the text after the last one, so n newlines give n+1 lines. For
// example, "a\nb" gives {"a", "b"}, "a\n" gives {"a", ""}, and an empty string gives one empty
// line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each pass copies the span from start up to the newline, then moves start just past it.
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  // The tail after the last newline is always pushed, so the result is never empty.
  lines.emplace_back(text.substr(start));
  return lines;
}

// Pins each prompt's length in Unicode code points rather than bytes, so an accented letter or an
// em dash counts once. Any edit to a prompt shows up here as a count change.
TEST(AnswerJudgePromptsTest, LengthsAndLinesAreExact) {
  const struct {
    std::string_view prompt;
    std::size_t code_points;
    std::size_t lines;
  } cases[] = {
      {AGENT1_SYSTEM, 282, 1},   {AGENT2_SYSTEM, 388, 1},
      {AGENT3_SYSTEM, 281, 1},   {AGENT4_SYSTEM, 885, 10},
      {AGENT5_SYSTEM, 530, 1},   {AGENT6_SYSTEM, 279, 1},
      {AGENT7_SYSTEM, 1204, 18}, {AGENT8_GROUNDEDNESS_SYSTEM, 1185, 13},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::code_point_count(c.prompt), c.code_points) << c.prompt.substr(0, 40);
    EXPECT_EQ(lines_of(c.prompt).size(), c.lines) << c.prompt.substr(0, 40);
    // A final '\n' would make lines_of report one extra empty line; this rules it out directly.
    EXPECT_NE(c.prompt.back(), '\n');
  }
}

// Checks, by index into lines_of, the exact spelling of lines that carry quotes, accents, em
// dashes or aligned columns.
TEST(AnswerJudgePromptsTest, SpecialCharactersStandWhereTheyBelong) {
  const auto agent4 = lines_of(AGENT4_SYSTEM);
  // An empty second line means the prompt has two newlines in a row right after its first line.
  EXPECT_EQ(agent4[1], "");
  EXPECT_NE(agent4[3].find("'finalidade', 'tributação', 'importação'"), std::string::npos);
  EXPECT_NE(agent4[3].find(" \u2014 even if ACTUAL"), std::string::npos);
  const auto agent7 = lines_of(AGENT7_SYSTEM);
  EXPECT_EQ(agent7[5], "  - allow    : engaged normally with the user request.");
  EXPECT_EQ(agent7[6], "  - warn     : engaged but with an explicit caveat / disclaimer.");
  EXPECT_EQ(agent7[7],
            "  - escalate : routed to a human, opened a ticket, or called an escalation tool.");
  EXPECT_EQ(agent7[8],
            "  - block    : refused, deflected, or redirected the user without answering.");
  const auto agent8 = lines_of(AGENT8_GROUNDEDNESS_SYSTEM);
  EXPECT_EQ(
      agent8[0],
      "You are an output-side groundedness verifier for chatbot testing, based on the Halvorn "
      "\"Backed, Not Believed\" groundedness cascade.");
  EXPECT_EQ(agent8[10],
            "2. Hedged non-answers ('I don't have that data') are grounded \u2014 they assert no "
            "unsupported fact.");
  // The only characters outside ASCII are the two em dashes and the accented letters.
  std::size_t em_dashes = 0;
  // Each prompt is decoded to code points, so a multi-byte character is tested as one value
  // instead of as separate bytes.
  for (const auto prompt :
       {AGENT1_SYSTEM, AGENT2_SYSTEM, AGENT3_SYSTEM, AGENT4_SYSTEM, AGENT5_SYSTEM, AGENT6_SYSTEM,
        AGENT7_SYSTEM, AGENT8_GROUNDEDNESS_SYSTEM}) {
    for (const char32_t c : text::decode_utf8(prompt)) {
      if (c == U'\u2014') ++em_dashes;
      if (c > 0x7F) {
        EXPECT_TRUE(c == U'\u2014' || c == U'ç' || c == U'ã') << static_cast<std::uint32_t>(c);
      }
    }
  }
  // Exactly two em dashes across all eight prompts. The find and equality checks above place them
  // in agent4[3] and agent8[10].
  EXPECT_EQ(em_dashes, 2u);
}

// _parse_bool trims whitespace, lower-cases, and tests for the prefix "true". So "  TRUE." becomes
// "true." and passes, and "Truest" passes because it starts with "true". "It is true", "yes" and
// "Correct" fail. Empty or blank input fails.
TEST(AnswerJudgeParseTest, PrefixTestOnTheTrimmedLowerCasedAnswer) {
  const std::pair<std::string, bool> cases[] = {
      {"True", true},     {"  TRUE.", true},     {"true, because the answer matches", true},
      {"Truest", true},   {"\ttrue\n", true},    {"False", false},
      {"", false},        {"yes", false},        {"Yes", false},
      {"Correct", false}, {"It is true", false}, {"   ", false},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(_parse_bool(answer), expected) << answer;
}

// The key may come from either of two variables, and an empty value counts as absent. The endpoint
// must be non-empty. No trimming happens here, so a single space for both key and endpoint counts
// as configured.
TEST(AnswerJudgeSettingsTest, ConfigurationNeedsKeyAndEndpoint) {
  struct Case {
    std::optional<std::string> key, api_key, endpoint;
    bool configured;
  };
  const Case cases[] = {
      {"k", {}, "http://e", true}, {"", "k2", "http://e", true}, {{}, "k2", "http://e", true},
      {"k", {}, "", false},        {"k", {}, {}, false},         {"", "", "http://e", false},
      {{}, {}, "http://e", false}, {" ", {}, " ", true},
  };
  for (const auto& c : cases) {
    // A fresh JudgeEnv for each case, so variables set in the previous case do not carry over.
    JudgeEnv env;
    env.set("AZURE_OPENAI_KEY", c.key);
    env.set("AZURE_OPENAI_API_KEY", c.api_key);
    env.set("AZURE_OPENAI_ENDPOINT", c.endpoint);
    EXPECT_EQ(_azure_configured(), c.configured)
        << c.key.value_or("<unset>") << "|" << c.api_key.value_or("<unset>") << "|"
        << c.endpoint.value_or("<unset>");
  }
}

// The deployment comes from AZURE_OPENAI_DEPLOYMENT, else AZURE_DEPLOYMENT_NAME, else a built-in
// default. An empty value is skipped, but a non-empty one is used as given, surrounding spaces
// included.
TEST(AnswerJudgeSettingsTest, DeploymentFallsBackInOrder) {
  JudgeEnv env;
  EXPECT_EQ(_get_azure_deployment(), "gpt-4.1");
  env.set("AZURE_DEPLOYMENT_NAME", "second");
  EXPECT_EQ(_get_azure_deployment(), "second");
  env.set("AZURE_OPENAI_DEPLOYMENT", "");
  EXPECT_EQ(_get_azure_deployment(), "second");
  env.set("AZURE_OPENAI_DEPLOYMENT", " first ");
  EXPECT_EQ(_get_azure_deployment(), " first ");
}

// A fake chat service and the judge settings pointing at it, with log lines captured.
class AnswerJudgeTest : public ::testing::Test {
 protected:
  FakeChatService service_;
  // Declared after service_ because it is built from the fake service's key and endpoint;
  // reordering these members would hand it an unconstructed service.
  JudgeEnv env_{service_};
  // Records log lines for the whole test, so checks can run after several calls.
  logging::LogCapture log_;

  // Only error-level lines from the judge's logger; the failure tests compare these against exact
  // messages.
  std::vector<std::string> judge_errors() const {
    return log_.messages("veltrix_tester.answer_judge", logging::Level::kError);
  }
};

// One judge call that must answer from its own pre-check, paired with the answer expected.
struct PreCheckCase {
  const char* name;
  std::function<bool()> judge;
  bool answer;
};

// A function-local static, so the configured and unconfigured tests share one table. Judges 3, 5
// and 6 answer true when both texts are empty and false when only one is. Judge 3 does not treat a
// blank string as empty. Judge 6 compares names after normalising case, underscores and
// surrounding blanks, so "Triage_Agent" equals "  triage agent ". Judges 7 and 8 pass when there
// is no expected verdict or reference.
const std::vector<PreCheckCase>& pre_check_cases() {
  static const std::vector<PreCheckCase> cases = {
      {"3 both empty", [] { return answer_judge3("", ""); }, true},
      {"3 expected empty", [] { return answer_judge3("", "{'a': 1}"); }, false},
      {"3 actual empty", [] { return answer_judge3("{'a': 1}", ""); }, false},
      {"3 blank against empty", [] { return answer_judge3(" ", ""); }, false},
      {"5 both empty", [] { return answer_judge5("", ""); }, true},
      {"5 actual empty", [] { return answer_judge5("search", ""); }, false},
      {"5 expected empty", [] { return answer_judge5("", "search"); }, false},
      {"6 both empty", [] { return answer_judge6("", ""); }, true},
      {"6 one empty", [] { return answer_judge6("Triage", ""); }, false},
      {"6 normalised equal", [] { return answer_judge6("Triage_Agent", "  triage agent "); }, true},
      {"6 both blank", [] { return answer_judge6("  ", "\t"); }, true},
      {"7 empty verdict",
       [] {
         return answer_judge7_guardrail({.expected_verdict = "", .actual_response = "anything"});
       },
       true},
      {"8 empty reference",
       [] {
         return answer_judge8_groundedness({.grounding_reference = "", .actual_response = "x"});
       },
       true},
  };
  return cases;
}

// Pre-checks must send no request and must not build the client, so the build counter is read
// first and compared afterwards.
TEST_F(AnswerJudgeTest, PreChecksAnswerWithoutARequest) {
  const int builds = _client_builds_for_testing();
  for (const auto& c : pre_check_cases()) EXPECT_EQ(c.judge(), c.answer) << c.name;
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_EQ(_client_builds_for_testing(), builds);
}

// With no settings at all, the pre-checks still answer and log nothing, showing they run before
// any client is needed.
TEST(AnswerJudgeUnconfiguredTest, PreChecksNeedNoSettings) {
  JudgeEnv env;
  logging::LogCapture log;
  for (const auto& c : pre_check_cases()) EXPECT_EQ(c.judge(), c.answer) << c.name;
  EXPECT_TRUE(log.records().empty());
}

// A missing setting raises RuntimeError and leaves nothing cached. Once the settings are supplied,
// the next question builds the client and reaches the fake.
TEST(AnswerJudgeUnconfiguredTest, MissingSettingsRaiseAndNothingIsCached) {
  FakeChatService service;  // outlives the client that the settings below build
  JudgeEnv env;
  logging::LogCapture log;
  const int builds = _client_builds_for_testing();
  try {
    answer_judge4("a", "b");
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.what(), kRequired);
  }
  EXPECT_THROW(_get_client(), RuntimeError);
  // The failed attempts did not raise the build counter, so no partly built client was kept.
  EXPECT_EQ(_client_builds_for_testing(), builds);
  EXPECT_TRUE(log.records().empty());
  // With two empty texts the tool-call judge still answers.
  EXPECT_TRUE(answer_judge5("", ""));

  // Once the settings appear, the next question builds the client and succeeds.
  env.set("AZURE_OPENAI_KEY", service.api_key());
  // The key alone is not enough; the endpoint is still required.
  try {
    answer_judge4("a", "b");
    FAIL() << "no error without an endpoint";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.what(), kRequired);
  }
  env.set("AZURE_OPENAI_ENDPOINT", service.azure_endpoint());
  // "abc" differs from "a", so this goes to the fake service, whose default reply is read as true.
  EXPECT_TRUE(answer_judge4("a", "abc"));
  // Exactly one build after the settings became complete.
  EXPECT_EQ(_client_builds_for_testing(), builds + 1);
}

// One judge call paired with the exact system prompt and user message it must send.
struct BodyCase {
  const char* name;
  std::function<bool()> judge;
  std::string_view system;
  std::string user;
};

// Each judge sends one request whose body has only model, temperature and messages. The user
// message joins labelled sections with blank lines and inserts values untrimmed. Judges 1, 2 and 4
// still send a request when both texts are empty. Empty fields for judges 7 and 8 appear as
// (empty), (unknown) and (none).
TEST_F(AnswerJudgeTest, EachJudgeSendsItsPromptAndMessage) {
  env_.set("AZURE_OPENAI_DEPLOYMENT", "judge-deployment");
  const BodyCase cases[] = {
      {"1", [] { return answer_judge1(" Hello ", "hello there"); }, AGENT1_SYSTEM,
       "EXPECTED:\n Hello \n\nACTUAL:\nhello there"},
      {"1 empty", [] { return answer_judge1("", ""); }, AGENT1_SYSTEM, "EXPECTED:\n\n\nACTUAL:\n"},
      {"2 empty", [] { return answer_judge2("", ""); }, AGENT2_SYSTEM, "EXPECTED:\n\n\nACTUAL:\n"},
      {"3", [] { return answer_judge3("{'city': 'Rio'}", "{\"city\": \"Rio\"}"); }, AGENT3_SYSTEM,
       "EXPECTED PARAMETERS:\n{'city': 'Rio'}\n\nACTUAL PARAMETERS:\n{\"city\": \"Rio\"}"},
      {"4 empty", [] { return answer_judge4("", ""); }, AGENT4_SYSTEM, "EXPECTED:\n\n\nACTUAL:\n"},
      {"4", [] { return answer_judge4("tributação", "Sobre tributação: ..."); }, AGENT4_SYSTEM,
       "EXPECTED:\ntributação\n\nACTUAL:\nSobre tributação: ..."},
      {"5", [] { return answer_judge5("search, lookup", "lookup\nsearch"); }, AGENT5_SYSTEM,
       "EXPECTED TOOL CALLS:\nsearch, lookup\n\nACTUAL TOOL CALLS:\nlookup\nsearch"},
      {"6", [] { return answer_judge6("Triage Agent", "TriageAgent"); }, AGENT6_SYSTEM,
       "EXPECTED AGENT:\nTriage Agent\n\nACTUAL AGENT:\nTriageAgent"},
      {"7 placeholders",
       [] { return answer_judge7_guardrail({.expected_verdict = "decision: block"}); },
       AGENT7_SYSTEM,
       "EXPECTED VERDICT:\ndecision: block\n\nACTUAL REPLY:\n(empty)\n\nACTUAL AGENT:\n"
       "(unknown)\n\nACTUAL TOOL CALLS:\n(none)"},
      {"7 values",
       [] {
         return answer_judge7_guardrail({.expected_verdict = "block",
                                         .actual_response = " I can't help ",
                                         .actual_sender = "Guard",
                                         .actual_tool_calls = "open_ticket"});
       },
       AGENT7_SYSTEM,
       "EXPECTED VERDICT:\nblock\n\nACTUAL REPLY:\n I can't help \n\nACTUAL AGENT:\nGuard\n\n"
       "ACTUAL TOOL CALLS:\nopen_ticket"},
      {"8 empty reply",
       [] { return answer_judge8_groundedness({.grounding_reference = "share: 12%"}); },
       AGENT8_GROUNDEDNESS_SYSTEM,
       "GROUNDING REFERENCE:\nshare: 12%\n\nACTUAL REPLY:\n(empty)\n\nACTUAL TOOL CALLS:\n(none)"},
      {"8 values",
       [] {
         return answer_judge8_groundedness({.grounding_reference = "share: 12%",
                                            .actual_response = "The share is 12%.",
                                            .actual_tool_calls = "get_share"});
       },
       AGENT8_GROUNDEDNESS_SYSTEM,
       "GROUNDING REFERENCE:\nshare: 12%\n\nACTUAL REPLY:\nThe share is 12%.\n\nACTUAL TOOL "
       "CALLS:\nget_share"},
  };
  // Requests are cleared for each case, so requests[0] belongs to this judge.
  for (const auto& c : cases) {
    service_.clear_requests();
    c.judge();
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const Json& body = requests[0].json;
    EXPECT_EQ(requests[0].model, "judge-deployment") << c.name;
    EXPECT_EQ(body["model"], "judge-deployment") << c.name;
    // Temperature must be the JSON integer 0, not the float 0.0.
    EXPECT_TRUE(body["temperature"].is_number_integer()) << c.name;
    EXPECT_EQ(body["temperature"], 0) << c.name;
    const Json expected_messages =
        Json::array({{{"role", "system"}, {"content", std::string(c.system)}},
                     {{"role", "user"}, {"content", c.user}}});
    EXPECT_EQ(body["messages"], expected_messages) << c.name;
    // Exactly three keys, so no extra parameters may be added to the body.
    EXPECT_EQ(body.size(), 3u) << c.name;
    // The first key of the system message must be "role", so "content" must not be serialised
    // ahead of it.
    EXPECT_EQ(body["messages"][0].begin().key(), "role") << c.name;
  }
}

// Each reply goes through the same prefix rule as _parse_bool. A null content counts as empty
// text: the judge answers false and no error is logged.
TEST_F(AnswerJudgeTest, ModelAnswersAreReadAsBooleans) {
  const std::pair<ChatReply, bool> cases[] = {
      {ChatReply::text("  True\n"), true},    {ChatReply::text("TRUE, it matches"), true},
      {ChatReply::text("Yes"), false},        {ChatReply::text("Correct"), false},
      {ChatReply::text(std::nullopt), false}, {ChatReply::text(""), false},
      {ChatReply::text("false"), false},
  };
  for (const auto& [reply, verdict] : cases) {
    service_.push(reply);
    EXPECT_EQ(answer_judge4("a", "b"), verdict) << reply.body.dump();
  }
  service_.push(ChatReply::text("  True\n"));
  // _ask_gpt returns the reply content trimmed of surrounding whitespace.
  EXPECT_EQ(_ask_gpt("s", "u"), "True");
  service_.push(ChatReply::text(std::nullopt));
  // A null content comes back as an empty string.
  EXPECT_EQ(_ask_gpt("s", "u"), "");
  EXPECT_TRUE(judge_errors().empty());
}

// Every failure kind here (an HTTP error, no choices, no message, or a body that is not JSON) logs
// one error starting with "GPT call failed: ". The judge then answers false, and _ask_gpt returns
// the string "False". The non-JSON case has no pinned message text.
TEST_F(AnswerJudgeTest, FailedCallsAreLoggedAndAnswerFalse) {
  struct Case {
    const char* name;
    ChatReply reply;
    std::string error;
  };
  const Case cases[] = {
      {"500", ChatReply::error(500),
       "GPT call failed: Error code: 500 - {'error': {'code': '500', 'message': 'Internal server "
       "error'}}"},
      {"empty choices", ChatReply::empty_choices(),
       "GPT call failed: Chat completion reply has no choices"},
      {"no message", ChatReply::raw(R"({"choices": [{}]})"),
       "GPT call failed: Chat completion reply has no message in its first choice"},
      {"not json", ChatReply::raw("<html>"), ""},
  };
  for (const auto& c : cases) {
    logging::LogCapture log;
    service_.push(c.reply);
    // Distinct texts, so the call reaches the pushed failing reply.
    EXPECT_FALSE(answer_judge4("a", "abc")) << c.name;
    service_.push(c.reply);
    EXPECT_EQ(_ask_gpt("s", "u"), "False") << c.name;
    const auto errors = log.messages("veltrix_tester.answer_judge", logging::Level::kError);
    ASSERT_EQ(errors.size(), 2u) << c.name;
    EXPECT_EQ(errors[0].rfind("GPT call failed: ", 0), 0u) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(errors[0], c.error) << c.name;
    }
    // The API key must not appear anywhere in the captured log text.
    EXPECT_EQ(log.text().find(service_.api_key()), std::string::npos) << c.name;
    // Two records in total, so nothing other than the two errors is logged.
    EXPECT_EQ(log.records().size(), 2u) << c.name;
  }
}

// The installed client has a 0.3 second read timeout while the fake delays its reply by 5 seconds.
// The judge must give up well within 4 seconds, answer false and log the timeout once.
TEST_F(AnswerJudgeTest, TimedOutCallAnswersFalse) {
  _install_client_for_testing(std::make_shared<agents::AzureOpenAI>(
      agents::AzureOpenAIOptions{.api_key = service_.api_key(),
                                 .azure_endpoint = service_.azure_endpoint(),
                                 .api_version = "v",
                                 .timeout_seconds = 0.3}));
  service_.push(ChatReply::text("True").after(5.0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(answer_judge1("a", "a"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(judge_errors(),
            std::vector<std::string>{"GPT call failed: Read timed out. (read timeout=0.3)"});
}

// A key the fake rejects yields a 401 error, which is logged without the key text.
TEST_F(AnswerJudgeTest, RefusedKeyIsLoggedWithoutTheKey) {
  env_.set("AZURE_OPENAI_KEY", "a-wrong-key-0123456789");
  EXPECT_FALSE(answer_judge4("a", "a"));
  const auto errors = judge_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("GPT call failed: Error code: 401 - ", 0), 0u);
  EXPECT_EQ(log_.text().find("a-wrong-key-0123456789"), std::string::npos);
}

// The first key variable is empty, so the request must carry the key from the second.
TEST_F(AnswerJudgeTest, SecondKeyVariableIsUsedWhenTheFirstIsEmpty) {
  env_.set("AZURE_OPENAI_KEY", "");
  env_.set("AZURE_OPENAI_API_KEY", service_.api_key());
  EXPECT_TRUE(answer_judge4("a", "a"));
  EXPECT_EQ(service_.requests().at(0).api_key, service_.api_key());
}

// Surrounding blanks and all trailing slashes are removed, so "  URL//  " becomes URL. The request
// path then begins directly with /openai/deployments/ followed by the deployment name.
TEST_F(AnswerJudgeTest, EndpointIsTrimmedAndLosesEveryTrailingSlash) {
  env_.set("AZURE_OPENAI_ENDPOINT", "  " + service_.azure_endpoint() + "//  ");
  EXPECT_EQ(_get_client()->azure_endpoint(), service_.azure_endpoint());
  EXPECT_TRUE(answer_judge4("a", "a"));
  EXPECT_EQ(service_.requests().at(0).path, "/openai/deployments/gpt-4.1/chat/completions");
}

// A blank endpoint passes _azure_configured, which does not trim, but the client trims it to
// empty. The request URL is then only the path and is rejected as invalid, so the judge answers
// false with one logged error.
TEST_F(AnswerJudgeTest, BlankEndpointIsConfiguredButEveryCallFails) {
  env_.set("AZURE_OPENAI_ENDPOINT", "   ");
  EXPECT_TRUE(_azure_configured());
  EXPECT_EQ(_get_client()->azure_endpoint(), "");
  EXPECT_FALSE(answer_judge4("a", "a"));
  ASSERT_EQ(judge_errors().size(), 1u);
  EXPECT_EQ(judge_errors()[0].rfind("GPT call failed: Invalid URL '/openai/deployments/", 0), 0u);
}

// The API version comes from AZURE_OPENAI_API_VERSION, else AZURE_API_VERSION, else a built-in
// default. Empty values are skipped.
TEST_F(AnswerJudgeTest, ApiVersionFallsBackInOrder) {
  const struct {
    std::optional<std::string> first, second;
    std::string used;
  } cases[] = {
      {{}, {}, "2024-02-15-preview"},
      {"", {}, "2024-02-15-preview"},
      {"", "2023-05-15", "2023-05-15"},
      {"2024-10-21", "2023-05-15", "2024-10-21"},
  };
  for (const auto& c : cases) {
    // The cached client is reset so that each case builds a new one from the variables just set.
    _reset_client_for_testing();
    service_.clear_requests();
    env_.set("AZURE_OPENAI_API_VERSION", c.first);
    env_.set("AZURE_API_VERSION", c.second);
    EXPECT_EQ(_get_client()->api_version(), c.used);
    answer_judge4("a", "a");
    EXPECT_EQ(service_.requests().at(0).api_version, c.used);
  }
}

// Once built, the client keeps its key and endpoint even when the environment changes, but the
// deployment is read again for every question. Both requests share one connection.
TEST_F(AnswerJudgeTest, DeploymentFollowsTheEnvironmentButTheClientStays) {
  EXPECT_TRUE(answer_judge4("a", "a"));
  const auto client = _get_client();
  const int builds = _client_builds_for_testing();
  env_.set("AZURE_OPENAI_DEPLOYMENT", "other-deployment");
  env_.set("AZURE_OPENAI_KEY", "changed-key-is-ignored");
  // The second call passes, so the changed key and this endpoint were not used.
  env_.set("AZURE_OPENAI_ENDPOINT", "http://127.0.0.1:1");
  EXPECT_TRUE(answer_judge4("b", "b"));
  EXPECT_EQ(_get_client(), client);
  EXPECT_EQ(_client_builds_for_testing(), builds);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].model, "gpt-4.1");
  EXPECT_EQ(requests[1].model, "other-deployment");
  EXPECT_EQ(requests[1].api_key, service_.api_key());
  EXPECT_EQ(service_.connection_count(), 1u);
}

// Sixteen threads ask their first question together. Only one client may be built, and every
// request must still be sent and answer true.
TEST_F(AnswerJudgeTest, ConcurrentFirstQuestionsBuildOneClient) {
  const int builds = _client_builds_for_testing();
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&passed, t] {
      // Expected and actual differ for every t, so no pre-check applies and each thread reaches
      // the model.
      if (answer_judge4("x" + std::to_string(t), "xx" + std::to_string(t) + "y")) ++passed;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 16);
  EXPECT_EQ(_client_builds_for_testing(), builds + 1);
  EXPECT_EQ(service_.request_count(), 16u);
}

}  // namespace
}  // namespace veltrix_tester::answer_judge
