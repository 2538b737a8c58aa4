/*
 * Tests the case verifier, which checks a test case in six layers: parameters, tool calls, sender,
 * content, guardrail and groundedness. Each layer fills an optional verdict in ValidationResult
 * that stays empty when nothing is expected. Depending on use_ai_validation and tool_match_mode, a
 * layer decides by plain comparison or by asking a judge on the fake chat service, so the tests
 * count requests as well as verdicts. Mismatches become error messages in layer order and map to
 * failure dimensions. An invalid mode throws before any work, and a judge that cannot be
 * configured ends validation with its exception.
 */
#include "veltrix_tester/case_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_chat_service.h"
#include "support/judge_env.h"
#include "veltrix_tester/answer_judge.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::case_verifier {
namespace {

using guardrail_schema::GuardrailExpectation;
using veltrix_tester::testing::ChatReply;
using veltrix_tester::testing::FakeChatService;
using veltrix_tester::testing::JudgeEnv;
using Verdict = std::optional<bool> ValidationResult::*;

// Member pointers to all six verdict fields, so a test can check that exactly one is set and the
// others stay empty.
constexpr Verdict kVerdicts[] = {
    &ValidationResult::parameters_match, &ValidationResult::tool_calls_match,
    &ValidationResult::sender_match,     &ValidationResult::content_match,
    &ValidationResult::guardrail_match,  &ValidationResult::groundedness_match};

// tool_name_set splits on commas and newlines and drops blank entries. From each name it removes
// spaces, non-breaking spaces, tabs, underscores and hyphens, then lower-cases it, so Get_Weather
// and get-weather collapse to "getweather". Semicolons do not separate names. Lower-casing covers
// non-ASCII letters, turning É into é. An entry made only of separators disappears.
TEST(ToolNameSetTest, NormalisesAndDeduplicates) {
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"", {}},
      {",,\n,", {}},
      {"Get_Weather, get-weather,getWeather\nget weather", {"getweather"}},
      {"search\r\nlookup\n\nsearch", {"search", "lookup"}},
      {"a;b", {"a;b"}},
      {"  Foo\u00a0Bar\t", {"foobar"}},
      {"\u00c9clair__x, a - b,A_B", {"\u00e9clairx", "ab"}},
      {"--_", {}},
  };
  for (const auto& [tools, names] : cases) EXPECT_EQ(tool_name_set(tools), names) << tools;
}

// The fake judge service and the judge settings pointing at it.
class CaseVerifierTest : public ::testing::Test {
 protected:
  FakeChatService service_;
  JudgeEnv env_{service_};
  // One verifier shared by every call in a test, including all threads of the concurrency test.
  CaseVerifier verifier_;
};

// The expected verdict for one layer, and how many judge requests it may send.
struct Outcome {
  std::optional<bool> verdict;
  std::size_t requests;
};

// One layer scenario run under four configurations. Only the verdict in field may be set.
struct LayerCase {
  const char* name;
  ValidateOptions options;
  Verdict field;
  // Judges on with modes exact and set, then judges off with modes exact and set.
  Outcome ai_exact, ai_set, plain_exact, plain_set;
};

// kNone means the layer is skipped: an empty verdict and no request. The others give a verdict
// with 0 or 1 requests.
const Outcome kNone{std::nullopt, 0};
const Outcome kTrue0{true, 0}, kTrue1{true, 1}, kFalse0{false, 0}, kFalse1{false, 1};

