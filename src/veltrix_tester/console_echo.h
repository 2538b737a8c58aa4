// Console output of a test run: one block per executed interaction and the run summary, as
// plain lines on standard output (never through the logger, no colours). Every line is written
// in its visible form (text::visible_form): control characters of outside text (C0 other than
// line feed and tab, DEL, C1) appear escaped, as \x1b or \u009b, and never act on the terminal.
//
// Stateless. Each line is written whole with its line feed; a failure leaves the lines already
// written in place. The functions take no lock: call them from one thread at a time per stream.
#ifndef VELTRIX_TESTER_CONSOLE_ECHO_H_
#define VELTRIX_TESTER_CONSOLE_ECHO_H_

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/response_data.h"

namespace veltrix_tester::console_echo {

// "-" for nullopt (not evaluated), "PASS" for true, "FAIL" for false.
std::string_view _status_icon(std::optional<bool> passed);

// Writes the block of one interaction:
//   (empty line)
//   --- [T7] Interaction 2 (iter 1) [FAIL] model=gpt-4o ---
//     User:     <first 120 characters of the user message>
//     Expected: <first 120 characters of the expected reply>
//     Actual:   <first 120 characters of the actual reply>
//     Sender:   expected='a' actual=None
//     Validation: params=PASS tools=- sender=PASS content=FAIL    (validated only)
//       ! <each validation message>                               (validated only)
//     Error: <error>                                              (when not empty)
//     Latency: 1.23s
// The model tag is left out for the label "default"; the status is "-" when not validated.
void print_interaction_result(const utils::ResponseData& result, std::ostream& out = std::cout);

// Writes the run summary: passed and failed counts, the average latency over all results, the
// models tested (labels other than "default", sorted by code point) between two rules of 60
// "=", then, when anything failed, the six per-layer failure counters. An empty list writes an
// empty line and "No test results to summarize." only.
void print_summary(const std::vector<utils::ResponseData>& results, std::ostream& out = std::cout);

// `value` in fixed point with two decimals, correctly rounded from its exact binary value, ties
// to even (0.125 gives 0.12, 2.675 gives 2.67).
std::string two_decimals(double value);

}  // namespace veltrix_tester::console_echo

#endif  // VELTRIX_TESTER_CONSOLE_ECHO_H_
