/*
 * Writes test results to an output stream as plain text lines, each passed through `line`, which
 * applies text::visible_form before the line feed. print_interaction_result turns one ResponseData
 * into a header line, three message lines cut to 120 code points, a sender line, validation
 * verdicts and the latency. print_summary makes one pass over the results to count passes, sum
 * latencies and collect model labels. Only when something failed does it make a second pass,
 * counting the per-layer verdicts that are explicitly false. No state is kept between calls.
 */
#include "veltrix_tester/console_echo.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <set>

#include "veltrix_tester/core/text.h"
#include "veltrix_tester/core/visible_text.h"

namespace veltrix_tester::console_echo {
namespace {

// The cut applies to the user, expected and actual messages only; it counts code points, not
// bytes.
constexpr std::size_t kCutCodePoints = 120;
constexpr std::string_view kRule = "============================================================";
// Keeps the summary rule at the 60 "=" the header promises.
static_assert(kRule.size() == 60);

// Every line passes through the visible form: replies, senders, test ids and error texts are
// outside text, and a control sequence in one of them must not reach the terminal.
void line(std::ostream& out, std::string_view text) { out << text::visible_form(text) << '\n'; }

std::string_view cut(std::string_view value) {
  return text::code_point_prefix(value, kCutCodePoints);
}

// A missing sender prints the bare word None, while a present one goes through quoted_literal, so
// an empty sender and an absent one print differently.
std::string quoted_sender(const std::optional<std::string>& sender) {
  return sender ? text::quoted_literal(*sender) : std::string("None");
}

}  // namespace

// nullopt stands for a layer that was not evaluated, so it gets neither PASS nor FAIL.
std::string_view _status_icon(std::optional<bool> passed) {
  if (!passed) return "-";
  return *passed ? "PASS" : "FAIL";
}

// NaN is handled before the conversion. The widest finite double in fixed form with two decimals
// needs about 313 characters, so 512 always fits and the result's error code is not read. Example:
// 1.234 gives "1.23".
std::string two_decimals(double value) {
  if (std::isnan(value)) return "nan";
  std::array<char, 512> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                     std::chars_format::fixed, 2);
  return std::string(buffer.data(), written.ptr);
}

void print_interaction_result(const utils::ResponseData& result, std::ostream& out) {
  const auto& validation = result.validation;
  // Without validation the status is "-", so an interaction that was never validated is not shown
  // as FAIL.
  const std::string_view status =
      _status_icon(validation ? std::optional<bool>(validation->overall_pass) : std::nullopt);
  // The tag is left empty for the label "default"; otherwise it reads " model=<label>".
  const std::string model_tag =
      result.model_label == "default" ? std::string() : " model=" + result.model_label;

  line(out, "");
  line(out, "--- [" + result.test_id + "] Interaction " + text::plain_text(result.interaction) +
                " (iter " + text::plain_text(result.repeat_iteration) + ") [" +
                std::string(status) + "]" + model_tag + " ---");
  line(out, "  User:     " + std::string(cut(result.user_message)));
  line(out, "  Expected: " + std::string(cut(result.expected_message)));
  line(out, "  Actual:   " + std::string(cut(result.actual_message)));
  line(out, "  Sender:   expected=" + quoted_sender(result.expected_sender) +
                " actual=" + quoted_sender(result.actual_sender));
  if (validation) {
    line(out, "  Validation: params=" + std::string(_status_icon(validation->parameters_match)) +
                  " tools=" + std::string(_status_icon(validation->tool_calls_match)) +
                  " sender=" + std::string(_status_icon(validation->sender_match)) +
                  " content=" + std::string(_status_icon(validation->content_match)));
    // Each validation message gets its own line, still escaped by `line`.
    for (const auto& message : validation->errors) line(out, "    ! " + message);
  }
  // An error that is set but empty counts as no error and writes no line.
  if (result.error && !result.error->empty()) line(out, "  Error: " + *result.error);
  line(out, "  Latency: " + two_decimals(result.latency_seconds) + "s");
}

void print_summary(const std::vector<utils::ResponseData>& results, std::ostream& out) {
  const std::size_t total = results.size();
  // The early return also keeps the average below from dividing by zero.
  if (total == 0) {
    line(out, "");
    line(out, "No test results to summarize.");
    return;
  }
  std::size_t passed = 0;
  double latency_sum = 0.0;
  std::set<std::string> models;  // std::string orders UTF-8 by code point
  for (const auto& result : results) {
    // A result counts as passed only when it was validated and overall_pass is true. Example: one
    // validated pass, one validated fail and one unvalidated result give 1/3 passed and 2 failed.
    if (result.validation && result.validation->overall_pass) ++passed;
    latency_sum += result.latency_seconds;
    if (result.model_label != "default") models.insert(result.model_label);
  }
  const std::size_t failed = total - passed;
  // The average covers every result, failed and unvalidated ones included.
  const double avg_latency = latency_sum / static_cast<double>(total);

  line(out, "");
  line(out, kRule);
  line(out, "SUMMARY: " + std::to_string(passed) + "/" + std::to_string(total) + " passed, " +
                std::to_string(failed) + " failed");
  line(out, "Average latency: " + two_decimals(avg_latency) + "s");
  // The models line is left out when every label is "default".
  if (!models.empty()) {
    line(out, "Models tested: " +
                  text::join(std::vector<std::string>(models.begin(), models.end()), ", "));
  }
  line(out, kRule);
  // The per-layer counters are written only when at least one result failed.
  if (failed == 0) return;

  std::size_t content_failures = 0;
  std::size_t sender_failures = 0;
  std::size_t tool_failures = 0;
  std::size_t param_failures = 0;
  std::size_t guardrail_failures = 0;
  std::size_t groundedness_failures = 0;
  // Only an explicit false counts; a nullopt verdict (not evaluated) does not. The counters can
  // therefore sum to less than `failed` (unvalidated results add nothing) or to more (one result
  // failing several layers).
  auto is_false = [](const std::optional<bool>& verdict) {
    return verdict.has_value() && !*verdict;
  };
  for (const auto& result : results) {
    if (!result.validation) continue;
    const auto& v = *result.validation;
    content_failures += is_false(v.content_match) ? 1 : 0;
    sender_failures += is_false(v.sender_match) ? 1 : 0;
    tool_failures += is_false(v.tool_calls_match) ? 1 : 0;
    param_failures += is_false(v.parameters_match) ? 1 : 0;
    guardrail_failures += is_false(v.guardrail_match) ? 1 : 0;
    groundedness_failures += is_false(v.groundedness_match) ? 1 : 0;
  }
  line(out, "  Content failures:      " + std::to_string(content_failures));
  line(out, "  Sender failures:       " + std::to_string(sender_failures));
  line(out, "  Tool call failures:    " + std::to_string(tool_failures));
  line(out, "  Parameter failures:    " + std::to_string(param_failures));
  line(out, "  Guardrail failures:    " + std::to_string(guardrail_failures));
  line(out, "  Groundedness failures: " + std::to_string(groundedness_failures));
}

}  // namespace veltrix_tester::console_echo
