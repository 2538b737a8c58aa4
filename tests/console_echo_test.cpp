/*
 * Checks the console report for test results. print_interaction_result writes one block per
 * interaction, to standard output or to a given stream. print_summary writes totals, average
 * latency, models and failure counters. Most tests build one fixed sample with result, capture the
 * real standard output and compare whole texts, so a change in spacing, order or escaping shows up
 * as a failure. _status_icon and two_decimals are checked on their own, since the block and the
 * summary rely on them for verdicts and numbers.
 */
#include "veltrix_tester/console_echo.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace veltrix_tester::console_echo {
namespace {

using case_verifier::ValidationResult;
using utils::ResponseData;

// What `print` writes to the process's real standard output.
std::string stdout_of(const std::function<void()>& print) {
  ::testing::internal::CaptureStdout();
  print();
  // Flushing std::cout before the capture ends matters: text still held in the stream buffer would
  // otherwise be missing from the captured output.
  std::cout.flush();
  return ::testing::internal::GetCapturedStdout();
}

// Builds one fixed interaction so each test changes only the fields it checks. The label "default"
// is the one that the header tests show is left out of the header.
ResponseData result(std::optional<ValidationResult> validation, std::string model = "default") {
  ResponseData r;
  r.test_id = "T7";
  r.interaction = 2;
  r.repeat_iteration = 1;
  r.model_label = std::move(model);
  r.user_message = "Oi";
  r.expected_message = "Olá";
  r.actual_message = "Olá!";
  r.expected_sender = "Triagem";
  r.actual_sender = "Triagem";
  r.latency_seconds = 1.5;
  r.validation = std::move(validation);
  return r;
}

// Only overall_pass is set; every per-check match keeps its default, which the block prints as
// "-".
ValidationResult verdicts(bool passed) {
  ValidationResult v;
  v.overall_pass = passed;
  return v;
}

// Returns the second line of the block. The block opens with an empty line, so the header starts
// just after the first line feed and ends at the next one.
std::string header_of(const ResponseData& r) {
  const std::string out = stdout_of([&] { print_interaction_result(r); });
  const std::size_t start = out.find('\n') + 1;
  return out.substr(start, out.find('\n', start) - start);
}

TEST(StatusIconTest, ThreeStates) {
  EXPECT_EQ(_status_icon(std::nullopt), "-");
  EXPECT_EQ(_status_icon(true), "PASS");
  EXPECT_EQ(_status_icon(false), "FAIL");
}

TEST(InteractionBlockTest, HeaderLines) {
  // The model suffix is left out only for the exact label "default"; "Default" with a capital
  // still shows, so the comparison is case-sensitive.
  EXPECT_EQ(header_of(result(verdicts(false), "gpt-4o")),
            "--- [T7] Interaction 2 (iter 1) [FAIL] model=gpt-4o ---");
  EXPECT_EQ(header_of(result(verdicts(true))), "--- [T7] Interaction 2 (iter 1) [PASS] ---");
  EXPECT_EQ(header_of(result(std::nullopt)), "--- [T7] Interaction 2 (iter 1) [-] ---");
  EXPECT_EQ(header_of(result(verdicts(true), "Default")),
            "--- [T7] Interaction 2 (iter 1) [PASS] model=Default ---");
}

TEST(InteractionBlockTest, FullBlockOnStandardOutput) {
  ValidationResult v;
  v.parameters_match = true;
  v.tool_calls_match = std::nullopt;
  v.sender_match = false;
  v.content_match = false;
  v.guardrail_match = false;
  v.overall_pass = false;
  v.errors = {"Sender mismatch: expected 'Triagem', got 'Suporte'", "Content mismatch"};
  ResponseData r = result(v, "gpt-4o-mini");
  r.actual_sender = "Suporte";
  r.error = "HTTP 500";
  r.latency_seconds = 2.675;
  // The Validation line shows params, tools, sender and content but not guardrail, so
  // guardrail_match=false leaves no mark there. Each error gets its own "!" line. A latency of
  // 2.675 prints as 2.67 because the stored double lies just below 2.675.
  EXPECT_EQ(stdout_of([&] { print_interaction_result(r); }),
            "\n"
            "--- [T7] Interaction 2 (iter 1) [FAIL] model=gpt-4o-mini ---\n"
            "  User:     Oi\n"
            "  Expected: Olá\n"
            "  Actual:   Olá!\n"
            "  Sender:   expected='Triagem' actual='Suporte'\n"
            "  Validation: params=PASS tools=- sender=FAIL content=FAIL\n"
            "    ! Sender mismatch: expected 'Triagem', got 'Suporte'\n"
            "    ! Content mismatch\n"
            "  Error: HTTP 500\n"
            "  Latency: 2.67s\n");
}

// Without a validation there is no Validation line, and an empty error prints no Error line. A
// missing expected sender shows as None, and an actual sender holding a single quote is wrapped in
// double quotes so it needs no escape.
TEST(InteractionBlockTest, UnvalidatedResultHasNoValidationLines) {
  ResponseData r = result(std::nullopt);
  r.expected_sender = std::nullopt;
  r.actual_sender = "O'Brien";
  r.error = "";
  r.latency_seconds = 0;
  EXPECT_EQ(stdout_of([&] { print_interaction_result(r); }),
            "\n"
            "--- [T7] Interaction 2 (iter 1) [-] ---\n"
            "  User:     Oi\n"
            "  Expected: Olá\n"
            "  Actual:   Olá!\n"
            "  Sender:   expected=None actual=\"O'Brien\"\n"
            "  Latency: 0.00s\n");
}

// With overall_pass false but no messages, the Validation line still appears and no "!" line
// follows. A sender holding both quote kinds is wrapped in single quotes with the inner one
// escaped, and a tab shows as \t.
TEST(InteractionBlockTest, FailedValidationWithoutMessagesAndSenderQuoting) {
  ValidationResult v = verdicts(false);
  v.content_match = false;
  ResponseData r = result(v);
  r.expected_sender = "it's \"q\"";
  r.actual_sender = "tab\there";
  std::ostringstream out;
  print_interaction_result(r, out);
  EXPECT_EQ(out.str(),
            "\n"
            "--- [T7] Interaction 2 (iter 1) [FAIL] ---\n"
            "  User:     Oi\n"
            "  Expected: Olá\n"
            "  Actual:   Olá!\n"
            "  Sender:   expected='it\\'s \"q\"' actual='tab\\there'\n"
            "  Validation: params=- tools=- sender=- content=FAIL\n"
            "  Latency: 1.50s\n");
}

TEST(InteractionBlockTest, TextsAreCutAt120CodePoints) {
  // 119 two-byte characters and one four-byte one: 120 code points, 242 bytes.
  std::string exactly_120;
  for (int i = 0; i < 119; ++i) exactly_120 += "ç";
  exactly_120 += "\xF0\x9F\x98\x80";
  const std::string one_more = exactly_120 + "é";
  // Line breaks count among the 120 characters and are written as they are.
  std::string with_breaks = "line one\nline two\n";
  while (with_breaks.size() < 130) with_breaks += "x";

  ResponseData r = result(std::nullopt);
  r.user_message = exactly_120;
  // one_more has 121 code points, so it is cut back to exactly_120 and its é never reaches the
  // output; counting bytes instead would split a two-byte character.
  r.expected_message = one_more;
  r.actual_message = with_breaks;
  const std::string out = stdout_of([&] { print_interaction_result(r); });
  EXPECT_NE(out.find("  User:     " + exactly_120 + "\n"), std::string::npos);
  EXPECT_NE(out.find("  Expected: " + exactly_120 + "\n"), std::string::npos);
  EXPECT_EQ(out.find("é"), std::string::npos);
  // with_breaks is 130 ASCII bytes, so its first 120 bytes are its first 120 characters. The
  // Sender line follows right after them, with nothing added to mark the cut.
  EXPECT_NE(out.find("  Actual:   " + with_breaks.substr(0, 120) + "\n  Sender:"),
            std::string::npos);
}

// Outside text holding terminal controls is printed with them escaped, on every line that shows
// outside text; line feeds and tabs stay.
TEST(InteractionBlockTest, ControlCharactersOfOutsideTextAreShownEscaped) {
  ValidationResult v = verdicts(false);
  v.errors = {"judge said \x1b[1A\x1b[2K"};
  ResponseData r = result(v, "m\x1b]0;title\x07");
  r.test_id = "T\x1b[31m7";
  r.user_message = "clear\x1b[2J\x1b[H";
  r.expected_message = "tab\tand\nnew line";
  r.actual_message =
      "c1 \xc2\x9b"
      "31m del\x7f cr\r nul" +
      std::string(1, '\0');
  r.actual_sender = "agent\x1b[8m";
  r.error = "HTTP \x9b bad byte";
  const std::string out = stdout_of([&] { print_interaction_result(r); });
  EXPECT_EQ(out,
            "\n"
            "--- [T\\x1b[31m7] Interaction 2 (iter 1) [FAIL] model=m\\x1b]0;title\\x07 ---\n"
            "  User:     clear\\x1b[2J\\x1b[H\n"
            "  Expected: tab\tand\nnew line\n"
            "  Actual:   c1 \\u009b31m del\\x7f cr\\x0d nul\\x00\n"
            "  Sender:   expected='Triagem' actual='agent\\x1b[8m'\n"
            "  Validation: params=- tools=- sender=- content=-\n"
            "    ! judge said \\x1b[1A\\x1b[2K\n"
            "  Error: HTTP \xef\xbf\xbd bad byte\n"
            "  Latency: 1.50s\n");
  // The summary escapes the model label the same way, so no raw ESC byte reaches the terminal
  // through it.
  const std::string summary = stdout_of([&] { print_summary({r}); });
  EXPECT_NE(summary.find("Models tested: m\\x1b]0;title\\x07\n"), std::string::npos);
  EXPECT_EQ(summary.find('\x1b'), std::string::npos);
}

TEST(TwoDecimalsTest, RoundsTheExactValueHalfToEven) {
  struct Case {
    double value;
    const char* text;
  };
  // Rounding uses the double's exact value. 0.125 and 0.375 are exact halves and go to the even
  // digit (0.12, 0.38). 2.675 is stored just below its decimal form, and 0.005 and -0.005 just
  // beyond theirs in size, giving 2.67, 0.01 and -0.01.
  for (const Case& c : {Case{0.0, "0.00"}, Case{0.125, "0.12"}, Case{0.375, "0.38"},
                        Case{2.675, "2.67"}, Case{3, "3.00"}, Case{1234567.891, "1234567.89"},
                        Case{-0.005, "-0.01"}, Case{0.005, "0.01"}}) {
    EXPECT_EQ(two_decimals(c.value), c.text) << c.value;
  }
}

// ---- Summary ----

TEST(SummaryTest, EmptyList) {
  // An empty list prints only a leading blank line and the notice: no rule and no counters.
  EXPECT_EQ(stdout_of([] { print_summary({}); }), "\nNo test results to summarize.\n");
}

// The 60-character rule that frames the summary's header block.
const std::string kRule(60, '=');

TEST(SummaryTest, AllPassedEndsWithTheRule) {
  std::vector<ResponseData> results = {result(verdicts(true)), result(verdicts(true))};
  results[0].latency_seconds = 0.1;
  results[1].latency_seconds = 0.15;
  // With nothing failed, the summary ends at the closing rule with no counter lines, and no Models
  // tested line appears while every label is "default". The average of 0.1 and 0.15 is 0.125,
  // which half-to-even prints as 0.12.
  EXPECT_EQ(
      stdout_of([&] { print_summary(results); }),
      "\n" + kRule + "\nSUMMARY: 2/2 passed, 0 failed\nAverage latency: 0.12s\n" + kRule + "\n");
}

// A result without a validation counts as failed, which turns on the counter lines, yet it adds to
// none of them, so all six read 0.
TEST(SummaryTest, UnvalidatedResultsFailWithZeroCounters) {
  std::vector<ResponseData> results = {result(std::nullopt), result(verdicts(true))};
  results[0].latency_seconds = 0;
  results[1].latency_seconds = 0;
  EXPECT_EQ(stdout_of([&] { print_summary(results); }), "\n" + kRule +
                                                            "\nSUMMARY: 1/2 passed, 1 failed\n"
                                                            "Average latency: 0.00s\n" +
                                                            kRule +
                                                            "\n"
                                                            "  Content failures:      0\n"
                                                            "  Sender failures:       0\n"
                                                            "  Tool call failures:    0\n"
                                                            "  Parameter failures:    0\n"
                                                            "  Guardrail failures:    0\n"
                                                            "  Groundedness failures: 0\n");
}

TEST(SummaryTest, CountersModelsAndAverage) {
  ValidationResult a = verdicts(false);
  a.content_match = false;
  a.sender_match = false;
  a.guardrail_match = std::nullopt;
  ValidationResult b = verdicts(false);
  b.content_match = false;
  b.tool_calls_match = false;
  b.parameters_match = false;
  b.groundedness_match = false;
  ValidationResult c = verdicts(true);
  c.content_match = true;
  ValidationResult d = verdicts(false);
  d.guardrail_match = false;
  // Counters tally false match fields. Content fails in a and b (2). Sender fails in a; tools,
  // parameters and groundedness in b; guardrail in d (one each). a's unset guardrail_match counts
  // nothing. The two c results pass, giving 2 of 6. Models are listed once each in byte order,
  // which puts GPT-5 before the lowercase names, and "default" is left out.
  std::vector<ResponseData> results = {result(a, "gpt-4o-mini"), result(b, "GPT-5"),
                                       result(c, "gpt-4o"),      result(d, "gpt-4o-mini"),
                                       result(std::nullopt),     result(c, "default")};
  const double latencies[] = {1.0, 2.0, 0.5, 0.25, 0.0, 0.0};  // 3.75 / 6 = 0.625
  for (std::size_t i = 0; i < results.size(); ++i) results[i].latency_seconds = latencies[i];
  // 0.625 is an exact half in binary and rounds to the even digit, 0.62.
  EXPECT_EQ(stdout_of([&] { print_summary(results); }),
            "\n" + kRule +
                "\nSUMMARY: 2/6 passed, 4 failed\n"
                "Average latency: 0.62s\n"
                "Models tested: GPT-5, gpt-4o, gpt-4o-mini\n" +
                kRule +
                "\n"
                "  Content failures:      2\n"
                "  Sender failures:       1\n"
                "  Tool call failures:    1\n"
                "  Parameter failures:    1\n"
                "  Guardrail failures:    1\n"
                "  Groundedness failures: 1\n");
}

}  // namespace
}  // namespace veltrix_tester::console_echo
