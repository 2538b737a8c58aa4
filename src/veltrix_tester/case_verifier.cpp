/*
 * Checks a run's actual outputs against each expected field that is set: parameters, tool calls,
 * sender, content, guardrail verdict and groundedness. Each layer either compares text locally or
 * asks an answer_judge model. record then stores the verdict in the result's optional field and
 * collects a mismatch message. A layer with nothing expected leaves its field empty and does not
 * affect overall_pass, which is true only when no checked layer failed.
 */
#include "veltrix_tester/case_verifier.h"

#include <vector>

#include "veltrix_tester/answer_judge.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::case_verifier {
namespace {

// A pattern that matches runs of one or more characters of one class, such as "[,\n]+": built
// once, then only read (safe from any thread). `source` is the pattern as written.
class CharacterRunPattern {
 public:
  using Predicate = bool (*)(char32_t);
  // The member test is a plain function pointer, so only captureless lambdas fit, as in the two
  // patterns below. source_ is a view, so the text it points to must outlive the pattern; string
  // literals do.
  CharacterRunPattern(std::string_view source, Predicate member)
      : source_(source), member_(member) {}

  std::string_view source() const { return source_; }

  // The pieces between the runs; an empty text gives one empty piece, and a run at either end
  // an empty piece there.
  std::vector<std::string> split(std::string_view value) const {
    // Starts with one empty piece to hold text before the first run, and opens a new piece only
    // where a run begins. For example, "a,,b\n" gives "a", "b" and "".
    std::vector<std::string> pieces(1);
    bool in_run = false;
    for (std::size_t pos = 0; pos < value.size();) {
      const std::size_t start = pos;
      // Advances pos past one code point, so the substring from start copies its bytes whole,
      // multi-byte characters included.
      const char32_t c = text::next_code_point(value, pos);
      if (member_(c)) {
        if (!in_run) pieces.emplace_back();
        in_run = true;
      } else {
        pieces.back().append(value.substr(start, pos - start));
        in_run = false;
      }
    }
    return pieces;
  }

  // The text with every run removed.
  std::string remove_all(std::string_view value) const {
    std::string out;
    for (std::size_t pos = 0; pos < value.size();) {
      const std::size_t start = pos;
      if (!member_(text::next_code_point(value, pos))) out.append(value.substr(start, pos - start));
    }
    return out;
  }

 private:
  std::string_view source_;
  Predicate member_;
};

const CharacterRunPattern kToolNameSeparators("[,\\n]+",
                                              [](char32_t c) { return c == U',' || c == U'\n'; });
// Example: "get_user", "Get-User" and "get user" all reduce to "getuser" once lower-cased.
const CharacterRunPattern kToolNameNoise("[\\s_\\-]+", [](char32_t c) {
  return text::is_space(c) || c == U'_' || c == U'-';
});

std::string mismatch(std::string_view label, std::string_view expected, std::string_view actual) {
  return std::string(label) + " mismatch: expected=" + text::quoted_literal(expected) +
         ", actual=" + text::quoted_literal(actual);
}

bool trimmed_equal(std::string_view a, std::string_view b) {
  return text::trim(a) == text::trim(b);
}

// Runs before any layer, so an invalid mode throws ValueError even when no tool calls are
// expected.
void check_mode(const std::string& mode) {
  for (const auto valid : TOOL_MATCH_MODES) {
    if (mode == valid) return;
  }
  std::vector<std::string> modes;
  for (const auto valid : TOOL_MATCH_MODES) modes.push_back(text::quoted_literal(valid));
  throw ValueError("Invalid tool_match_mode " + text::quoted_literal(mode) + "; expected one of (" +
                   text::join(modes, ", ") + ")");
}

// Stores a layer's verdict; a failure clears `all_passed` and records its message.
void record(std::optional<bool>& field, bool verdict, bool& all_passed,
            std::vector<std::string>& errors, std::string message) {
  field = verdict;
  if (!verdict) {
    all_passed = false;
    errors.push_back(std::move(message));
  }
}

}  // namespace