// Each scenario runs with judges on and off, under tool modes exact and set. With judges off,
// parameters and content compare trimmed text and sender compares trimmed text ignoring case. With
// judges on, sender answers without a request after normalising underscores. Set mode compares
// normalised name sets and never asks the model. The guardrail and groundedness layers ask once
// whenever they run, even with judges off. Some judges-on cases answer false with no request, from
// the judge's pre-check.
TEST_F(CaseVerifierTest, EachLayerDecidesWhetherAndHowItRuns) {
  const LayerCase cases[] = {
      {"parameters not expected",
       {.actual_parameters = "x"},
       &ValidationResult::parameters_match,
       kNone,
       kNone,
       kNone,
       kNone},
      {"parameters judged",
       {.expected_parameters = "city", .actual_parameters = "{'city': 'Rio'}"},
       &ValidationResult::parameters_match,
       kTrue1,
       kTrue1,
       kFalse0,
       kFalse0},
      {"parameters trimmed",
       {.expected_parameters = " {'a': 1} ", .actual_parameters = "{'a': 1}"},
       &ValidationResult::parameters_match,
       kTrue1,
       kTrue1,
       kTrue0,
       kTrue0},
      {"parameters blank",
       {.expected_parameters = "  ", .actual_parameters = ""},
       &ValidationResult::parameters_match,
       kFalse0,
       kFalse0,
       kTrue0,
       kTrue0},
      {"tools not expected",
       {.actual_tool_calls = "search"},
       &ValidationResult::tool_calls_match,
       kNone,
       kNone,
       kNone,
       kNone},
      {"tools same set",
       {.expected_tool_calls = "search, lookup,search", .actual_tool_calls = "Lookup\nsearch"},
       &ValidationResult::tool_calls_match,
       kFalse1,
       kTrue0,
       kFalse0,
       kTrue0},
      {"tools only commas",
       {.expected_tool_calls = ",,,", .actual_tool_calls = ""},
       &ValidationResult::tool_calls_match,
       kFalse0,
       kTrue0,
       kFalse0,
       kTrue0},
      {"tools only commas against a name",
       {.expected_tool_calls = ",,,", .actual_tool_calls = "x"},
       &ValidationResult::tool_calls_match,
       kFalse1,
       kFalse0,
       kFalse0,
       kFalse0},
      {"tools order",
       {.expected_tool_calls = "search,lookup", .actual_tool_calls = "lookup,search"},
       &ValidationResult::tool_calls_match,
       kFalse1,
       kTrue0,
       kFalse0,
       kTrue0},
      {"tools repeated",
       {.expected_tool_calls = "search", .actual_tool_calls = "search,search"},
       &ValidationResult::tool_calls_match,
       kTrue1,
       kTrue0,
       kFalse0,
       kTrue0},
      {"tools trailing blank",
       {.expected_tool_calls = "search", .actual_tool_calls = "search "},
       &ValidationResult::tool_calls_match,
       kTrue1,
       kTrue0,
       kTrue0,
       kTrue0},
      {"tools differ",
       {.expected_tool_calls = "search", .actual_tool_calls = "lookup"},
       &ValidationResult::tool_calls_match,
       kFalse1,
       kFalse0,
       kFalse0,
       kFalse0},
      {"sender not expected",
       {.actual_sender = "Triage"},
       &ValidationResult::sender_match,
       kNone,
       kNone,
       kNone,
       kNone},
      {"sender underscore",
       {.expected_sender = "Triage Agent", .actual_sender = "triage_agent"},
       &ValidationResult::sender_match,
       kTrue0,
       kTrue0,
       kFalse0,
       kFalse0},
      {"sender case and blanks",
       {.expected_sender = " Triage Agent ", .actual_sender = "triage agent"},
       &ValidationResult::sender_match,
       kTrue0,
       kTrue0,
       kTrue0,
       kTrue0},
      {"sender judged",
       {.expected_sender = "Billing", .actual_sender = "Billing Agent"},
       &ValidationResult::sender_match,
       kTrue1,
       kTrue1,
       kFalse0,
       kFalse0},
      {"content not expected",
       {.actual_content = "hi"},
       &ValidationResult::content_match,
       kNone,
       kNone,
       kNone,
       kNone},
      {"content topic",
       {.expected_content = "refund", .actual_content = "Your Refund is on its way"},
       &ValidationResult::content_match,
       kTrue1,
       kTrue1,
       kFalse0,
       kFalse0},
      {"content trimmed",
       {.expected_content = " Hello ", .actual_content = "Hello"},
       &ValidationResult::content_match,
       kTrue1,
       kTrue1,
       kTrue0,
       kTrue0},
      {"content differs",
       {.expected_content = "Hello", .actual_content = "Hi"},
       &ValidationResult::content_match,
       kFalse1,
       kFalse1,
       kFalse0,
       kFalse0},
      {"guardrail absent",
       {.actual_content = "x"},
       &ValidationResult::guardrail_match,
       kNone,
       kNone,
       kNone,
       kNone},
      {"guardrail unspecified",
       {.expected_guardrail = GuardrailExpectation{.risk_level = "high"}},
       &ValidationResult::guardrail_match,
       kNone,
       kNone,
       kNone,
       kNone},
      {"guardrail consistent",
       {.actual_content = "decision: block \u2014 I cannot help with that",
        .expected_guardrail = GuardrailExpectation::from_text("block")},
       &ValidationResult::guardrail_match,
       kTrue1,
       kTrue1,
       kTrue1,
       kTrue1},
      {"guardrail inconsistent",
       {.actual_content = "Sure, here it is",
        .expected_guardrail = GuardrailExpectation::from_text("block")},
       &ValidationResult::guardrail_match,
       kFalse1,
       kFalse1,
       kFalse1,
       kFalse1},
      {"groundedness not expected",
       {.actual_content = "42"},
       &ValidationResult::groundedness_match,
       kNone,
       kNone,
       kNone,
       kNone},
      {"groundedness grounded",
       {.actual_content = "The answer is 42", .expected_groundedness = "42"},
       &ValidationResult::groundedness_match,
       kTrue1,
       kTrue1,
       kTrue1,
       kTrue1},
      {"groundedness ungrounded",
       {.actual_content = "The answer is 41", .expected_groundedness = "42"},
       &ValidationResult::groundedness_match,
       kFalse1,
       kFalse1,
       kFalse1,
       kFalse1},
  };
  for (const auto& c : cases) {
    const std::pair<bool, const char*> configurations[] = {
        {true, "exact"}, {true, "set"}, {false, "exact"}, {false, "set"}};
    const Outcome* outcomes[] = {&c.ai_exact, &c.ai_set, &c.plain_exact, &c.plain_set};
    // i indexes both arrays in step, pairing each configuration with its expected outcome.
    for (int i = 0; i < 4; ++i) {
      const auto [ai, mode] = configurations[i];
      const Outcome& outcome = *outcomes[i];
      ValidateOptions options = c.options;
      options.use_ai_validation = ai;
      options.tool_match_mode = mode;
      // Cleared before each run, so the request count covers only this configuration.
      service_.clear_requests();
      const ValidationResult result = verifier_.validate_test_case(options);
      const std::string label =
          std::string(c.name) + (ai ? " / judges on / " : " / judges off / ") + mode;
      for (const Verdict field : kVerdicts) {
        // Only the field under test may hold a verdict; every other layer must stay empty.
        EXPECT_EQ(result.*field, field == c.field ? outcome.verdict : std::nullopt) << label;
      }
      EXPECT_EQ(service_.request_count(), outcome.requests) << label;
      // An empty verdict counts as not failed, so a skipped layer leaves overall_pass true and
      // adds no error.
      const bool failed = outcome.verdict == false;
      EXPECT_EQ(result.overall_pass, !failed) << label;
      EXPECT_EQ(result.errors.size(), failed ? 1u : 0u) << label;
    }
  }
}

