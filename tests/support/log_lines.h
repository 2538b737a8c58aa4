// The records of one logger caught by a logging::LogCapture, in the compact form tests compare:
// "LEVEL message", in the order they were logged.
// Not thread-safe beyond what LogCapture::records() gives: call it on the test's thread.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_LOG_LINES_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_LOG_LINES_H_

#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::testing {

// The records of the logger named exactly `logger`, each as its level name, a space and its
// message; records of other loggers are left out.
std::vector<std::string> log_lines(const logging::LogCapture& capture, std::string_view logger);

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_LOG_LINES_H_