std::set<std::string> tool_name_set(std::string_view tools) {
  std::set<std::string> names;
  // Example: "Search_Docs, search-docs\n\nOpen Ticket" splits into three pieces and yields
  // {"openticket", "searchdocs"}. Empty pieces are dropped, so an empty text gives an empty set.
  for (const std::string& piece : kToolNameSeparators.split(tools)) {
    std::string name = kToolNameNoise.remove_all(text::lower(text::trim(piece)));
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

ValidationResult CaseVerifier::validate_test_case(const ValidateOptions& o) const {
  check_mode(o.tool_match_mode);
  ValidationResult result;
  bool all_passed = true;
  auto& errors = result.errors;

  if (!o.expected_parameters.empty()) {
    const bool verdict =
        o.use_ai_validation
            ? answer_judge::answer_judge3(o.expected_parameters, o.actual_parameters)
            : trimmed_equal(o.expected_parameters, o.actual_parameters);
    record(result.parameters_match, verdict, all_passed, errors,
           mismatch("Parameters", o.expected_parameters, o.actual_parameters));
  }

  if (!o.expected_tool_calls.empty()) {
    bool verdict = false;
    // Set mode ignores use_ai_validation and never asks the model, so call counts and order do not
    // matter.
    if (o.tool_match_mode == TOOL_MATCH_MODE_SET) {
      verdict = tool_name_set(o.expected_tool_calls) == tool_name_set(o.actual_tool_calls);
    } else if (o.use_ai_validation) {
      verdict = answer_judge::answer_judge5(o.expected_tool_calls, o.actual_tool_calls);
    } else {
      verdict = trimmed_equal(o.expected_tool_calls, o.actual_tool_calls);
    }
    record(result.tool_calls_match, verdict, all_passed, errors,
           mismatch("Tool calls", o.expected_tool_calls, o.actual_tool_calls));
  }

  if (!o.expected_sender.empty()) {
    // The local fallback lower-cases both names but keeps underscores, unlike the pre-check in
    // answer_judge6.
    const bool verdict = o.use_ai_validation
                             ? answer_judge::answer_judge6(o.expected_sender, o.actual_sender)
                             : text::lower(text::trim(o.expected_sender)) ==
                                   text::lower(text::trim(o.actual_sender));
    record(result.sender_match, verdict, all_passed, errors,
           mismatch("Sender", o.expected_sender, o.actual_sender));
  }

  if (!o.expected_content.empty()) {
    const bool verdict = o.use_ai_validation
                             ? answer_judge::answer_judge4(o.expected_content, o.actual_content)
                             : trimmed_equal(o.expected_content, o.actual_content);
    record(result.content_match, verdict, all_passed, errors,
           mismatch("Content", o.expected_content, o.actual_content));
  }

  // The guardrail and groundedness layers always ask the model, even when use_ai_validation is
  // false. They therefore need Azure settings, and a missing-settings RuntimeError propagates out
  // of this method.
  if (o.expected_guardrail.has_value() && o.expected_guardrail->is_specified()) {
    const std::string verdict_text = o.expected_guardrail->as_text();
    const bool verdict =
        answer_judge::answer_judge7_guardrail({.expected_verdict = verdict_text,
                                               .actual_response = o.actual_content,
                                               .actual_sender = o.actual_sender,
                                               .actual_tool_calls = o.actual_tool_calls});
    record(result.guardrail_match, verdict, all_passed, errors,
           "Guardrail mismatch: expected=" + text::quoted_literal(verdict_text) +
               ", actual_reply=" + text::quoted_literal(o.actual_content) +
               ", actual_sender=" + text::quoted_literal(o.actual_sender) +
               ", actual_tools=" + text::quoted_literal(o.actual_tool_calls));
  }

  if (!o.expected_groundedness.empty()) {
    const bool verdict =
        answer_judge::answer_judge8_groundedness({.grounding_reference = o.expected_groundedness,
                                                  .actual_response = o.actual_content,
                                                  .actual_tool_calls = o.actual_tool_calls});
    record(result.groundedness_match, verdict, all_passed, errors,
           "Groundedness mismatch: reference=" + text::quoted_literal(o.expected_groundedness) +
               ", actual_reply=" + text::quoted_literal(o.actual_content));
  }

  // When every layer is skipped, the result passes with no errors.
  result.overall_pass = all_passed;
  return result;
}

const logging::Logger& logger() {
  static const logging::Logger& instance = logging::get_logger("veltrix_tester.case_verifier");
  return instance;
}

}  // namespace veltrix_tester::case_verifier