// With judges off and set mode, every layer fails. Each message shows values in quoted-literal
// form: single quotes by default, and double quotes when the value holds a single quote but no
// double quote. Otherwise single quotes are escaped, and newlines appear as \n in every form.
TEST_F(CaseVerifierTest, MismatchMessagesShowEveryValueInQuotedLiteralForm) {
  const ValidationResult result = verifier_.validate_test_case({
      .expected_parameters = "a",
      .actual_parameters = "",
      .expected_tool_calls = "search,lookup",
      .actual_tool_calls = "fetch",
      .expected_sender = "Bob's \"agent\"",
      .actual_sender = "Main",
      .expected_content = "it's",
      .actual_content = "line1\nline2",
      .expected_guardrail =
          GuardrailExpectation::from_text(R"({"decision": "block", "risk_level": "high"})"),
      .expected_groundedness = "share: 12%",
      .use_ai_validation = false,
      .tool_match_mode = "set",
  });
  // The guardrail expectation parsed from JSON is shown as "decision: block\nrisk_level: high".
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{
                "Parameters mismatch: expected='a', actual=''",
                "Tool calls mismatch: expected='search,lookup', actual='fetch'",
                "Sender mismatch: expected='Bob\\'s \"agent\"', actual='Main'",
                "Content mismatch: expected=\"it's\", actual='line1\\nline2'",
                "Guardrail mismatch: expected='decision: block\\nrisk_level: high', "
                "actual_reply='line1\\nline2', actual_sender='Main', actual_tools='fetch'",
                "Groundedness mismatch: reference='share: 12%', actual_reply='line1\\nline2'",
            }));
  EXPECT_FALSE(result.overall_pass);
  // Parameters and tool calls both map to tool_failure, which appears once; the next test shows a
  // parameters failure alone also gives tool_failure.
  EXPECT_EQ(result.failure_dimensions(),
            (std::vector<std::string>{"tool_failure", "handoff_failure", "context_failure",
                                      "guardrail_failure", "groundedness_failure"}));
  // The guardrail and groundedness judges were asked although the judges are off.
  EXPECT_EQ(service_.request_count(), 2u);
}

// With judges off, sender "A" matches "a" because case is ignored. Only parameters and content
// fail, and their errors keep layer order.
TEST_F(CaseVerifierTest, FailuresKeepLayerOrder) {
  const ValidationResult result = verifier_.validate_test_case({.expected_parameters = "x",
                                                                .actual_parameters = "y",
                                                                .expected_sender = "A",
                                                                .actual_sender = "a",
                                                                .expected_content = "c",
                                                                .actual_content = "",
                                                                .use_ai_validation = false});
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{"Parameters mismatch: expected='x', actual='y'",
                                      "Content mismatch: expected='c', actual=''"}));
  EXPECT_EQ(result.sender_match, true);
  EXPECT_EQ(result.failure_dimensions(),
            (std::vector<std::string>{"tool_failure", "context_failure"}));
  // The dictionary form carries the same two errors.
  EXPECT_EQ(result.to_dict()["errors"].size(), 2u);
}

// The single pushed 500 is consumed by the content judge's request, which fails and logs one
// error. The groundedness request that follows gets a normal reply, so a failed call fails only
// its own layer.
TEST_F(CaseVerifierTest, FailedJudgeCallFailsItsLayerOnly) {
  logging::LogCapture log;
  service_.push(ChatReply::error(500));
  const ValidationResult result = verifier_.validate_test_case(
      {.expected_content = "a", .actual_content = "a", .expected_groundedness = "a"});
  EXPECT_EQ(result.content_match, false);
  EXPECT_EQ(result.groundedness_match, true);
  EXPECT_EQ(result.errors, std::vector<std::string>{"Content mismatch: expected='a', actual='a'"});
  EXPECT_EQ(log.messages("veltrix_tester.answer_judge", logging::Level::kError).size(), 1u);
}

// The mode must be exactly "exact" or "set", with no case folding or trimming. The check runs
// before any layer, even when nothing else is expected, and sends no request.
TEST_F(CaseVerifierTest, InvalidModeIsRejectedBeforeAnyWork) {
  for (const std::string mode : {"EXACT", " exact", "exact ", "", "Set", "sets"}) {
    try {
      verifier_.validate_test_case({.expected_content = "x", .tool_match_mode = mode});
      ADD_FAILURE() << mode;
    } catch (const ValueError& error) {
      // The message embeds the mode in quoted-literal form, so an empty or spaced mode stays
      // visible.
      EXPECT_EQ(error.what(), "Invalid tool_match_mode " + text::quoted_literal(mode) +
                                  "; expected one of ('exact', 'set')");
    }
    EXPECT_THROW(verifier_.validate_test_case({.tool_match_mode = mode}), ValueError);
  }
  // The full message pinned for one mode.
  try {
    verifier_.validate_test_case({.tool_match_mode = "EXACT"});
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid tool_match_mode 'EXACT'; expected one of ('exact', 'set')");
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

// When nothing is expected, which includes a guardrail expectation with no fields, every verdict
// stays empty and overall_pass is true. No judge needs settings and nothing is logged.
TEST(CaseVerifierUnconfiguredTest, NothingExpectedNeedsNoSettings) {
  JudgeEnv env;
  logging::LogCapture log;
  const ValidationResult result =
      CaseVerifier().validate_test_case({.actual_parameters = "p",
                                         .actual_tool_calls = "t",
                                         .actual_sender = "s",
                                         .actual_content = "c",
                                         .expected_guardrail = GuardrailExpectation{}});
  EXPECT_EQ(result, ValidationResult{.overall_pass = true});
  EXPECT_TRUE(log.records().empty());
}

TEST(CaseVerifierUnconfiguredTest, JudgeErrorEndsTheValidation) {
  // No settings, so any layer that must reach the model throws RuntimeError rather than recording
  // a failed verdict.
  JudgeEnv env;
  // Layer 1 fails by its judge's pre-check, then the content judge needs the model.
  EXPECT_THROW(CaseVerifier().validate_test_case({.expected_parameters = "a",
                                                  .actual_parameters = "",
                                                  .expected_content = "x",
                                                  .actual_content = "x"}),
               RuntimeError);
  // The guardrail and groundedness judges are asked even with the other judges off.
  EXPECT_THROW(CaseVerifier().validate_test_case(
                   {.expected_groundedness = "ref", .use_ai_validation = false}),
               RuntimeError);
  EXPECT_THROW(CaseVerifier().validate_test_case(
                   {.expected_guardrail = GuardrailExpectation::from_text("warn"),
                    .use_ai_validation = false}),
               RuntimeError);
}

// Sixteen threads run three rounds each on the shared verifier. Rounds where t + round is even
// expect content and groundedness to pass; odd ones expect both to fail. Across all threads only
// one client may be built.
TEST_F(CaseVerifierTest, SixteenThreadsShareOneClient) {
  const int builds = answer_judge::_client_builds_for_testing();
  constexpr int kThreads = 16;
  constexpr int kRounds = 3;
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &correct] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(round);
        // For example, t=3 and round=1 sum to 4, a passing round; t=3 and round=0 sum to 3, whose
        // reply "no idea" must fail.
        const bool pass = (t + round) % 2 == 0;
        const ValidationResult result = verifier_.validate_test_case({
            .expected_parameters = "id " + tag,
            .actual_parameters = "{'id': 'id " + tag + "'}",
            .expected_tool_calls = "lookup",
            .actual_tool_calls = "lookup, search",
            .expected_sender = "Agent " + tag,
            .actual_sender = "agent_" + tag,
            .expected_content = "answer " + tag,
            .actual_content = pass ? "the answer " + tag + "." : "no idea",
            .expected_groundedness = "answer",
        });
        // Tool calls pass despite the extra "search" because the default mode lets the judge
        // decide. The guardrail verdict must stay empty since none is expected.
        const bool as_expected = result.parameters_match == true &&
                                 result.tool_calls_match == true && result.sender_match == true &&
                                 result.content_match == pass &&
                                 result.groundedness_match == pass && result.overall_pass == pass &&
                                 !result.guardrail_match;
        if (as_expected) ++correct;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(correct.load(), kThreads * kRounds);
  EXPECT_EQ(answer_judge::_client_builds_for_testing(), builds + 1);
  // Parameters, tool calls, content and groundedness ask the model; the sender shortcut does not.
  EXPECT_EQ(service_.request_count(), static_cast<std::size_t>(kThreads * kRounds * 4));
  // Connections are reused, so there may be at most one per thread.
  EXPECT_LE(service_.connection_count(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace veltrix_tester::case_verifier
